#include <sys/socket.h>

#include <new>

#include "redacted-source.h"

/* The source has no settings: only its receiver thread lives between create and destroy. */

const char *source_name(void *)
{
	return "Morvask Redacted Video";
}

void *source_create(obs_data_t *, obs_source_t *source)
{
	/* Constructed, not only zeroed: stop is an atomic object, and stream_fd starts at -1. */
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
	pthread_mutex_init(&rs->mutex, nullptr);
	if (pthread_create(&rs->thread, nullptr, receive_frames, rs) != 0) {
		pthread_mutex_destroy(&rs->mutex);
		delete rs;
		return nullptr;
	}
	return rs;
}

void source_destroy(void *data)
{
	redacted_source *rs = static_cast<redacted_source *>(data);

	/*
	 * Stored before the lock is taken: a receiver that publishes after this
	 * sees it and closes instead. A receive blocked on the published
	 * connection returns at once, so the thread ends within a reconnect
	 * pause (or a connect's time-out) whatever the server does.
	 */
	rs->stop.store(true);
	pthread_mutex_lock(&rs->mutex);
	if (rs->stream_fd != -1)
		shutdown(rs->stream_fd, SHUT_RDWR);
	pthread_mutex_unlock(&rs->mutex);

	pthread_join(rs->thread, nullptr);
	pthread_mutex_destroy(&rs->mutex);
	delete rs;
}
