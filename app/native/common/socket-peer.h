/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * Checks who is listening on the other end of a connected Unix-domain socket.
 *
 * The socket files live in /tmp under names that any local user can guess and
 * create first. A client therefore accepts a connection only when the process
 * that listens on it runs under the client's own user id; otherwise another
 * user could receive the camera pictures or feed pictures into the production.
 */
#pragma once

#include <stdbool.h>
#include <sys/types.h>
#include <sys/socket.h>
#include <unistd.h>

/*
 * True when the peer of the connected socket fd runs under this process's
 * real user id (the id that the socket paths are named after). The peer's id
 * is stored in *peer_uid when it could be read, else (uid_t)-1.
 */
static inline bool socket_peer_is_own_user(int fd, uid_t *peer_uid)
{
	uid_t uid = (uid_t)-1;
	bool known = false;

#if defined(__APPLE__)
	gid_t gid;
	known = getpeereid(fd, &uid, &gid) == 0;
#elif defined(SO_PEERCRED)
	struct ucred cred;
	socklen_t size = sizeof(cred);
	if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 && size == sizeof(cred)) {
		uid = cred.uid;
		known = true;
	}
#endif

	if (!known)
		uid = (uid_t)-1;
	if (peer_uid)
		*peer_uid = uid;
	return known && uid == getuid();
}
