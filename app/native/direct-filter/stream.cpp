/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "stream.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "direct-filter.h"

/*
 * A send to a controller that has gone must fail, not raise SIGPIPE in the
 * host: MSG_NOSIGNAL on each send where the platform has it, else (macOS)
 * SO_NOSIGPIPE on the socket, which mv_connect_channel sets.
 */
#ifdef MSG_NOSIGNAL
#define SEND_FLAGS MSG_NOSIGNAL
#else
#define SEND_FLAGS 0
#endif

int mv_connect(const char *channel, bool for_send, bool *peer_warned)
{
	/*
	 * Unix stream sockets on macOS may hold only 8 KB in flight, and it is
	 * the sending side's buffer that bounds them: a picture then moves in
	 * hundreds of small steps and arrives a frame late. A buffer of one
	 * chunk lets each send call move a chunk. (The output stream's pace is
	 * set by the controller's sending socket.)
	 */
	mv_connect_options options = {IO_TIMEOUT_MS, for_send, (uint32_t)IO_CHUNK_MAX};
	return mv_connect_channel(channel, &options, peer_warned);
}

void mv_close(int fd)
{
	close(fd);
}

void mv_sleep_ms(uint32_t ms)
{
	usleep((useconds_t)ms * 1000);
}

bool read_all(int fd, uint8_t *buffer, size_t length, const std::atomic<bool> *stop)
{
	size_t done = 0;
	while (done < length) {
		if (stop->load())
			return false;
		size_t want = length - done;
		if (want > IO_CHUNK_MAX)
			want = IO_CHUNK_MAX;
		ssize_t got = recv(fd, buffer + done, want, 0);
		if (got <= 0)
			return false;
		done += (size_t)got;
	}
	return true;
}

static bool send_all(int fd, const uint8_t *data, size_t length, const std::atomic<bool> *stop)
{
	size_t done = 0;
	while (done < length) {
		if (stop->load())
			return false;
		size_t want = length - done;
		if (want > IO_CHUNK_MAX)
			want = IO_CHUNK_MAX;
		ssize_t sent = send(fd, data + done, want, SEND_FLAGS);
		if (sent <= 0)
			return false;
		done += (size_t)sent;
	}
	return true;
}

bool send_frame(int fd, const uint8_t *picture, const std::atomic<bool> *stop)
{
	return send_all(fd, FRAME_HEADER, FRAME_HEADER_BYTES, stop) && send_all(fd, picture, FRAME_BYTES, stop);
}

bool frame_header_valid(const frame_header *header)
{
	/* The height is looked at only once the width has matched. */
	if (ntohl(header->width_be) != FRAME_WIDTH)
		return false;
	return ntohl(header->height_be) == FRAME_HEIGHT;
}
