/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * What both soaks share: the bounds that follow the host, the fence that
 * ends each cycle, the destroy times of each fault mode and how they are
 * printed.
 */
#pragma once

#include <stdio.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "fake-peer.h"
#include "host-rig.h"
#include "slack.h"

/*
 * What a destroy may take beyond the time that the module itself waits, in
 * frames of the host: joining, the host's destruction queue and its own work
 * on the source, which can wait for a frame to be drawn.
 */
const int destroy_slack_frames = 8;

/* The bound of a destroy, with the host's pace over the destroy itself (host_pace_start before it). */
inline double destroy_bound_ms(double module_wait_ms, const host_pace &during)
{
	return module_wait_ms + instrumented_factor * destroy_slack_frames * host_pace_interval_ms(during);
}

/*
 * How far the output may lag the drawing: the host stages and queues frames,
 * and a host that falls behind hands frames on again. On two cores a frame
 * drawn before a change of source was seen to come out up to 0.3 s after it,
 * under ThreadSanitizer up to 2 s (some 90 frames later, most of them
 * repeats). Waits for a frame that the host draws and outputs get this much.
 */
const int output_lag_frames = 60;

inline int output_lag_ms()
{
	return (int)slack_frames_ms(output_lag_frames);
}

/* How long the fences' markers took to come out: the output's lag as this run saw it. */
struct lag_figures {
	double longest_ms = 0;
	uint64_t most_frames = 0; /* output frames that arrived between the fence and its marker */
	double total_ms = 0;
	void add(double ms, uint64_t frames)
	{
		longest_ms = std::max(longest_ms, ms);
		most_frames = std::max(most_frames, frames);
		total_ms += ms;
	}
	void print(const char *what) const
	{
		printf("%s: the output's lag, from a fence to its marker: at most %.0f ms, %llu frames (%.1f s in "
		       "all)\n",
		       what, longest_ms, (unsigned long long)most_frames, total_ms / 1000.0);
	}
};

/*
 * The fence that ends a cycle (host-rig.h): its marker takes the place of the
 * cycle's source on the output before the source is released, so the frames
 * that come out before the marker are the cycle's own, and the next cycle's
 * come after it, whatever the host's rate and lag.
 */
struct soak_fence {
	rig_fence fence;
	double shown_ms = 0;
	uint64_t shown_index = 0;
};

inline soak_fence soak_fence_show()
{
	soak_fence ending;
	ending.fence = rig_fence_show();
	ending.shown_ms = now_ms();
	ending.shown_index = rig_output_index();
	return ending;
}

/* Hands each frame after after_index that comes out before the marker to check; false if the marker does not come. */
inline bool soak_fence_pass(soak_fence &ending, uint64_t after_index, lag_figures &lag,
			    const std::function<void(const rig_frame &)> &check)
{
	if (!rig_fence_wait(ending.fence, after_index, output_lag_ms(), check))
		return false;
	lag.add(now_ms() - ending.shown_ms, ending.fence.index - ending.shown_index);
	return true;
}

/*
 * Hands check each output frame after after for duration_ms (and, with
 * until_pictures, until check said of that many frames that they showed a
 * picture, within wait_ms more), as long as failure stays empty; without
 * the pictures, failure is no_picture.
 */
template <typename check_frame>
inline void soak_watch_frames(uint64_t &after, std::string &failure, int duration_ms, int until_pictures, int wait_ms,
			      const char *no_picture, const check_frame &check)
{
	double end = now_ms() + duration_ms, limit = end + wait_ms;
	int pictures = 0;
	rig_frame frame; /* one for all: a frame's worth of memory is slow to come by under the sanitizers */
	while (failure.empty() && (now_ms() < end || (pictures < until_pictures && now_ms() < limit))) {
		if (!rig_wait_output(frame, after, output_lag_ms())) {
			failure = "no output frame for " + std::to_string(output_lag_ms()) + " ms";
			return;
		}
		after = frame.index;
		if (check(frame))
			pictures++;
	}
	if (failure.empty() && pictures < until_pictures)
		failure = no_picture;
}

/*
 * True when frame shows a fence's marker. The first frames of a cycle may
 * still show the marker of the fence that ended the last one (fenced); once
 * a frame of the cycle's own source (what) has come, a marker is a failure.
 */
inline bool soak_fence_marker(const rig_frame &frame, bool &fenced, const char *what, std::string &failure)
{
	if (rig_is_fence(frame)) {
		if (!fenced)
			failure = "frame " + std::to_string(frame.index) +
				  " shows a fence's marker after frames of the " + what +
				  ": the output is out of order";
		return true;
	}
	fenced = false;
	return false;
}

struct mode_figures {
	std::string name;
	double bound_ms = 0; /* the largest bound that a destroy of this mode was held to */
	std::vector<double> destroy_ms;
	int pictures = 0; /* frames that showed a whole picture */
	int frames = 0;   /* frames checked */
	double max_age_ms = -1;
};

/*
 * A loaded machine holds up a single destroy now and then (the host's
 * destruction queue waits for a graphics frame and an audio tick, and the
 * threads that do the work may lose their core), while a fault that makes
 * destroy wait out one of the module's time-outs does so in every cycle of
 * its mode, and a hang in every cycle too. So each destroy is held to the
 * bound plus the module's longest time-out (no destroy waits that long and
 * more), and the median of each mode to the bound itself.
 */
inline void expect_destroy_within(double destroy_ms, double bound_ms, double timeout_ms)
{
	EXPECT_LT(destroy_ms, bound_ms + timeout_ms) << "a destroy waited past the module's time-out";
}

inline void expect_destroy_medians(const std::vector<mode_figures> &modes)
{
	for (const mode_figures &mode : modes) {
		std::vector<double> sorted = mode.destroy_ms;
		if (sorted.empty())
			continue;
		std::sort(sorted.begin(), sorted.end());
		EXPECT_LT(sorted[sorted.size() / 2], mode.bound_ms)
			<< "destroy in mode " << mode.name << " waits for something most of the time";
	}
}

inline void print_figures(const char *what, const std::vector<mode_figures> &modes)
{
	printf("%s destroy times per mode (ms): cycles, min, median, max, bound; frames checked, with a picture", what);
	printf("%s\n", modes.empty() || modes[0].max_age_ms < -0.5 ? "" : "; oldest picture shown (ms)");
	for (const mode_figures &mode : modes) {
		std::vector<double> sorted = mode.destroy_ms;
		std::sort(sorted.begin(), sorted.end());
		if (sorted.empty())
			continue;
		printf("  %-18s %4zu  %7.1f %7.1f %7.1f  %6.0f  %6d %6d", mode.name.c_str(), sorted.size(),
		       sorted.front(), sorted[sorted.size() / 2], sorted.back(), mode.bound_ms, mode.frames,
		       mode.pictures);
		if (mode.max_age_ms > -0.5)
			printf("  %6.0f", mode.max_age_ms);
		printf("\n");
	}
	fflush(stdout);
}
