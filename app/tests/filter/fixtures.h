/* SPDX-License-Identifier: GPL-2.0-or-later */
/* Helpers for the tests that drive the filter's objects through the instance record. */
#pragma once

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "direct-filter.h"
#include "fake-peer.h"
#include "filter-fixtures.h"
#include "seams.h"
#include "stream.h"

/* Lets a test work a filter with no source behind it: make one, put a picture into its record,
   then poll or compare its output, taking the record's mutex for each access. The searches over
   event lists are separate and touch no filter. */
inline bool contains(const std::vector<std::string> &events, const std::string &event)
{
	return std::find(events.begin(), events.end(), event) != events.end();
}

inline int position(const std::vector<std::string> &events, const std::string &event)
{
	auto found = std::find(events.begin(), events.end(), event);
	/* A missing event gives -1, which sorts before any real index, so an order check such as -1 <
	   0 passes unless presence is checked too. */
	return found == events.end() ? -1 : (int)(found - events.begin());
}

inline bool has_prefix(const std::vector<std::string> &events, const std::string &prefix)
{
	/* rfind from 0 can match only at the start, so "ab" is found in "abc" but not in "cab". */
	for (const std::string &event : events)
		if (event.rfind(prefix, 0) == 0)
			return true;
	return false;
}

inline direct_filter *new_filter()
{
	obs_data_t *settings = obs_data_create();
	direct_filter *filter = static_cast<direct_filter *>(direct_filter_create(settings, nullptr));
	obs_data_release(settings);
	return filter;
}

inline void publish_input(direct_filter *filter, const std::vector<uint8_t> &picture)
{
	mv_mutex_lock(&filter->mutex);
	memcpy(filter->input_frame, picture.data(), FRAME_BYTES);
	/* Raised under the same lock as the copy, so a reader holding the mutex never pairs a new
	   number with old pixels. */
	filter->input_seq++;
	mv_mutex_unlock(&filter->mutex);
}

inline bool has_output(direct_filter *filter)
{
	mv_mutex_lock(&filter->mutex);
	bool has = filter->has_output;
	mv_mutex_unlock(&filter->mutex);
	return has;
}

inline bool wait_has_output(direct_filter *filter, bool wanted, int timeout_ms)
{
	double end = now_ms() + timeout_ms;
	while (has_output(filter) != wanted) {
		if (now_ms() > end)
			return false;
		usleep(2000);
	}
	return true;
}

inline bool output_equals(direct_filter *filter, const std::vector<uint8_t> &picture)
{
	mv_mutex_lock(&filter->mutex);
	bool same = memcmp(filter->output_frame, picture.data(), FRAME_BYTES) == 0;
	mv_mutex_unlock(&filter->mutex);
	return same;
}

/* Holds the far end of one accepted connection. */
struct connection {
	int fd = -1;
	~connection()
	{
		if (fd >= 0)
			close(fd);
	}
	void drop()
	{
		if (fd >= 0)
			close(fd);
		/* Keeps the destructor from closing a descriptor number that may have been reused. */
		fd = -1;
	}
};
