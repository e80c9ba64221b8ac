/* SPDX-License-Identifier: GPL-2.0-or-later */
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "frame-format.h"
#include "stand-in-common.h"

/*
 * The sockets time out after IO_WAIT_MS, so these loops wake often enough to
 * notice stop while a peer neither reads nor writes, and keep going otherwise.
 */

static bool timed_out(void)
{
	return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

bool recv_exact(int fd, uint8_t *buffer, size_t length, const std::atomic<bool> *stop)
{
	size_t done = 0;
	while (done < length) {
		if (stop->load())
			return false;
		ssize_t got = recv(fd, buffer + done, length - done, 0);
		if (got == 0)
			return false;
		if (got < 0) {
			if (timed_out())
				continue;
			return false;
		}
		done += (size_t)got;
	}
	return true;
}

bool send_exact(int fd, const uint8_t *data, size_t length, const std::atomic<bool> *stop)
{
	size_t done = 0;
	while (done < length) {
		if (stop->load())
			return false;
		ssize_t sent = send(fd, data + done, length - done, MSG_NOSIGNAL);
		if (sent < 0) {
			if (timed_out())
				continue;
			return false;
		}
		done += (size_t)sent;
	}
	return true;
}

/* Nothing is expected from the peer of a sending connection; whatever it writes is dropped. */
bool peer_closed(int fd)
{
	uint8_t scrap[4096];
	for (;;) {
		ssize_t got = recv(fd, scrap, sizeof(scrap), MSG_DONTWAIT);
		if (got > 0)
			continue;
		if (got == 0)
			return true;
		return !(errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
	}
}

void wait_for_close(int fd, const std::atomic<bool> *stop)
{
	while (!stop->load()) {
		pollfd p = {fd, POLLIN, 0};
		int ready = poll(&p, 1, IO_WAIT_MS);
		if (ready > 0 && peer_closed(fd))
			return;
	}
}

void sleep_unless_stopped(int ms, const std::atomic<bool> *stop)
{
	while (ms > 0 && !stop->load()) {
		int step = ms < 20 ? ms : 20;
		usleep((useconds_t)step * 1000);
		ms -= step;
	}
}

bool send_frame_or_stall(int fd, const picture *pic, bool stall, const std::atomic<bool> *stop)
{
	size_t payload = stall ? FRAME_BYTES / 3 : FRAME_BYTES;
	bool sent = send_exact(fd, FRAME_HEADER, FRAME_HEADER_BYTES, stop) && send_exact(fd, pic->data, payload, stop);
	if (!stall)
		return sent;
	if (sent)
		wait_for_close(fd, stop);
	return false;
}
