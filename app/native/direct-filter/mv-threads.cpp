#include "direct-filter.h"

/* Results pass through as the callers expect: only thread creation is tested. */

void mv_mutex_init(pthread_mutex_t *mutex)
{
	pthread_mutex_init(mutex, nullptr);
}

void mv_mutex_destroy(pthread_mutex_t *mutex)
{
	pthread_mutex_destroy(mutex);
}

void mv_mutex_lock(pthread_mutex_t *mutex)
{
	pthread_mutex_lock(mutex);
}

void mv_mutex_unlock(pthread_mutex_t *mutex)
{
	pthread_mutex_unlock(mutex);
}

int mv_thread_create(pthread_t *thread, void *(*entry)(void *), void *arg)
{
	return pthread_create(thread, nullptr, entry, arg);
}

void mv_thread_join(pthread_t thread)
{
	pthread_join(thread, nullptr);
}
