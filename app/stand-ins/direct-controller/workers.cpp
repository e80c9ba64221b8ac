/* SPDX-License-Identifier: GPL-2.0-or-later */
#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include "controller.h"
#include "stand-in-common.h"

/*
 * One thread per accepted connection. A worker returns when its connection
 * fails, its peer closes or stop is set, and then only marks itself finished:
 * the main thread joins it and closes the socket.
 */

static bool header_valid(const uint8_t *bytes)
{
	uint32_t words[2];
	memcpy(words, bytes, sizeof(words));
	return ntohl(words[0]) == FRAME_WIDTH && ntohl(words[1]) == FRAME_HEIGHT;
}

/* slow-reader: the filter's sends block, yet every picture still arrives whole. */
static bool recv_slowly(hub *h, int fd, uint8_t *buffer)
{
	for (size_t done = 0; done < FRAME_BYTES;) {
		size_t want = FRAME_BYTES - done;
		if (want > h->slow_read_bytes)
			want = h->slow_read_bytes;
		if (!recv_exact(fd, buffer + done, want, &h->stop))
			return false;
		done += want;
		if (done < FRAME_BYTES)
			sleep_unless_stopped(SLOW_READ_PERIOD_MS, &h->stop);
	}
	return true;
}

/*
 * The fps cap, per input connection: a picture that comes before the next
 * processing is due is answered with the last processed one, so the output
 * keeps pace with the input while the work is bounded. Due times step by whole
 * intervals from the first processed picture, which keeps the average rate at
 * the cap when pictures come at a rate that does not divide it; after a pause
 * longer than an interval the steps start again from the picture that ends it.
 */
struct rate_cap {
	picture *last;
	uint64_t last_ns;
};

static uint64_t cap_interval_ns(const controller_options *options)
{
	return options->fps > 0 ? 1000000000 / (uint64_t)options->fps : 0;
}

/* A reference to the picture to send again, or nullptr when this one is to be processed. */
static picture *capped_answer(const rate_cap *cap, const controller_options *options, uint64_t now)
{
	uint64_t interval = cap_interval_ns(options);
	if (!options->worker_enabled || !cap->last || interval == 0 || now >= cap->last_ns + interval)
		return nullptr;
	return picture_addref(cap->last);
}

static void remember_processed(rate_cap *cap, const controller_options *options, picture *pic, uint64_t now)
{
	uint64_t interval = cap_interval_ns(options);
	uint64_t due = cap->last_ns + interval;
	cap->last_ns = cap->last && interval != 0 && now - due < interval ? due : now;
	picture_release(cap->last);
	cap->last = picture_addref(pic);
}

void *input_worker(void *data)
{
	connection *conn = static_cast<connection *>(data);
	hub *h = conn->owner;
	rate_cap cap = {nullptr, 0};

	for (;;) {
		uint8_t header[FRAME_HEADER_BYTES];
		if (!recv_exact(conn->fd, header, sizeof(header), &h->stop))
			break;
		if (!header_valid(header)) {
			fprintf(stderr, "%s: input from pid %ld has a header that is not 1280x720; closing it\n",
				PROGRAM_NAME, (long)conn->pid);
			break;
		}

		picture *pic = picture_create();
		if (!pic)
			break;
		bool whole = h->mode == MODE_SLOW_READER ? recv_slowly(h, conn->fd, pic->data)
							 : recv_exact(conn->fd, pic->data, FRAME_BYTES, &h->stop);
		if (!whole) {
			picture_release(pic);
			break;
		}
		h->frames_in++;

		if (h->mode == MODE_SILENT) {
			picture_release(pic);
			continue;
		}
		controller_options options = hub_options(h);
		uint64_t now = monotonic_ns();
		picture *again = capped_answer(&cap, &options, now);
		if (again) {
			picture_release(pic);
			hub_publish(h, conn->pid, again);
			continue;
		}
		process_picture(h->mode, &options, pic->data);
		if (options.worker_enabled) {
			remember_processed(&cap, &options, pic, now);
		} else {
			/* Unprocessed pictures are never sent again: after a re-enable the first one is processed. */
			picture_release(cap.last);
			cap.last = nullptr;
		}
		hub_publish(h, conn->pid, pic);
	}

	picture_release(cap.last);
	conn->finished = true;
	return nullptr;
}

/* Sends one message the way the mode wants it; false when the connection is done with. */
static bool send_message(hub *h, int fd, const picture *pic)
{
	static const uint8_t small_header[FRAME_HEADER_BYTES] = {0x00, 0x00, 0x02, 0x80, 0x00, 0x00, 0x01, 0xE0};

	switch (h->mode) {
	case MODE_BAD_HEADER:
		if (!send_exact(fd, small_header, sizeof(small_header), &h->stop) ||
		    !send_exact(fd, pic->data, (size_t)640 * 480 * 4, &h->stop))
			return false;
		break;
	case MODE_CLOSE_MID_PAYLOAD:
		send_exact(fd, FRAME_HEADER, FRAME_HEADER_BYTES, &h->stop);
		send_exact(fd, pic->data, FRAME_BYTES / 2, &h->stop);
		return false;
	default:
		if (!send_frame_or_stall(fd, pic, h->mode == MODE_STALL_MID_PAYLOAD, &h->stop))
			return false;
		break;
	}
	h->frames_out++;
	return true;
}

static picture *next_picture(void *data)
{
	connection *conn = static_cast<connection *>(data);
	return hub_wait_newer(conn->owner, conn->pid, &conn->since_seq);
}

static bool send_to_connection(void *data, const picture *pic)
{
	connection *conn = static_cast<connection *>(data);
	return send_message(conn->owner, conn->fd, pic);
}

void *output_worker(void *data)
{
	connection *conn = static_cast<connection *>(data);
	send_newer_pictures(conn, &conn->owner->stop, next_picture, send_to_connection, conn);
	conn->finished = true;
	return nullptr;
}
