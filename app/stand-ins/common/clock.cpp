/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "stand-in-common.h"

/* The wall clock can jump; every wait and every age is taken on the monotonic clock. */

uint64_t monotonic_ns(void)
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

void monotonic_cond_init(pthread_cond_t *cond)
{
	pthread_condattr_t attr;
	pthread_condattr_init(&attr);
	// Timed waits on this condition then read their deadline on the clock that monotonic_deadline
	// uses; the default is the wall clock.
	pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
	pthread_cond_init(cond, &attr);
	pthread_condattr_destroy(&attr);
}

timespec monotonic_deadline(int ms)
{
	timespec deadline;
	clock_gettime(CLOCK_MONOTONIC, &deadline);
	deadline.tv_sec += ms / 1000;
	deadline.tv_nsec += (long)(ms % 1000) * 1000000L;
	// One carry is enough, as both parts are below a second: 1500 ms from 10.7 s gives 11 s +
	// 1200000000 ns, hence 12.2 s.
	if (deadline.tv_nsec >= 1000000000L) {
		deadline.tv_sec++;
		deadline.tv_nsec -= 1000000000L;
	}
	return deadline;
}

void stop_and_wake(pthread_mutex_t *mutex, pthread_cond_t *changed, std::atomic<bool> *stop)
{
	// Under the mutex, stop cannot change between a waiter's check of it and its wait, which would
	// miss the broadcast.
	pthread_mutex_lock(mutex);
	*stop = true;
	pthread_cond_broadcast(changed);
	pthread_mutex_unlock(mutex);
}
