/* SPDX-License-Identifier: GPL-2.0-or-later */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "stand-in-common.h"
#include "names.h"

/*
 * The socket files sit in /tmp under fixed names, so a stand-in never takes
 * one from a live listener nor deletes a file that it did not make: it
 * remembers the device and inode that its bind created and unlinks only that.
 */

std::string socket_path(const char *name)
{
	char path[sizeof(sockaddr_un::sun_path)];
	snprintf(path, sizeof(path), CHANNEL_PATH_PATTERN, name, (unsigned)getuid());
	return path;
}

static bool make_address(const std::string &path, sockaddr_un *addr)
{
	memset(addr, 0, sizeof(*addr));
	addr->sun_family = AF_UNIX;
	if (path.size() >= sizeof(addr->sun_path))
		return false;
	memcpy(addr->sun_path, path.c_str(), path.size() + 1);
	return true;
}

bool claim_socket_path(const std::string &path)
{
	struct stat st;
	if (lstat(path.c_str(), &st) != 0)
		return errno == ENOENT;
	if (!S_ISSOCK(st.st_mode) || st.st_uid != getuid()) {
		fprintf(stderr, "%s: %s exists and is not a socket of this user; leaving it alone\n", stand_in_name,
			path.c_str());
		return false;
	}

	sockaddr_un addr;
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0 || !make_address(path, &addr)) {
		if (fd >= 0)
			close(fd);
		return false;
	}
	int result = connect(fd, (const sockaddr *)&addr, sizeof(addr));
	int error = errno;
	close(fd);

	if (result == 0) {
		fprintf(stderr, "%s: another process is listening on %s\n", stand_in_name, path.c_str());
		return false;
	}
	if (error != ECONNREFUSED) {
		fprintf(stderr, "%s: cannot check %s: %s\n", stand_in_name, path.c_str(), strerror(error));
		return false;
	}
	if (unlink(path.c_str()) != 0 && errno != ENOENT) {
		fprintf(stderr, "%s: cannot remove the stale %s: %s\n", stand_in_name, path.c_str(), strerror(errno));
		return false;
	}
	return true;
}

bool bind_listener(listener *l)
{
	l->fd = -1;
	sockaddr_un addr;
	if (!make_address(l->path, &addr))
		return false;
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
	if (fd < 0)
		return false;

	/* The file's mode decides who may connect: only this user. */
	mode_t old_mask = umask(077);
	int result = bind(fd, (const sockaddr *)&addr, sizeof(addr));
	int error = errno;
	umask(old_mask);

	struct stat st;
	if (result != 0 || listen(fd, 16) != 0 || stat(l->path.c_str(), &st) != 0) {
		if (result == 0)
			error = errno;
		fprintf(stderr, "%s: cannot listen on %s: %s\n", stand_in_name, l->path.c_str(), strerror(error));
		close(fd);
		/* A bind that did create the file but failed later must not leave it behind. */
		if (result == 0)
			unlink(l->path.c_str());
		return false;
	}

	l->fd = fd;
	l->dev = st.st_dev;
	l->ino = st.st_ino;
	return true;
}

void close_listener(listener *l)
{
	if (l->fd < 0)
		return;
	close(l->fd);
	l->fd = -1;

	struct stat st;
	if (lstat(l->path.c_str(), &st) == 0 && st.st_dev == l->dev && st.st_ino == l->ino)
		unlink(l->path.c_str());
}

int accept_peer(const listener *l)
{
	int fd = accept4(l->fd, nullptr, nullptr, SOCK_CLOEXEC);
	if (fd < 0)
		return -1;

	/* Bounded waits on every call: no thread can sit in the kernel past a stop. */
	struct timeval wait = {0, IO_WAIT_MS * 1000};
	setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
	setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof(wait));
	return fd;
}
