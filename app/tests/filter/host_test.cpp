/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * The filter module file loaded into a real libobs, attached to pattern
 * sources and read back from the host's output, with scripted controllers on
 * the channel sockets.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>

#include "bounded-call.h"
#include "direct-filter.h"
#include "fake-peer.h"
#include "filter-fixtures.h"
#include "child-process.h"
#include "host-environment.h"
#include "host-rig.h"
#include "slack.h"
#include "stream.h"
#include "temp-home.h"

namespace {

std::set<std::string> types_before, types_after;
bool module_loaded, image_source_loaded;
int newer_minor_result, newer_patch_result;
std::string image_source_file;

const auto *environment = add_host_environment({.load = [] {
	types_before = registered_types();
	module_loaded = rig_load_module(DIRECT_FILTER_MODULE);
	types_after = registered_types();
	rig_load_module(NEWER_MINOR_MODULE, &newer_minor_result);
	rig_load_module(NEWER_PATCH_MODULE, &newer_patch_result);
	/* The host's own image source: a source that expects to be drawn inside an effect. */
	image_source_file = rig_host_module_file("image-source");
	image_source_loaded = !image_source_file.empty() && rig_load_module(image_source_file.c_str());
}});

/* A new directory under /tmp, removed with what is in it at the end. */
struct scratch_dir {
	std::string path;
	bool make()
	{
		char name[] = "/tmp/morvask-home-XXXXXX";
		if (!mkdtemp(name))
			return false;
		path = name;
		return true;
	}
	~scratch_dir()
	{
		if (!path.empty())
			remove_tree(path);
	}
};

/*
 * Sends one picture every period_ms on an output-stream connection until
 * stopped. Given the listener, it takes the filter's next connection when the
 * filter has dropped one: the filter gives up on a stream that is silent for
 * its receive time-out, and a starved feed on a loaded machine can be. The
 * caller's connection stays the caller's; those taken here are closed here.
 */
struct picture_feed {
	std::atomic<bool> running{false};
	std::atomic<double> first_sent_ms{0}; /* when the first send of this start ended */
	std::atomic<int> fd{-1};              /* the connection in use */
	std::vector<int> taken;
	std::thread thread;
	void start(int connection, std::vector<uint8_t> picture, int period_ms, fake_listener *listener = nullptr)
	{
		running = true;
		first_sent_ms = 0;
		fd = connection;
		thread = std::thread([this, picture, period_ms, listener] {
			while (running) {
				if (peer_send_frame(fd, picture)) {
					if (first_sent_ms == 0)
						first_sent_ms = now_ms();
					usleep((useconds_t)period_ms * 1000);
					continue;
				}
				int next = -1;
				while (listener && running && next < 0)
					next = listener_accept(*listener, 50);
				if (next < 0)
					return;
				taken.push_back(next);
				fd = next;
			}
		});
	}
	void stop()
	{
		running = false;
		if (thread.joinable())
			thread.join();
	}
	~picture_feed()
	{
		stop();
		for (int connection : taken)
			close(connection);
	}
};

bool is_solid(const rig_frame &frame, uint32_t color)
{
	for (uint32_t y = 0; y < frame.height; y += 37)
		for (uint32_t x = 0; x < frame.width; x += 41)
			if (frame.pixel(x, y) != color)
				return false;
	return frame.pixel(frame.width - 1, frame.height - 1) == color;
}

bool is_black(const rig_frame &frame)
{
	return rig_is_opaque_black(frame.pixels.data(), frame.width, frame.height, frame.width * 4);
}

bool near_color(uint32_t a, uint32_t b, int tolerance)
{
	for (int shift = 0; shift < 32; shift += 8) {
		int da = (int)((a >> shift) & 0xFF) - (int)((b >> shift) & 0xFF);
		if (da > tolerance || da < -tolerance)
			return false;
	}
	return true;
}

uint32_t picture_pixel(const std::vector<uint8_t> &picture, uint32_t x, uint32_t y)
{
	const uint8_t *p = picture.data() + (size_t)y * FRAME_STRIDE + (size_t)x * 4;
	return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/*
 * How many of the host's real drawing intervals a change in the filter takes
 * to show on the output: the filter's next draw, the host's copy of the
 * frame to memory a frame later, the hand-over to the output's own thread,
 * and one more for a loaded machine.
 */
const int output_lag_frames = 4;

/* Slack for a release through the host, as the destroy tests allow: its queue and graphics context. */
const int release_slack_frames = 12;

double release_slack_ms(const drawing_pace &pace)
{
	return instrumented_factor * release_slack_frames * drawing_interval_ms(pace);
}

/*
 * Waits, not bounds: how long to wait for a connection of a new filter (it
 * connects at once, or after a reconnect pause), and for a picture to come
 * through it or to be shown (connecting, a capture or an answer, and drawing:
 * a few frames, many on a loaded machine). Only a failing test waits so long.
 */
int connect_wait_ms()
{
	return (int)(RECONNECT_PAUSE_MS + slack_frames_ms(release_slack_frames));
}

int picture_wait_ms()
{
	return (int)(RECONNECT_PAUSE_MS + IO_TIMEOUT_MS + slack_frames_ms(60));
}

} // namespace

TEST(module, registers_exactly_one_filter_type)
{
	ASSERT_TRUE(module_loaded);
	EXPECT_EQ(types_added(types_before, types_after), std::set<std::string>{FILTER_ID});
	EXPECT_STREQ(obs_source_get_display_name(FILTER_ID), "Morvask direct filter (experimental)");
	EXPECT_EQ(obs_get_source_output_flags(FILTER_ID), 9u);
	EXPECT_TRUE(type_listed(obs_enum_filter_types, FILTER_ID));
}

/*
 * libobs 29 asks a module for its version but does not compare it; from 32.0 on the host refuses a module that
 * reports a newer major.minor than its own, and still leaves the patch out of the comparison.
 */
TEST(module, the_host_refuses_a_newer_minor_version_from_32_on_and_never_looks_at_the_patch)
{
	bool refuses_newer = obs_get_version() >= MAKE_SEMANTIC_VERSION(32, 0, 0);
	SCOPED_TRACE(std::string("host ") + obs_get_version_string());
	EXPECT_EQ(newer_minor_result, refuses_newer ? MODULE_INCOMPATIBLE_VER : MODULE_SUCCESS);
	EXPECT_STREQ(obs_source_get_display_name("newer_minor_probe"), refuses_newer ? nullptr : "newer minor probe");
	EXPECT_EQ(newer_patch_result, MODULE_SUCCESS);
	EXPECT_STREQ(obs_source_get_display_name("newer_patch_probe"), "newer patch probe");
}

TEST(display, draws_opaque_black_until_a_processed_picture_arrives)
{
	ASSERT_FALSE(path_has_listener(channel_path(OUTPUT_CHANNEL))) << "another controller is running";
	filtered_pattern shown;
	rig_pattern look;
	look.color = 0xFFE01020;
	ASSERT_TRUE(shown.create(look));
	rig_frame frame;
	/*
	 * The output lags the draws by a few frames, by many on a loaded machine:
	 * the canvas is empty until the first frame drawn with the filter comes.
	 */
	ASSERT_TRUE(rig_wait_output_until(frame, rig_output_index(), picture_wait_ms(), [](const rig_frame &f) {
		return !rig_is_empty(f.pixels.data(), f.width, f.height, f.width * 4);
	})) << "nothing was drawn";
	uint64_t after = frame.index;
	EXPECT_TRUE(is_black(frame)) << "frame " << frame.index << " shows " << std::hex << frame.pixel(10, 10);
	int black = 1;
	for (int i = 0; i < 11; i++) {
		ASSERT_TRUE(rig_wait_output(frame, after, picture_wait_ms()));
		after = frame.index;
		EXPECT_TRUE(is_black(frame)) << "frame " << frame.index << " shows " << std::hex << frame.pixel(10, 10);
		black += is_black(frame);
	}
	EXPECT_EQ(black, 12);
}

TEST(capture, stretches_the_target_to_1280_by_720)
{
	struct size_case {
		uint32_t width, height;
	} cases[] = {{640, 480}, {320, 180}, {1280, 720}, {333, 187}};
	controller_sockets sockets;
	ASSERT_TRUE(listener_open(sockets.input, channel_path(INPUT_CHANNEL)));
	for (const size_case &c : cases) {
		rig_pattern look;
		look.kind = RIG_PATTERN_GRID;
		look.width = c.width;
		look.height = c.height;
		filtered_pattern shown;
		ASSERT_TRUE(shown.create(look));
		int fd = listener_accept(sockets.input, connect_wait_ms());
		ASSERT_GE(fd, 0);
		std::vector<uint8_t> picture;
		/* Skip the pictures of the first frames: the pattern may not be drawn yet. */
		for (int i = 0; i < 5; i++)
			ASSERT_TRUE(peer_read_frame(fd, picture, picture_wait_ms()));
		close(fd);
		shown.release();

		int wrong = 0;
		for (uint32_t row = 0; row < look.grid_rows; row++) {
			for (uint32_t column = 0; column < look.grid_columns; column++) {
				uint32_t cell_w = c.width / look.grid_columns, cell_h = c.height / look.grid_rows;
				uint32_t x1 = column + 1 == look.grid_columns ? c.width : (column + 1) * cell_w;
				uint32_t y1 = row + 1 == look.grid_rows ? c.height : (row + 1) * cell_h;
				double cx = (column * cell_w + x1) / 2.0 * FRAME_WIDTH / c.width;
				double cy = (row * cell_h + y1) / 2.0 * FRAME_HEIGHT / c.height;
				uint32_t seen = picture_pixel(picture, (uint32_t)cx, (uint32_t)cy);
				if (!near_color(seen, rig_grid_color(column, row), 12)) {
					wrong++;
					ADD_FAILURE() << c.width << "x" << c.height << " cell " << column << "," << row
						      << " at " << (uint32_t)cx << "," << (uint32_t)cy << ": "
						      << std::hex << seen << " not " << rig_grid_color(column, row);
				}
			}
		}
		EXPECT_EQ(wrong, 0);
		/* The corners are the target's, not a letterbox's. */
		EXPECT_TRUE(near_color(picture_pixel(picture, 0, 0), rig_grid_color(0, 0), 12));
		EXPECT_TRUE(near_color(picture_pixel(picture, FRAME_WIDTH - 1, FRAME_HEIGHT - 1),
				       rig_grid_color(look.grid_columns - 1, look.grid_rows - 1), 12));
	}
}

TEST(capture, draws_a_source_of_the_host_that_needs_an_effect)
{
	/* scripts/test.sh installs the host's plug-ins (package obs-studio): without them the set-up is broken. */
	ASSERT_TRUE(image_source_loaded) << "the host's image-source module "
					 << (image_source_file.empty() ? "is not where the host looks for its modules"
								       : image_source_file + " did not load");
	char image[] = "/tmp/morvask-image-XXXXXX.png";
	int fd = mkstemps(image, 4);
	ASSERT_GE(fd, 0);
	close(fd);
	std::vector<uint8_t> pixels = solid_picture(0xFF3080C0);
	ASSERT_TRUE(rig_write_png(image, pixels.data(), 640, 360, 640 * 4));

	controller_sockets sockets;
	ASSERT_TRUE(listener_open(sockets.input, channel_path(INPUT_CHANNEL)));
	obs_data_t *settings = obs_data_create();
	obs_data_set_string(settings, "file", image);
	obs_source_t *source = obs_source_create_private("image_source", "image", settings);
	obs_data_release(settings);
	ASSERT_NE(source, nullptr);
	obs_source_t *filter = obs_source_create(FILTER_ID, "direct", nullptr, nullptr);
	obs_source_filter_add(source, filter);
	rig_show(source);

	int input = listener_accept(sockets.input, connect_wait_ms());
	ASSERT_GE(input, 0);
	std::vector<uint8_t> picture;
	bool drawn = false;
	for (int i = 0; i < 60 && !drawn; i++) {
		ASSERT_TRUE(peer_read_frame(input, picture, picture_wait_ms()));
		drawn = picture_pixel(picture, 640, 360) == 0xFF3080C0;
	}
	EXPECT_TRUE(drawn) << "the image's colour reaches the controller; last saw " << std::hex
			   << picture_pixel(picture, 640, 360);
	EXPECT_EQ(picture_pixel(picture, 0, 0), 0xFF3080C0u);
	EXPECT_EQ(picture_pixel(picture, FRAME_WIDTH - 1, FRAME_HEIGHT - 1), 0xFF3080C0u);

	close(input);
	rig_show(nullptr);
	obs_source_filter_remove(source, filter);
	obs_source_release(filter);
	obs_source_release(source);
	obs_wait_for_destroy_queue();
	unlink(image);
}

TEST(capture, nothing_is_captured_without_a_target_or_with_an_empty_one)
{
	controller_sockets sockets;
	ASSERT_TRUE(listener_open(sockets.input, channel_path(INPUT_CHANNEL)));
	ASSERT_TRUE(listener_open(sockets.output, channel_path(OUTPUT_CHANNEL)));
	const uint32_t processed = 0xFF30C060;

	/* No target, and targets with no area: either side 0 would be a scale by zero. */
	struct target_case {
		const char *what;
		bool has_target;
		uint32_t width, height;
	} cases[] = {{"no target", false, 0, 0},
		     {"a 0x0 target", true, 0, 0},
		     {"a 1280x0 target", true, 1280, 0},
		     {"a 0x720 target", true, 0, 720}};
	for (const target_case &c : cases) {
		SCOPED_TRACE(c.what);
		bool has_target = c.has_target;
		obs_source_t *filter = obs_source_create(FILTER_ID, "direct", nullptr, nullptr);
		obs_source_t *pattern = nullptr;
		if (has_target) {
			rig_pattern empty;
			empty.width = c.width;
			empty.height = c.height;
			pattern = rig_create_pattern(empty);
			obs_source_filter_add(pattern, filter);
			rig_show(pattern);
		} else {
			rig_show(filter);
		}

		int input = listener_accept(sockets.input, connect_wait_ms());
		int output = listener_accept(sockets.output, connect_wait_ms());
		ASSERT_GE(input, 0);
		ASSERT_GE(output, 0);
		picture_feed feed;
		feed.start(output, solid_picture(processed), 30, &sockets.output);

		/* The display still draws the whole 1280x720 processed picture. */
		rig_frame frame;
		EXPECT_TRUE(rig_wait_output_until(frame, rig_output_index(), picture_wait_ms(),
						  [&](const rig_frame &f) { return is_solid(f, processed); }));
		EXPECT_EQ(frame.width, 1280u);
		uint8_t byte;
		EXPECT_FALSE(peer_read(input, &byte, 1, (int)(RECONNECT_PAUSE_MS + slack_frames_ms(8))))
			<< "no picture goes to the controller";
		if (pattern) {
			EXPECT_EQ(rig_pattern_render_count(pattern), 0u);
		}

		feed.stop();
		rig_show(nullptr);
		if (pattern)
			obs_source_filter_remove(pattern, filter);
		obs_source_release(filter);
		obs_source_release(pattern);
		obs_wait_for_destroy_queue();
		close(input);
		close(output);
	}
}

TEST(display, shows_processed_pictures_and_black_once_the_stream_drops)
{
	controller_sockets sockets;
	ASSERT_TRUE(listener_open(sockets.output, channel_path(OUTPUT_CHANNEL)));
	filtered_pattern shown;
	ASSERT_TRUE(shown.create(rig_pattern()));
	drawing_pace pace;
	drawing_pace_start(pace, shown.pattern);
	const uint32_t processed = 0xFF7010A0, other = 0xFF30C060;

	/*
	 * Twice, the filter connecting anew after each drop: black that waits
	 * for the picture to go stale is late every time, while a loaded host
	 * may hold up a single drop's black now and then. The best of the two
	 * is judged.
	 */
	double best_excess = 1e9, best_took = 0, best_lag = 0;
	for (int attempt = 0; attempt < 2; attempt++) {
		SCOPED_TRACE(attempt == 0 ? "the first drop" : "the second drop");
		int output = listener_accept(sockets.output, connect_wait_ms());
		ASSERT_GE(output, 0);
		picture_feed feed;
		feed.start(output, solid_picture(processed), 30, &sockets.output);
		rig_frame frame;
		ASSERT_TRUE(rig_wait_output_until(frame, rig_output_index(), picture_wait_ms(),
						  [&](const rig_frame &f) { return is_solid(f, processed); }));
		int wait_ms = (int)(4 * (FRESH_WINDOW_MS + release_slack_ms(pace)));

		/*
		 * How long any change takes to show, as this host is now: from the
		 * end of a new picture's first send until the output shows it. On a
		 * loaded machine under ThreadSanitizer that alone can be most of a
		 * freshness window, so the drop's black is judged against it. The
		 * pictures keep coming meanwhile: the filter drops a stream that is
		 * silent for its receive time-out, and the wait can be that long.
		 */
		double picture_lag = 0;
		for (uint32_t color : {other, processed, other}) {
			int current = feed.fd;
			feed.stop();
			feed.start(current, solid_picture(color), 30, &sockets.output);
			ASSERT_TRUE(rig_wait_output_until(frame, rig_output_index(), wait_ms,
							  [&](const rig_frame &f) { return is_solid(f, color); }));
			ASSERT_NE(feed.first_sent_ms.load(), 0.0);
			picture_lag = std::max(picture_lag, now_ms() - feed.first_sent_ms.load());
		}
		feed.stop();

		/*
		 * One more picture and the stream closed at once, so that the last
		 * picture is fresh when it drops. The drop itself must turn the
		 * display black, about as fast as a picture shows; black that waited
		 * for the picture to go stale would come a whole freshness window
		 * later than that.
		 */
		int current = feed.fd;
		ASSERT_TRUE(peer_send_frame(current, solid_picture(other)));
		shutdown(current, SHUT_RDWR);
		double dropped = now_ms();
		ASSERT_TRUE(rig_wait_output_until(frame, rig_output_index(), wait_ms, is_black));
		double took = now_ms() - dropped;
		close(output);
		printf("black %.0f ms after the output stream closed (a picture takes %.0f ms to show)\n", took,
		       picture_lag);
		if (took - picture_lag < best_excess) {
			best_excess = took - picture_lag;
			best_took = took;
			best_lag = picture_lag;
		}
	}
	/* The bound is halfway between. */
	EXPECT_LT(best_excess, FRESH_WINDOW_MS / 2.0)
		<< "black only after the freshness window of " << FRESH_WINDOW_MS << " ms, not at once: " << best_took
		<< " ms after the drop, where a picture takes " << best_lag << " ms to show";
}

TEST(display, a_picture_stays_fresh_for_half_a_second)
{
	/* What users are told: a picture older than half a second is not shown. Measured, not read from a header. */
	const double half_second_ms = 500;
	controller_sockets sockets;
	ASSERT_TRUE(listener_open(sockets.output, channel_path(OUTPUT_CHANNEL)));
	filtered_pattern shown;
	ASSERT_TRUE(shown.create(rig_pattern()));
	int output = listener_accept(sockets.output, connect_wait_ms());
	ASSERT_GE(output, 0);
	drawing_pace pace;
	drawing_pace_start(pace, shown.pattern);

	const uint32_t processed = 0xFF10A070;
	double sent = now_ms();
	ASSERT_TRUE(peer_send_frame(output, solid_picture(processed)));
	/*
	 * No new picture, yet the stream is kept: the next message comes a byte
	 * at a time, each well within the receive time-out, and is never done
	 * while the test looks. So the black that follows can only come from the
	 * freshness window.
	 */
	std::vector<uint8_t> next(FRAME_HEADER, FRAME_HEADER + FRAME_HEADER_BYTES);
	std::atomic<bool> trickling{true};
	std::atomic<double> last_byte{now_ms()};
	std::thread trickle([&] {
		for (size_t i = 0; i < next.size() && trickling; i++) {
			for (double at = now_ms() + IO_TIMEOUT_MS / 3.0; trickling && now_ms() < at;)
				usleep(5000);
			/* Taken before the write: the receive time-out cannot start before the byte is there. */
			double writing = now_ms();
			if (!trickling || !peer_write(output, &next[i], 1))
				return;
			last_byte = writing;
			if (i + 1 == next.size())
				next.push_back(0x55); /* then a payload, as slowly */
		}
	});

	rig_frame frame;
	bool appeared = rig_wait_output_until(frame, rig_output_index(), picture_wait_ms(),
					      [&](const rig_frame &f) { return is_solid(f, processed); });
	double appeared_at = now_ms();
	bool went_black = appeared &&
			  rig_wait_output_until(frame, frame.index, (int)half_second_ms + picture_wait_ms(), is_black);
	double black_at = now_ms();
	bool dropped = peer_closed_within(output, 0);
	trickling = false;
	trickle.join();
	ASSERT_TRUE(appeared);
	ASSERT_TRUE(went_black) << "still not black " << black_at - appeared_at << " ms after the picture appeared";

	/* Black comes no sooner than the window after the picture was sent, which is before it arrived. */
	double shown_for = black_at - sent;
	EXPECT_GE(shown_for, half_second_ms);
	/*
	 * And it shows no longer than the window after the picture first
	 * showed, give or take a draw on either end and how the output's lag
	 * changed in between.
	 */
	double on_output = black_at - appeared_at;
	double bound = half_second_ms + output_lag_frames * drawing_interval_ms(pace);
	EXPECT_LT(on_output, bound) << "shown for longer than half a second";
	EXPECT_FALSE(dropped) << "black from the freshness window, not from a dropped stream";

	/* Then, with the message left unfinished, the receive time-out drops the stream. */
	double closed_limit = IO_TIMEOUT_MS + slack_frames_ms(output_lag_frames);
	EXPECT_TRUE(peer_closed_within(output, (int)closed_limit)) << "the receive time-out drops the stream";
	double closed_after = now_ms() - last_byte;
	EXPECT_GE(closed_after, IO_TIMEOUT_MS - rig_frame_interval_ms()) << "dropped before the receive time-out";
	printf("a single picture was shown for %.0f ms after it was sent, %.0f ms on the output (bound %.0f ms); "
	       "the stream was dropped %.0f ms after the last byte\n",
	       shown_for, on_output, bound, closed_after);
	close(output);
}

TEST(lifecycle, destroy_through_the_host_returns_within_a_pause_from_a_silent_controller)
{
	/* The controller takes the pictures and never answers. */
	controller_sockets sockets;
	ASSERT_TRUE(listener_open(sockets.input, channel_path(INPUT_CHANNEL)));
	ASSERT_TRUE(listener_open(sockets.output, channel_path(OUTPUT_CHANNEL)));
	filtered_pattern shown;
	ASSERT_TRUE(shown.create(rig_pattern()));
	drawing_pace pace;
	drawing_pace_start(pace, shown.pattern);
	int input = listener_accept(sockets.input, connect_wait_ms());
	int output = listener_accept(sockets.output, connect_wait_ms());
	ASSERT_GE(input, 0);
	ASSERT_GE(output, 0);
	std::thread drain([input] {
		uint8_t scratch[65536];
		while (recv(input, scratch, sizeof(scratch), 0) > 0) {
		}
	});
	/* Until the pictures are going out: the receiver is then in a header read, the sender in its sends. */
	rig_frame frame;
	rig_wait_output(frame, rig_output_index() + 2 * output_lag_frames, (int)release_slack_ms(pace));

	/* A worker that is told to stop may be in its reconnect pause, which runs to its end. */
	double bound = RECONNECT_PAUSE_MS + release_slack_ms(pace);
	double freed_bound = 2 * IO_TIMEOUT_MS + RECONNECT_PAUSE_MS + release_slack_ms(pace);
	bounded_result result = bounded_call(
		"destroy through the host with a silent controller", bound, [&] { shown.release(); },
		[&] {
			shutdown(input, SHUT_RDWR);
			shutdown(output, SHUT_RDWR);
		},
		freed_bound);
	EXPECT_TRUE(result.finished) << "destroy hung with a silent controller: not done after " << bound << " ms";
	printf("release and destroy took %.0f ms (bound %.0f ms)\n", result.ms, bound);
	shutdown(input, SHUT_RDWR);
	drain.join();
	close(input);
	close(output);
}

TEST(round_trip, pictures_come_back_from_the_stand_in_controller_and_are_drawn)
{
	ASSERT_FALSE(path_has_listener(channel_path(INPUT_CHANNEL))) << "another controller is running";
	ASSERT_FALSE(path_has_listener(channel_path(OUTPUT_CHANNEL))) << "another controller is running";
	/* A home of its own: the controller reads no settings file that the filter writes. */
	scratch_dir home;
	ASSERT_TRUE(home.make());
	/* Ended when the record goes out of scope, also when an assertion fails; it dies with the test. */
	child_process controller;
	ASSERT_TRUE(child_start(controller, DIRECT_CONTROLLER, {"--mode", "invert"}, "listening:", 5000,
				{"HOME=" + home.path}));

	filtered_pattern shown;
	rig_pattern look;
	look.color = 0xFF2040C0;
	ASSERT_TRUE(shown.create(look));
	rig_frame frame;
	EXPECT_TRUE(rig_wait_output_until(frame, rig_output_index(), picture_wait_ms(),
					  [](const rig_frame &f) { return is_solid(f, 0xFFDFBF3F); }))
		<< "the inverted pattern is drawn; last frame shows " << std::hex << frame.pixel(10, 10);

	child_end(controller);
	EXPECT_TRUE(rig_wait_output_until(frame, rig_output_index(), picture_wait_ms(), is_black))
		<< "black once it is gone";
}

TEST(round_trip, a_controller_of_another_user_gets_no_pictures_and_sends_none)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to run listeners as another user";
	const uid_t nobody = 65534;
	foreign_listener input, output;
	ASSERT_TRUE(foreign_listener_start(input, channel_path(INPUT_CHANNEL), nobody));
	ASSERT_TRUE(foreign_listener_start(output, channel_path(OUTPUT_CHANNEL), nobody));
	rig_log_clear();

	filtered_pattern shown;
	ASSERT_TRUE(shown.create(rig_pattern()));
	rig_frame frame;
	ASSERT_TRUE(rig_wait_output_until(frame, rig_output_index(), picture_wait_ms(), is_black));
	/* Long enough for four reconnect pauses: a refused connect is retried after each. */
	int refused_input = foreign_listener_accepted(input, (int)(4 * RECONNECT_PAUSE_MS + slack_frames_ms(3)));
	int refused_output = foreign_listener_accepted(output, 0);
	shown.release();

	/* Every attempt is refused and retried; the log gets one warning per worker. */
	EXPECT_GE(refused_input, 3);
	EXPECT_GE(refused_output, 3);
	EXPECT_EQ(rig_log_count(("Morvask: refusing " + channel_path(INPUT_CHANNEL)).c_str()), 1u);
	EXPECT_EQ(rig_log_count(("Morvask: refusing " + channel_path(OUTPUT_CHANNEL)).c_str()), 1u);
	foreign_listener_stop(input);
	foreign_listener_stop(output);
}

namespace {

/* A scene on the output holding one filtered pattern at a position and scale; released at the end. */
struct filtered_scene_item {
	obs_scene_t *scene = nullptr;
	obs_source_t *pattern = nullptr;
	obs_source_t *filter = nullptr;
	bool create(const rig_pattern &look, float x, float y, float scale)
	{
		scene = obs_scene_create_private("scene");
		pattern = rig_create_pattern(look);
		filter = obs_source_create(FILTER_ID, "direct", nullptr, nullptr);
		if (!scene || !pattern || !filter)
			return false;
		obs_source_filter_add(pattern, filter);
		obs_sceneitem_t *item = obs_scene_add(scene, pattern);
		if (!item)
			return false;
		struct vec2 position = {{{x, y}}}, size = {{{scale, scale}}};
		obs_sceneitem_set_pos(item, &position);
		obs_sceneitem_set_scale(item, &size);
		rig_show(obs_scene_get_source(scene));
		return true;
	}
	~filtered_scene_item()
	{
		rig_show(nullptr);
		if (pattern && filter)
			obs_source_filter_remove(pattern, filter);
		obs_source_release(filter);
		obs_source_release(pattern);
		obs_scene_release(scene);
		obs_wait_for_destroy_queue();
	}
};

/*
 * Serves the output stream as a controller would: accepts the filter's
 * connection and sends a picture every period_ms, accepting anew whenever the
 * filter has dropped the connection (as it does after 1 s without a picture).
 */
struct output_server {
	std::atomic<bool> running{false};
	std::thread thread;
	void start(fake_listener &listener, std::vector<uint8_t> picture, int period_ms)
	{
		running = true;
		thread = std::thread([this, &listener, picture, period_ms] {
			while (running) {
				int fd = listener_accept(listener, 200);
				while (fd >= 0 && running && peer_send_frame(fd, picture))
					usleep((useconds_t)period_ms * 1000);
				if (fd >= 0)
					close(fd);
			}
		});
	}
	~output_server()
	{
		running = false;
		if (thread.joinable())
			thread.join();
	}
};

/*
 * Whether the frame shows `color` over the whole box [x0, x1) x [y0, y1) and
 * nothing (an empty canvas) around it; the pixels on the box's edges may be
 * filtered either way. The first pixel that is wrong goes into `wrong`.
 */
bool fills_box_exactly(const rig_frame &frame, uint32_t color, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1,
		       std::string &wrong)
{
	for (uint32_t y = 0; y < frame.height; y += 3) {
		for (uint32_t x = 0; x < frame.width; x += 3) {
			bool inside = x > x0 && x + 1 < x1 && y > y0 && y + 1 < y1;
			bool outside = x + 1 < x0 || x > x1 || y + 1 < y0 || y > y1;
			uint32_t seen = frame.pixel(x, y);
			if ((inside && seen != color) || (outside && seen != 0)) {
				char text[96];
				snprintf(text, sizeof(text), "%s pixel %u,%u shows %08x", inside ? "inside" : "outside",
					 x, y, seen);
				wrong = text;
				return false;
			}
		}
	}
	return true;
}

} // namespace

TEST(display, the_picture_fills_the_box_of_its_source_in_a_scene)
{
	/* Webcam sizes and an odd one, placed and scaled in a scene as a user would. */
	struct box_case {
		uint32_t width, height;
		float x, y, scale;
	} cases[] = {{1920, 1080, 100, 60, 0.5f},
		     {1280, 720, 300, 200, 0.75f},
		     {640, 480, 400, 100, 1.0f},
		     {333, 187, 517, 301, 1.0f}};
	controller_sockets sockets;
	ASSERT_TRUE(listener_open(sockets.output, channel_path(OUTPUT_CHANNEL)));
	const uint32_t processed = 0xFF40A0E0;

	for (const box_case &c : cases) {
		SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
		rig_pattern look;
		look.width = c.width;
		look.height = c.height;
		look.color = 0xFF102030;
		filtered_scene_item shown;
		ASSERT_TRUE(shown.create(look, c.x, c.y, c.scale));
		uint32_t x0 = (uint32_t)c.x, y0 = (uint32_t)c.y;
		uint32_t x1 = x0 + (uint32_t)(c.width * c.scale), y1 = y0 + (uint32_t)(c.height * c.scale);

		/* Black before any processed picture, then the processed picture, over the same box. */
		rig_frame frame;
		std::string wrong;
		EXPECT_TRUE(rig_wait_output_until(
			frame, rig_output_index(), picture_wait_ms(),
			[&](const rig_frame &f) { return fills_box_exactly(f, 0xFF000000, x0, y0, x1, y1, wrong); }))
			<< "black: " << wrong;

		output_server server;
		server.start(sockets.output, solid_picture(processed), 30);
		EXPECT_TRUE(rig_wait_output_until(
			frame, rig_output_index(), picture_wait_ms(),
			[&](const rig_frame &f) { return fills_box_exactly(f, processed, x0, y0, x1, y1, wrong); }))
			<< "processed: " << wrong;
	}
}

TEST(capture, the_target_reaches_the_controller_with_its_own_alpha)
{
	controller_sockets sockets;
	ASSERT_TRUE(listener_open(sockets.input, channel_path(INPUT_CHANNEL)));

	/* A half-transparent source keeps its colour and its alpha: nothing is blended into the capture. */
	{
		rig_pattern look;
		look.color = 0x80C04020;
		filtered_pattern shown;
		ASSERT_TRUE(shown.create(look));
		int input = listener_accept(sockets.input, connect_wait_ms());
		ASSERT_GE(input, 0);
		std::vector<uint8_t> picture;
		bool drawn = false;
		for (int i = 0; i < 60 && !drawn; i++) {
			ASSERT_TRUE(peer_read_frame(input, picture, picture_wait_ms()));
			drawn = picture_pixel(picture, 640, 360) != 0;
		}
		EXPECT_TRUE(near_color(picture_pixel(picture, 640, 360), 0x80C04020, 1))
			<< "saw " << std::hex << picture_pixel(picture, 640, 360);
		close(input);
	}

	/*
	 * A scene as the target, with an opaque pattern over its top-left
	 * quarter: the part that the scene does not draw arrives transparent.
	 */
	obs_scene_t *scene = obs_scene_create_private("target scene");
	rig_pattern look;
	look.width = 640;
	look.height = 360;
	look.color = 0xFFC04020;
	obs_source_t *pattern = rig_create_pattern(look);
	ASSERT_NE(obs_scene_add(scene, pattern), nullptr);
	obs_source_t *target = obs_scene_get_source(scene);
	obs_source_t *filter = obs_source_create(FILTER_ID, "direct", nullptr, nullptr);
	obs_source_filter_add(target, filter);
	rig_show(target);

	int input = listener_accept(sockets.input, connect_wait_ms());
	ASSERT_GE(input, 0);
	std::vector<uint8_t> picture;
	bool drawn = false;
	for (int i = 0; i < 60 && !drawn; i++) {
		ASSERT_TRUE(peer_read_frame(input, picture, picture_wait_ms()));
		drawn = picture_pixel(picture, 100, 100) == 0xFFC04020;
	}
	EXPECT_TRUE(drawn) << "the scene's item; last saw " << std::hex << picture_pixel(picture, 100, 100);
	EXPECT_EQ(picture_pixel(picture, 1000, 600), 0u) << "undrawn parts are transparent";
	EXPECT_EQ(picture_pixel(picture, 700, 100), 0u);

	close(input);
	rig_show(nullptr);
	obs_source_filter_remove(target, filter);
	obs_source_release(filter);
	obs_source_release(pattern);
	obs_scene_release(scene);
	obs_wait_for_destroy_queue();
}

/*
 * One filtered source in a scene twice (as in studio mode, a projector, or
 * a source added twice): the host draws the filter twice a frame. The
 * target is captured once a frame, so the controller gets no more pictures
 * than the host makes frames, and both boxes show the processed picture.
 */
TEST(capture, a_source_shown_twice_is_captured_once_a_frame_and_drawn_in_both_boxes)
{
	controller_sockets sockets;
	ASSERT_TRUE(sockets.open());
	rig_pattern look;
	look.width = 640;
	look.height = 360;
	look.color = 0xFF2040C0;
	obs_scene_t *scene = obs_scene_create_private("twice");
	obs_source_t *pattern = rig_create_pattern(look);
	obs_source_t *filter = obs_source_create(FILTER_ID, "direct", nullptr, nullptr);
	obs_source_filter_add(pattern, filter);
	const float places[2][2] = {{0, 0}, {640, 360}};
	for (const auto &place : places) {
		obs_sceneitem_t *item = obs_scene_add(scene, pattern);
		ASSERT_NE(item, nullptr);
		struct vec2 position = {{{place[0], place[1]}}};
		obs_sceneitem_set_pos(item, &position);
	}
	rig_show(obs_scene_get_source(scene));

	const uint32_t processed = 0xFF40A0E0;
	output_server server;
	server.start(sockets.output, solid_picture(processed), 30);
	int input = listener_accept(sockets.input, connect_wait_ms());
	ASSERT_GE(input, 0);
	rig_frame frame;
	EXPECT_TRUE(rig_wait_output_until(
		frame, rig_output_index(), picture_wait_ms(),
		[&](const rig_frame &f) { return f.pixel(320, 180) == processed && f.pixel(960, 540) == processed; }))
		<< "both boxes processed; they show " << std::hex << frame.pixel(320, 180) << ", "
		<< frame.pixel(960, 540);

	/* Over a second of the host's frames: draws of the pattern and pictures that reach the controller. */
	std::vector<uint8_t> picture;
	ASSERT_TRUE(peer_read_frame(input, picture, picture_wait_ms()));
	uint32_t frames_before = obs_get_total_frames();
	uint64_t draws_before = rig_pattern_render_count(pattern);
	int pictures = 0;
	for (double end = now_ms() + 1000; now_ms() < end && peer_read_frame(input, picture, picture_wait_ms());)
		pictures++;
	uint32_t frames = obs_get_total_frames() - frames_before;
	uint64_t draws = rig_pattern_render_count(pattern) - draws_before;
	printf("%u host frames: %llu draws of the target, %d pictures to the controller\n", frames,
	       (unsigned long long)draws, pictures);
	/* A frame or two more for a window that starts and ends inside one, and a picture already on its way. */
	EXPECT_LE(draws, (uint64_t)frames + 2) << "the target is drawn once a frame";
	EXPECT_LE(pictures, (int)frames + 3) << "one picture a frame at most";
	EXPECT_GT(pictures, 0);

	close(input);
	rig_show(nullptr);
	obs_source_filter_remove(pattern, filter);
	obs_source_release(filter);
	obs_source_release(pattern);
	obs_scene_release(scene);
	obs_wait_for_destroy_queue();
}
