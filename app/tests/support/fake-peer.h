/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * The far end of the filter's sockets, scripted by a test: listens on a
 * channel path of this user, accepts with time limits, reads and writes
 * frame messages. Only socket files that it bound itself are removed.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "frame-format.h"

/* "/tmp/<channel>-<uid>.sock" for this process. */
std::string channel_path(const char *channel);

struct fake_listener {
	int fd = -1;
	std::string path;
	dev_t device = 0;
	ino_t inode = 0;
};

/* Whether a live listener holds path (a connect to it succeeds). */
bool path_has_listener(const std::string &path);

/* Binds and listens on path; a stale socket file of this user (nobody listening) is replaced. */
bool listener_open(fake_listener &listener, const std::string &path);
/* Closes it and removes the socket file if it is still the one this listener bound. */
void listener_close(fake_listener &listener);
/* The next connection, or -1 after timeout_ms. */
int listener_accept(fake_listener &listener, int timeout_ms);

/* Reads exactly length bytes, each wait bounded by timeout_ms. */
bool peer_read(int fd, uint8_t *buffer, size_t length, int timeout_ms);
/* Reads one frame message: header must be 1280x720. */
bool peer_read_frame(int fd, std::vector<uint8_t> &picture, int timeout_ms);
bool peer_write(int fd, const void *data, size_t length);
bool peer_send_frame(int fd, const std::vector<uint8_t> &picture);
/* True when the peer closed its end (recv returns 0 or fails) within timeout_ms; with 0, whether it has now. */
bool peer_closed_within(int fd, int timeout_ms);

/* A picture with every pixel 0xAARRGGBB. */
std::vector<uint8_t> solid_picture(uint32_t color);

/* Milliseconds on a monotonic clock. */
double now_ms();

/*
 * A listener run by a child process under other credentials (a user id and a
 * group id), so that a client sees a peer of another user or group. It accepts
 * and closes connections and counts them. Needs root. The child dies with the
 * process that started it, and is stopped when the record goes out of scope.
 */
struct foreign_listener;
void foreign_listener_stop(foreign_listener &listener);
struct foreign_listener {
	pid_t pid = -1;
	int count_pipe = -1; /* the child writes one byte per accepted connection */
	std::string path;
	~foreign_listener() { foreign_listener_stop(*this); }
};
/* gid (gid_t)-1: the group id equal to uid. */
bool foreign_listener_start(foreign_listener &listener, const std::string &path, uid_t uid, gid_t gid = (gid_t)-1);
/* Connections the child has accepted since the last call. */
int foreign_listener_accepted(foreign_listener &listener, int wait_ms);
void foreign_listener_stop(foreign_listener &listener);

/* Credentials for a foreign listener, and whether a client of this user is to accept it. */
struct credential_case {
	const char *name;
	uid_t uid;
	gid_t gid;
	bool accepted;
};
/* A client judges its peer by the user id, not the group id: this user in the group other (accepted), and
 * the user other in this group (refused). */
std::vector<credential_case> credential_cases(uid_t other);
