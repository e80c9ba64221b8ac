/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * Link-time seams around the filter's objects (ld --wrap): allocation, thread,
 * lock, graphics-object and socket calls made by the filter's code can be
 * failed or recorded. Calls from libobs and Mesa are not affected: they live
 * in shared libraries, which --wrap does not reach.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

enum seam_thread { SEAM_OTHER_THREAD, SEAM_READER, SEAM_SENDER, SEAM_WATCHED_THREAD };

/* Socket calls are counted and capped only on the filter's workers and on threads that ask for it. */
void seam_watch_this_thread(bool watch);

struct seam_plan {
	/* Fail the allocation of the instance record (operator new). */
	bool fail_record_alloc = false;
	/* Fail the n-th picture-sized allocation (1-based) made by the calling thread of create; 0 = none. */
	int fail_picture_alloc = 0;
	/* Fail the picture buffer allocation of this worker. */
	seam_thread fail_worker_alloc = SEAM_OTHER_THREAD;
	/* Fail the n-th worker thread start (1 = receiver, 2 = sender); 0 = none. */
	int fail_thread_start = 0;
	/* Fail that start only once the receiver has begun a receive (or after fail_start_wait_ms). */
	bool fail_start_once_receiving = false;
	int fail_start_wait_ms = 0;
	/* Make one graphics object (or the effect) come back null: "effect", "texture", "texrender", "stagesurf". */
	std::string fail_graphics;
	/* Cap every send call of the filter at this many bytes (0 = no cap). */
	size_t send_cap = 0;
	/* This worker's thread takes slow_exit_ms longer to end once its entry has returned, so that a
	 * destroy that does not join it is seen to release the instance before it has ended. */
	seam_thread slow_exit = SEAM_OTHER_THREAD;
	int slow_exit_ms = 0;
};

void seam_reset(const seam_plan &plan = seam_plan());

/* When the failed thread start of the plan was made (now_ms clock). */
double seam_failed_start_ms();

/* Opens of a settings.json for reading, and JSON texts parsed, by the filter's code since the last reset. */
int seam_settings_opens();
int seam_settings_parses();
/* Makes the host clock read `ns` for the filter's code (0: the real clock again). */
void seam_fix_clock(uint64_t ns);

/* Events in order: "record_alloc", "record_alloc_failed", "record_free", "alloc <n>", "free picture",
 * "thread_start reader", "thread_exit reader", "thread_joined reader" (its join returned), "mutex_init",
 * "mutex_destroy", "texrender_destroy <null|obj>", "update", ... */
std::vector<std::string> seam_events();

/* Picture-sized buffers (FRAME_BYTES) allocated through the filter's code and not yet freed. */
int seam_live_pictures();

/* Largest length asked of one recv or send call, and the calls seen, since the last reset. */
size_t seam_max_recv_request();
size_t seam_max_send_request();
std::vector<size_t> seam_send_requests();
int seam_recv_calls();
int seam_connect_calls(seam_thread thread);
