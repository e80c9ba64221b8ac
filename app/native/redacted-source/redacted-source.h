/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * The redacted video source: one instance record shared by the host callbacks
 * and the instance's receiver thread, and the functions that the files of this
 * module call across each other.
 */
#pragma once

#include <obs-module.h>
#include <pthread.h>

#include <atomic>

#include "mv-threads.h"

#include "names.h"

/* The receiver's waits, RECEIVE_TIMEOUT_MS and RECONNECT_PAUSE_MS, are in names.h. */

/*
 * One source instance, made with new and released with delete. source is set
 * before the thread starts; stop is read without a lock.
 */
struct redacted_source {
	obs_source_t *source;
	pthread_t receive_thread;
	std::atomic<bool> stop;

	/*
	 * The connection the receiver is using, -1 while it has none, guarded by
	 * mutex: the receiver publishes it once connected and withdraws it
	 * before closing it, so that redacted_source_destroy can shut down a blocked
	 * receive at once and never touches a closed (or reused) descriptor.
	 */
	pthread_mutex_t mutex;
	int receive_fd = -1;
	/* Broadcast under mutex when stop is set: ends the pause between connections at once. */
	pthread_cond_t wake;
};

/*
 * The host and pthread_create call these through C function pointers: give
 * them C linkage. They carry the module's name, as the host's own plug-ins'
 * callbacks do, and none is static: module.cpp's obs_source_info and the tests
 * reach them from other files.
 */
extern "C" {

/* source-instance.cpp */
const char *redacted_source_name(void *type_data);
void *redacted_source_create(obs_data_t *settings, obs_source_t *source);
void redacted_source_destroy(void *data);

/* receiver.cpp */
void *redacted_source_receive_thread(void *data);

} /* extern "C" */

/* receiver.cpp: hands pictures to the host until stop is seen or the stream fails; fd stays open */
void stream_pictures(redacted_source *rs, int fd);
