/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * Filter instances created and destroyed over and over in a real host while
 * the stand-in controller goes through every fault mode, one mode per cycle:
 * no controller, silent, bad headers, closes and stalls mid-payload, a slow
 * reader, uniform answers, and a controller frozen mid-stream. Every frame
 * the host outputs is either opaque black or one whole processed picture (the
 * uniform mode gives each picture a colour of its own, so a picture made of
 * two shows), never the camera's picture, and never one older than 500 ms;
 * every destroy returns within the bound of its mode; descriptors and
 * threads do not pile up (and the ASan run checks memory at exit). A cycle
 * ends with a fence (host-rig.h): the frames of its filter that are still on
 * their way out are checked against its own mode, and the next cycle's
 * frames are told from them by the fence's marker, not by when they arrive.
 */
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>
#include <util/platform.h>

#include "fake-peer.h"
#include "host-environment.h"
#include "host-rig.h"
#include "soak.h"
#include "stand-in.h"
#include "stream.h"
#include "temp-home.h"
#include "uniform-frame.h"
#include "names.h"

namespace {

/* The camera's picture: it must never be shown, except where the controller hands it back unchanged. */
const uint32_t camera_color = 0xFF2040C0;

/* Bytes that the slow reader takes per 100 ms: a picture then takes 1.4 s to get through
 * (SOAK_SLOW_READ_BYTES changes it, e.g. to the stand-in's default of 65536: 5.6 s). */
const int slow_read_bytes = env_count("SOAK_SLOW_READ_BYTES", 262144);

/*
 * A processed picture may be shown until it is 500 ms old by the filter's
 * clock at the draw. The colour says when the controller made it, the rig's
 * stamp when the host drew it (a frame's own time stamp can be far later
 * than the draw on a host that falls behind: it hands a frame on again with
 * the times of the frames it skipped); the picture needs a moment to get
 * from the controller to the filter.
 */
const int age_slack_frames = 5;

struct mode_plan {
	const char *name;
	const char *controller_mode; /* nullptr: no controller at all */
	bool freeze;                 /* stop the controller after the first pictures: it reads and sends nothing */
	bool hands_back_camera;      /* the answers are the pictures sent, unchanged */
	bool answers;                /* processed pictures are expected on screen */
	double wait_ms;              /* what the module may wait in destroy in this mode, by its design */
};

/*
 * Destroy shuts down both workers' connections, so a send or a receive that
 * waits on a silent, stalled, slow or frozen controller returns at once (its
 * IO_TIMEOUT_MS never runs out); what runs to its end is a reconnect pause
 * (no controller, or a connection that either side ended). A connect could
 * wait out its time-out, but only on a listener whose backlog is full, which
 * the stand-in does not let happen.
 */
const mode_plan plans[] = {
	{"absent", nullptr, false, false, false, RECONNECT_PAUSE_MS},
	{"silent", "silent", false, false, false, RECONNECT_PAUSE_MS},
	{"bad-header", "bad-header", false, false, false, RECONNECT_PAUSE_MS},
	{"close-mid-payload", "close-mid-payload", false, false, false, RECONNECT_PAUSE_MS},
	{"stall-mid-payload", "stall-mid-payload", false, false, false, RECONNECT_PAUSE_MS},
	{"slow-reader", "slow-reader", false, true, false, RECONNECT_PAUSE_MS},
	{"uniform", "uniform", false, false, true, RECONNECT_PAUSE_MS},
	{"frozen", "uniform", true, false, true, RECONNECT_PAUSE_MS},
};
const size_t plan_count = sizeof(plans) / sizeof(plans[0]);

/*
 * The controller listens before the filter is made, so both workers connect
 * at once (or after one reconnect pause, had a connect failed) and the
 * first processed picture comes back within a round trip; the host then
 * draws it and outputs it.
 */
int picture_wait_ms()
{
	return (int)(RECONNECT_PAUSE_MS + output_lag_ms());
}

const host_environment *environment = add_host_environment(
	{.rig = {.stamp_draws = true}, .load = [] { ASSERT_TRUE(rig_load_module(DIRECT_FILTER_MODULE)); }});
/* The controller's settings file goes there too. */
const std::string &home = environment->home;

/* Every pixel the same, and which colour. */
bool is_uniform(const rig_frame &frame, uint32_t *color)
{
	if (!frame_is_uniform(frame))
		return false;
	*color = frame.pixel(0, 0);
	return true;
}

/* The filter on a camera stand-in, shown on the output. */
struct filtered_camera {
	obs_source_t *camera = nullptr;
	obs_source_t *filter = nullptr;
	bool create()
	{
		rig_pattern look;
		look.color = camera_color;
		camera = rig_create_pattern(look);
		filter = obs_source_create_private(FILTER_ID, "soaked", nullptr);
		if (!camera || !filter)
			return false;
		obs_source_filter_add(camera, filter);
		rig_show(camera);
		return true;
	}
	/* Milliseconds until the host's destruction queue has run the filter's destroy (no longer shown). */
	double release()
	{
		if (camera && filter)
			obs_source_filter_remove(camera, filter);
		double start = now_ms();
		obs_source_release(filter);
		obs_source_release(camera);
		filter = camera = nullptr;
		obs_wait_for_destroy_queue();
		return now_ms() - start;
	}
	~filtered_camera()
	{
		if (filter || camera) {
			rig_show(nullptr);
			release();
		}
	}
};

/*
 * Checks every output frame for duration_ms (and, with until_pictures, until
 * that many frames showed a processed picture, within picture_wait_ms more).
 * The first frames may still show the marker of the fence that ended the last
 * cycle; then come the frames of this cycle's filter. Frames before the first
 * drawn one may still be empty; after it, each is black or a whole picture.
 */
struct frame_watch {
	const mode_plan *plan;
	mode_figures *figures;
	uint64_t after = 0;
	bool fenced = false;
	bool drawn = false;
	std::string failure;

	void run(int duration_ms, int until_pictures = 0)
	{
		soak_watch_frames(after, failure, duration_ms, until_pictures, picture_wait_ms(),
				  "no processed picture was shown",
				  [this](const rig_frame &frame) { return check(frame); });
	}

	/* True when the frame showed a processed picture. */
	bool check(const rig_frame &frame)
	{
		if (!failure.empty())
			return false;
		/* Drawn before this cycle's filter was shown; none can follow a frame drawn after it. */
		if (soak_fence_marker(frame, fenced, "filter", failure))
			return false;
		figures->frames++;
		uint32_t color = 0;
		if (!is_uniform(frame, &color)) {
			failure = "frame " + std::to_string(frame.index) + " is neither black nor one whole picture";
			return false;
		}
		if (color == 0) {
			if (drawn)
				failure = "the filter's output went empty";
			return false;
		}
		drawn = true;
		if (color == 0xFF000000)
			return false;
		figures->pictures++;
		if (color == camera_color) {
			if (!plan->hands_back_camera)
				failure = "the camera's own picture was shown";
			return true;
		}
		if (!plan->answers) {
			failure = "a processed picture in a mode that sends none";
			return true;
		}
		uint64_t made_ms = (color & 0xFFFFFF) >> 4;
		uint64_t shown_ms = frame.drawn_ns / 1000000;
		/* 20 bits of milliseconds: a picture made just after the draw began is a little negative. */
		int64_t age_bits = (int64_t)((shown_ms - made_ms) & 0xFFFFF);
		if (age_bits >= 0x80000)
			age_bits -= 0x100000;
		double age = (double)age_bits;
		figures->max_age_ms = std::max(figures->max_age_ms, age);
		if (age >= 500.0 + slack_frames_ms(age_slack_frames))
			failure = "a picture " + std::to_string((int)age) + " ms old was shown";
		return true;
	}
};

} // namespace

TEST(soak, filters_come_and_go_through_every_controller_fault)
{
	/* The module's line at load is not the soak's: from here on the filters say nothing. */
	rig_log_clear();
	for (const char *channel : {INPUT_CHANNEL, OUTPUT_CHANNEL})
		ASSERT_FALSE(path_has_listener(channel_path(channel))) << "another controller is running";

	/* The controller's own settings file: no rate cap, so that every picture gets a colour of its own. */
	std::string controller_settings = home + "/controller-settings.json";
	ASSERT_TRUE(write_file(controller_settings, "{\"fps\": 0}"));

	int cycles = env_count("SOAK_CYCLES", 160);
	std::vector<mode_figures> figures(plan_count);
	for (size_t m = 0; m < plan_count; m++)
		figures[m].name = plans[m].name;
	int baseline_fds = -1, baseline_threads = -1;
	double started = now_ms();
	lag_figures lag;

	/* Nothing has been shown yet: the first cycle starts after a fence as every later one does. */
	soak_fence last = soak_fence_show();
	ASSERT_TRUE(soak_fence_pass(last, rig_output_index(), lag, nullptr)) << "the host outputs no marker";

	for (int cycle = 0; cycle < cycles; cycle++) {
		const mode_plan &plan = plans[cycle % plan_count];
		mode_figures &figure = figures[cycle % plan_count];
		SCOPED_TRACE(std::string("cycle ") + std::to_string(cycle) + ", mode " + plan.name);

		stand_in controller;
		if (plan.controller_mode) {
			std::vector<std::string> args = {"--mode",
							 plan.controller_mode,
							 "--settings",
							 controller_settings,
							 "--slow-read-bytes",
							 std::to_string(slow_read_bytes)};
			ASSERT_TRUE(stand_in_start(controller, DIRECT_CONTROLLER, args,
						   "morvask-direct-controller: listening: ", 5000));
		}

		filtered_camera shown;
		ASSERT_TRUE(shown.create());
		frame_watch watch{&plan, &figure};
		watch.after = last.fence.index;
		watch.fenced = true;
		/* Every third cycle the filter goes again at once, before its workers have settled. */
		if (cycle % 3 != 2 || plan.answers)
			watch.run(150, plan.answers ? 3 : 0);
		if (plan.freeze && watch.failure.empty()) {
			stand_in_freeze(controller);
			/*
			 * Every other time: long enough for the last picture to turn too old, not long enough for
			 * the receiver to give up. Else destroyed as soon as the next picture is on its way: its
			 * first send call that cannot go on has just begun to wait on the full socket.
			 */
			watch.run((cycle / (int)plan_count) % 2 == 0 ? 800 : 100);
		}
		soak_fence ending = soak_fence_show();
		host_pace during = host_pace_start();
		double destroy_ms = shown.release();
		/* Taken now: the host's pace over the destroy itself. */
		double bound = destroy_bound_ms(plan.wait_ms, during);
		stand_in_end(controller);
		bool fence_passed =
			soak_fence_pass(ending, watch.after, lag, [&](const rig_frame &f) { watch.check(f); });
		ASSERT_EQ(watch.failure, "");
		ASSERT_TRUE(fence_passed) << "the fence's marker did not come out within " << output_lag_ms() << " ms";
		last = ending;

		figure.bound_ms = std::max(figure.bound_ms, bound);
		figure.destroy_ms.push_back(destroy_ms);
		expect_destroy_within(destroy_ms, bound, IO_TIMEOUT_MS);

		if (cycle == (int)plan_count - 1) {
			/* After one cycle of each mode the host has made whatever it makes once. */
			baseline_fds = open_descriptor_count();
			baseline_threads = thread_count();
		}
	}

	print_figures("filter", figures);
	expect_destroy_medians(figures);
	lag.print("filter soak");
	printf("filter soak: %d cycles in %.1f s\n", cycles, (now_ms() - started) / 1000.0);
	if (baseline_fds >= 0) {
		EXPECT_EQ(open_descriptor_count(), baseline_fds) << "descriptors left open";
		EXPECT_EQ(thread_count(), baseline_threads) << "threads left running";
	}
	EXPECT_EQ(rig_log_count("Morvask"), 0u);
}
