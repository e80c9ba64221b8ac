#include <stdlib.h>
#include <string.h>

#include "direct-filter.h"

/*
 * What every instance of the filter in this host shares about the one
 * settings file. The lock orders every save and every read of the file that
 * this module makes: two saves never meet on the temporary file, and a
 * capture request is taken by the first instance whose read sees it, since
 * the reads of the others come after it under the same lock and find it
 * taken.
 *
 * Never held together with an instance's mutex, nor across obs_source_update
 * (which may run update on the same thread) or a capture.
 */

static pthread_mutex_t settings_lock = PTHREAD_MUTEX_INITIALIZER;
/* The request that this module took last; null once the file has shown another value. */
static char *taken_request;
/* A file too big or not regular has been reported, and no readable one seen since. */
static bool warned_unreadable;

void settings_file_lock(void)
{
	mv_mutex_lock(&settings_lock);
}

void settings_file_unlock(void)
{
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

/* At unload; the lock is static and needs no release. */
void settings_shared_release(void)
{
	free(taken_request);
	taken_request = nullptr;
}
