/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * Redacted video sources created and destroyed over and over in a real host
 * while the stand-in stream server goes through every fault mode, one mode
 * per cycle: no server, silent, bad widths and heights, closes after a few
 * pictures, a stall mid-payload, normal streaming, and a server frozen
 * mid-stream. Every frame the host outputs shows nothing or one whole picture
 * of the server's test pattern (checked against the pattern redrawn from its
 * number), never part of one, and none at all in a mode whose server sends
 * no whole picture; every destroy returns within the bound of its mode;
 * descriptors and threads do not pile up. A cycle ends with a fence
 * (host-rig.h): the frames of its source that are still on their way out
 * are checked against its own mode, and the next cycle's frames are told
 * from them by the fence's marker, not by when they arrive.
 */
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include "fake-peer.h"
#include "host-environment.h"
#include "host-rig.h"
#include "redacted-source.h"
#include "server.h"
#include "soak.h"
#include "stand-in.h"
#include "names.h"

namespace {

struct mode_plan {
	const char *name;
	std::vector<std::string> server_args; /* empty: no server at all */
	bool freeze;                          /* stop the server after the first pictures */
	bool shows;                           /* pictures are expected on screen */
	double wait_ms;                       /* what the module may wait in destroy in this mode, by its design */
};

/*
 * Destroy shuts down the receiver's connection, so a receive that waits on a
 * silent, stalled or frozen server returns at once; what runs to its end is
 * a reconnect pause (no server, or a connection that the server or the
 * receiver ended). A connect could wait out the receive time-out, but only
 * on a server whose backlog is full, which no stand-in here lets happen.
 */
const std::vector<mode_plan> plans = {
	{"absent", {}, false, false, RECONNECT_PAUSE_MS},
	{"silent", {"--mode", "silent"}, false, false, RECONNECT_PAUSE_MS},
	{"bad-width", {"--mode", "bad-width"}, false, false, RECONNECT_PAUSE_MS},
	{"bad-height", {"--mode", "bad-height"}, false, false, RECONNECT_PAUSE_MS},
	{"close-after", {"--mode", "close-after", "10"}, false, true, RECONNECT_PAUSE_MS},
	{"stall-mid-payload", {"--mode", "stall-mid-payload"}, false, false, RECONNECT_PAUSE_MS},
	{"normal", {"--mode", "normal"}, false, true, RECONNECT_PAUSE_MS},
	{"frozen", {"--mode", "normal"}, true, true, RECONNECT_PAUSE_MS},
};

/*
 * The server listens before the source is made, so the source connects at
 * once (or after one reconnect pause, had a connect failed) and the first
 * picture is on its way; the host then draws it and outputs it.
 */
int picture_wait_ms()
{
	return (int)(RECONNECT_PAUSE_MS + output_lag_ms());
}

const auto *environment = add_host_environment(
	{.temp_home = false, .load = [] { ASSERT_TRUE(rig_load_module(REDACTED_SOURCE_MODULE)); }});

/* The number that a test pattern picture carries in its row of 32 squares, or -1. */
int64_t pattern_number(const rig_frame &frame)
{
	int64_t number = 0;
	for (int bit = 0; bit < 32; bit++) {
		uint32_t color = frame.pixel((uint32_t)(32 + bit * 32 + 16), 48);
		if (color != 0xFFFFFFFF && color != 0xFF000000)
			return -1;
		number = number << 1 | (color == 0xFFFFFFFF ? 1 : 0);
	}
	return number;
}

struct frame_watch {
	const mode_plan *plan = nullptr;
	mode_figures *figures = nullptr;
	pattern_painter painter;
	std::vector<uint8_t> expected = std::vector<uint8_t>(FRAME_BYTES);
	uint64_t after = 0;
	bool fenced = false; /* the frames still show the marker of the fence that ended the last cycle */
	std::string failure;

	void run(int duration_ms, int until_pictures = 0)
	{
		soak_watch_frames(after, failure, duration_ms, until_pictures, picture_wait_ms(),
				  "no picture was shown", [this](const rig_frame &frame) { return check(frame); });
	}

	/* After a fence's marker, the frames go on from it. */
	void passed(const rig_fence &fence)
	{
		after = fence.index;
		fenced = true;
	}

	/* True when the frame showed a picture of this cycle's server. */
	bool check(const rig_frame &frame)
	{
		if (!failure.empty())
			return false;
		/* Drawn before this cycle's source was shown; none can follow a frame drawn after it. */
		if (soak_fence_marker(frame, fenced, "source", failure))
			return false;
		figures->frames++;
		if (rig_is_empty(frame.pixels.data(), frame.width, frame.height, frame.width * 4))
			return false;
		int64_t number = pattern_number(frame);
		if (number >= 0)
			pattern_draw(&painter, (uint64_t)number, expected.data());
		if (number < 0 || frame.pixels != expected) {
			failure =
				"frame " + std::to_string(frame.index) + " shows neither nothing nor one whole picture";
			return false;
		}
		if (!plan->shows)
			failure = "a picture in a mode that sends none";
		figures->pictures++;
		return true;
	}
};

/* Milliseconds until the host's destruction queue has run the source's destroy (it is no longer shown). */
double release(obs_source_t *source)
{
	double start = now_ms();
	obs_source_release(source);
	obs_wait_for_destroy_queue();
	return now_ms() - start;
}

} // namespace

TEST(soak, sources_come_and_go_through_every_server_fault)
{
	/* The module's line at load is not the soak's: from here on the sources say nothing. */
	rig_log_clear();
	ASSERT_FALSE(path_has_listener(channel_path("morvask"))) << "another stream server is running";
	int cycles = env_count("SOAK_CYCLES", 160);
	std::vector<mode_figures> figures(plans.size());
	for (size_t m = 0; m < plans.size(); m++)
		figures[m].name = plans[m].name;
	frame_watch watch{};
	ASSERT_TRUE(pattern_init(&watch.painter));
	int baseline_fds = -1, baseline_threads = -1;
	double started = now_ms();
	lag_figures lag;

	/* Nothing has been shown yet: the first cycle starts after a fence as every later one does. */
	soak_fence start = soak_fence_show();
	ASSERT_TRUE(soak_fence_pass(start, rig_output_index(), lag, nullptr)) << "the host outputs no marker";
	watch.passed(start.fence);

	for (int cycle = 0; cycle < cycles; cycle++) {
		const mode_plan &plan = plans[(size_t)cycle % plans.size()];
		mode_figures &figure = figures[(size_t)cycle % plans.size()];
		SCOPED_TRACE(std::string("cycle ") + std::to_string(cycle) + ", mode " + plan.name);

		stand_in server;
		if (!plan.server_args.empty()) {
			std::vector<std::string> args = plan.server_args;
			/* The pattern only: the controller's channel belongs to the filter's tests. */
			args.insert(args.end(), {"--source", "pattern"});
			ASSERT_TRUE(stand_in_start(server, STREAM_SERVER, args,
						   "morvask-stream-server: listening: ", 5000));
		}

		obs_source_t *source = obs_source_create_private(SOURCE_ID, "soaked", nullptr);
		ASSERT_NE(source, nullptr);
		rig_show(source);
		watch.plan = &plan;
		watch.figures = &figure;
		watch.after = rig_output_index();
		/* Every third cycle the source goes again at once, before it has connected. */
		if (cycle % 3 != 2 || plan.shows)
			watch.run(150, plan.shows ? 1 : 0);
		if (plan.freeze && watch.failure.empty()) {
			stand_in_freeze(server);
			if ((cycle / (int)plans.size()) % 2 == 0)
				watch.run(300);
		}
		soak_fence ending = soak_fence_show();
		host_pace during = host_pace_start();
		double destroy_ms = release(source);
		/* Taken now: the host's pace over the destroy itself. */
		double bound = destroy_bound_ms(plan.wait_ms, during);
		stand_in_end(server);
		bool fence_passed =
			soak_fence_pass(ending, watch.after, lag, [&](const rig_frame &f) { watch.check(f); });
		ASSERT_EQ(watch.failure, "");
		ASSERT_TRUE(fence_passed) << "the fence's marker did not come out within " << output_lag_ms() << " ms";
		watch.passed(ending.fence);

		figure.bound_ms = std::max(figure.bound_ms, bound);
		figure.destroy_ms.push_back(destroy_ms);
		expect_destroy_within(destroy_ms, bound, RECEIVE_TIMEOUT_MS);

		if (cycle == (int)plans.size() - 1) {
			baseline_fds = open_descriptor_count();
			baseline_threads = thread_count();
		}
	}
	pattern_free(&watch.painter);

	print_figures("source", figures);
	expect_destroy_medians(figures);
	lag.print("source soak");
	printf("source soak: %d cycles in %.1f s\n", cycles, (now_ms() - started) / 1000.0);
	if (baseline_fds >= 0) {
		EXPECT_EQ(open_descriptor_count(), baseline_fds) << "descriptors left open";
		EXPECT_EQ(thread_count(), baseline_threads) << "threads left running";
	}
	EXPECT_EQ(rig_log_count("Morvask"), 0u);
}
