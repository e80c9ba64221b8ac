/* SPDX-License-Identifier: GPL-2.0-or-later */
#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "server.h"
#include "stand-in-common.h"
#include "socket-peer.h"

/*
 * A client of the direct controller's output stream, like the filter's
 * receiver: it reads processed pictures and keeps the newest for the
 * producer. The controller may be absent for good; the link keeps trying
 * every RECONNECT_PAUSE_MS and never holds up the clients.
 */

static int connect_controller(bool *peer_warned)
{
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -1;
	struct timeval wait = {0, IO_WAIT_MS * 1000};
	setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));

	sockaddr_un addr;
	memset(&addr, 0, sizeof(addr));
	addr.sun_family = AF_UNIX;
	snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", socket_path(CONTROLLER_OUTPUT).c_str());
	if (connect(fd, (const sockaddr *)&addr, sizeof(addr)) != 0) {
		close(fd);
		return -1;
	}

	/* Pictures from a listener of another user would go out as this user's redacted stream. */
	uid_t peer_uid;
	if (!socket_peer_is_own_user(fd, &peer_uid)) {
		if (!*peer_warned)
			fprintf(stderr, "%s: refusing %s: its listener runs as user %ld, not as user %u\n",
				PROGRAM_NAME, addr.sun_path, peer_uid == (uid_t)-1 ? -1L : (long)peer_uid,
				(unsigned)getuid());
		*peer_warned = true;
		close(fd);
		return -1;
	}
	*peer_warned = false;
	return fd;
}

static void read_processed(server *s, int fd)
{
	while (!s->stop.load()) {
		uint32_t header[2];
		if (!recv_exact(fd, reinterpret_cast<uint8_t *>(header), sizeof(header), &s->stop))
			return;
		if (ntohl(header[0]) != FRAME_WIDTH || ntohl(header[1]) != FRAME_HEIGHT) {
			fprintf(stderr, "%s: the controller sent a header that is not 1280x720; reconnecting\n",
				PROGRAM_NAME);
			return;
		}
		picture *pic = picture_create();
		if (!pic)
			return;
		if (!recv_exact(fd, pic->data, FRAME_BYTES, &s->stop)) {
			picture_release(pic);
			return;
		}
		s->processed_in++;
		server_set_processed(s, pic, monotonic_ns());
	}
}

void *controller_link_thread(void *data)
{
	server *s = static_cast<server *>(data);
	bool peer_warned = false;
	while (!s->stop.load()) {
		int fd = connect_controller(&peer_warned);
		if (fd >= 0) {
			read_processed(s, fd);
			close(fd);
		}
		sleep_unless_stopped(RECONNECT_PAUSE_MS, &s->stop);
	}
	return nullptr;
}
