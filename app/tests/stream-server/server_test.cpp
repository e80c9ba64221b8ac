/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * The stream server stand-in run as a program and read as its clients read it:
 * the pattern and its rate, many clients, fault modes, its socket file and
 * signals, and pictures taken from a scripted direct controller.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "fake-peer.h"
#include "server-proc.h"
#include "names.h"

namespace {

std::string stream_path()
{
	return channel_path("morvask");
}

ino_t inode_of(const std::string &path)
{
	struct stat st;
	return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class server_test : public ::testing::Test {
protected:
	child_process proc;
	std::vector<int> fds;

	void SetUp() override
	{
		ASSERT_FALSE(path_has_listener(stream_path())) << "another server is running on " << stream_path();
	}
	void TearDown() override
	{
		for (int fd : fds)
			close(fd);
		if (proc.pid > 0) {
			kill(proc.pid, SIGTERM);
			child_wait(proc, 2000);
		}
		child_reap(proc);
	}

	void start(const std::vector<std::string> &args)
	{
		ASSERT_TRUE(child_spawn(proc, STREAM_SERVER, args));
		ASSERT_TRUE(child_next_line(proc, "morvask-stream-server: listening: ", 2000, nullptr))
			<< "stderr: " << child_stderr(proc, 200);
	}
	int client()
	{
		int fd = connect_stream();
		if (fd >= 0)
			fds.push_back(fd);
		return fd;
	}
};

/*
 * ThreadSanitizer slows the server's own threads several times (the same
 * factor as the host tests' slack): a server that paces itself by its clock
 * can then fall behind its rate, although it is never ahead of it.
 */
#if defined(__SANITIZE_THREAD__)
const double instrumented_factor = 4;
#else
const double instrumented_factor = 1;
#endif

} // namespace

TEST_F(server_test, sends_a_counting_moving_pattern_at_the_rate_asked)
{
	start({"--source", "pattern", "--fps", "10"});
	int fd = client();
	ASSERT_GE(fd, 0);

	std::vector<uint8_t> previous, picture;
	std::vector<int64_t> numbers;
	size_t moved = 0;
	double began = now_ms();
	while (now_ms() - began < 2000) {
		ASSERT_TRUE(peer_read_frame(fd, picture, 1000));
		numbers.push_back(pattern_number(picture));
		/* The bars are away from the counters at the bottom row. */
		const size_t bottom = (size_t)(FRAME_HEIGHT - 1) * FRAME_STRIDE;
		if (!previous.empty() && memcmp(previous.data() + bottom, picture.data() + bottom, FRAME_STRIDE) != 0)
			moved++;
		previous = picture;
	}
	/* The first picture may have been waiting already; then one per 100 ms. */
	EXPECT_GE((double)numbers.size(), 19 / instrumented_factor);
	EXPECT_LE(numbers.size(), 23u);
	for (size_t i = 1; i < numbers.size(); i++)
		EXPECT_EQ(numbers[i], numbers[i - 1] + 1) << "picture " << i;
	EXPECT_EQ(moved, numbers.size() - 1) << "the bars move with every picture";

	std::string status;
	ASSERT_TRUE(child_next_line(proc, "morvask-stream-server: status: clients 1, frames out ", 1500, &status));
	EXPECT_NE(status.find(", picture pattern, processed in 0"), std::string::npos) << status;
}

TEST_F(server_test, a_client_that_does_not_read_holds_up_no_other)
{
	start({"--source", "pattern", "--fps", "10"});
	int stuck = client();
	ASSERT_GE(stuck, 0);
	int reader = client();
	ASSERT_GE(reader, 0);

	/* Each read waits at most a second: a server held up by the stuck client fails it long before the end. */
	std::vector<uint8_t> picture;
	double began = now_ms();
	int64_t first = -1, last = -1;
	for (int i = 0; i < 20; i++) {
		ASSERT_TRUE(peer_read_frame(reader, picture, 1000)) << "picture " << i;
		last = pattern_number(picture);
		if (first < 0)
			first = last;
	}
	/* 20 pictures at 100 ms, slowed by the factor above, and one read's wait of 1 s. */
	EXPECT_LT(now_ms() - began, 2000.0 * instrumented_factor + 1000.0);
	EXPECT_EQ(last - first, 19) << "the reader missed none";
	/* The stuck client's connection is still up and its pictures wait for it. */
	ASSERT_TRUE(peer_read_frame(stuck, picture, 1000));
	EXPECT_GE(pattern_number(picture), 0);
}

TEST_F(server_test, fault_modes_break_the_stream_as_named)
{
	struct mode_case {
		std::vector<std::string> args;
		uint8_t header[FRAME_HEADER_BYTES];
		size_t payload; /* bytes that follow the header before the stream stops or breaks */
		bool closes;    /* the server closes after whole_frames good frames */
		int whole_frames;
	} cases[] = {
		{{"--mode", "silent"}, {}, 0, false, 0},
		{{"--mode", "bad-width"}, {0, 0, 0x05, 0x01, 0, 0, 0x02, 0xD0}, (size_t)1281 * 720 * 4, false, 0},
		{{"--mode", "bad-height"}, {0, 0, 0x05, 0x00, 0, 0, 0x02, 0xD1}, (size_t)1280 * 721 * 4, false, 0},
		{{"--mode", "stall-mid-payload"}, {0, 0, 0x05, 0x00, 0, 0, 0x02, 0xD0}, FRAME_BYTES / 3, false, 0},
		{{"--mode", "close-after", "3"}, {}, 0, true, 3},
	};
	for (const mode_case &c : cases) {
		SCOPED_TRACE(c.args[1]);
		std::vector<std::string> args = c.args;
		args.insert(args.end(), {"--source", "pattern"});
		start(args);
		int fd = client();
		ASSERT_GE(fd, 0);

		std::vector<uint8_t> picture;
		for (int i = 0; i < c.whole_frames; i++)
			ASSERT_TRUE(peer_read_frame(fd, picture, 1000)) << i;
		if (c.payload) {
			uint8_t header[FRAME_HEADER_BYTES];
			ASSERT_TRUE(peer_read(fd, header, sizeof(header), 1000));
			EXPECT_EQ(memcmp(header, c.header, sizeof(header)), 0);
			std::vector<uint8_t> payload(c.payload);
			EXPECT_TRUE(peer_read(fd, payload.data(), payload.size(), 1000));
		}
		if (c.closes) {
			EXPECT_TRUE(peer_closed_within(fd, 1000));
		} else if (c.args[1] != "bad-width" && c.args[1] != "bad-height") {
			/* Nothing more comes, and the connection stays up. */
			uint8_t byte;
			EXPECT_FALSE(peer_read(fd, &byte, 1, 600));
			EXPECT_FALSE(peer_closed_within(fd, 100));
		}

		kill(proc.pid, SIGTERM);
		EXPECT_EQ(child_wait(proc, 2000), 0);
		child_reap(proc);
		proc = child_process();
	}
}

TEST_F(server_test, refuses_a_path_held_by_a_live_listener_and_leaves_it_alone)
{
	fake_listener other;
	ASSERT_TRUE(listener_open(other, stream_path()));
	ino_t theirs = inode_of(stream_path());
	ASSERT_TRUE(child_spawn(proc, STREAM_SERVER, {}));
	EXPECT_EQ(child_wait(proc, 2000), 1);
	EXPECT_NE(child_stderr(proc, 500).find(stream_path()), std::string::npos) << proc.err_text;
	EXPECT_EQ(inode_of(stream_path()), theirs);
	EXPECT_TRUE(path_has_listener(stream_path()));
	listener_close(other);
}

TEST_F(server_test, replaces_a_stale_file_and_removes_only_its_own_on_a_signal)
{
	for (int sig : {SIGTERM, SIGINT}) {
		SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
		/* A socket file that nobody listens on any more. */
		int stale = socket(AF_UNIX, SOCK_STREAM, 0);
		sockaddr_un addr = {};
		addr.sun_family = AF_UNIX;
		snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", stream_path().c_str());
		ASSERT_EQ(bind(stale, (const sockaddr *)&addr, sizeof(addr)), 0);
		close(stale);
		ASSERT_FALSE(path_has_listener(stream_path()));

		start({"--source", "pattern"});
		struct stat st;
		ASSERT_EQ(lstat(stream_path().c_str(), &st), 0);
		EXPECT_EQ(st.st_mode & 077, 0u) << "only this user may connect";

		/* A client in the middle of a picture does not hold up the exit. */
		int fd = client();
		ASSERT_GE(fd, 0);
		uint8_t header[FRAME_HEADER_BYTES];
		ASSERT_TRUE(peer_read(fd, header, sizeof(header), 1000));
		double began = now_ms();
		kill(proc.pid, sig);
		EXPECT_EQ(child_wait(proc, 2000), 0);
		EXPECT_LT(now_ms() - began, 500.0);
		EXPECT_TRUE(child_next_line(proc, "morvask-stream-server: stopped: frames out ", 500, nullptr));
		EXPECT_EQ(inode_of(stream_path()), 0u);
		child_reap(proc);
		proc = child_process();
	}

	/* A file that another process put in its place is not its to remove. */
	start({"--source", "pattern"});
	ASSERT_EQ(unlink(stream_path().c_str()), 0);
	fake_listener other;
	ASSERT_TRUE(listener_open(other, stream_path()));
	ino_t theirs = inode_of(stream_path());
	kill(proc.pid, SIGTERM);
	EXPECT_EQ(child_wait(proc, 2000), 0);
	EXPECT_EQ(inode_of(stream_path()), theirs);
	listener_close(other);
}

/* The controller's output stream, scripted: pictures go to whoever connects. */
class controller_source_test : public server_test {
protected:
	void SetUp() override
	{
		server_test::SetUp();
		ASSERT_FALSE(path_has_listener(channel_path(OUTPUT_CHANNEL))) << "a controller is running";
	}
};

TEST_F(controller_source_test, serves_fresh_processed_pictures_and_the_pattern_otherwise)
{
	fake_listener controller;
	ASSERT_TRUE(listener_open(controller, channel_path(OUTPUT_CHANNEL)));
	start({"--fps", "20"});
	int link = listener_accept(controller, 2000);
	ASSERT_GE(link, 0) << "the server connects to the controller";
	int fd = client();
	ASSERT_GE(fd, 0);

	const std::vector<uint8_t> processed = solid_picture(0xFF336699);
	std::atomic<bool> feeding{true};
	std::thread feeder([&] {
		while (feeding && peer_send_frame(link, processed))
			usleep(100 * 1000);
	});
	std::vector<uint8_t> picture;
	bool got_processed = false;
	for (int i = 0; i < 40 && !got_processed; i++) {
		ASSERT_TRUE(peer_read_frame(fd, picture, 1000));
		got_processed = picture == processed;
	}
	EXPECT_TRUE(got_processed);
	feeding = false;
	feeder.join();

	/* No processed picture for half a second: the pattern is back. */
	double stopped = now_ms();
	int64_t number = -1;
	while (number < 0 && now_ms() - stopped < 2000) {
		ASSERT_TRUE(peer_read_frame(fd, picture, 1000));
		number = pattern_number(picture);
	}
	EXPECT_GE(number, 0);
	EXPECT_GT(now_ms() - stopped, 400.0);
	close(link);
	listener_close(controller);
}

TEST_F(controller_source_test, refuses_a_controller_of_another_user)
{
	if (getuid() != 0)
		GTEST_SKIP() << "needs root to run a listener as another user";
	foreign_listener foreign;
	ASSERT_TRUE(foreign_listener_start(foreign, channel_path(OUTPUT_CHANNEL), 65534));
	start({"--source", "controller"});
	EXPECT_GE(foreign_listener_accepted(foreign, 800), 2) << "it keeps trying";
	int fd = client();
	ASSERT_GE(fd, 0);
	uint8_t byte;
	EXPECT_FALSE(peer_read(fd, &byte, 1, 300)) << "nothing to serve";
	foreign_listener_stop(foreign);

	kill(proc.pid, SIGTERM);
	EXPECT_EQ(child_wait(proc, 2000), 0);
	const std::string &errors = child_stderr(proc, 500);
	const std::string refusal =
		"refusing " + channel_path(OUTPUT_CHANNEL) + ": its listener runs as user 65534, not as user 0";
	size_t first = errors.find(refusal);
	EXPECT_NE(first, std::string::npos) << errors;
	EXPECT_EQ(errors.find(refusal, first + 1), std::string::npos) << "one message, not one per attempt";
}
