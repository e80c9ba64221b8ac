/* SPDX-License-Identifier: GPL-2.0-or-later */
#include <arpa/inet.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>
#include <util/platform.h>

#include "frame-format.h"
#include "redacted-source.h"
#include "peer-link.h"

/*
 * The receiver thread is the only user of its socket and of every picture
 * buffer it allocates; it meets redacted_source_destroy only through stop and the
 * published descriptor. A picture is in memory only while the host copies it.
 */

/*
 * Reads exactly length bytes of the message in progress, asking recv for
 * everything still missing each time (the stream needs no chunking on this
 * side). The message's first byte may wait the socket's receive time-out (a
 * silent server); from that byte on (*deadline_ns, 0 until then) the whole
 * message must be in within the same time, else a server that trickles a
 * few bytes now and then would keep the connection, and the last picture
 * shown, for ever. False as soon as stop is seen between calls.
 */
static bool read_all(int fd, uint8_t *buffer, size_t length, uint64_t *deadline_ns, const std::atomic<bool> &stop)
{
	size_t done = 0;
	while (done < length) {
		if (stop.load())
			return false;
		if (*deadline_ns) {
			uint64_t now = os_gettime_ns();
			if (now >= *deadline_ns)
				return false;
			struct pollfd ready = {fd, POLLIN, 0};
			int left_ms = (int)((*deadline_ns - now + 999999) / 1000000);
			if (poll(&ready, 1, left_ms) != 1)
				return false;
		}
		ssize_t got = recv(fd, buffer + done, length - done, 0);
		if (got <= 0)
			return false;
		if (!*deadline_ns)
			*deadline_ns = os_gettime_ns() + (uint64_t)RECEIVE_TIMEOUT_MS * 1000000;
		done += (size_t)got;
	}
	return true;
}

/* Hands pictures to the host until stop is seen or the stream fails; returns with the socket still open. */
void stream_pictures(redacted_source *rs, int fd)
{
	while (!rs->stop.load()) {
		/* Each message's time starts with its own first byte. */
		uint64_t deadline_ns = 0;
		frame_header header;
		if (!read_all(fd, reinterpret_cast<uint8_t *>(&header), sizeof(header), &deadline_ns, rs->stop))
			return;

		/* No marker follows a message of another size: the stream cannot be resynchronised. */
		uint32_t width = ntohl(header.width_be);
		uint32_t height = ntohl(header.height_be);
		if (width != FRAME_WIDTH || height != FRAME_HEIGHT)
			return;

		uint64_t size = (uint64_t)width * height * 4;
		uint8_t *payload = static_cast<uint8_t *>(malloc((size_t)size));
		if (!payload)
			return;
		if (!read_all(fd, payload, (size_t)size, &deadline_ns, rs->stop)) {
			free(payload);
			return;
		}

		struct obs_source_frame frame;
		memset(&frame, 0, sizeof(frame));
		frame.data[0] = payload;
		frame.linesize[0] = width * 4;
		frame.width = width;
		frame.height = height;
		frame.timestamp = os_gettime_ns();
		frame.format = VIDEO_FORMAT_BGRA;
		/* The host copies the picture before this returns. */
		obs_source_output_video(rs->source, &frame);
		free(payload);
	}
}

void *redacted_source_receive_thread(void *data)
{
	redacted_source *rs = static_cast<redacted_source *>(data);
	bool peer_warned = false;

	/* The receiver never sends: once connected only the receive keeps the time-out. */
	const mv_connect_options options = {RECEIVE_TIMEOUT_MS, false, 0};
	while (!rs->stop.load()) {
		/* Without a socket there is nothing to retry with: the source stays as it is until re-created. */
		int fd = mv_channel_socket(&options);
		if (fd < 0)
			break;
		fd = mv_channel_connect(fd, REDACTED_CHANNEL, &options, &peer_warned);
		if (fd != -1 && mv_slot_publish(&rs->mutex, &rs->receive_fd, fd, &rs->stop)) {
			stream_pictures(rs, fd);
			mv_slot_close(&rs->mutex, &rs->receive_fd);
		} else if (fd != -1) {
			close(fd);
		}

		/* Whatever ended the connection, the last picture is not shown on. */
		obs_source_output_video(rs->source, nullptr);
		mv_pause_ms(&rs->mutex, &rs->wake, &rs->stop, RECONNECT_PAUSE_MS);
	}
	return nullptr;
}
