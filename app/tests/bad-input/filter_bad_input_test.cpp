/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * Bad input to the filter module file in a real host: broken and hostile
 * streams from a scripted controller, a controller that sends faster than
 * the host draws, and settings files that are replaced while they are read,
 * are a directory, or are huge. Nothing may crash or wedge: the host keeps
 * drawing, shows only black or whole processed pictures (never the camera's
 * picture), and the filter connects again and recovers.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <util/platform.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "fake-peer.h"
#include "flood-baseline.h"
#include "graphics-thread.h"
#include "host-environment.h"
#include "host-rig.h"
#include "output-watch.h"
#include "slack.h"
#include "stream.h"
#include "temp-home.h"
#include "names.h"

namespace {

const uint32_t camera_color = 0xFF2040C0;
const uint32_t black = 0xFF000000;

/*
 * Slack for a release through the host, as the destroy tests allow (its
 * queue and the graphics context), and for the longest wait between output
 * frames: the filter never waits while it draws, so a few of the host's
 * drawing intervals. A draw held up by a socket wait would take a receive
 * time-out.
 */
const int release_slack_frames = 12;
const int gap_slack_frames = 6;

const host_environment *environment =
	add_host_environment({.load = [] { ASSERT_TRUE(rig_load_module(DIRECT_FILTER_MODULE)); }});

/* A camera stand-in with the filter on it, shown on the output or only ticked. */
struct filtered_camera {
	obs_source_t *camera = nullptr;
	obs_source_t *filter = nullptr;
	drawing_pace pace; /* the camera, drawn by the filter once a frame */
	bool create(bool show = true)
	{
		rig_pattern look;
		look.color = camera_color;
		camera = rig_create_pattern(look);
		filter = obs_source_create_private(FILTER_ID, "filter", nullptr);
		if (!camera || !filter)
			return false;
		obs_source_filter_add(camera, filter);
		if (show)
			rig_show(camera);
		drawing_pace_start(pace, camera);
		return true;
	}
	/* A worker told to stop may be in its reconnect pause, which runs to its end; then the host's share. */
	/* With the host's pace over the destroy itself (host_pace_start before it), or while the filter drew. */
	double release_bound_ms(const host_pace &during) const
	{
		double interval = std::max(drawing_interval_ms(pace), host_pace_interval_ms(during));
		return RECONNECT_PAUSE_MS + instrumented_factor * release_slack_frames * interval;
	}
	/* The longest the output may go without a frame while this filter draws. */
	double gap_bound_ms() const { return instrumented_factor * gap_slack_frames * drawing_interval_ms(pace); }
	/* Milliseconds until the filter's destroy has run. */
	double release()
	{
		if (!filter && !camera)
			return 0;
		rig_show(nullptr);
		if (camera && filter)
			obs_source_filter_remove(camera, filter);
		double start = now_ms();
		obs_source_release(filter);
		obs_source_release(camera);
		filter = camera = nullptr;
		obs_wait_for_destroy_queue();
		return now_ms() - start;
	}
	/* The setting as the graphics thread sees it (graphics-thread.h); -1 when it could not be read. */
	int64_t setting_on_graphics_thread(const char *name)
	{
		int64_t value = -1;
		on_graphics_thread(
			[&] {
				obs_data_t *settings = obs_source_get_settings(filter);
				value = obs_data_get_int(settings, name);
				obs_data_release(settings);
			},
			3000);
		return value;
	}
	~filtered_camera() { release(); }
};

class stream_test : public ::testing::Test {
protected:
	fake_listener output;
	void SetUp() override
	{
		ASSERT_FALSE(path_has_listener(channel_path(INPUT_CHANNEL))) << "another controller is running";
		ASSERT_TRUE(listener_open(output, channel_path(OUTPUT_CHANNEL)));
	}
	void TearDown() override { listener_close(output); }
};

/*
 * Serves the output stream as a controller would: accepts the filter's
 * connections and sends a picture every period_ms on each, accepting anew
 * whenever the filter has dropped one. The filter drops a connection that is
 * silent for its receive time-out, and on a loaded machine the test's thread
 * can be that late to accept it; the next one is taken then.
 */
struct picture_server {
	std::atomic<bool> running{false};
	std::atomic<int> connections{0};
	std::atomic<double> first_connected_ms{0};
	std::thread thread;
	void start(fake_listener &listener, std::vector<uint8_t> picture, int period_ms)
	{
		running = true;
		thread = std::thread([this, &listener, picture, period_ms] {
			while (running) {
				int fd = listener_accept(listener, 50);
				if (fd < 0)
					continue;
				if (connections++ == 0)
					first_connected_ms = now_ms();
				while (running && peer_send_frame(fd, picture))
					usleep((useconds_t)period_ms * 1000);
				close(fd);
			}
		});
	}
	/* Whether a connection came within timeout_ms. */
	bool wait_connected(double timeout_ms)
	{
		for (double end = now_ms() + timeout_ms; connections == 0 && now_ms() < end;)
			usleep(2000);
		return connections > 0;
	}
	void stop()
	{
		running = false;
		if (thread.joinable())
			thread.join();
	}
	~picture_server() { stop(); }
};

/* The next connection that the filter has not already given up on, or -1 after timeout_ms. */
int accept_live(fake_listener &listener, double timeout_ms)
{
	for (double end = now_ms() + timeout_ms; now_ms() < end;) {
		int fd = listener_accept(listener, (int)(end - now_ms()) + 1);
		if (fd < 0 || !peer_closed_within(fd, 0))
			return fd;
		close(fd);
	}
	return -1;
}

std::vector<uint8_t> bytes_of(std::initializer_list<uint8_t> list)
{
	return std::vector<uint8_t>(list);
}

std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t> &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

std::vector<uint8_t> header_bytes()
{
	return std::vector<uint8_t>(FRAME_HEADER, FRAME_HEADER + FRAME_HEADER_BYTES);
}

bool wait_shown(uint32_t color, int timeout_ms)
{
	rig_frame frame;
	return rig_wait_output_until(frame, rig_output_index(), timeout_ms,
				     [color](const rig_frame &f) { return f.pixel(640, 360) == color; });
}

} // namespace

TEST_F(stream_test, bad_streams_are_dropped_and_the_filter_recovers)
{
	const uint32_t before_garbage = 0xFF336699, recovered = 0xFF10E070;
	struct bad_stream {
		const char *name;
		std::vector<uint8_t> bytes;
		bool then_close; /* else the controller goes quiet and the filter must end the connection */
		bool at_once; /* a header that is wrong: closed without waiting for a payload, else at the time-out */
	} cases[] = {
		{"oversized header", std::vector<uint8_t>(65536, 0xFF), false, true},
		{"width in little-endian order", bytes_of({0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x02, 0xD0}), false,
		 true},
		{"height 721", bytes_of({0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x02, 0xD1}), false, true},
		{"header cut short, then a close", bytes_of({0x00, 0x00, 0x05, 0x00, 0x00}), true, false},
		{"header cut short, then silence", bytes_of({0x00, 0x00, 0x05}), false, false},
		{"payload cut short, then a close", header_bytes() + std::vector<uint8_t>(1048576, 0x77), true, false},
		{"garbage after a valid frame",
		 header_bytes() + solid_picture(before_garbage) + std::vector<uint8_t>(4096, 'G'), false, true},
	};
	std::vector<double> over_bound_ms;
	for (const bad_stream &c : cases) {
		SCOPED_TRACE(c.name);
		/* A listener of its own: connections left queued by the last case's filter are gone with the last one.
		 */
		listener_close(output);
		ASSERT_TRUE(listener_open(output, channel_path(OUTPUT_CHANNEL)));
		output_watch watch;
		for (uint32_t color : {0u, black, before_garbage, recovered})
			watch.allow(color);
		filtered_camera shown;
		ASSERT_TRUE(shown.create());
		watch.start();

		double slack = slack_frames_ms(release_slack_frames);
		int fd = accept_live(output, RECONNECT_PAUSE_MS + slack);
		ASSERT_GE(fd, 0);
		/* A receiver that gives up at the header may close before all of it is written. */
		double writing = now_ms();
		peer_write(fd, c.bytes.data(), c.bytes.size());
		double written = now_ms();
		if (c.then_close) {
			close(fd);
		} else {
			/* A wrong header ends the stream at once; a silent one, the receive time-out. */
			double bound = (c.at_once ? 0 : IO_TIMEOUT_MS) + slack_frames_ms(4);
			EXPECT_TRUE(peer_closed_within(fd, (int)bound)) << "the filter kept a broken stream";
			double closed_after = now_ms() - written;
			EXPECT_LT(closed_after, bound) << (c.at_once ? "it waited for a payload" : "");
			/* Its receive time-out starts once the bytes are there, after the write began. */
			if (!c.at_once) {
				EXPECT_GE(closed_after + (written - writing), IO_TIMEOUT_MS - rig_frame_interval_ms())
					<< "before the time-out";
			}
		}

		/* A new connection within the reconnect pause and a little, and it shows pictures again. */
		double dropped = now_ms();
		picture_server server;
		server.start(output, solid_picture(recovered), 50);
		EXPECT_TRUE(server.wait_connected(RECONNECT_PAUSE_MS + slack)) << "no new connection";
		EXPECT_TRUE(wait_shown(recovered, (int)(IO_TIMEOUT_MS + RECONNECT_PAUSE_MS + 2 * slack)));
		printf("%s: connected again %.0f ms after the drop\n", c.name, server.first_connected_ms - dropped);

		double gap_bound = shown.gap_bound_ms();
		host_pace during = host_pace_start();
		double destroy_ms = shown.release();
		double release_bound = shown.release_bound_ms(during);
		server.stop();
		if (!c.then_close)
			close(fd);
		over_bound_ms.push_back(destroy_ms - release_bound);
		printf("%s: destroyed in %.0f ms (bound %.0f)\n", c.name, destroy_ms, release_bound);
		EXPECT_LT(destroy_ms, release_bound + IO_TIMEOUT_MS) << "a destroy waited past the receive time-out";
		EXPECT_EQ(watch.stop(), "");
		EXPECT_LT(watch.gap_ms(), gap_bound);
	}
	/*
	 * Every case ends alike (destroyed while a healthy controller sends), so
	 * a destroy that waits for something waits in most of them, while a
	 * loaded machine holds up one or two: the median is held to the bound.
	 */
	std::sort(over_bound_ms.begin(), over_bound_ms.end());
	EXPECT_LT(over_bound_ms[over_bound_ms.size() / 2], 0) << "destroy waits for something";
}

TEST_F(stream_test, a_controller_faster_than_the_host_draws_never_tears_a_picture_or_holds_up_drawing)
{
	std::vector<std::vector<uint8_t>> pictures;
	output_watch watch;
	watch.allow(0);
	watch.allow(black);
	for (uint32_t color : {0xFFF01010u, 0xFF10F010u, 0xFF1010F0u, 0xFFF0F010u}) {
		pictures.push_back(solid_picture(color));
		watch.allow(color);
	}
	filtered_camera shown;
	ASSERT_TRUE(shown.create());
	watch.start();
	long bare = bare_pictures_moved(1000);
	ASSERT_GE(bare, 0);
	/* The host's own rate first: the sanitizer builds draw far fewer than 30 frames a second. */
	uint64_t calm_from = watch.frame_count();
	usleep(1000 * 1000);
	uint64_t calm = watch.frame_count() - calm_from;

	/* Every connection the filter makes is flooded; one that waited out its time-out before the
	 * flood began is dropped by the filter, and the next one is taken. */
	std::atomic<bool> flooding{true};
	std::atomic<uint64_t> sent{0};
	std::thread flood([&] {
		while (flooding) {
			int fd = listener_accept(output, 200);
			if (fd < 0)
				continue;
			for (size_t i = 0; flooding && peer_send_frame(fd, pictures[i % pictures.size()]); i++)
				sent++;
			close(fd);
		}
	});
	uint64_t drawn_before = watch.frame_count();
	usleep(3000 * 1000);

	uint64_t drawn = watch.frame_count() - drawn_before;
	printf("flood: %llu pictures sent, %llu frames drawn in 3 s (%llu in the second before), longest gap %.0f ms; "
	       "a bare socket pair moved %ld a second\n",
	       (unsigned long long)sent.load(), (unsigned long long)drawn, (unsigned long long)calm, watch.gap_ms(),
	       bare);
	/* A loaded machine may not outrun the host at all: then the receiver is held to half the bare pair. */
	EXPECT_GT((double)sent.load(), std::min((double)drawn, 3.0 * (double)bare / 2))
		<< "the flood was slower than the host, and than half what a bare socket pair moved";
	/* Each picture is copied under the lock that the draw takes too: drawing may slow, but must go on. */
	EXPECT_GE(drawn, calm) << "the host drew less than a third of its rate";
	EXPECT_LT(watch.gap_ms(), shown.gap_bound_ms());

	/* Destroyed in mid-flood: the receiver is woken from its read at once and stops. */
	host_pace during = host_pace_start();
	double destroy_ms = shown.release();
	double release_bound = shown.release_bound_ms(during);
	flooding = false;
	flood.join();
	EXPECT_LT(destroy_ms, release_bound);
	EXPECT_EQ(watch.stop(), "");
}

/* ---- settings files ---- */

class settings_file_test : public ::testing::Test {
protected:
	std::string home;
	std::string path;
	void SetUp() override
	{
		/* Before any filter of the test exists: the filter reads HOME on the host's threads. */
		home = use_temp_home();
		ASSERT_FALSE(home.empty());
		ASSERT_NE(os_mkdirs(config_dir_of(home).c_str()), MKDIR_ERROR);
		path = settings_file_of(home);
		rig_log_clear();
	}
	void TearDown() override
	{
		remove_tree(home);
		setenv("HOME", environment->home.c_str(), 1);
	}
	/* Replaces the file in one step, as the host's safe save and the controller do. */
	bool replace(const std::string &content)
	{
		std::string temporary = path + ".test-writer";
		return write_file(temporary, content) && rename(temporary.c_str(), path.c_str()) == 0;
	}
	/* Rewrites the file in place in two halves: a reader in between sees half a file. */
	bool rewrite_in_place(const std::string &content)
	{
		int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		if (fd < 0)
			return false;
		size_t half = content.size() / 2;
		bool ok = write(fd, content.data(), half) == (ssize_t)half;
		usleep(2000);
		ok = ok && write(fd, content.data() + half, content.size() - half) == (ssize_t)(content.size() - half);
		return close(fd) == 0 && ok;
	}
};

TEST_F(settings_file_test, a_file_replaced_and_rewritten_while_polls_read_it_is_taken_whole_or_not_at_all)
{
	/* Four filters poll the one file, eight polls a second, while a writer changes it all the time. */
	filtered_camera filters[4];
	for (int i = 0; i < 4; i++)
		ASSERT_TRUE(filters[i].create(i == 0));
	output_watch watch;
	watch.allow(0);
	watch.allow(black);
	watch.start();

	std::atomic<bool> writing{true};
	std::atomic<int> writes{0};
	std::thread writer([&] {
		for (int i = 0; writing; i++) {
			std::string valid = "{\"fps\": " + std::to_string(i % 50 + 1) + ", \"delay\": 1.5}";
			switch (i % 4) {
			case 0:
				replace(valid);
				break;
			case 1:
				rewrite_in_place(valid);
				break;
			case 2:
				rewrite_in_place("");
				break;
			default:
				replace("{\"fps\": ");
				break;
			}
			writes++;
			usleep(1000);
		}
	});
	usleep(4000 * 1000);
	writing = false;
	writer.join();

	/* The last writer wins: a poll that read an earlier file may write it back after this one, so the
	 * final file is written again until every filter has taken it. */
	bool all_final = false;
	for (double end = now_ms() + 8000; !all_final && now_ms() < end;) {
		ASSERT_TRUE(replace("{\"fps\": 42, \"delay\": 3.5}"));
		for (double settle = now_ms() + 1500; !all_final && now_ms() < settle; usleep(50000)) {
			all_final = true;
			for (filtered_camera &f : filters)
				all_final = all_final && f.setting_on_graphics_thread("fps") == 42;
		}
	}
	printf("settings writer: %d writes in 4 s\n", writes.load());
	EXPECT_TRUE(all_final) << "a filter did not take the final file";
	EXPECT_EQ(watch.stop(), "");
	EXPECT_LT(watch.gap_ms(), filters[0].gap_bound_ms());
	EXPECT_EQ(rig_log_count("Morvask: cannot"), 0u);
}

/*
 * The host's drawing over at least `seconds` and at least five output
 * frames, however slowly they come (a few a second under ThreadSanitizer on
 * two cores): frames a second and the longest gap.
 */
struct drawing_rate {
	double per_second = 0;
	double longest_gap_ms = 0;
	std::string failure;
};

drawing_rate measure_drawing(double seconds, const std::function<void()> &meanwhile = nullptr)
{
	output_watch watch;
	watch.allow(0);
	watch.allow(black);
	watch.start();
	double start = now_ms();
	if (meanwhile)
		meanwhile();
	while (now_ms() < start + seconds * 1000 || (watch.frame_count() < 5 && now_ms() < start + 30000))
		usleep(20000);
	drawing_rate rate;
	rate.per_second = (double)watch.frame_count() * 1000 / (now_ms() - start);
	rate.longest_gap_ms = watch.gap_ms();
	rate.failure = watch.stop();
	return rate;
}

/*
 * While a file is left alone the host draws at the rate it had just before:
 * a poll that read a huge file held it up for a second or more and the rate
 * fell to a tenth. The bound on a gap is a few of the calm frame intervals.
 */
void expect_full_rate(const drawing_rate &calm, const drawing_rate &during)
{
	EXPECT_EQ(during.failure, "");
	EXPECT_GE(during.per_second * 2, calm.per_second) << "drawing slowed down";
	EXPECT_LT(during.longest_gap_ms, 10 * 1000 / std::max(calm.per_second, 0.1));
}

/*
 * The host's JSON file reader opens a directory, takes its size as the
 * file's and aborts the whole process when it cannot allocate that much, and
 * opening a FIFO for reading waits for a writer: the filter reads regular
 * files only, through a descriptor that cannot block, and says so once.
 */
TEST_F(settings_file_test, a_settings_file_that_is_a_directory_or_a_fifo_is_left_alone)
{
	struct irregular_case {
		const char *name;
		bool before_the_filter; /* else put in the file's place while the filter polls */
		size_t save_errors;
	} cases[] = {
		{"a directory, there before the filter", true, 1},
		{"a FIFO put in the file's place", false, 0},
	};
	for (const irregular_case &c : cases) {
		SCOPED_TRACE(c.name);
		unlink(path.c_str());
		rig_log_clear();
		if (c.before_the_filter) {
			ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
		}
		filtered_camera shown;
		ASSERT_TRUE(shown.create());
		drawing_rate calm = measure_drawing(2);
		drawing_rate during = measure_drawing(3, [&] {
			if (c.before_the_filter)
				return;
			std::string fifo = path + ".test-fifo";
			ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
			ASSERT_EQ(rename(fifo.c_str(), path.c_str()), 0);
		});
		printf("%s: %.1f frames a second (%.1f before), longest gap %.0f ms\n", c.name, during.per_second,
		       calm.per_second, during.longest_gap_ms);
		expect_full_rate(calm, during);
		/* A write over a directory fails and says so; the polls only warn, once. */
		EXPECT_EQ(rig_log_count("Morvask: cannot save settings"), c.save_errors);
		EXPECT_EQ(rig_log_count("Morvask: settings file left alone"), 1u);
		EXPECT_EQ(rig_log_count("Morvask"), c.save_errors + 1);
		struct stat st;
		ASSERT_EQ(stat(path.c_str(), &st), 0);
		EXPECT_TRUE(c.before_the_filter ? S_ISDIR(st.st_mode) : S_ISFIFO(st.st_mode));
		host_pace destroying = host_pace_start();
		double destroy_ms = shown.release();
		EXPECT_LT(destroy_ms, shown.release_bound_ms(destroying));
		if (c.before_the_filter)
			rmdir(path.c_str());
	}
}

/*
 * A settings file of more than 1 MiB is not read: the host keeps drawing at
 * its full rate, the file's members do not reach the settings, and the
 * filter says so once, until a readable file has been seen again (the next
 * case warns anew). The figures are printed.
 */
TEST_F(settings_file_test, a_huge_settings_file_is_left_alone)
{
	const size_t size = 50u << 20;
	struct huge_case {
		const char *name;
		std::string content;
	} cases[] = {
		{"50 MB that is not JSON", std::string(size, 'x')},
		{"50 MB of white space, then not JSON", std::string(size, ' ') + "x"},
		{"a 50 MB JSON object", "{\"blob\": \"" + std::string(size, 'a') + "\"}"},
	};
	for (const huge_case &c : cases) {
		SCOPED_TRACE(c.name);
		filtered_camera shown;
		ASSERT_TRUE(shown.create());
		drawing_rate calm = measure_drawing(2);
		rig_log_clear();
		/* Written before the watch: writing 50 MB takes the machine's time too, not only the host's. */
		ASSERT_TRUE(replace(c.content));
		/* A few polls. */
		drawing_rate during = measure_drawing(3);
		printf("%s: %.1f frames a second (%.1f before), longest gap %.0f ms\n", c.name, during.per_second,
		       calm.per_second, during.longest_gap_ms);
		expect_full_rate(calm, during);
		EXPECT_EQ(rig_log_count("Morvask: settings file left alone"), 1u);
		EXPECT_EQ(rig_log_count("Morvask"), 1u);

		/* The filter's next write is its own small object, not the huge one merged in. */
		obs_data_t *change = obs_data_create();
		obs_data_set_int(change, "fps", 44);
		obs_source_update(shown.filter, change);
		obs_data_release(change);
		EXPECT_EQ(shown.setting_on_graphics_thread("fps"), 44);
		struct stat written = {};
		for (double end = now_ms() + 1000 / std::max(calm.per_second, 0.1) * 10; now_ms() < end; usleep(20000))
			if (stat(path.c_str(), &written) == 0 && written.st_size < 4096)
				break;
		EXPECT_LT(written.st_size, 4096) << "the file's members were merged into the settings";
		host_pace destroying = host_pace_start();
		double destroy_ms = shown.release();
		EXPECT_LT(destroy_ms, shown.release_bound_ms(destroying));
		ASSERT_TRUE(replace("{}"));
	}
}
