/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * The modules' client end of a channel: its socket path, a connect bounded
 * by a time-out that accepts only a listener of this user, and the
 * published descriptor through which a stopping instance wakes the worker
 * that uses it.
 */
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <atomic>

#include "names.h"

/* CHANNEL_PATH_PATTERN for channel and this process's real user id; false when it does not fit. */
bool mv_channel_path(char *buffer, size_t size, const char *channel);

/* How a worker uses its connection. */
struct mv_connect_options {
	uint32_t timeout_ms;        /* the connect's bound, and the kept direction's time-out */
	bool for_send;              /* keeps the send time-out, else the receive time-out */
	uint32_t send_buffer_bytes; /* asked of a sending socket; 0 for the system's default */
};

/*
 * Connects to the channel's socket. The connect waits at most timeout_ms (a
 * listener whose backlog is full, one that never accepts); afterwards only
 * the direction that the socket is used for keeps a time-out. A listener of
 * another user (socket-peer.h) is refused like a failed connect, with one warning in the
 * log ("Morvask: refusing <path>: ...") until a connect succeeds again
 * (*peer_warned). Returns the descriptor or -1.
 */
int mv_connect_channel(const char *channel, const mv_connect_options *options, bool *peer_warned);
/* The same in two steps: the socket with its time-outs (-1 when none can be made), then the connect, which
 * closes it on failure. */
int mv_channel_socket(const mv_connect_options *options);
int mv_channel_connect(int fd, const char *channel, const mv_connect_options *options, bool *peer_warned);

/*
 * The published descriptor of a worker's connection, -1 while it has none,
 * guarded by its owner's mutex. A worker publishes its connection once it is
 * made (false, nothing published, once *stop is set: close it then) and
 * ends it with mv_slot_close, which withdraws the descriptor before closing
 * it, so that mv_slot_shutdown, from the thread that stops the worker, wakes
 * a blocked call at once and never touches a descriptor that is closed or
 * already reused.
 */
bool mv_slot_publish(pthread_mutex_t *mutex, int *slot, int fd, const std::atomic<bool> *stop);
void mv_slot_close(pthread_mutex_t *mutex, int *slot);
/* With mutex held: ends both directions of the published connection, if any. */
void mv_slot_shutdown_locked(int slot);
