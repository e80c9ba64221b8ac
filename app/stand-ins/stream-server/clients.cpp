/* SPDX-License-Identifier: GPL-2.0-or-later */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>

#include "server.h"
#include "stand-in-common.h"

/*
 * One thread per client. A client thread returns when its connection fails,
 * its peer closes, its mode is done with it or stop is set, and then only
 * marks itself finished: the main thread joins it and closes the socket, so
 * a thread never sees its descriptor reused.
 */

static const uint8_t wide_header[FRAME_HEADER_BYTES] = {0x00, 0x00, 0x05, 0x01, 0x00, 0x00, 0x02, 0xD0};
static const uint8_t tall_header[FRAME_HEADER_BYTES] = {0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x02, 0xD1};

/* A header one pixel off, then a payload of the size that it announces. */
static bool send_off_by_one(server *s, int fd, const uint8_t *header, size_t payload_bytes, const picture *pic)
{
	uint8_t *payload = static_cast<uint8_t *>(calloc(1, payload_bytes));
	if (!payload)
		return false;
	memcpy(payload, pic->data, FRAME_BYTES);
	bool sent = send_exact(fd, header, FRAME_HEADER_BYTES, &s->stop) &&
		    send_exact(fd, payload, payload_bytes, &s->stop);
	free(payload);
	return sent;
}

/* Sends one message the way the mode wants it; false when the connection is done with. */
static bool send_message(server *s, int fd, const picture *pic)
{
	switch (s->config.mode) {
	case MODE_BAD_WIDTH:
		return send_off_by_one(s, fd, wide_header, (size_t)(FRAME_WIDTH + 1) * FRAME_HEIGHT * 4, pic);
	case MODE_BAD_HEIGHT:
		return send_off_by_one(s, fd, tall_header, (size_t)FRAME_WIDTH * (FRAME_HEIGHT + 1) * 4, pic);
	default:
		if (!send_frame_or_stall(fd, pic, s->config.mode == MODE_STALL_MID_PAYLOAD, &s->stop))
			return false;
		s->frames_out++;
		return true;
	}
}

static picture *next_picture(void *data)
{
	client *c = static_cast<client *>(data);
	return server_wait_newer(c->owner, &c->seq);
}

static bool send_to_client(void *data, const picture *pic)
{
	client *c = static_cast<client *>(data);
	server *s = c->owner;
	if (!send_message(s, c->fd, pic))
		return false;
	return !(s->config.mode == MODE_CLOSE_AFTER && ++c->sent >= s->config.close_after);
}

void *client_thread(void *data)
{
	client *c = static_cast<client *>(data);
	server *s = c->owner;

	if (s->config.mode == MODE_SILENT) {
		wait_for_close(c->fd, &s->stop);
		c->finished = true;
		return nullptr;
	}

	send_newer_pictures(c, &s->stop, next_picture, send_to_client, c);
	c->finished = true;
	return nullptr;
}

void start_client(server *s, std::vector<client *> *clients, int fd)
{
	client *c = new (std::nothrow) client();
	if (!c) {
		close(fd);
		return;
	}
	c->owner = s;
	if (!peer_start(c, fd, client_thread, c, "a client")) {
		delete c;
		return;
	}
	s->clients_served++;
	clients->push_back(c);
}

static void release_client(client *c)
{
	delete c;
}

/* With all set (after server_stop), every client thread is woken out of its socket call and joined. */
void reap_clients(std::vector<client *> *clients, bool all)
{
	reap_peers(clients, all, release_client);
}
