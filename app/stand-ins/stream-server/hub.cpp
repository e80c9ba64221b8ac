/* SPDX-License-Identifier: GPL-2.0-or-later */
#include <errno.h>

#include "server.h"
#include "stand-in-common.h"

/*
 * Each tick's picture is published as one shared, never-changed buffer: the
 * producer swaps it under the lock, and each client thread takes a reference
 * and sends it without the lock. A slow client therefore only holds up its
 * own connection, and skips to the newest picture when it is ready again.
 */

void server_init(server *s, const server_config *config)
{
	pthread_mutex_init(&s->mutex, nullptr);
	monotonic_cond_init(&s->changed);

	s->latest = nullptr;
	s->seq = 0;
	s->processed = nullptr;
	s->processed_ns = 0;
	s->config = *config;
	s->stop = false;
	s->frames_out = 0;
	s->clients_served = 0;
	s->processed_in = 0;
	s->serving_processed = false;
}

void server_free(server *s)
{
	picture_release(s->latest);
	picture_release(s->processed);
	pthread_cond_destroy(&s->changed);
	pthread_mutex_destroy(&s->mutex);
}

/* Takes over the caller's reference. */
void server_publish(server *s, picture *pic)
{
	pthread_mutex_lock(&s->mutex);
	picture *old = s->latest;
	s->latest = pic;
	s->seq++;
	pthread_cond_broadcast(&s->changed);
	pthread_mutex_unlock(&s->mutex);
	picture_release(old);
}

/*
 * A reference to the published picture if it is newer than *seq (which is
 * then advanced), else null after at most IO_WAIT_MS or once stop is set.
 */
picture *server_wait_newer(server *s, uint64_t *seq)
{
	timespec deadline = monotonic_deadline(IO_WAIT_MS);
	picture *pic = nullptr;
	pthread_mutex_lock(&s->mutex);
	while (!s->stop.load() && !(s->latest && s->seq != *seq)) {
		if (pthread_cond_timedwait(&s->changed, &s->mutex, &deadline) == ETIMEDOUT)
			break;
	}
	if (!s->stop.load() && s->latest && s->seq != *seq) {
		pic = picture_addref(s->latest);
		*seq = s->seq;
	}
	pthread_mutex_unlock(&s->mutex);
	return pic;
}

/* Takes over the caller's reference. */
void server_set_processed(server *s, picture *pic, uint64_t now_ns)
{
	pthread_mutex_lock(&s->mutex);
	picture *old = s->processed;
	s->processed = pic;
	s->processed_ns = now_ns;
	pthread_mutex_unlock(&s->mutex);
	picture_release(old);
}

/* A reference to the controller's newest picture if it arrived less than PROCESSED_FRESH_MS ago, else null. */
picture *server_fresh_processed(server *s, uint64_t now_ns)
{
	picture *pic = nullptr;
	pthread_mutex_lock(&s->mutex);
	if (s->processed && now_ns - s->processed_ns < (uint64_t)PROCESSED_FRESH_MS * 1000000u)
		pic = picture_addref(s->processed);
	pthread_mutex_unlock(&s->mutex);
	return pic;
}

void server_stop(server *s)
{
	stop_and_wake(&s->mutex, &s->changed, &s->stop);
}
