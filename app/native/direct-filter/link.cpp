#include <stdio.h>

#include "direct-filter.h"

/*
 * Which instance of this host talks to the direct controller. The frame
 * message carries nothing but the picture, so a controller cannot tell which
 * output connection belongs to which input connection: with two instances
 * linked, one camera's box could show the other camera's picture. So only
 * one instance is linked at any time, the oldest living one; every other
 * draws black and opens no connection. When the linked instance goes, the
 * next oldest takes over, but only once the old one's workers have ended and
 * closed their connections, so two are never linked at once.
 *
 * The list holds the instances in creation order. Its lock is taken before
 * an instance's mutex (to wake the next one's workers), never after, and is
 * never held across a socket call.
 */

static pthread_mutex_t link_lock = PTHREAD_MUTEX_INITIALIZER;
static direct_filter *oldest_instance;

static const char *name_of(const direct_filter *filter)
{
	const char *name = filter->source ? obs_source_get_name(filter->source) : nullptr;
	return name ? name : "";
}

void link_join(direct_filter *filter)
{
	mv_mutex_lock(&link_lock);
	direct_filter **end = &oldest_instance;
	while (*end)
		end = &(*end)->next_instance;
	*end = filter;
	filter->next_instance = nullptr;
	bool linked = oldest_instance == filter;
	mv_mutex_unlock(&link_lock);

	if (!linked)
		mv_log(LOG_WARNING,
		       "another direct filter in this OBS uses the controller; '%s' shows black until that one is "
		       "removed",
		       name_of(filter));
}

void link_leave(direct_filter *filter)
{
	/* The name is copied under the lock: once it is released, the next one may be going away too. */
	char next_name[256] = "";
	bool handed_over = false;
	mv_mutex_lock(&link_lock);
	for (direct_filter **at = &oldest_instance; *at; at = &(*at)->next_instance) {
		if (*at != filter)
			continue;
		*at = filter->next_instance;
		handed_over = at == &oldest_instance && oldest_instance;
		if (handed_over) {
			snprintf(next_name, sizeof(next_name), "%s", name_of(oldest_instance));
			/* Its workers are pausing between looks at the link: they connect now. */
			wake_workers(oldest_instance);
		}
		break;
	}
	filter->next_instance = nullptr;
	mv_mutex_unlock(&link_lock);

	if (handed_over)
		mv_log(LOG_INFO, "'%s' now uses the controller", next_name);
}

bool link_held(const direct_filter *filter)
{
	mv_mutex_lock(&link_lock);
	bool linked = oldest_instance == filter;
	mv_mutex_unlock(&link_lock);
	return linked;
}
