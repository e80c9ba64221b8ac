/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * What the receive fuzzers share: the input streamed through a socket pair
 * into a receive loop, and what any receiver must make of a stream.
 */
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>
#include <pthread.h>

#include <thread>
#include <vector>

#include "frame-format.h"

/*
 * Offsets of the payloads of the whole 1280x720 messages that the stream
 * begins with, up to the first other header or a payload cut short: nothing
 * after that may reach the host.
 */
inline std::vector<size_t> whole_pictures(const uint8_t *data, size_t size)
{
	std::vector<size_t> payloads;
	size_t at = 0;
	while (size - at >= FRAME_HEADER_BYTES && memcmp(data + at, FRAME_HEADER, FRAME_HEADER_BYTES) == 0 &&
	       size - at - FRAME_HEADER_BYTES >= FRAME_BYTES) {
		payloads.push_back(at + FRAME_HEADER_BYTES);
		at += FRAME_HEADER_BYTES + FRAME_BYTES;
	}
	return payloads;
}

/*
 * Writes the bytes into one end of a socket pair from a thread of its own and
 * closes that end, while receive(fd) reads the other. The reading end is
 * closed after receive returns, which ends a write that a receiver gave up on.
 */
template <typename Receive> void stream_through_socket_pair(const uint8_t *data, size_t size, Receive receive)
{
	int fds[2];
	if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
		perror("socketpair");
		abort();
	}
	/*
	 * libFuzzer's timers interrupt whichever thread they reach, and the
	 * modules count an interrupted receive as a failed stream: both ends run
	 * on threads that block signals, so only this thread takes them.
	 */
	sigset_t all, previous;
	sigfillset(&all);
	pthread_sigmask(SIG_BLOCK, &all, &previous);
	std::thread writer([data, size, fd = fds[0]] {
		size_t done = 0;
		while (done < size) {
			ssize_t sent = send(fd, data + done, size - done, MSG_NOSIGNAL);
			if (sent <= 0)
				break;
			done += (size_t)sent;
		}
		close(fd);
	});
	std::thread receiver([&receive, fd = fds[1]] { receive(fd); });
	pthread_sigmask(SIG_SETMASK, &previous, nullptr);
	receiver.join();
	close(fds[1]);
	writer.join();
}

#define fuzz_check(condition)                                                                         \
	do {                                                                                          \
		if (!(condition)) {                                                                   \
			fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
			abort();                                                                      \
		}                                                                                     \
	} while (0)
