/* SPDX-License-Identifier: GPL-2.0-or-later */
#include <sys/socket.h>

#include <new>

#include "peer-link.h"
#include "redacted-source.h"

/* The source has no settings: only its receiver thread lives between create and destroy. */

const char *redacted_source_name(void *)
{
	return obs_module_text("RedactedVideo");
}

void *redacted_source_create(obs_data_t *, obs_source_t *source)
{
	/* Constructed, not only zeroed: stop is an atomic object, and receive_fd starts at -1. */
	redacted_source *rs = new (std::nothrow) redacted_source();
	if (!rs)
		return nullptr;

	rs->source = source;
	/*
	 * Each picture is stamped with its arrival time so that it is shown as
	 * it arrives; the host would otherwise hold asynchronous frames back
	 * and show them by their stamps, a few frames late.
	 */
	if (source)
		obs_source_set_async_unbuffered(source, true);
	mv_mutex_init(&rs->mutex);
	mv_cond_init(&rs->wake);
	if (mv_thread_create(&rs->receive_thread, redacted_source_receive_thread, rs) != 0) {
		mv_cond_destroy(&rs->wake);
		mv_mutex_destroy(&rs->mutex);
		delete rs;
		return nullptr;
	}
	return rs;
}

void redacted_source_destroy(void *data)
{
	redacted_source *rs = static_cast<redacted_source *>(data);

	/*
	 * Stored before the lock is taken: a receiver that publishes or pauses
	 * after this sees it. A receive blocked on the published connection and
	 * a pause between connections end at once, so the thread ends within a
	 * connect's time-out at most, whatever the server does.
	 */
	rs->stop.store(true);
	mv_mutex_lock(&rs->mutex);
	mv_slot_shutdown_locked(rs->receive_fd);
	mv_cond_broadcast(&rs->wake);
	mv_mutex_unlock(&rs->mutex);

	mv_thread_join(rs->receive_thread);
	mv_cond_destroy(&rs->wake);
	mv_mutex_destroy(&rs->mutex);
	delete rs;
}
