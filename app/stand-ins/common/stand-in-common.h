/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * What both stand-ins are built on: bounded socket calls, the listening
 * socket files in /tmp, shared read-only pictures, the monotonic clock and
 * the stop signals. Each program defines stand_in_name for its messages.
 */
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <string>
#include <vector>

#include "stand-in-waits.h"

/* The program's name, first on every line it writes to stderr. */
extern const char stand_in_name[];

/* io.cpp: false on a closed or failed connection, or once stop is set */
bool recv_exact(int fd, uint8_t *buffer, size_t length, const std::atomic<bool> *stop);
bool send_exact(int fd, const uint8_t *data, size_t length, const std::atomic<bool> *stop);
void wait_for_close(int fd, const std::atomic<bool> *stop);
bool peer_closed(int fd);
void sleep_unless_stopped(int ms, const std::atomic<bool> *stop);

struct picture;
/*
 * A whole frame message, the header and then the picture; with stall, the
 * stall-mid-payload fault instead: the header and a third of the payload,
 * then nothing until the peer closes, and false (the connection is done with).
 */
bool send_frame_or_stall(int fd, const picture *pic, bool stall, const std::atomic<bool> *stop);

/* listen.cpp: a listening socket file in /tmp that only its own maker removes */
struct listener {
	std::string path;
	int fd;
	dev_t dev;
	ino_t ino;
};
/* /tmp/<name>-<uid>.sock */
std::string socket_path(const char *name);
/* True when the path is free, or held by a dead socket of this user (which is then removed). */
bool claim_socket_path(const std::string &path);
/* Listens on l->path, which must have been claimed; only this user may connect. */
bool bind_listener(listener *l);
void close_listener(listener *l);
/* An accepted connection whose calls wait IO_WAIT_MS at most, or -1. */
int accept_peer(const listener *l);

/*
 * peers.cpp: the thread of each accepted connection. Only the main thread
 * starts, joins and frees them, and it closes a socket only after its thread
 * has been joined, so a thread never sees its descriptor reused. A record of
 * a stand-in's own (a connection, a client) starts with a peer.
 */
struct peer {
	int fd;
	pthread_t thread;
	std::atomic<bool> finished; /* set by the thread as it returns */
};
/* Starts run(arg), arg the record that begins with p, on a thread of its own to serve fd; false, with fd
 * closed and a message naming what, when it cannot. */
bool peer_start(peer *p, int fd, void *(*run)(void *), void *arg, const char *what);
/*
 * The loop of a thread that sends pictures to its peer: next(arg) waits for a
 * newer picture (null after IO_WAIT_MS without one) and send(arg, pic) sends
 * it, false when the connection is done with. Returns then, when the peer
 * closes, or once stop is set.
 */
void send_newer_pictures(peer *p, const std::atomic<bool> *stop, picture *(*next)(void *arg),
			 bool (*send)(void *arg, const picture *pic), void *arg);
/* Wakes the thread out of its socket call (after a stop). */
void peer_wake(peer *p);
/* Joins the thread and closes the socket when the thread has finished, or with all; true when it did. */
bool peer_join_if(peer *p, bool all);

/*
 * Joins and closes the peers whose threads have finished, and with all (after
 * a stop) every one, woken first; release(p) then undoes what the stand-in
 * did for p and frees it.
 */
template <typename T> void reap_peers(std::vector<T *> *peers, bool all, void (*release)(T *))
{
	if (all) {
		for (T *p : *peers)
			peer_wake(p);
	}
	for (size_t i = 0; i < peers->size();) {
		T *p = (*peers)[i];
		if (!peer_join_if(p, all)) {
			i++;
			continue;
		}
		release(p);
		peers->erase(peers->begin() + (ptrdiff_t)i);
	}
}

/* A name that the command line takes and what it stands for: a table of them names each mode. */
template <typename T> struct named {
	const char *name;
	T value;
};
/* The name of value in table, or "?". */
template <typename T, size_t N> const char *name_of(const named<T> (&table)[N], T value)
{
	for (const named<T> &entry : table) {
		if (entry.value == value)
			return entry.name;
	}
	return "?";
}
/* What name stands for in table; false when it names nothing there. */
template <typename T, size_t N> bool value_of(const named<T> (&table)[N], const char *name, T *value)
{
	for (const named<T> &entry : table) {
		if (strcmp(entry.name, name) == 0) {
			*value = entry.value;
			return true;
		}
	}
	return false;
}

/* picture.cpp: a picture shared read-only by every connection that sends it; freed with its last reference */
struct picture {
	std::atomic<long> refs;
	uint8_t *data;
};
picture *picture_create(void);
picture *picture_addref(picture *pic);
void picture_release(picture *pic);

/* clock.cpp */
uint64_t monotonic_ns(void);
/* A condition variable whose timed waits run on the monotonic clock. */
void monotonic_cond_init(pthread_cond_t *cond);
/* The monotonic time ms from now, for pthread_cond_timedwait on such a variable. */
timespec monotonic_deadline(int ms);
/* Sets stop under mutex and wakes every thread that waits on changed. */
void stop_and_wake(pthread_mutex_t *mutex, pthread_cond_t *changed, std::atomic<bool> *stop);

/* signals.cpp: SIGINT and SIGTERM ask the main loop to stop; SIGPIPE is ignored */
bool install_stop_signals(void);
bool stop_signalled(void);
/* Readable once a stop signal came: poll it beside the listeners. */
int stop_wake_fd(void);
