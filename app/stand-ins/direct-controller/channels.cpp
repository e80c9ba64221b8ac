/* SPDX-License-Identifier: GPL-2.0-or-later */
#include <sys/socket.h>
#include <unistd.h>

#include "controller.h"
#include "stand-in-common.h"

/*
 * The controller's two socket files: the filter's pictures come in on one,
 * processed pictures go out on the other. Every connection is tagged with its
 * peer's pid, which pairs a filter's output connection with its input.
 */

bool open_listeners(listener *input, listener *output)
{
	input->path = socket_path(INPUT_CHANNEL);
	output->path = socket_path(OUTPUT_CHANNEL);
	input->fd = output->fd = -1;

	/* Both paths are checked before either is bound, so a refusal leaves no file of ours behind. */
	if (!claim_socket_path(input->path) || !claim_socket_path(output->path))
		return false;
	if (!bind_listener(input))
		return false;
	if (!bind_listener(output)) {
		close_listener(input);
		return false;
	}
	return true;
}

int accept_connection(const listener *l, pid_t *pid)
{
	int fd = accept_peer(l);
	if (fd < 0)
		return -1;

	struct ucred cred;
	socklen_t size = sizeof(cred);
	if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof(cred)) {
		close(fd);
		return -1;
	}
	*pid = cred.pid;
	return fd;
}
