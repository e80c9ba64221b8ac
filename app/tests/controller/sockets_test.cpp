/* SPDX-License-Identifier: GPL-2.0-or-later */
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "controller-fixture.h"

namespace {

// Checks what the controller does with the two socket files it listens on: it refuses to start
// over a live listener, replaces a stale file, and on a stop signal removes its own files but not
// one that took their place. The tests play the other party by binding the same paths first, or
// while the controller runs. They tell files apart by inode, since one path can name different
// files over time.
class SocketTest : public ControllerTest {
protected:
	/* Binds a socket file at path; listening or not, it is the test's own and is removed afterwards. */
	int bind_own(const std::string &path, bool listening)
	{
		int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
		sockaddr_un addr = {};
		addr.sun_family = AF_UNIX;
		snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
		// bind creates the file and fails if the path already exists, so a caller has to unlink an
		// old one first.
		if (fd < 0 || bind(fd, (const sockaddr *)&addr, sizeof(addr)) != 0) {
			if (fd >= 0)
				close(fd);
			return -1;
		}
		// Path and inode are kept together because the controller may later put its own file at
		// the same path.
		struct stat st;
		lstat(path.c_str(), &st);
		own_files.push_back({path, st.st_ino});
		// Without listen the file exists but connections to it are refused, just as with a file
		// left by a dead process.
		if (listening)
			listen(fd, 4);
		fds.push_back(fd);
		return fd;
	}

	// Returns 0 when nothing is at path, which exists() relies on.
	static ino_t inode_of(const std::string &path)
	{
		struct stat st;
		return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
	}

	static bool exists(const std::string &path) { return inode_of(path) != 0; }
};

class LiveListenerTest : public SocketTest, public testing::WithParamInterface<const char *> {};

TEST_P(LiveListenerTest, RefusesToStartAndLeavesTheirFileAlone)
{
	std::string held = channel_path(GetParam());
	std::string other = channel_path(strcmp(GetParam(), INPUT_CHANNEL) == 0 ? OUTPUT_CHANNEL : INPUT_CHANNEL);
	// Must hold before the start, or the last check could blame the controller for a file it never
	// made.
	ASSERT_FALSE(exists(other)) << other << " is in use by something else";
	ASSERT_GE(bind_own(held, true), 0);
	ino_t before = inode_of(held);

	ASSERT_TRUE(child_spawn(proc, CONTROLLER_PATH, {"--mode", "echo"}, {"HOME=" + home}));
	EXPECT_EQ(child_wait_or_kill(proc, 2000), 1);
	EXPECT_NE(child_stderr(proc, 500).find(held), std::string::npos) << proc.err_text;

	EXPECT_EQ(inode_of(held), before);
	// Nobody accepts here: the listen backlog alone lets this connection succeed.
	int probe = connect_channel(GetParam());
	EXPECT_GE(probe, 0) << "the other listener no longer answers";
	if (probe >= 0)
		close(probe);
	EXPECT_FALSE(exists(other)) << "a refused start left a socket file behind";
}

INSTANTIATE_TEST_SUITE_P(Paths, LiveListenerTest, testing::Values(INPUT_CHANNEL, OUTPUT_CHANNEL),
			 [](const testing::TestParamInfo<const char *> &param_info) {
				 return strcmp(param_info.param, INPUT_CHANNEL) == 0 ? std::string("Input")
										     : std::string("Output");
			 });

TEST_F(SocketTest, ReplacesStaleSocketFilesWithOnesOnlyTheUserCanUse)
{
	for (const char *channel : {INPUT_CHANNEL, OUTPUT_CHANNEL}) {
		int fd = bind_own(channel_path(channel), false);
		ASSERT_GE(fd, 0);
	}
	start({"--mode", "echo"});

	int input, output;
	open_both(&input, &output);
	bytes picture = test_picture(8);
	EXPECT_EQ(round_trip(input, output, picture), picture);
	for (const char *channel : {INPUT_CHANNEL, OUTPUT_CHANNEL}) {
		struct stat st;
		ASSERT_EQ(lstat(channel_path(channel).c_str(), &st), 0);
		EXPECT_TRUE(S_ISSOCK(st.st_mode));
		// 077 masks the group and other bits: mode 0600 gives 0, while 0660 would give 060 and
		// fail.
		EXPECT_EQ(st.st_mode & 077, 0u) << channel;
	}

	EXPECT_EQ(stop(SIGTERM), 0);
	EXPECT_FALSE(exists(channel_path(INPUT_CHANNEL)));
	EXPECT_FALSE(exists(channel_path(OUTPUT_CHANNEL)));
}

class StopSignalTest : public SocketTest, public testing::WithParamInterface<int> {};

TEST_P(StopSignalTest, ExitsPromptlyWithClientsConnectedAndRemovesItsFiles)
{
	start({"--mode", "echo"});
	int input, output;
	open_both(&input, &output);
	ASSERT_EQ(round_trip(input, output, test_picture(0)).size(), FRAME_BYTES);
	/* Half a picture in flight, and an output connection that has stopped reading. */
	bytes picture = test_picture(1);
	// The answer to this whole picture is never read, and the next one stops halfway, so both
	// directions are busy when the signal comes.
	ASSERT_TRUE(send_picture(input, picture, 1000));
	ASSERT_TRUE(send_all(input, FRAME_HEADER, FRAME_HEADER_BYTES, 1000));
	ASSERT_TRUE(send_all(input, picture.data(), FRAME_BYTES / 2, 1000));
	// Gives the controller time to take in the partial picture before it is stopped.
	usleep(100 * 1000);

	/*
	 * The main loop and every worker see stop within one socket wait; then
	 * the workers are joined and the files removed, a few round trips' work.
	 */
	uint64_t began = now_ms();
	EXPECT_EQ(stop(GetParam()), 0);
	uint64_t took = now_ms() - began;
	double bound = 2 * IO_WAIT_MS + controller_slack_ms(6);
	EXPECT_LT((double)took, bound);
	printf("stopped %llu ms after the signal (bound %.0f ms)\n", (unsigned long long)took, bound);
	EXPECT_FALSE(exists(channel_path(INPUT_CHANNEL)));
	EXPECT_FALSE(exists(channel_path(OUTPUT_CHANNEL)));
	EXPECT_TRUE(child_next_line(proc, "morvask-direct-controller: stopped: frames in ", 500, nullptr))
		<< proc.out_text;
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTest, testing::Values(SIGTERM, SIGINT),
			 [](const testing::TestParamInfo<int> &param_info) {
				 return std::string(param_info.param == SIGTERM ? "Term" : "Int");
			 });

TEST_F(SocketTest, LeavesAFileThatIsNoLongerItsOwn)
{
	start({"--mode", "echo"});
	std::string path = channel_path(INPUT_CHANNEL);
	// Frees the name for bind_own; the running controller still holds its now nameless socket.
	ASSERT_EQ(unlink(path.c_str()), 0);
	ASSERT_GE(bind_own(path, true), 0);
	ino_t theirs = inode_of(path);

	EXPECT_EQ(stop(SIGTERM), 0);
	// An unchanged inode shows that the controller did not simply unlink by path, while its output
	// file still goes.
	EXPECT_EQ(inode_of(path), theirs);
	EXPECT_FALSE(exists(channel_path(OUTPUT_CHANNEL)));
}

} // namespace
