/* SPDX-License-Identifier: GPL-2.0-or-later */
#include <stdlib.h>
#include <string.h>
#include <util/platform.h>

#include "direct-filter.h"
#include "stream.h"

/*
 * Both workers own one picture buffer for their whole life and meet the
 * graphics thread only through mutex, which is never held across a blocking
 * socket call or a sleep. They end only when stop is set; stop_workers also
 * shuts down the connections they publish, so that no peer, however slow,
 * keeps a worker (and destroy) in a send or a receive.
 */

/* Connects and publishes the descriptor; -1 when either fails (a connection made after stop is closed). */
static int connect_published(direct_filter *filter, const char *channel, bool for_send, int *slot, bool *peer_warned)
{
	int fd = mv_connect(channel, for_send, peer_warned);
	if (fd != -1 && !mv_slot_publish(&filter->mutex, slot, fd, &filter->stop)) {
		mv_close(fd);
		return -1;
	}
	return fd;
}

void stop_workers(direct_filter *filter)
{
	/* Stored first: a worker that publishes or pauses after this point sees it under the lock. */
	filter->stop.store(true);
	mv_mutex_lock(&filter->mutex);
	mv_slot_shutdown_locked(filter->send_fd);
	mv_slot_shutdown_locked(filter->receive_fd);
	mv_cond_broadcast(&filter->wake);
	mv_mutex_unlock(&filter->mutex);
}

void link_granted(direct_filter *filter)
{
	mv_mutex_lock(&filter->mutex);
	filter->awaiting_own_picture = true;
	mv_cond_broadcast(&filter->wake);
	mv_mutex_unlock(&filter->mutex);
}

/* The pause before the next connect: RECONNECT_PAUSE_MS, or until stop is set or the link comes here. */
static void pause_worker(direct_filter *filter)
{
	mv_pause_ms(&filter->mutex, &filter->wake, &filter->stop, RECONNECT_PAUSE_MS);
}

void *direct_filter_send_thread(void *data)
{
	direct_filter *filter = static_cast<direct_filter *>(data);
	uint8_t *picture = static_cast<uint8_t *>(malloc(FRAME_BYTES));
	if (!picture)
		return nullptr;

	bool peer_warned = false;
	while (!filter->stop.load()) {
		/* An instance that is not linked stays off the controller's sockets until it is. */
		int fd = link_held(filter)
				 ? connect_published(filter, INPUT_CHANNEL, true, &filter->send_fd, &peer_warned)
				 : -1;
		if (fd != -1) {
			/* 0 on every new connection: the current picture goes out first. */
			uint64_t sent_seq = 0;
			while (!filter->stop.load()) {
				mv_mutex_lock(&filter->mutex);
				uint64_t seq = filter->input_seq;
				bool first_since_take_over = filter->awaiting_own_picture;
				if (seq != sent_seq)
					memcpy(picture, filter->input_frame, FRAME_BYTES);
				mv_mutex_unlock(&filter->mutex);

				if (seq == sent_seq) {
					mv_sleep_ms(IDLE_POLL_MS);
					continue;
				}
				sent_seq = seq;
				if (!send_frame(fd, picture, &filter->stop))
					break;
				/* From now on the controller has a picture of this camera to answer. */
				if (first_since_take_over) {
					mv_mutex_lock(&filter->mutex);
					filter->awaiting_own_picture = false;
					mv_mutex_unlock(&filter->mutex);
				}
			}
			mv_slot_close(&filter->mutex, &filter->send_fd);
		}
		pause_worker(filter);
	}

	free(picture);
	return nullptr;
}

/* Reads pictures until the connection fails, stop is seen or a header is wrong. */
void receive_pictures(direct_filter *filter, int fd, uint8_t *picture)
{
	while (!filter->stop.load()) {
		frame_header header;
		if (!read_all(fd, reinterpret_cast<uint8_t *>(&header), sizeof(header), &filter->stop))
			return;
		if (!frame_header_valid(&header))
			return;
		/*
		 * A picture that began to arrive before this instance's first one,
		 * after it took the link over, had gone out whole cannot be its
		 * answer: it was made from the camera of the filter that went away.
		 */
		mv_mutex_lock(&filter->mutex);
		bool before_own = filter->awaiting_own_picture;
		mv_mutex_unlock(&filter->mutex);
		if (!read_all(fd, picture, FRAME_BYTES, &filter->stop))
			return;
		if (before_own)
			continue;

		mv_mutex_lock(&filter->mutex);
		memcpy(filter->output_frame, picture, FRAME_BYTES);
		filter->output_time_ns = os_gettime_ns();
		filter->has_output = true;
		filter->output_seq++;
		mv_mutex_unlock(&filter->mutex);
	}
}

void *direct_filter_receive_thread(void *data)
{
	direct_filter *filter = static_cast<direct_filter *>(data);
	uint8_t *picture = static_cast<uint8_t *>(malloc(FRAME_BYTES));
	if (!picture)
		return nullptr;

	bool peer_warned = false;
	while (!filter->stop.load()) {
		int fd = link_held(filter)
				 ? connect_published(filter, OUTPUT_CHANNEL, false, &filter->receive_fd, &peer_warned)
				 : -1;
		if (fd != -1) {
			receive_pictures(filter, fd, picture);
			mv_slot_close(&filter->mutex, &filter->receive_fd);
		}

		/* Without a connection nothing is fresh: black at once, not after 500 ms. */
		mv_mutex_lock(&filter->mutex);
		filter->has_output = false;
		mv_mutex_unlock(&filter->mutex);

		pause_worker(filter);
	}

	free(picture);
	return nullptr;
}
