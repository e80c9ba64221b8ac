/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * The filter's ends of its two channels to the direct controller: connecting,
 * exact-length reads and the chunked send of one frame message.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "frame-format.h"
#include "names.h"
#include "peer-link.h"

/* The most bytes handed to one send or receive call. */
#define IO_CHUNK_MAX ((size_t)1048576)

/* The channels' names and the workers' waits (the time-out of a socket call, the idle sender's poll, the
 * pause before a reconnect) are in names.h. */

/*
 * Connects to /tmp/<channel>-<uid>.sock with a 1 s send (for_send) or receive
 * time-out. Returns the descriptor or -1. A listener that runs under another
 * user id is refused like a failed connect; *peer_warned keeps that to one
 * warning in the log until the next connect succeeds.
 */
int mv_connect(const char *channel, bool for_send, bool *peer_warned);
void mv_close(int fd);
void mv_sleep_ms(uint32_t ms);

/*
 * True when exactly length bytes arrived; never asks for more than
 * IO_CHUNK_MAX at once. False as soon as *stop is seen before a call: a peer
 * that keeps the read moving cannot keep a stopping worker in it.
 */
bool read_all(int fd, uint8_t *buffer, size_t length, const std::atomic<bool> *stop);

/* Sends the header, then the picture; false when any send call fails or *stop is seen before one. */
bool send_frame(int fd, const uint8_t *picture, const std::atomic<bool> *stop);

/* Whether a header read from the stream announces a 1280x720 picture. */
bool frame_header_valid(const frame_header *header);
