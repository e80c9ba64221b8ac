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
#include "socket-peer.h"

/*
 * The receiver thread is the only user of its socket and of every picture
 * buffer it allocates; it meets source_destroy only through stop and the
 * published descriptor. A picture is in memory only while the host copies it.
 */

static const struct timeval receive_timeout = {RECEIVE_TIMEOUT_MS / 1000, (RECEIVE_TIMEOUT_MS % 1000) * 1000};
static const struct timeval no_timeout = {0, 0};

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

/* Makes fd the published connection; false, with nothing published, once stop is set. */
static bool publish_descriptor(redacted_source *rs, int fd)
{
	mv_mutex_lock(&rs->mutex);
	bool stopping = rs->stop.load();
	if (!stopping)
		rs->stream_fd = fd;
	mv_mutex_unlock(&rs->mutex);
	return !stopping;
}

/* Before the descriptor is closed: from here on source_destroy cannot reach a number that may be reused. */
static void withdraw_descriptor(redacted_source *rs)
{
	mv_mutex_lock(&rs->mutex);
	rs->stream_fd = -1;
	mv_mutex_unlock(&rs->mutex);
}

/*
 * Anyone can create the socket file first: a server of another user is
 * refused like a failed connect, with one warning until a connect succeeds.
 */
static bool peer_accepted(int fd, const char *path, bool *peer_warned)
{
	uid_t peer_uid;
	if (socket_peer_is_own_user(fd, &peer_uid)) {
		*peer_warned = false;
		return true;
	}
	if (!*peer_warned) {
		blog(LOG_WARNING, "Morvask: refusing %s: its listener runs as user %ld, not as user %u", path,
		     peer_uid == (uid_t)-1 ? -1L : (long)peer_uid, (unsigned)getuid());
		*peer_warned = true;
	}
	return false;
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

void *receive_frames(void *data)
{
	redacted_source *rs = static_cast<redacted_source *>(data);
	bool peer_warned = false;

	while (!rs->stop.load()) {
		/* Without a socket there is nothing to retry with: the source stays as it is until re-created. */
		int fd = socket(AF_UNIX, SOCK_STREAM, 0);
		if (fd < 0)
			break;
		setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &receive_timeout, sizeof(receive_timeout));
		/*
		 * A connect waits while the server's backlog is full, for as long as
		 * the send time-out allows: bound it like the reads, or a server that
		 * never accepts would hold this thread (and source_destroy) for ever.
		 * The thread never sends, so the time-out goes once connected.
		 */
		setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &receive_timeout, sizeof(receive_timeout));

		struct sockaddr_un addr;
		memset(&addr, 0, sizeof(addr));
		addr.sun_family = AF_UNIX;
		snprintf(addr.sun_path, sizeof(addr.sun_path), "/tmp/morvask-%u.sock", (unsigned)getuid());

		bool connected = connect(fd, (const struct sockaddr *)&addr, sizeof(addr)) == 0;
		if (connected)
			setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &no_timeout, sizeof(no_timeout));
		if (connected && peer_accepted(fd, addr.sun_path, &peer_warned) && publish_descriptor(rs, fd)) {
			stream_pictures(rs, fd);
			withdraw_descriptor(rs);
		}

		/* Whatever ended the connection, the last picture is not shown on. */
		close(fd);
		obs_source_output_video(rs->source, nullptr);
		mv_pause_ms(&rs->mutex, &rs->wake, &rs->stop, RECONNECT_PAUSE_MS);
	}
	return nullptr;
}
