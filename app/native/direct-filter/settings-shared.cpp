/* SPDX-License-Identifier: GPL-2.0-or-later */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include "direct-filter.h"
#include "stream.h"

/*
 * What every instance of the filter in this host shares about the one
 * settings file. The lock orders every save and every read of the file that
 * this module makes: two saves never meet on the temporary file, and a
 * capture request is taken by the first instance whose read sees it, since
 * the reads of the others come after it under the same lock and find it
 * taken.
 *
 * Between processes (two OBS of one user, the controller, a tool) the same
 * steps are ordered by an advisory lock, flock on "settings.json.lock"
 * beside the file: a capture request is taken and emptied, and a photo
 * appended to the file's list, each in one step under it, so that one
 * request gives one photo per user and no photo is written over. A writer
 * that does not take the lock still gets last-writer-wins, as before.
 *
 * Never held together with an instance's mutex, nor across a capture. It is
 * held across obs_source_update, which for a video filter only applies the
 * settings and leaves the filter's update to the next tick; a host that
 * called update at once would take the lock again on the same thread, so it
 * is recursive, and only the outermost hold takes the flock.
 */

static pthread_once_t settings_lock_once = PTHREAD_ONCE_INIT;
static pthread_mutex_t settings_lock;
/* How deep the holding thread is in the lock, and the lock file while the flock is held, else -1. */
static int lock_depth;
static int lock_fd = -1;
/* The lock has been found held for longer than SETTINGS_LOCK_WAIT_MS, and not taken since. */
static bool warned_lock_wait;
/* A request taken and not yet acted on: the linked instance takes the photo. */
static std::atomic<bool> capture_wanted;
/* The request that this module took last; null once the file has shown another value. */
static char *taken_request;
/* A file too big or not regular has been reported, and no readable one seen since. */
static bool warned_unreadable;

/* The flock of another process is waited for in steps of this long, up to SETTINGS_LOCK_WAIT_MS in all. */
#define LOCK_RETRY_MS 1

static int take_file_lock(const char *settings_path)
{
	char path[4096];
	int length = snprintf(path, sizeof(path), "%s.lock", settings_path);
	if (length < 0 || (size_t)length >= sizeof(path))
		return -1;
	/* Without a lock file (no directory yet, a read-only one) there is nothing to order: go on without. */
	int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
	if (fd < 0)
		return -1;
	/* Not blocking: this runs on the graphics thread, which a stuck holder must not stop. */
	for (int waited = 0;; waited += LOCK_RETRY_MS) {
		if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
			warned_lock_wait = false;
			return fd;
		}
		if (errno == EINTR)
			continue;
		if (errno != EWOULDBLOCK)
			break; /* a file system without flock: go on without */
		if (waited >= SETTINGS_LOCK_WAIT_MS) {
			if (!warned_lock_wait)
				mv_log(LOG_WARNING, "%s held by another process for over %d ms; going on without it",
				       path, SETTINGS_LOCK_WAIT_MS);
			warned_lock_wait = true;
			break;
		}
		mv_sleep_ms(LOCK_RETRY_MS);
	}
	close(fd);
	return -1;
}

static void make_settings_lock(void)
{
	pthread_mutexattr_t attr;
	pthread_mutexattr_init(&attr);
	pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
	pthread_mutex_init(&settings_lock, &attr);
	pthread_mutexattr_destroy(&attr);
}

void settings_file_lock(const char *settings_path)
{
	pthread_once(&settings_lock_once, make_settings_lock);
	mv_mutex_lock(&settings_lock);
	if (lock_depth++ == 0)
		lock_fd = take_file_lock(settings_path);
}

void settings_file_unlock(void)
{
	/* Closing the descriptor releases the flock. */
	if (--lock_depth == 0 && lock_fd >= 0) {
		close(lock_fd);
		lock_fd = -1;
	}
	mv_mutex_unlock(&settings_lock);
}

/*
 * A read of the file found request as its capture request (empty for none).
 * True when it is to be carried out: it is not the one taken last, which
 * stays in a file that cannot be written and is read again by every instance.
 */
bool settings_take_request(const char *request)
{
	if (taken_request && strcmp(taken_request, request) == 0)
		return false;
	free(taken_request);
	taken_request = request[0] ? strdup(request) : nullptr;
	return taken_request != nullptr;
}

void settings_capture_wanted(void)
{
	capture_wanted = true;
}

bool settings_capture_take(void)
{
	return capture_wanted.load() && capture_wanted.exchange(false);
}

/* A save put request into the file: from now on the one taken last is no longer there. */
void settings_request_written(const char *request)
{
	if (taken_request && strcmp(taken_request, request) != 0) {
		free(taken_request);
		taken_request = nullptr;
	}
}

void settings_warn_unreadable(void)
{
	if (warned_unreadable)
		return;
	warned_unreadable = true;
	mv_log(LOG_WARNING, "settings file left alone: not a regular file of at most 1 MiB");
}

void settings_readable_again(void)
{
	warned_unreadable = false;
}

/* At unload; the lock lives as long as the module and needs no release. */
void settings_shared_release(void)
{
	free(taken_request);
	taken_request = nullptr;
	capture_wanted = false;
}
