/* SPDX-License-Identifier: GPL-2.0-or-later */
#include <stdio.h>

#include "direct-filter.h"

/*
 * Which instance of this host talks to the direct controller. The frame
 * message carries nothing but the picture, so a controller cannot tell which
 * output connection belongs to which input connection: with two instances
 * linked, one camera's box could show the other camera's picture. So only
 * one instance is linked at any time, the oldest living one; every other
 * draws black, reads no picture back and opens no connection. When the linked
 * instance goes, the next oldest takes over, but only once the old one's
 * workers have ended and closed their connections, so two are never linked
 * at once.
 *
 * The list holds the instances in creation order, under its lock; each
 * instance's `linked` is set under it too, and read without it. The lock is
 * taken before an instance's mutex (to hand the link over), never after,
 * and is never held across a socket call.
 */

static pthread_mutex_t link_lock = PTHREAD_MUTEX_INITIALIZER;
static direct_filter *oldest_instance;

/* The camera's name when the filter is on one, else the filter's. */
static const char *name_of(const direct_filter *filter)
{
	obs_source_t *parent = filter->source ? obs_filter_get_parent(filter->source) : nullptr;
	const char *name = obs_source_get_name(parent ? parent : filter->source);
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
	filter->linked = oldest_instance == filter;
	mv_mutex_unlock(&link_lock);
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
			oldest_instance->linked = true;
			link_granted(oldest_instance);
		}
		break;
	}
	filter->next_instance = nullptr;
	filter->linked = false;
	mv_mutex_unlock(&link_lock);

	if (handed_over)
		mv_log(LOG_INFO, "'%s' now uses the controller", next_name);
}

bool link_held(const direct_filter *filter)
{
	return filter->linked.load();
}

void link_warn_once(direct_filter *filter)
{
	if (filter->link_warned || link_held(filter))
		return;
	filter->link_warned = true;
	mv_log(LOG_WARNING,
	       "another direct filter in this OBS uses the controller; '%s' shows black until that one is removed",
	       name_of(filter));
}
