/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * What the tests of the filter in a real host share: its type, scripted
 * controller listeners on both channel paths, and a pattern with the filter
 * attached. For programs that link the rig and see the filter's stream.h.
 */
#pragma once

#include "fake-peer.h"
#include "host-rig.h"
#include "stream.h"
#include "names.h"

/* Listeners on the channel paths, as a controller holds them; closed at the end. */
struct controller_sockets {
	fake_listener input;
	fake_listener output;
	bool open(bool want_input = true, bool want_output = true)
	{
		return (!want_input || listener_open(input, channel_path(INPUT_CHANNEL))) &&
		       (!want_output || listener_open(output, channel_path(OUTPUT_CHANNEL)));
	}
	~controller_sockets()
	{
		listener_close(input);
		listener_close(output);
	}
};

/* A pattern with the filter attached, shown on the output; released at the end. */
struct filtered_pattern {
	obs_source_t *pattern = nullptr;
	obs_source_t *filter = nullptr;
	/* Told once the pattern is shown (true), and on release before it is hidden (false). */
	void (*follow)(obs_source_t *pattern, bool shown) = nullptr;

	filtered_pattern() = default;
	explicit filtered_pattern(void (*follower)(obs_source_t *, bool)) : follow(follower) {}
	bool create(const rig_pattern &look)
	{
		pattern = rig_create_pattern(look);
		filter = obs_source_create(FILTER_ID, "direct", nullptr, nullptr);
		if (!pattern || !filter)
			return false;
		obs_source_filter_add(pattern, filter);
		rig_show(pattern);
		if (follow)
			follow(pattern, true);
		return true;
	}
	bool create(uint32_t color)
	{
		rig_pattern look;
		look.color = color;
		return create(look);
	}
	/* Hides and releases both; returns once the host has run the filter's destroy. */
	void release()
	{
		if (pattern && follow)
			follow(pattern, false);
		rig_show(nullptr);
		if (pattern && filter)
			obs_source_filter_remove(pattern, filter);
		obs_source_release(filter);
		obs_source_release(pattern);
		filter = pattern = nullptr;
		obs_wait_for_destroy_queue();
	}
	~filtered_pattern() { release(); }
	filtered_pattern(const filtered_pattern &) = delete;
	filtered_pattern &operator=(const filtered_pattern &) = delete;
};
