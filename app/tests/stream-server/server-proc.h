/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * Runs the built stream server as a child process, reads its stdout and
 * stderr, and reads frame messages from it as a client. Every wait is bounded.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "child-process.h"
#include "frame-format.h"

/* A client of /tmp/morvask-<uid>.sock, or -1. */
int connect_stream();
/* The picture number that the test pattern carries, read from its 32 squares; -1 if they are not black or white. */
int64_t pattern_number(const std::vector<uint8_t> &picture);
