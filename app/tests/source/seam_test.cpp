/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * The source's objects driven directly, with failures injected and calls
 * recorded through link-time seams, against scripted servers on the redacted
 * stream's socket. No host: the instances are given no host source.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <util/platform.h>

#include <atomic>
#include <thread>

#include "fake-peer.h"
#include "redacted-source.h"
#include "seams.h"

namespace {

std::string redacted_path()
{
	return channel_path("morvask");
}

redacted_source *new_source()
{
	return static_cast<redacted_source *>(redacted_source_create(nullptr, nullptr));
}

bool wait_count(const std::string &event, size_t count, int timeout_ms)
{
	double end = now_ms() + timeout_ms;
	while (seam_count(event) < count) {
		if (now_ms() > end)
			return false;
		usleep(2000);
	}
	return true;
}

int position(const std::vector<std::string> &events, const std::string &event, size_t from = 0)
{
	for (size_t i = from; i < events.size(); i++)
		if (events[i] == event)
			return (int)i;
	return -1;
}

class seam_test : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_FALSE(path_has_listener(redacted_path())) << "another server is running on " << redacted_path();
		seam_reset();
	}
	void TearDown() override { seam_reset(); }
};

} // namespace

TEST_F(seam_test, a_failed_create_leaves_nothing_behind)
{
	struct create_case {
		const char *name;
		seam_plan plan;
		std::vector<std::string> events;
	} cases[] = {
		{"no record", {.fail_record_alloc = true}, {"record alloc failed"}},
		{"no thread", {.fail_thread_start = true}, {"record alloc", "thread start failed", "record free"}},
	};
	for (const create_case &c : cases) {
		SCOPED_TRACE(c.name);
		seam_reset(c.plan);
		EXPECT_EQ(new_source(), nullptr);
		EXPECT_EQ(seam_events(), c.events);
	}
}

TEST_F(seam_test, a_socket_that_cannot_be_made_ends_the_thread_for_good)
{
	seam_plan plan;
	plan.fail_socket = true;
	seam_reset(plan);
	redacted_source *rs = new_source();
	ASSERT_NE(rs, nullptr);
	EXPECT_TRUE(wait_count("thread exit", 1, 1000)) << "the thread ends without being told";
	usleep(300 * 1000);
	std::vector<std::string> expected = {"record alloc", "thread start", "socket failed", "thread exit"};
	EXPECT_EQ(seam_events(), expected) << "no retry, no connect and the picture is left as it is";
	double start = now_ms();
	redacted_source_destroy(rs);
	EXPECT_LT(now_ms() - start, 50.0);
}

/* A destroy in the middle of the pause between two connects does not wait for the pause to end. */
TEST_F(seam_test, destroy_cuts_the_pause_between_connects_short)
{
	redacted_source *rs = new_source();
	ASSERT_NE(rs, nullptr);
	/* The first failed connect clears the picture and starts a pause. */
	uint64_t paused_at_ns = 0;
	for (int i = 0; i < 200 && !(paused_at_ns = seam_first_clear_ns()); i++)
		usleep(5000);
	ASSERT_NE(paused_at_ns, 0u);
	usleep(RECONNECT_PAUSE_MS / 5 * 1000);
	redacted_source_destroy(rs);
	uint64_t ended_ns = os_gettime_ns();
	EXPECT_LT(ended_ns, paused_at_ns + (uint64_t)RECONNECT_PAUSE_MS * 1000000)
		<< "destroy waited for the pause: " << (ended_ns - paused_at_ns) / 1000000 << " ms after it began";
}

TEST_F(seam_test, without_a_server_it_tries_every_250_ms_and_clears_the_picture_each_time)
{
	redacted_source *rs = new_source();
	ASSERT_NE(rs, nullptr);
	usleep(1300 * 1000);
	redacted_source_destroy(rs);

	std::vector<std::string> events = seam_events();
	ASSERT_GE(events.size(), 3u);
	EXPECT_EQ(events.back(), "record free");
	size_t cycles = 0;
	for (size_t i = 2; i + 3 < events.size(); i += 3, cycles++) {
		EXPECT_EQ(events[i], "socket") << i;
		EXPECT_EQ(events[i + 1], "connect failed") << i;
		EXPECT_EQ(events[i + 2], "output null") << i;
	}
	EXPECT_GE(cycles, 4u);
	EXPECT_LE(cycles, 6u);
	EXPECT_EQ(seam_count("output frame"), 0u);
	for (const auto &address : seam_connect_addresses()) {
		EXPECT_EQ(address.first, sizeof(sockaddr_un));
		EXPECT_EQ(address.second, redacted_path());
	}
}

TEST_F(seam_test, each_picture_is_handed_over_as_bgra_and_freed_right_after)
{
	fake_listener listener;
	ASSERT_TRUE(listener_open(listener, redacted_path()));
	redacted_source *rs = new_source();
	ASSERT_NE(rs, nullptr);
	int fd = listener_accept(listener, 2000);
	ASSERT_GE(fd, 0);

	/* Pictures keep coming while the source is destroyed: a picture cut off by it is dropped, never shown. */
	std::atomic<bool> feeding{true};
	std::thread feeder([&] {
		std::vector<uint8_t> picture = solid_picture(0xFF123456);
		while (feeding && peer_send_frame(fd, picture))
			usleep(20 * 1000);
	});
	uint64_t before = os_gettime_ns();
	EXPECT_TRUE(wait_count("output frame", 3, 3000));
	redacted_source_destroy(rs);
	/* The source has closed its end: the feeder's next send fails, and only then is fd closed here. */
	feeding = false;
	feeder.join();
	close(fd);
	listener_close(listener);

	std::vector<std::string> events = seam_events();
	std::vector<seam_output> outputs = seam_outputs();
	ASSERT_GE(outputs.size(), 3u);
	EXPECT_EQ(seam_live_pictures(), 0);
	for (int at = position(events, "picture alloc"); at >= 0; at = position(events, "picture alloc", at + 1)) {
		ASSERT_LT(at + 2, (int)events.size());
		if (events[at + 1] == "picture free" && position(events, "picture alloc", at + 1) < 0)
			continue;
		EXPECT_EQ(events[at + 1], "output frame");
		EXPECT_EQ(events[at + 2], "picture free") << "one buffer per picture, freed as soon as the host has it";
	}
	size_t n = events.size();
	ASSERT_GE(n, 3u);
	EXPECT_EQ(events[n - 3], "output null") << "the picture is cleared before the thread ends";
	EXPECT_EQ(events[n - 2], "thread exit");

	uint64_t previous = before;
	for (const seam_output &out : outputs) {
		const obs_source_frame &f = out.frame;
		EXPECT_TRUE(out.payload_live);
		EXPECT_EQ(f.linesize[0], (uint32_t)FRAME_STRIDE);
		EXPECT_EQ(f.width, (uint32_t)FRAME_WIDTH);
		EXPECT_EQ(f.height, (uint32_t)FRAME_HEIGHT);
		EXPECT_EQ(f.format, VIDEO_FORMAT_BGRA);
		for (int plane = 1; plane < MAX_AV_PLANES; plane++) {
			EXPECT_EQ(f.data[plane], nullptr);
			EXPECT_EQ(f.linesize[plane], 0u);
		}
		for (float value : f.color_matrix)
			EXPECT_EQ(value, 0.0f);
		for (int i = 0; i < 3; i++) {
			EXPECT_EQ(f.color_range_min[i], 0.0f);
			EXPECT_EQ(f.color_range_max[i], 0.0f);
		}
		EXPECT_FALSE(f.full_range);
		EXPECT_FALSE(f.flip);
		EXPECT_EQ(f.flags, 0u);
		EXPECT_GE(f.timestamp, previous);
		EXPECT_LE(f.timestamp, out.at_ns) << "the time of arrival";
		previous = f.timestamp;
	}

	/* A header, then the whole payload asked for in one call. */
	std::vector<size_t> requests = seam_recv_requests();
	ASSERT_GE(requests.size(), 2u);
	EXPECT_EQ(requests[0], (size_t)FRAME_HEADER_BYTES);
	EXPECT_EQ(requests[1], FRAME_BYTES);
}

TEST_F(seam_test, a_payload_buffer_that_cannot_be_had_drops_the_connection)
{
	seam_plan plan;
	plan.fail_picture_alloc = 1;
	seam_reset(plan);
	fake_listener listener;
	ASSERT_TRUE(listener_open(listener, redacted_path()));
	redacted_source *rs = new_source();
	ASSERT_NE(rs, nullptr);

	int fd = listener_accept(listener, 2000);
	ASSERT_GE(fd, 0);
	/* The payload is not read: the source closes once the header is in. */
	ASSERT_TRUE(peer_write(fd, FRAME_HEADER, FRAME_HEADER_BYTES));
	EXPECT_TRUE(peer_closed_within(fd, 1000));
	close(fd);
	EXPECT_TRUE(wait_count("output null", 1, 1000));

	fd = listener_accept(listener, 2000);
	ASSERT_GE(fd, 0) << "it connects again";
	ASSERT_TRUE(peer_send_frame(fd, solid_picture(0xFF010203)));
	EXPECT_TRUE(wait_count("output frame", 1, 2000));
	close(fd);
	redacted_source_destroy(rs);
	listener_close(listener);

	std::vector<std::string> events = seam_events();
	int failed = position(events, "picture alloc failed");
	ASSERT_GE(failed, 0);
	EXPECT_EQ(events[failed + 1], "output null");
	EXPECT_EQ(seam_outputs().size(), 1u);
	EXPECT_EQ(seam_live_pictures(), 0);
}

TEST_F(seam_test, a_message_that_keeps_moving_is_given_up_once_stop_is_set)
{
	/*
	 * A server that sends a message a few bytes at a time, each well within
	 * the time-outs. Once stop is set the next receive is not made: the read
	 * ends long before the message's own time-out would end it.
	 */
	int ends[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
	redacted_source rs;
	rs.source = nullptr;
	rs.stop = false;
	const int period_ms = RECEIVE_TIMEOUT_MS / 100;
	std::atomic<bool> trickling{true};
	std::atomic<int> pieces{0};
	std::thread server([&] {
		std::vector<uint8_t> message(FRAME_HEADER, FRAME_HEADER + FRAME_HEADER_BYTES);
		message.resize(FRAME_HEADER_BYTES + FRAME_BYTES, 0x40);
		for (size_t at = 0; trickling && at + 4 <= message.size(); at += 4) {
			if (!peer_write(ends[1], message.data() + at, 4))
				return;
			pieces++;
			usleep((useconds_t)period_ms * 1000);
		}
	});
	std::thread stopper([&] {
		while (pieces < 4 && trickling)
			usleep(1000);
		rs.stop = true;
	});

	double start = now_ms();
	stream_pictures(&rs, ends[0]);
	double took = now_ms() - start;
	trickling = false;
	stopper.join();
	shutdown(ends[0], SHUT_RDWR);
	server.join();
	close(ends[0]);
	close(ends[1]);
	EXPECT_LT(took, RECEIVE_TIMEOUT_MS / 2) << "the read went on after stop while the server kept it moving";
	EXPECT_EQ(seam_count("output frame"), 0u);
}
