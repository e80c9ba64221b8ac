/* SPDX-License-Identifier: GPL-2.0-or-later */
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include "stand-in-common.h"

// Runs one thread per connected socket. A failed start closes the descriptor here; after a
// successful one it stays open until peer_join_if has joined the thread.
bool peer_start(peer *p, int fd, void *(*run)(void *), void *arg, const char *what)
{
	p->fd = fd;
	p->finished = false;
	if (pthread_create(&p->thread, nullptr, run, arg) != 0) {
		fprintf(stderr, "%s: cannot start a thread for %s\n", stand_in_name, what);
		close(fd);
		return false;
	}
	return true;
}

void send_newer_pictures(peer *p, const std::atomic<bool> *stop, picture *(*next)(void *arg),
			 bool (*send)(void *arg, const picture *pic), void *arg)
{
	while (!stop->load()) {
		picture *pic = next(arg);
		if (!pic) {
			// An idle connection sends nothing that could fail, so a peer that left is noticed
			// here.
			if (peer_closed(p->fd))
				break;
			continue;
		}
		bool keep = send(arg, pic);
		picture_release(pic);
		if (!keep)
			break;
	}
}

void peer_wake(peer *p)
{
	// Unlike close, this keeps the descriptor number taken until the join.
	shutdown(p->fd, SHUT_RDWR);
}

bool peer_join_if(peer *p, bool all)
{
	if (!all && !p->finished.load())
		return false;
	pthread_join(p->thread, nullptr);
	close(p->fd);
	return true;
}
