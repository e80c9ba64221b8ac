/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "peer-link.h"

#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <util/base.h>

#include "mv-threads.h"
#include "socket-peer.h"

bool mv_channel_path(char *buffer, size_t size, const char *channel)
{
	int length = snprintf(buffer, size, CHANNEL_PATH_PATTERN, channel, (unsigned)getuid());
	return length >= 0 && (size_t)length < size;
}

static struct timeval timeval_of(uint32_t ms)
{
	struct timeval time = {(time_t)(ms / 1000), (suseconds_t)((ms % 1000) * 1000)};
	return time;
}

int mv_channel_socket(const mv_connect_options *options)
{
	int fd = socket(AF_UNIX, SOCK_STREAM, 0);
	if (fd < 0)
		return -1;
#if !defined(MSG_NOSIGNAL) && defined(SO_NOSIGPIPE)
	/* Where sends cannot ask for it, a send to a peer that has gone must not raise SIGPIPE in the host. */
	int no_sigpipe = 1;
	setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &no_sigpipe, sizeof(no_sigpipe));
#endif

	/*
	 * A connect waits while the listener's backlog is full, for as long as
	 * the send time-out allows: every socket has one until it is connected,
	 * or a listener that never accepts would hold the worker (and the
	 * instance's destroy) for ever. The results are not tested: the socket
	 * is used without a time-out that cannot be set.
	 */
	const struct timeval timeout = timeval_of(options->timeout_ms);
	setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
	if (!options->for_send)
		setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
	if (options->for_send && options->send_buffer_bytes) {
		int bytes = (int)options->send_buffer_bytes;
		setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
	}
	return fd;
}

int mv_channel_connect(int fd, const char *channel, const mv_connect_options *options, bool *peer_warned)
{
	struct sockaddr_un addr;
	memset(&addr, 0, sizeof(addr));
	addr.sun_family = AF_UNIX;
	/* A path cut short is still tried, and fails to connect. */
	mv_channel_path(addr.sun_path, sizeof(addr.sun_path), channel);
	if (connect(fd, (const struct sockaddr *)&addr, sizeof(addr)) != 0) {
		close(fd);
		return -1;
	}
	if (!options->for_send) {
		const struct timeval none = {0, 0};
		setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof(none));
	}

	uid_t peer_uid;
	if (!socket_peer_is_own_user(fd, &peer_uid)) {
		if (!*peer_warned) {
			blog(LOG_WARNING, "Morvask: refusing %s: its listener runs as user %ld, not as user %u",
			     addr.sun_path, peer_uid == (uid_t)-1 ? -1L : (long)peer_uid, (unsigned)getuid());
			*peer_warned = true;
		}
		close(fd);
		return -1;
	}
	*peer_warned = false;
	return fd;
}

int mv_connect_channel(const char *channel, const mv_connect_options *options, bool *peer_warned)
{
	int fd = mv_channel_socket(options);
	return fd < 0 ? -1 : mv_channel_connect(fd, channel, options, peer_warned);
}

bool mv_slot_publish(pthread_mutex_t *mutex, int *slot, int fd, const std::atomic<bool> *stop)
{
	mv_mutex_lock(mutex);
	bool stopping = stop->load();
	if (!stopping)
		*slot = fd;
	mv_mutex_unlock(mutex);
	return !stopping;
}

void mv_slot_close(pthread_mutex_t *mutex, int *slot)
{
	mv_mutex_lock(mutex);
	int fd = *slot;
	*slot = -1;
	mv_mutex_unlock(mutex);
	if (fd >= 0)
		close(fd);
}

void mv_slot_shutdown_locked(int slot)
{
	if (slot >= 0)
		shutdown(slot, SHUT_RDWR);
}
