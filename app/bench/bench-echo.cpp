/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * morvask-bench-echo: the far end of the bare round trip that the link is
 * measured against (bare-link.h). It listens on
 * /tmp/morvask-bench-echo-in-UID.sock and /tmp/morvask-bench-echo-out-UID.sock,
 * takes one connection on each, in that order, and sends every frame message
 * that arrives on the first back on the second, unchanged and whole.
 *
 * It does no more than any controller must: one thread receives whole
 * messages into a ring of two buffers while a second sends the one before,
 * with no copy in user space and no allocation per message. Each socket call
 * asks for all that is still missing of a message, as the stand-in controller
 * does. scripts/bench.sh starts it with the preloaded socket buffer sizes of
 * the far ends.
 *
 * With --controller it listens on the direct controller's two sockets
 * instead, as the far end of the filter's own link: the link and the bare
 * round trip are then measured through the same far end, one that answers
 * every picture (the stand-in controller keeps only the newest picture for
 * an output connection and drops the others).
 *
 *   morvask-bench-echo [--controller]   runs until SIGTERM or SIGINT
 */
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "bare-link.h"
#include "frame-format.h"
#include "stream.h"

#define MESSAGE_BYTES (FRAME_HEADER_BYTES + FRAME_BYTES)
#define RING          2

static volatile sig_atomic_t stop_requested;

static void on_signal(int)
{
	stop_requested = 1;
}

struct echo_pair {
	int in_fd;
	int out_fd;
	uint8_t *ring[RING];
	pthread_mutex_t mutex;
	pthread_cond_t changed;
	uint64_t received;
	uint64_t sent;
	bool done;
};

static bool move_all(int fd, uint8_t *data, size_t length, bool sending)
{
	size_t done = 0;
	while (done < length) {
		ssize_t moved = sending ? send(fd, data + done, length - done, MSG_NOSIGNAL)
					: recv(fd, data + done, length - done, 0);
		if (moved < 0 && errno == EINTR)
			continue;
		if (moved <= 0)
			return false;
		done += (size_t)moved;
	}
	return true;
}

static void finish(echo_pair *pair)
{
	pthread_mutex_lock(&pair->mutex);
	pair->done = true;
	pthread_cond_broadcast(&pair->changed);
	pthread_mutex_unlock(&pair->mutex);
}

static void *receive_side(void *data)
{
	echo_pair *pair = static_cast<echo_pair *>(data);
	for (;;) {
		pthread_mutex_lock(&pair->mutex);
		while (!pair->done && pair->received - pair->sent == RING)
			pthread_cond_wait(&pair->changed, &pair->mutex);
		bool done = pair->done;
		uint8_t *slot = pair->ring[pair->received % RING];
		pthread_mutex_unlock(&pair->mutex);
		if (done || !move_all(pair->in_fd, slot, MESSAGE_BYTES, false))
			break;
		pthread_mutex_lock(&pair->mutex);
		pair->received++;
		pthread_cond_broadcast(&pair->changed);
		pthread_mutex_unlock(&pair->mutex);
	}
	finish(pair);
	return nullptr;
}

static void *send_side(void *data)
{
	echo_pair *pair = static_cast<echo_pair *>(data);
	for (;;) {
		pthread_mutex_lock(&pair->mutex);
		while (!pair->done && pair->sent == pair->received)
			pthread_cond_wait(&pair->changed, &pair->mutex);
		bool done = pair->done;
		uint8_t *slot = pair->ring[pair->sent % RING];
		pthread_mutex_unlock(&pair->mutex);
		if (done || !move_all(pair->out_fd, slot, MESSAGE_BYTES, true))
			break;
		pthread_mutex_lock(&pair->mutex);
		pair->sent++;
		pthread_cond_broadcast(&pair->changed);
		pthread_mutex_unlock(&pair->mutex);
	}
	finish(pair);
	return nullptr;
}

/* Echoes until either side closes or a stop is requested. */
static void serve_pair(int in_fd, int out_fd, uint8_t **ring)
{
	echo_pair pair = {};
	pair.in_fd = in_fd;
	pair.out_fd = out_fd;
	for (int i = 0; i < RING; i++)
		pair.ring[i] = ring[i];
	pthread_mutex_init(&pair.mutex, nullptr);
	pthread_cond_init(&pair.changed, nullptr);
	pthread_t receiver, sender;
	pthread_create(&receiver, nullptr, receive_side, &pair);
	pthread_create(&sender, nullptr, send_side, &pair);
	for (;;) {
		pthread_mutex_lock(&pair.mutex);
		bool done = pair.done;
		pthread_mutex_unlock(&pair.mutex);
		if (done || stop_requested)
			break;
		usleep(50000);
	}
	/* Wakes a thread blocked in a socket call; the other sees done. */
	shutdown(in_fd, SHUT_RDWR);
	shutdown(out_fd, SHUT_RDWR);
	finish(&pair);
	pthread_join(receiver, nullptr);
	pthread_join(sender, nullptr);
	pthread_cond_destroy(&pair.changed);
	pthread_mutex_destroy(&pair.mutex);
}

/* Refuses a path with a live listener; replaces a dead socket file of this user. */
static int listen_on(const std::string &path, ino_t *inode)
{
	sockaddr_un addr = {};
	addr.sun_family = AF_UNIX;
	snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
	int probe = socket(AF_UNIX, SOCK_STREAM, 0);
	bool live = connect(probe, (const sockaddr *)&addr, sizeof(addr)) == 0;
	close(probe);
	if (live) {
		fprintf(stderr, "morvask-bench-echo: %s has a listener already\n", path.c_str());
		return -1;
	}
	struct stat st;
	if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == getuid())
		unlink(path.c_str());
	int fd = socket(AF_UNIX, SOCK_STREAM, 0);
	if (bind(fd, (const sockaddr *)&addr, sizeof(addr)) != 0 || listen(fd, 4) != 0) {
		fprintf(stderr, "morvask-bench-echo: cannot listen on %s: %s\n", path.c_str(), strerror(errno));
		close(fd);
		return -1;
	}
	*inode = stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
	return fd;
}

static void unlink_own(const std::string &path, ino_t inode)
{
	struct stat st;
	if (stat(path.c_str(), &st) == 0 && st.st_ino == inode)
		unlink(path.c_str());
}

/* -1 once a stop is requested. */
static int accept_one(int listener)
{
	while (!stop_requested) {
		pollfd p = {listener, POLLIN, 0};
		if (poll(&p, 1, 100) > 0) {
			int fd = accept(listener, nullptr, nullptr);
			if (fd >= 0)
				return fd;
		}
	}
	return -1;
}

int main(int argc, char **argv)
{
	bool controller = argc == 2 && strcmp(argv[1], "--controller") == 0;
	if (argc > 1 && !controller) {
		fprintf(stderr,
			"usage: morvask-bench-echo [--controller] (runs until SIGTERM; listens on %s and %s, or with\n"
			"       --controller on the direct controller's %s and %s)\n",
			bench_echo_path(BENCH_ECHO_IN).c_str(), bench_echo_path(BENCH_ECHO_OUT).c_str(),
			bench_echo_path(INPUT_CHANNEL).c_str(), bench_echo_path(OUTPUT_CHANNEL).c_str());
		return 2;
	}
	struct sigaction action = {};
	action.sa_handler = on_signal;
	sigaction(SIGTERM, &action, nullptr);
	sigaction(SIGINT, &action, nullptr);

	std::string in_path = bench_echo_path(controller ? INPUT_CHANNEL : BENCH_ECHO_IN);
	std::string out_path = bench_echo_path(controller ? OUTPUT_CHANNEL : BENCH_ECHO_OUT);
	ino_t in_inode = 0, out_inode = 0;
	int in_listener = listen_on(in_path, &in_inode);
	int out_listener = in_listener == -1 ? -1 : listen_on(out_path, &out_inode);
	if (out_listener == -1) {
		if (in_listener != -1) {
			close(in_listener);
			unlink_own(in_path, in_inode);
		}
		return 1;
	}

	uint8_t *ring[RING];
	for (int i = 0; i < RING; i++) {
		ring[i] = static_cast<uint8_t *>(malloc(MESSAGE_BYTES));
		memset(ring[i], 0, MESSAGE_BYTES);
	}
	while (!stop_requested) {
		int in_fd = accept_one(in_listener);
		int out_fd = in_fd == -1 ? -1 : accept_one(out_listener);
		if (out_fd != -1)
			serve_pair(in_fd, out_fd, ring);
		if (in_fd != -1)
			close(in_fd);
		if (out_fd != -1)
			close(out_fd);
	}
	for (int i = 0; i < RING; i++)
		free(ring[i]);
	close(in_listener);
	close(out_listener);
	unlink_own(in_path, in_inode);
	unlink_own(out_path, out_inode);
	return 0;
}
