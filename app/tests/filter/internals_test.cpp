/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * The filter's own objects linked into the test, with link-time seams: the
 * freshness test, the frame header, the socket functions, the failure paths
 * of create and the two workers driven through the instance record. libobs
 * runs for real (create needs its graphics context).
 */
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "bounded-call.h"
#include "fixtures.h"
#include "host-environment.h"
#include "host-rig.h"
#include "slack.h"
#include "temp-home.h"

namespace {

/* The filter's objects are linked in: no module to load. */
const auto *environment = add_host_environment({.finish_loading = false});

// Counts the entries of /proc/self/fd. The total includes "." and ".." and the descriptor opendir
// itself holds, so it is not the true number of open files. That surplus is the same on each call,
// so only a comparison of two counts means anything.
int open_descriptors()
{
	int count = 0;
	DIR *dir = opendir("/proc/self/fd");
	while (dir && readdir(dir))
		count++;
	if (dir)
		closedir(dir);
	return count;
}

} // namespace

/* ---- freshness and header ---- */

TEST(frame_fresh, window_of_half_a_second)
{
	// Ten seconds in nanoseconds, far enough from zero that stamp - 1 does not wrap. The window is
	// half open: an age of 499999999 ns is fresh, 500000000 ns is not.
	const uint64_t stamp = 10000000000ULL;
	struct fresh_case {
		bool has_output;
		uint64_t now;
		bool fresh;
	} cases[] = {
		{false, stamp, false},
		{false, stamp + 1, false},
		{true, stamp, true},
		{true, stamp + 499999999ULL, true},
		{true, stamp + 500000000ULL, false},
		{true, stamp + 5000000000ULL, false},
		{true, stamp - 1, false}, /* a stamp later than now */
	};
	for (const fresh_case &c : cases) {
		direct_filter filter = {};
		filter.has_output = c.has_output;
		filter.output_time_ns = stamp;
		// For now = stamp - 1 the unsigned difference wraps to a huge value, so the message casts
		// it to signed and prints an age of -1.
		EXPECT_EQ(frame_fresh(&filter, c.now), c.fresh)
			<< "has_output " << c.has_output << ", age " << (int64_t)(c.now - stamp);
	}
}

// Each header is two four-byte numbers, width then height, most significant byte first: 00 00 05
// 00 is 5 * 256 = 1280, and 00 00 02 D0 is 2 * 256 + 208 = 720.
TEST(frame_header, only_1280_by_720_big_endian)
{
	struct header_case {
		uint8_t bytes[8];
		bool valid;
	} cases[] = {
		{{0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x02, 0xD0}, true},
		{{0x00, 0x05, 0x00, 0x00, 0xD0, 0x02, 0x00, 0x00}, false}, /* little-endian */
		{{0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x02, 0xD1}, false}, /* 721 high */
		{{0x00, 0x00, 0x05, 0x01, 0x00, 0x00, 0x02, 0xD0}, false}, /* 1281 wide */
		{{0x00, 0x00, 0x02, 0x80, 0x00, 0x00, 0x01, 0xE0}, false}, /* 640x480 */
		{{0x00, 0x00, 0x02, 0x80, 0x00, 0x00, 0x02, 0xD0}, false}, /* 640x720: narrower, the height right */
		{{0x00, 0x00, 0x04, 0xFF, 0x00, 0x00, 0x02, 0xD0}, false}, /* 1279x720 */
		{{0x00, 0x00, 0x02, 0xD0, 0x00, 0x00, 0x05, 0x00}, false}, /* 720x1280: the same area, turned */
		{{0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01, 0x68}, false}, /* 1280x360 */
		{{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, false},
	};
	for (const header_case &c : cases) {
		frame_header header;
		// A raw copy keeps the fields in wire order, as a receive would leave them. Only the
		// failure message converts them, and it prints them in hex, so 1280x720 shows as 500x2d0.
		memcpy(&header, c.bytes, sizeof(header));
		EXPECT_EQ(frame_header_valid(&header), c.valid)
			<< std::hex << ntohl(header.width_be) << "x" << ntohl(header.height_be);
	}
}

/* ---- socket functions ---- */

class socket_pair : public ::testing::Test {
protected:
	// -1 means there is nothing to close. A test that closes an end itself must put -1 back, or
	// TearDown closes that number a second time, when it may already belong to another descriptor.
	int filter_end = -1, peer_end = -1;
	std::atomic<bool> stop{false};
	void SetUp() override
	{
		int ends[2];
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
		filter_end = ends[0];
		peer_end = ends[1];
		seam_reset();
		seam_watch_this_thread(true);
	}
	void TearDown() override
	{
		seam_watch_this_thread(false);
		if (filter_end >= 0)
			close(filter_end);
		if (peer_end >= 0)
			close(peer_end);
	}
};

// Twelve bytes go out for two reads of eight. The first read has to join "abcd" and "efgh" across
// a 50 ms gap; the second gets "ijkl" and then the end of the stream, which must count as failure
// and not as a short success.
TEST_F(socket_pair, read_all_joins_pieces_and_fails_on_close)
{
	std::thread writer([this] {
		peer_write(peer_end, "abcd", 4);
		usleep(50000);
		peer_write(peer_end, "efgh", 4);
		peer_write(peer_end, "ijkl", 4);
		close(peer_end);
	});
	uint8_t buffer[8];
	EXPECT_TRUE(read_all(filter_end, buffer, 8, &stop));
	EXPECT_EQ(memcmp(buffer, "abcdefgh", 8), 0);
	EXPECT_FALSE(read_all(filter_end, buffer, 8, &stop)) << "the peer closed after 4 of 8 bytes";
	writer.join();
	// The writer thread has already closed this end.
	peer_end = -1;
}

TEST_F(socket_pair, read_all_of_nothing_calls_no_receive)
{
	uint8_t buffer[1];
	EXPECT_TRUE(read_all(filter_end, buffer, 0, &stop));
	EXPECT_EQ(seam_recv_calls(), 0);
}

// Both messages are written as one run of bytes. If a read took even one byte past its own
// message, the next header would start in the wrong place and fail its check.
TEST_F(socket_pair, back_to_back_frames_read_exactly_and_in_chunks)
{
	std::vector<uint8_t> first = solid_picture(0xFF112233), second = solid_picture(0xFF445566);
	// The burst is far more than the socket buffers hold, so the write blocks until this thread
	// reads; done on the same thread it would hang.
	std::thread writer([&] {
		std::vector<uint8_t> burst;
		for (const auto *picture : {&first, &second}) {
			burst.insert(burst.end(), FRAME_HEADER, FRAME_HEADER + FRAME_HEADER_BYTES);
			burst.insert(burst.end(), picture->begin(), picture->end());
		}
		peer_write(peer_end, burst.data(), burst.size());
	});
	std::vector<uint8_t> picture(FRAME_BYTES);
	for (const auto *expected : {&first, &second}) {
		frame_header header;
		ASSERT_TRUE(read_all(filter_end, reinterpret_cast<uint8_t *>(&header), sizeof(header), &stop));
		ASSERT_TRUE(frame_header_valid(&header));
		ASSERT_TRUE(read_all(filter_end, picture.data(), FRAME_BYTES, &stop));
		EXPECT_EQ(picture, *expected);
	}
	writer.join();
	// Equality checks two things: no receive asked for more than a chunk, and at least one asked
	// for a full chunk.
	EXPECT_EQ(seam_max_recv_request(), IO_CHUNK_MAX);
}

TEST_F(socket_pair, send_frame_puts_the_whole_header_first_and_caps_each_call)
{
	struct send_case {
		// The send_cap given to the seam. With 0 the sends go through whole: the header, three
		// full chunks and the rest. With 3 the header takes three calls, asking for 8, then 5,
		// then 2 bytes, and only then does the picture begin.
		size_t cap;
		std::vector<size_t> first_requests;
	} cases[] = {
		{0, {8, IO_CHUNK_MAX, IO_CHUNK_MAX, IO_CHUNK_MAX, FRAME_BYTES - 3 * IO_CHUNK_MAX}},
		{3, {8, 5, 2, IO_CHUNK_MAX}}, /* partial sends go on from the first unsent byte */
	};
	for (const send_case &c : cases) {
		seam_plan plan;
		plan.send_cap = c.cap;
		seam_reset(plan);
		std::vector<uint8_t> picture = solid_picture(0xFF0A0B0C);
		std::vector<uint8_t> received(FRAME_HEADER_BYTES + FRAME_BYTES);
		// The picture does not fit in the socket buffers, so send_frame can finish only while
		// somebody reads.
		std::thread peer([&] { peer_read(peer_end, received.data(), received.size(), 2000); });
		EXPECT_TRUE(send_frame(filter_end, picture.data(), &stop));
		peer.join();
		EXPECT_EQ(memcmp(received.data(), FRAME_HEADER, FRAME_HEADER_BYTES), 0);
		EXPECT_EQ(memcmp(received.data() + FRAME_HEADER_BYTES, picture.data(), FRAME_BYTES), 0);
		std::vector<size_t> requests = seam_send_requests();
		ASSERT_GE(requests.size(), c.first_requests.size());
		// Only the start of the list is compared, because a cap of 3 bytes splits the picture into
		// a very long run of requests.
		EXPECT_EQ(std::vector<size_t>(requests.begin(), requests.begin() + (long)c.first_requests.size()),
			  c.first_requests);
		EXPECT_LE(seam_max_send_request(), IO_CHUNK_MAX);
	}
}

TEST_F(socket_pair, a_read_or_a_send_that_keeps_moving_ends_once_stop_is_set)
{
	/*
	 * A peer that keeps each call moving a little: a read that gets a byte
	 * now and then, a send (in small calls here) to a reader that takes a
	 * buffer's worth now and then. Once stop is set, the next call is not
	 * made.
	 */
	const int period_ms = (int)slack_frames_ms(2);
	const int reader_bytes = 65536;
	for (bool reading : {true, false}) {
		SCOPED_TRACE(reading ? "read_all" : "send_frame");
		seam_plan plan;
		plan.send_cap = 4096;
		seam_reset(plan);
		// The flag is still set from the previous direction, and would end this call before it got
		// under way.
		stop = false;
		std::atomic<bool> peer_running{true};
		std::atomic<size_t> moved{0};
		/* A blocked send goes on once the buffer is half empty: one read of the peer's. */
		setsockopt(filter_end, SOL_SOCKET, SO_SNDBUF, &reader_bytes, sizeof(reader_bytes));
		std::thread peer([&] {
			std::vector<uint8_t> scratch(reader_bytes);
			while (peer_running) {
				ssize_t done = reading ? send(peer_end, scratch.data(), 1, MSG_NOSIGNAL)
						       : recv(peer_end, scratch.data(), scratch.size(), 0);
				if (done <= 0)
					return;
				moved += (size_t)done;
				usleep((useconds_t)period_ms * 1000);
			}
		});
		/* Set while the call is under way, after a few of its calls. */
		std::thread stopper([&] {
			// The check of peer_running lets this thread end even when nothing ever moved;
			// otherwise the join below would wait for good.
			while (moved < 3 && peer_running)
				usleep(1000);
			stop = true;
		});
		std::vector<uint8_t> buffer(FRAME_BYTES);
		std::atomic<bool> result{true};
		// The call gets four of the peer's periods plus slack. If it is still running then, the
		// last callback shuts the socket down, which wakes a blocked send or receive.
		bounded_result call = bounded_call(
			reading ? "read_all after stop" : "send_frame after stop", 4.0 * period_ms + slack_frames_ms(8),
			[&] {
				// Set inside the callback so that it applies to whichever thread makes the call.
				seam_watch_this_thread(true);
				result = reading ? read_all(filter_end, buffer.data(), FRAME_BYTES, &stop)
						 : send_frame(filter_end, buffer.data(), &stop);
			},
			[&] { shutdown(filter_end, SHUT_RDWR); }, slack_frames_ms(8));
		EXPECT_TRUE(call.finished) << "the call went on after stop while its peer kept it moving";
		// result starts as true, so a call that never stored its answer fails here too.
		EXPECT_FALSE(result);
		// Order matters: the cleared flag releases the stopper and the peer's loop, the shutdown
		// wakes a peer blocked in send or recv, and the descriptors are closed only after the
		// join, when no thread uses them any more.
		peer_running = false;
		stopper.join();
		shutdown(peer_end, SHUT_RDWR);
		peer.join();
		close(filter_end);
		close(peer_end);
		int ends[2];
		// The next direction needs an unused pair, and after the last one TearDown needs valid
		// ends to close.
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
		filter_end = ends[0];
		peer_end = ends[1];
	}
}

TEST_F(socket_pair, send_frame_fails_when_the_peer_is_gone)
{
	close(peer_end);
	peer_end = -1;
	std::vector<uint8_t> picture(FRAME_BYTES);
	EXPECT_FALSE(send_frame(filter_end, picture.data(), &stop)) << "and no SIGPIPE ends the process";
}

class channel_sockets : public ::testing::Test {
protected:
	controller_sockets sockets;
};

TEST_F(channel_sockets, connect_sets_one_time_out_per_direction)
{
	ASSERT_TRUE(sockets.open());
	for (bool for_send : {true, false}) {
		bool warned = false;
		// Directions are named from the controller's side: the filter sends on the input channel
		// and receives on the output channel.
		int fd = mv_connect(for_send ? INPUT_CHANNEL : OUTPUT_CHANNEL, for_send, &warned);
		ASSERT_GE(fd, 0);
		struct timeval send_timeout = {}, receive_timeout = {};
		socklen_t size = sizeof(send_timeout);
		getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, &size);
		size = sizeof(receive_timeout);
		getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &receive_timeout, &size);
		// A time-out of zero means the call may block without limit, so each socket has a limit
		// only in the direction it is used for.
		EXPECT_EQ(send_timeout.tv_sec, for_send ? 1 : 0);
		EXPECT_EQ(receive_timeout.tv_sec, for_send ? 0 : 1);
		EXPECT_EQ(send_timeout.tv_usec + receive_timeout.tv_usec, 0);

		/* A sending socket asks for a larger buffer than the system's default; a receiving one keeps it. */
		int fresh = socket(AF_UNIX, SOCK_STREAM, 0);
		// An untouched socket of the same kind supplies the system's default, so the test depends
		// on no fixed size.
		int buffer = 0, system_default = 0;
		size = sizeof(buffer);
		getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, &size);
		size = sizeof(system_default);
		getsockopt(fresh, SOL_SOCKET, SO_SNDBUF, &system_default, &size);
		close(fresh);
		if (for_send) {
			EXPECT_GT(buffer, system_default);
		} else {
			EXPECT_EQ(buffer, system_default);
		}
		mv_close(fd);
	}
}

TEST_F(channel_sockets, connect_without_listener_leaves_no_descriptor)
{
	ASSERT_FALSE(path_has_listener(channel_path("morvask-test-nobody-here")));
	int before = open_descriptors();
	bool warned = false;
	EXPECT_EQ(mv_connect("morvask-test-nobody-here", true, &warned), -1);
	EXPECT_EQ(open_descriptors(), before);
	// Finding no listener is an ordinary state and not a refusal, so the flag must stay clear for
	// a later real warning.
	EXPECT_FALSE(warned);
}

TEST_F(channel_sockets, a_listener_of_another_user_is_refused_with_one_warning)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to run a listener as another user";
	const uid_t nobody = 65534;
	foreign_listener foreign;
	ASSERT_TRUE(foreign_listener_start(foreign, channel_path(INPUT_CHANNEL), nobody));
	rig_log_clear();

	bool warned = false;
	int before = open_descriptors();
	// The three attempts share one warned flag, which is what holds the log to a single line.
	for (int attempt = 0; attempt < 3; attempt++)
		EXPECT_EQ(mv_connect(INPUT_CHANNEL, true, &warned), -1);
	EXPECT_EQ(open_descriptors(), before);
	EXPECT_EQ(foreign_listener_accepted(foreign, 100), 3) << "the connections were made, then refused";
	EXPECT_EQ(rig_log_count("Morvask: refusing"), 1u);
	EXPECT_EQ(rig_log_count("runs as user 65534"), 1u);
	foreign_listener_stop(foreign);

	/* A good connect ends the warned state: the next refusal warns again. */
	ASSERT_TRUE(sockets.open(true, false));
	int fd = mv_connect(INPUT_CHANNEL, true, &warned);
	EXPECT_GE(fd, 0);
	mv_close(fd);
	// The path has to be free again before the foreign listener can take it.
	listener_close(sockets.input);
	ASSERT_TRUE(foreign_listener_start(foreign, channel_path(INPUT_CHANNEL), nobody));
	EXPECT_EQ(mv_connect(INPUT_CHANNEL, true, &warned), -1);
	EXPECT_EQ(rig_log_count("Morvask: refusing"), 2u);
	foreign_listener_stop(foreign);
}

TEST_F(channel_sockets, the_listener_is_judged_by_its_user_id_not_its_group_id)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to run a listener with other credentials";
	for (const credential_case &c : credential_cases(65534)) {
		SCOPED_TRACE(c.name);
		foreign_listener listener;
		ASSERT_TRUE(foreign_listener_start(listener, channel_path(INPUT_CHANNEL), c.uid, c.gid));
		rig_log_clear();
		// Both the flag and the log start afresh for each case, so a refusal in one cannot silence
		// or add to the count of the next.
		bool warned = false;
		int fd = mv_connect(INPUT_CHANNEL, true, &warned);
		EXPECT_EQ(fd >= 0, c.accepted);
		EXPECT_EQ(warned, !c.accepted);
		EXPECT_EQ(rig_log_count("Morvask: refusing"), c.accepted ? 0u : 1u);
		if (fd >= 0)
			mv_close(fd);
	}
}
