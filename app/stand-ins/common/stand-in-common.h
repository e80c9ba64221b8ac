/*
 * What both stand-ins are built on: bounded socket calls, the listening
 * socket files in /tmp, shared read-only pictures, the monotonic clock and
 * the stop signals. Each program defines stand_in_name for its messages.
 */
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <string>

#include "stand-in-waits.h"

/* The program's name, first on every line it writes to stderr. */
extern const char stand_in_name[];

/* io.cpp: false on a closed or failed connection, or once stop is set */
bool recv_exact(int fd, uint8_t *buffer, size_t length, const std::atomic<bool> *stop);
bool send_exact(int fd, const uint8_t *data, size_t length, const std::atomic<bool> *stop);
void wait_for_close(int fd, const std::atomic<bool> *stop);
bool peer_closed(int fd);
void sleep_unless_stopped(int ms, const std::atomic<bool> *stop);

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

/* signals.cpp: SIGINT and SIGTERM ask the main loop to stop; SIGPIPE is ignored */
bool install_stop_signals(void);
bool stop_signalled(void);
/* Readable once a stop signal came: poll it beside the listeners. */
int stop_wake_fd(void);
