/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * Slack for the time bounds of tests in a real host: a number of the host's
 * frame intervals as measured in this run (rig_slack_ms), so that a bound
 * follows a slow or loaded machine.
 */
#pragma once

#include <util/platform.h>

#include <algorithm>

#include "host-rig.h"

/*
 * ThreadSanitizer slows the modules, their threads and the tests' own peers
 * several times more than the host's drawing, which runs in uninstrumented
 * libraries; and a host that cannot keep up repeats frames at the set rate
 * rather than deliver fewer. There the frame interval understates how slow
 * everything else is.
 */
#if defined(__SANITIZE_THREAD__)
const double instrumented_factor = 4;
#else
const double instrumented_factor = 1;
#endif

inline double slack_frames_ms(int frames)
{
	return instrumented_factor * rig_slack_ms(frames);
}

/*
 * How often the host really draws, as one source that it draws once a frame
 * shows it (a rig pattern, or the target that a filter draws): when drawing
 * takes longer than a frame the host still delivers its output at the set
 * rate by repeating frames, and then rig_frame_interval_ms understates how
 * slow the drawing is.
 */
struct drawing_pace {
	obs_source_t *source = nullptr;
	uint64_t since_ns = 0;
	uint64_t since_draws = 0;
};

inline void drawing_pace_start(drawing_pace &pace, obs_source_t *pattern)
{
	pace.source = pattern;
	pace.since_ns = os_gettime_ns();
	pace.since_draws = rig_pattern_render_count(pattern);
}

/* The mean time between draws since drawing_pace_start, never less than rig_frame_interval_ms(). */
inline double drawing_interval_ms(const drawing_pace &pace)
{
	uint64_t draws = pace.source ? rig_pattern_render_count(pace.source) - pace.since_draws : 0;
	double drawn = draws ? (double)(os_gettime_ns() - pace.since_ns) / 1e6 / (double)draws : 0.0;
	return std::max(drawn, rig_frame_interval_ms());
}

/*
 * The host's pace over an operation that a test times (a destroy, which
 * waits for the graphics thread and the host's destruction queue): the
 * time between the frames that the graphics thread drew meanwhile, never
 * less than rig_frame_interval_ms(). A host that a loaded machine holds up
 * draws few frames in that time, and a bound made of such frames follows it;
 * a module that waits for its own reasons does not slow the host's frames.
 */
struct host_pace {
	double since_ms = 0;
	uint32_t since_frames = 0;
};

/*
 * The frames the host really drew: its total counts a late frame's repeats
 * too (the frames it lagged), at the set rate however slow it is.
 */
inline uint32_t host_frames_drawn()
{
	return obs_get_total_frames() - obs_get_lagged_frames();
}

inline host_pace host_pace_start()
{
	host_pace pace;
	pace.since_ms = (double)os_gettime_ns() / 1e6;
	pace.since_frames = host_frames_drawn();
	return pace;
}

inline double host_pace_interval_ms(const host_pace &pace)
{
	double elapsed = (double)os_gettime_ns() / 1e6 - pace.since_ms;
	uint32_t frames = host_frames_drawn() - pace.since_frames;
	return std::max(elapsed / (frames ? frames : 1), rig_frame_interval_ms());
}
