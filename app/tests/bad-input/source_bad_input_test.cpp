/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * Bad input to the source module file in a real host: broken and hostile
 * streams from a scripted server, and a server that sends faster than the
 * host draws. Nothing may crash or wedge: the host keeps drawing, shows
 * nothing or whole pictures only, and the source connects again and shows
 * pictures again. The bounds are the receiver's own waits plus the host's
 * frames (source-fixture.h).
 */
#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "flood-baseline.h"
#include "host-environment.h"
#include "output-watch.h"
#include "source-fixture.h"

namespace {

const auto *environment = add_host_environment(
	{.temp_home = false, .load = [] { ASSERT_TRUE(rig_load_module(REDACTED_SOURCE_MODULE)); }});

/*
 * The longest the output may go without a new frame while bad input comes
 * in: the receiver never holds up the host's drawing, so this is the host's
 * own unevenness, a few frames (more where it repeats frames to catch up).
 */
double gap_bound_ms()
{
	return slack_frames_ms(15);
}

class source_bad_input : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_FALSE(path_has_listener(redacted_path())) << "another server is running";
		rig_log_clear();
	}
};

/*
 * Before a case shows its source: the output lags its drawing, and frames of
 * the last case's source may still be on their way out. A fence (host-rig.h)
 * lets them pass; after it the output shows the fence's marker until the
 * case's source is shown, and the watch passes over the marker.
 */
bool earlier_frames_passed()
{
	rig_fence fence = rig_fence_show();
	return rig_fence_wait(fence, rig_output_index(), display_wait_ms());
}

std::vector<uint8_t> header_then(std::vector<uint8_t> rest)
{
	rest.insert(rest.begin(), FRAME_HEADER, FRAME_HEADER + FRAME_HEADER_BYTES);
	return rest;
}

} // namespace

TEST_F(source_bad_input, bad_streams_are_dropped_and_the_source_recovers)
{
	const uint32_t before_garbage = 0xFF336699, recovered = 0xFF10E070;
	std::vector<uint8_t> garbage_after = header_then(solid_picture(before_garbage));
	garbage_after.insert(garbage_after.end(), 4096, 'G');
	struct bad_stream {
		const char *name;
		std::vector<uint8_t> bytes;
		bool then_close; /* else the server goes quiet and the source must end the connection */
	} cases[] = {
		{"oversized header", std::vector<uint8_t>(65536, 0xFF), false},
		{"width in little-endian order", {0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x02, 0xD0}, false},
		{"width 1281", {0x00, 0x00, 0x05, 0x01, 0x00, 0x00, 0x02, 0xD0}, false},
		{"header cut short, then a close", {0x00, 0x00, 0x05, 0x00, 0x00}, true},
		{"header cut short, then silence", {0x00, 0x00, 0x05}, false},
		{"payload cut short, then a close", header_then(std::vector<uint8_t>(1048576, 0x77)), true},
		{"garbage after a valid frame", garbage_after, false},
	};
	std::vector<double> over_bound_ms;
	for (const bad_stream &c : cases) {
		SCOPED_TRACE(c.name);
		output_watch watch;
		for (uint32_t color : {0u, before_garbage, recovered})
			watch.allow(color);
		ASSERT_TRUE(earlier_frames_passed()) << "the output does not show the fence's marker";
		redacted shown;
		stream_server server;
		ASSERT_TRUE(server.open());
		ASSERT_TRUE(shown.create(true));
		watch.start();

		int fd = server.accept(accept_wait_ms());
		ASSERT_GE(fd, 0);
		/* A receiver that gives up at the header may close before all of it is written. */
		peer_write(fd, c.bytes.data(), c.bytes.size());
		if (c.then_close)
			server.drop(fd);
		else
			EXPECT_TRUE(peer_closed_within(fd, drop_wait_ms())) << "the source kept a broken stream";

		int again = server.accept(reconnect_wait_ms());
		ASSERT_GE(again, 0) << "no new connection";
		std::atomic<bool> feeding{true};
		std::thread feed([&] {
			std::vector<uint8_t> picture = solid_picture(recovered);
			while (feeding && peer_send_frame(again, picture))
				usleep(50 * 1000);
		});
		rig_frame frame;
		EXPECT_TRUE(rig_wait_output_until(frame, rig_output_index(), display_wait_ms(),
						  [&](const rig_frame &f) { return f.pixel(640, 360) == recovered; }))
			<< "the source did not show pictures again";
		feeding = false;
		feed.join();

		server.drop(again);
		host_pace during = host_pace_start();
		double destroy_ms = shown.release();
		double bound = destroy_bound_ms(during);
		over_bound_ms.push_back(destroy_ms - bound);
		printf("%s: destroyed in %.0f ms (bound %.0f)\n", c.name, destroy_ms, bound);
		EXPECT_LT(destroy_ms, bound + RECEIVE_TIMEOUT_MS) << "a destroy waited past the receive time-out";
		EXPECT_EQ(watch.stop(), "");
		EXPECT_LT(watch.gap_ms(), gap_bound_ms());
	}
	/*
	 * Every case ends alike (the server gone, the source in its pause), so a
	 * destroy that waits for something waits in most of them, while a loaded
	 * machine holds up one or two: the median is held to the bound.
	 */
	std::sort(over_bound_ms.begin(), over_bound_ms.end());
	EXPECT_LT(over_bound_ms[over_bound_ms.size() / 2], 0) << "destroy waits for something";
	EXPECT_EQ(rig_log_count("Morvask"), 0u);
}

TEST_F(source_bad_input, a_server_faster_than_the_host_draws_never_tears_a_picture_or_holds_up_drawing)
{
	std::vector<std::vector<uint8_t>> pictures;
	output_watch watch;
	watch.allow(0);
	for (uint32_t color : {0xFFF01010u, 0xFF10F010u, 0xFF1010F0u, 0xFFF0F010u}) {
		pictures.push_back(solid_picture(color));
		watch.allow(color);
	}
	/* Before the source connects: a connection silent for the receive time-out is dropped. */
	long bare = bare_pictures_moved(1000);
	ASSERT_GE(bare, 0);
	ASSERT_TRUE(earlier_frames_passed()) << "the output does not show the fence's marker";
	redacted shown;
	stream_server server;
	ASSERT_TRUE(server.open());
	ASSERT_TRUE(shown.create(true));
	int fd = server.accept(accept_wait_ms());
	ASSERT_GE(fd, 0);
	watch.start();
	/* The host's own rate first: the sanitizer builds draw far fewer than 30 frames a second. */
	uint64_t calm_from = watch.frame_count();
	usleep(1000 * 1000);
	uint64_t calm = watch.frame_count() - calm_from;

	std::atomic<bool> flooding{true};
	std::atomic<uint64_t> sent{0};
	uint64_t drawn_before = watch.frame_count(), output_before = rig_output_index();
	std::thread flood([&] {
		for (size_t i = 0; flooding && peer_send_frame(fd, pictures[i % pictures.size()]); i++)
			sent++;
	});
	usleep(3000 * 1000);
	uint64_t drawn = watch.frame_count() - drawn_before, output = rig_output_index() - output_before;
	printf("flood: %llu pictures sent, %llu frames output and %llu of them checked in 3 s (%llu in the second "
	       "before), longest gap %.0f ms; a bare socket pair moved %ld a second\n",
	       (unsigned long long)sent.load(), (unsigned long long)output, (unsigned long long)drawn,
	       (unsigned long long)calm, watch.gap_ms(), bare);
#if !defined(__SANITIZE_THREAD__)
	/*
	 * The flood against every frame that the host output, not the ones the
	 * watch had time to check. Under ThreadSanitizer the receiver itself
	 * takes in fewer pictures a second than the host outputs frames (5
	 * against 30 on two cores): there the flood goes as fast as the receiver
	 * reads, and the checks here and in the watch hold at that rate.
	 */
	EXPECT_GT((double)sent.load(), std::min((double)output, 3.0 * (double)bare / 2))
		<< "the flood was slower than the host, and than half what a bare socket pair moved";
#endif
	EXPECT_GE(drawn, calm) << "the host drew less than a third of its rate";
	EXPECT_LT(watch.gap_ms(), gap_bound_ms());

	/* Destroyed in mid-flood: the receive in progress is cut short, and the thread ends without a pause. */
	host_pace during = host_pace_start();
	double destroy_ms = shown.release();
	double bound = destroy_bound_ms(during);
	flooding = false;
	flood.join();
	/* One destroy, on a machine that may be loaded: a receiver that does not stop keeps reading the flood. */
	EXPECT_LT(destroy_ms, bound + RECEIVE_TIMEOUT_MS / 2);
	EXPECT_EQ(watch.stop(), "");
}
