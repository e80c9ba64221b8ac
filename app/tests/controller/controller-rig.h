/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * Runs the built controller as a child process with a private HOME and talks
 * to it over the real socket paths. Every wait here is bounded.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "child-process.h"
#include "controller-waits.h"
#include "fake-peer.h"
#include "frame-format.h"
#include "temp-home.h"
#include "names.h"

typedef std::vector<uint8_t> bytes;

/* A client connection to a channel of this user (channel_path in fake-peer.h), or -1. */
int connect_channel(const char *channel);

bool send_all(int fd, const uint8_t *data, size_t length, int timeout_ms);
bool send_picture(int fd, const bytes &picture, int timeout_ms);
bool read_exact(int fd, uint8_t *buffer, size_t length, int timeout_ms);
bool read_picture(int fd, bytes *picture, int timeout_ms);

/* Reads until nothing came for quiet_ms (or limit_ms passed); *closed tells whether the peer closed. */
size_t read_until_quiet(int fd, int quiet_ms, int limit_ms, bool *closed);

/* A picture in which neighbouring pixels and channels differ, with alpha 77; seed shifts it. */
bytes test_picture(int seed);

/*
 * How long one picture takes to go to the controller and back in this run,
 * measured once before the tests (the median of a few round trips through an
 * uncapped echo controller), and never less than a frame of a 30 fps host,
 * the pace that the controller serves. Time bounds add a few of these to what
 * the controller itself waits, so that they follow a slow, loaded or
 * instrumented build.
 */
double controller_round_trip_ms(void);
/* rounds x controller_round_trip_ms(). */
double controller_slack_ms(int rounds);

/* make_temp_dir, remove_tree and write_file (temp-home.h), now_ms (fake-peer.h): the support library's. */
