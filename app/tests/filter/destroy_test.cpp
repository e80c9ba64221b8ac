/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * How long a filter's destroy takes in a real host whatever the controller on
 * the other end does: scripted controllers that trickle, read slowly or
 * freeze, and the stand-in controller working normally, with one filter and
 * with sixteen released together. Each release runs under a watchdog, so that
 * a destroy that hangs fails the test on its own and says where it hung.
 */
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "bounded-call.h"
#include "fake-peer.h"
#include "filter-fixtures.h"
#include "child-process.h"
#include "host-environment.h"
#include "host-rig.h"
#include "slack.h"
#include "stream.h"

namespace {

const auto *environment = add_host_environment({.load = [] { ASSERT_TRUE(rig_load_module(DIRECT_FILTER_MODULE)); }});

/*
 * What a release may take beyond the module's own wait: the host's
 * destruction queue, the filter's and the host's own entries into the
 * graphics context, each of which can wait for a frame to be drawn, and the
 * workers' ends on a loaded machine (about 0.4 s at 30 frames a second).
 */
const int release_slack_frames = 12;

/*
 * The host's frame interval as this run shows it. When drawing takes longer
 * than a frame, the host still delivers its output at the set rate (it
 * repeats frames), so the pattern under the filter, drawn once per real
 * frame, tells how slow the host is while it draws the filter.
 */
obs_source_t *watched_pattern;
double watched_since_ms, watched_interval_ms;
uint64_t watched_since_draws;

double drawn_interval_ms()
{
	if (!watched_pattern)
		return watched_interval_ms;
	uint64_t draws = rig_pattern_render_count(watched_pattern) - watched_since_draws;
	return draws ? (now_ms() - watched_since_ms) / (double)draws : 0.0;
}

void watch_drawing(obs_source_t *pattern)
{
	watched_pattern = pattern;
	watched_since_ms = now_ms();
	watched_since_draws = rig_pattern_render_count(pattern);
}

/* Before the pattern is hidden: the interval measured until then is kept. */
void stop_watching()
{
	watched_interval_ms = drawn_interval_ms();
	watched_pattern = nullptr;
}

double slack_ms(int frames)
{
	return instrumented_factor * frames * std::max(rig_frame_interval_ms(), drawn_interval_ms());
}

/* A worker that is told to stop may be in its reconnect pause, which runs to its end. */
double destroy_bound_ms()
{
	return RECONNECT_PAUSE_MS + slack_ms(release_slack_frames);
}

/* The longest a worker may wait on its own once its peer is gone: two send time-outs, then a pause. */
double freed_bound_ms()
{
	return 2 * IO_TIMEOUT_MS + RECONNECT_PAUSE_MS + slack_ms(release_slack_frames);
}

/* Scripted controller ends that run on threads of their own until stopped. */
struct peer_script {
	fake_listener input, output;
	std::atomic<bool> running{true};
	/* Bytes the script has read or written so far on each channel (the frozen one: bytes left queued). */
	std::atomic<size_t> input_moved{0}, output_moved{0};
	std::vector<int> fds;
	std::vector<std::thread> threads;

	/* Sleeps ms in short steps; false once the script is stopped. */
	bool pause(int ms)
	{
		double end = now_ms() + ms;
		while (running && now_ms() < end)
			usleep(5000);
		return running;
	}
	/* Accepts one connection on listener and runs body on it on a thread of its own. */
	bool serve(fake_listener &listener, void (*body)(peer_script &, int, std::atomic<size_t> &),
		   std::atomic<size_t> &moved)
	{
		int fd = listener_accept(listener, (int)(RECONNECT_PAUSE_MS + slack_ms(release_slack_frames)));
		if (fd < 0)
			return false;
		fds.push_back(fd);
		threads.emplace_back([this, fd, body, &moved] { body(*this, fd, moved); });
		return true;
	}
	/* Ends every script at once (a blocked read or write included); the connections stay open. */
	void stop()
	{
		running = false;
		for (int fd : fds)
			shutdown(fd, SHUT_RDWR);
		for (std::thread &thread : threads)
			thread.join();
		threads.clear();
	}
	/* Sets a filter free that the script holds: the connections and the listeners go. */
	void release_all()
	{
		stop();
		for (int fd : fds)
			close(fd);
		fds.clear();
		listener_close(input);
		listener_close(output);
	}
	~peer_script() { release_all(); }
};

/* Reads everything that comes, at once. */
void drain(peer_script &script, int fd, std::atomic<size_t> &moved)
{
	uint8_t scratch[65536];
	ssize_t got;
	while (script.running && (got = recv(fd, scratch, sizeof(scratch), 0)) > 0)
		moved += (size_t)got;
}

/* A header and all but 100 bytes of a picture, then one byte every 0.5 s. */
const int trickle_period_ms = 500;
void trickle_picture(peer_script &script, int fd, std::atomic<size_t> &moved)
{
	std::vector<uint8_t> picture = solid_picture(0xFF204060);
	if (!peer_write(fd, FRAME_HEADER, FRAME_HEADER_BYTES) || !peer_write(fd, picture.data(), FRAME_BYTES - 100))
		return;
	moved += FRAME_HEADER_BYTES + FRAME_BYTES - 100;
	for (size_t i = FRAME_BYTES - 100; i < FRAME_BYTES && script.pause(trickle_period_ms); i++) {
		if (!peer_write(fd, &picture[i], 1))
			return;
		moved++;
	}
}

/* 32 KiB every 0.9 s: every send call of the filter moves a little. */
const int slow_read_period_ms = 900;
void read_slowly(peer_script &script, int fd, std::atomic<size_t> &moved)
{
	uint8_t scratch[32768];
	do {
		ssize_t got = recv(fd, scratch, sizeof(scratch), 0);
		if (got <= 0)
			return;
		moved += (size_t)got;
	} while (script.pause(slow_read_period_ms));
}

/* Connected, and never reads or writes: what it counts is what the filter has left queued. */
void freeze(peer_script &script, int fd, std::atomic<size_t> &moved)
{
	while (script.pause(20)) {
		int queued = 0;
		if (ioctl(fd, FIONREAD, &queued) == 0)
			moved = (size_t)queued;
	}
}

/* For a filtered_pattern: the drawing is watched while the pattern is shown. */
void follow_drawing(obs_source_t *pattern, bool shown)
{
	if (shown)
		watch_drawing(pattern);
	else if (watched_pattern == pattern)
		stop_watching();
}

bool wait_moved(const std::atomic<size_t> &moved, size_t bytes, double timeout_ms)
{
	double end = now_ms() + timeout_ms;
	while (moved < bytes && now_ms() < end)
		usleep(5000);
	return moved >= bytes;
}

/* Releases shown under a watchdog and checks the time against the bound; unstick sets a hung destroy free. */
void expect_release_within_bound(filtered_pattern &shown, const std::string &situation,
				 const std::function<void()> &unstick)
{
	double bound = destroy_bound_ms();
	bounded_result result = bounded_call(
		"destroy with " + situation, bound, [&] { shown.release(); }, unstick, freed_bound_ms());
	EXPECT_TRUE(result.finished) << "destroy hung with " << situation << ": not done after " << bound << " ms";
	printf("destroy with %s: %.0f ms (bound %.0f ms)\n", situation.c_str(), result.ms, bound);
}

/* Connecting, then a picture captured, answered and drawn: a few frames, many on a slow machine. */
int first_answer_wait_ms()
{
	return (int)(RECONNECT_PAUSE_MS + IO_TIMEOUT_MS + slack_ms(60));
}

} // namespace

TEST(destroy, ends_within_a_pause_whatever_a_scripted_controller_does)
{
	struct script_case {
		const char *situation;
		void (*input)(peer_script &, int, std::atomic<size_t> &);
		void (*output)(peer_script &, int, std::atomic<size_t> &);
		/* The filter is in the middle of what the case is about once this channel's script got this far. */
		bool settle_on_input;
		size_t settled_bytes;
		int script_ms; /* how long the script takes to get there, at its own pace */
	} cases[] = {
		{"a controller that trickles the rest of a picture", drain, trickle_picture, false,
		 FRAME_HEADER_BYTES + FRAME_BYTES - 100 + 2, 2 * trickle_period_ms},
		{"a controller that reads its input slowly but steadily", read_slowly, freeze, true, 2 * 32768,
		 slow_read_period_ms},
		{"a controller that froze", freeze, freeze, true, 100000, 0},
	};
	for (const script_case &c : cases) {
		SCOPED_TRACE(c.situation);
		ASSERT_FALSE(path_has_listener(channel_path(INPUT_CHANNEL))) << "another controller is running";
		peer_script script;
		ASSERT_TRUE(listener_open(script.input, channel_path(INPUT_CHANNEL)));
		ASSERT_TRUE(listener_open(script.output, channel_path(OUTPUT_CHANNEL)));
		filtered_pattern shown(follow_drawing);
		ASSERT_TRUE(shown.create(0xFF3060C0));
		ASSERT_TRUE(script.serve(script.input, c.input, script.input_moved));
		ASSERT_TRUE(script.serve(script.output, c.output, script.output_moved));
		const std::atomic<size_t> &moved = c.settle_on_input ? script.input_moved : script.output_moved;
		/* A picture's way through the filter can take a while on a loaded machine: give it a receive time-out.
		 */
		ASSERT_TRUE(wait_moved(moved, c.settled_bytes, c.script_ms + IO_TIMEOUT_MS + destroy_bound_ms()))
			<< "the script got only " << moved << " bytes";

		expect_release_within_bound(shown, c.situation, [&] { script.release_all(); });
	}
}

namespace {

/* The stand-in controller handing every picture back as it came: the cheapest answer, which keeps up anywhere. */
bool start_controller(child_process &controller)
{
	return child_start(controller, DIRECT_CONTROLLER, {"--mode", "echo"}, "listening:", 5000);
}

/*
 * Waits until count filters are connected both ways and the controller has
 * answered: it says so once a second. (Whether its answers are fresh when
 * drawn depends on how fast the machine moves the pictures; that is not
 * what these tests are about.)
 */
bool wait_answering(child_process &controller, int count, std::string &status)
{
	std::string connected = "connections in " + std::to_string(count) + ", out " + std::to_string(count);
	double end = now_ms() + first_answer_wait_ms() + freed_bound_ms();
	while (now_ms() < end && child_wait_line(controller, connected, 2 * IO_TIMEOUT_MS, &status)) {
		unsigned long long in = 0, out = 0;
		const char *counts = strstr(status.c_str(), "frames in");
		if (counts && sscanf(counts, "frames in %llu, frames out %llu", &in, &out) == 2 && out > 0)
			return true;
	}
	return false;
}

} // namespace

TEST(destroy, ends_within_a_pause_with_a_healthy_controller)
{
	ASSERT_FALSE(path_has_listener(channel_path(INPUT_CHANNEL))) << "another controller is running";
	child_process controller;
	ASSERT_TRUE(start_controller(controller));
	const uint32_t color = 0xFF2040C0;
	filtered_pattern shown(follow_drawing);
	ASSERT_TRUE(shown.create(color));
	std::string status;
	ASSERT_TRUE(wait_answering(controller, 1, status)) << "the controller does not answer; last: " << status;
	rig_frame frame;

	/* Hidden, the filter captures nothing more, and the controller has nothing more to answer. */
	stop_watching();
	rig_show(nullptr);
	rig_wait_output(frame, rig_output_index() + 4, (int)rig_slack_ms(release_slack_frames));
	expect_release_within_bound(shown, "the stand-in controller working normally, its pictures ended",
				    [&] { child_end(controller); });
}

TEST(destroy, sixteen_filters_on_a_healthy_controller_go_away_together)
{
	ASSERT_FALSE(path_has_listener(channel_path(INPUT_CHANNEL))) << "another controller is running";
	child_process controller;
	ASSERT_TRUE(start_controller(controller));

	/* A scene of 16 filtered patterns in a 4x4 grid, as a scene collection would hold them. */
	const int count = 16;
	const uint32_t color = 0xFF40A020, cell_w = 320, cell_h = 180;
	obs_scene_t *scene = obs_scene_create_private("sixteen");
	obs_source_t *patterns[count] = {}, *filters[count] = {};
	for (int i = 0; i < count; i++) {
		rig_pattern look;
		look.width = cell_w;
		look.height = cell_h;
		look.color = color;
		patterns[i] = rig_create_pattern(look);
		filters[i] = obs_source_create(FILTER_ID, "direct", nullptr, nullptr);
		ASSERT_NE(patterns[i], nullptr);
		ASSERT_NE(filters[i], nullptr);
		obs_source_filter_add(patterns[i], filters[i]);
		obs_sceneitem_t *item = obs_scene_add(scene, patterns[i]);
		ASSERT_NE(item, nullptr);
		struct vec2 position = {{{(float)(i % 4 * cell_w), (float)(i / 4 * cell_h)}}};
		obs_sceneitem_set_pos(item, &position);
	}
	rig_show(obs_scene_get_source(scene));
	watch_drawing(patterns[0]);

	/* One filter of a host uses the controller, the oldest: the others wait for it to go. */
	std::string status;
	EXPECT_TRUE(wait_answering(controller, 1, status))
		<< "the controller never had the first filter connected and answered; last: " << status;
	rig_frame frame;

	/*
	 * One after another on the host's destruction thread, the oldest first:
	 * each hands the link to the next, whose workers connect at once, and
	 * the module's own wait is at most one reconnect pause (a pause that
	 * stop does not cut short would cost one per filter). Each filter's release enters the
	 * graphics context and frees its pictures, about the work of drawing it
	 * once: a frame with all of them drawn, as measured here, covers that
	 * for all of them, twice over.
	 */
	double frame_with_all = drawn_interval_ms();
	stop_watching();
	double freed_bound = count * freed_bound_ms();
	rig_show(nullptr);
	rig_wait_output(frame, rig_output_index() + 4, (int)rig_slack_ms(release_slack_frames));
	/*
	 * With every core busy the destruction thread was seen held up for 1.3 to
	 * 2 s in all; the fault that this catches makes each filter wait for its
	 * receive time-out, half of it on average, one after another: some eight
	 * seconds for sixteen. An eighth of the time-out for each filter lies
	 * well between the two.
	 */
	double bound = RECONNECT_PAUSE_MS + count * IO_TIMEOUT_MS / 8.0 +
		       instrumented_factor * (rig_slack_ms(release_slack_frames) + 2 * frame_with_all);
	bounded_result result = bounded_call(
		"destroy of 16 filters on the stand-in controller", bound,
		[&] {
			for (int i = 0; i < count; i++) {
				obs_source_filter_remove(patterns[i], filters[i]);
				obs_source_release(filters[i]);
				filters[i] = nullptr;
			}
			obs_scene_release(scene);
			for (int i = 0; i < count; i++)
				obs_source_release(patterns[i]);
			obs_wait_for_destroy_queue();
		},
		[&] { child_end(controller); }, freed_bound);
	EXPECT_TRUE(result.finished) << "16 filters on the stand-in controller still not gone after " << bound << " ms";
	printf("destroy of 16 filters on the stand-in controller: %.0f ms (bound %.0f ms)\n", result.ms, bound);
}
