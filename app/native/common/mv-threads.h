/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * Thin wrappers over the platform's threads, locks and condition variables,
 * shared by both modules, and the pause of a worker thread that a stop cuts
 * short.
 */
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>

void mv_mutex_init(pthread_mutex_t *mutex);
void mv_mutex_destroy(pthread_mutex_t *mutex);
void mv_mutex_lock(pthread_mutex_t *mutex);
void mv_mutex_unlock(pthread_mutex_t *mutex);
/* 0 on success, else the platform's error number. */
int mv_thread_create(pthread_t *thread, void *(*entry)(void *), void *arg);
void mv_thread_join(pthread_t thread);

/* A condition variable whose timed wait (with mutex held) ends after ms at the latest, on a steady clock. */
void mv_cond_init(pthread_cond_t *cond);
void mv_cond_destroy(pthread_cond_t *cond);
void mv_cond_wait_ms(pthread_cond_t *cond, pthread_mutex_t *mutex, uint32_t ms);
void mv_cond_broadcast(pthread_cond_t *cond);

/*
 * A worker's pause between connections: ms, or less once *stop is set or
 * wake is broadcast under mutex. Takes mutex itself. Whoever sets stop
 * stores it first and then broadcasts wake under mutex, so a worker that
 * looks at stop under the lock cannot miss it.
 */
void mv_pause_ms(pthread_mutex_t *mutex, pthread_cond_t *wake, const std::atomic<bool> *stop, uint32_t ms);
