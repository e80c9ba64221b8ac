/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "mv-threads.h"

#include <time.h>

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
	// Default attributes make the thread joinable; after a failure *thread is undefined and must
	// not be joined.
	return pthread_create(thread, nullptr, entry, arg);
}

void mv_thread_join(pthread_t thread)
{
	pthread_join(thread, nullptr);
}

void mv_cond_init(pthread_cond_t *cond)
{
#if defined(__APPLE__)
	// The default clock does no harm here, since mv_cond_wait_ms passes a relative time.
	pthread_cond_init(cond, nullptr);
#else
	/* Timed waits on the monotonic clock: a change of the wall clock neither cuts nor stretches a pause. */
	pthread_condattr_t attr;
	pthread_condattr_init(&attr);
	// Must stay the clock that mv_cond_wait_ms reads for its deadline.
	pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
	pthread_cond_init(cond, &attr);
	pthread_condattr_destroy(&attr);
#endif
}

void mv_cond_destroy(pthread_cond_t *cond)
{
	pthread_cond_destroy(cond);
}

void mv_cond_wait_ms(pthread_cond_t *cond, pthread_mutex_t *mutex, uint32_t ms)
{
#if defined(__APPLE__)
	struct timespec relative = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
	pthread_cond_timedwait_relative_np(cond, mutex, &relative);
#else
	struct timespec until;
	clock_gettime(CLOCK_MONOTONIC, &until);
	until.tv_sec += ms / 1000;
	until.tv_nsec += (long)(ms % 1000) * 1000000L;
	// A tv_nsec of a full second or more makes the wait fail at once with EINVAL. 250 ms from 10.9
	// s gives 1150000000 ns, carried to 11 s and 150000000 ns; both parts are below a second, so
	// one carry is enough.
	if (until.tv_nsec >= 1000000000L) {
		until.tv_sec++;
		until.tv_nsec -= 1000000000L;
	}
	// Releases mutex while waiting and holds it again on return; time-out and wake-up look alike
	// to the caller.
	pthread_cond_timedwait(cond, mutex, &until);
#endif
}

void mv_cond_broadcast(pthread_cond_t *cond)
{
	pthread_cond_broadcast(cond);
}

void mv_pause_ms(pthread_mutex_t *mutex, pthread_cond_t *wake, const std::atomic<bool> *stop, uint32_t ms)
{
	mv_mutex_lock(mutex);
	// Not a loop: a spurious wake-up merely shortens the pause.
	if (!stop->load())
		mv_cond_wait_ms(wake, mutex, ms);
	mv_mutex_unlock(mutex);
}
