/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * How many frame messages this machine moves between two threads of the test
 * over a bare socket pair, measured now: a sender as the tests' floods send,
 * a reader that reads each message whole and copies its picture once, as a
 * receiver does. On a loaded machine a flood cannot outrun the host's
 * drawing when even this bare pair does not; a flood test judges the
 * module's receiver against both.
 */
#pragma once

#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "fake-peer.h"

/* Messages the bare pair moved in duration_ms; -1 when it could not be set up. */
inline long bare_pictures_moved(int duration_ms)
{
	int pair[2];
	if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
		return -1;
	std::vector<uint8_t> picture = solid_picture(0xFF808080);
	std::atomic<bool> sending{true};
	std::thread sender([&] {
		while (sending && peer_send_frame(pair[0], picture)) {
		}
	});
	std::vector<uint8_t> received(FRAME_HEADER_BYTES + FRAME_BYTES), shown(FRAME_BYTES);
	long moved = 0;
	double end = now_ms() + duration_ms;
	while (now_ms() < end && peer_read(pair[1], received.data(), received.size(), duration_ms)) {
		memcpy(shown.data(), received.data() + FRAME_HEADER_BYTES, FRAME_BYTES);
		moved++;
	}
	sending = false;
	/* Wakes a sender blocked on a full socket. */
	shutdown(pair[1], SHUT_RDWR);
	sender.join();
	close(pair[0]);
	close(pair[1]);
	return moved;
}
