#include <stdlib.h>
#include <string.h>
#include <util/platform.h>

#include "direct-filter.h"
#include "stream.h"

/*
 * Both workers own one picture buffer for their whole life and meet the
 * graphics thread only through mutex, which is never held across a socket
 * call or a sleep. They end only when stop is set.
 */

void *send_input(void *data)
{
	direct_filter *filter = static_cast<direct_filter *>(data);
	uint8_t *picture = static_cast<uint8_t *>(malloc(FRAME_BYTES));
	if (!picture)
		return nullptr;

	bool peer_warned = false;
	while (!filter->stop.load()) {
		int fd = mv_connect(INPUT_CHANNEL, true, &peer_warned);
		if (fd != -1) {
			/* 0 on every new connection: the current picture goes out first. */
			uint64_t sent_seq = 0;
			while (!filter->stop.load()) {
				mv_mutex_lock(&filter->mutex);
				uint64_t seq = filter->input_seq;
				if (seq != sent_seq)
					memcpy(picture, filter->input_frame, FRAME_BYTES);
				mv_mutex_unlock(&filter->mutex);

				if (seq == sent_seq) {
					mv_sleep_ms(IDLE_POLL_MS);
					continue;
				}
				sent_seq = seq;
				if (!send_frame(fd, picture))
					break;
			}
			mv_close(fd);
		}
		if (!filter->stop.load())
			mv_sleep_ms(RECONNECT_PAUSE_MS);
	}

	free(picture);
	return nullptr;
}

/* Reads pictures until the connection fails, stop is seen or a header is wrong. */
void receive_pictures(direct_filter *filter, int fd, uint8_t *picture)
{
	while (!filter->stop.load()) {
		frame_header header;
		if (!read_all(fd, reinterpret_cast<uint8_t *>(&header), sizeof(header)))
			return;
		if (!frame_header_valid(&header))
			return;
		if (!read_all(fd, picture, FRAME_BYTES))
			return;

		mv_mutex_lock(&filter->mutex);
		memcpy(filter->output_frame, picture, FRAME_BYTES);
		filter->output_time_ns = os_gettime_ns();
		filter->has_output = true;
		mv_mutex_unlock(&filter->mutex);
	}
}

void *reader(void *data)
{
	direct_filter *filter = static_cast<direct_filter *>(data);
	uint8_t *picture = static_cast<uint8_t *>(malloc(FRAME_BYTES));
	if (!picture)
		return nullptr;

	bool peer_warned = false;
	while (!filter->stop.load()) {
		int fd = mv_connect(OUTPUT_CHANNEL, false, &peer_warned);
		if (fd != -1) {
			receive_pictures(filter, fd, picture);
			mv_close(fd);
		}

		/* Without a connection nothing is fresh: black at once, not after 500 ms. */
		mv_mutex_lock(&filter->mutex);
		filter->has_output = false;
		mv_mutex_unlock(&filter->mutex);

		if (!filter->stop.load())
			mv_sleep_ms(RECONNECT_PAUSE_MS);
	}

	free(picture);
	return nullptr;
}
