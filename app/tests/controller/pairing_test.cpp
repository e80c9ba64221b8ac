/* SPDX-License-Identifier: GPL-2.0-or-later */
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include "controller-fixture.h"

namespace {

/*
 * Pictures are paired by peer process, so these cases need more than one
 * process: children run plain client code and report by exit code. Another
 * engineer's filter may connect to the controller under test now and then, so
 * a viewer counts only the test's own pictures (seed_of) and ignores others.
 */

/* How long a child waits for one send or one answer before it gives up on the controller. */
const int child_call_ms = 1000;

/* The longest a child with this many round trips may take: each call up to its limit, and its start. */
int child_limit_ms(int rounds)
{
	return 2 * rounds * child_call_ms + (int)controller_slack_ms(8);
}

/*
 * A pipe that a test may make before it starts senders: they then go on with
 * round trips of the same pictures, a few a second, until the test closes
 * the write end (or dies). A viewer follows whichever process sent last, so
 * one whose connection was busy while a quick sender did all its rounds, or
 * while another sender was always newer, would otherwise never see it.
 */
int hold_pipe[2] = {-1, -1};

/*
 * A socket pair that a test may make before it starts a round_trips child:
 * the child says on it that it has connected, and sends nothing until the
 * test answers.
 */
int connected_pair[2] = {-1, -1};

bool released(int wait_ms)
{
	struct pollfd hold = {hold_pipe[0], POLLIN, 0};
	return poll(&hold, 1, wait_ms) != 0;
}

/* Child: sends its own pictures and expects each answer to be exactly its own. */
int round_trips(int seed, int rounds)
{
	if (hold_pipe[1] >= 0)
		close(hold_pipe[1]);
	int input = connect_channel(INPUT_CHANNEL);
	int output = connect_channel(OUTPUT_CHANNEL);
	if (input < 0 || output < 0)
		return 2;
	if (connected_pair[1] >= 0) {
		char go = 0;
		struct pollfd answer = {connected_pair[1], POLLIN, 0};
		if (write(connected_pair[1], "c", 1) != 1 || poll(&answer, 1, child_limit_ms(1)) != 1 ||
		    read(connected_pair[1], &go, 1) != 1)
			return 2;
	}
	bool holding = hold_pipe[0] >= 0;
	for (int i = 0; i < rounds || (holding && !released(child_call_ms / 10)); i++) {
		bytes picture = test_picture(seed + i % rounds);
		bytes answer;
		if (!send_picture(input, picture, child_call_ms) || !read_picture(output, &answer, child_call_ms))
			return 3;
		if (answer != picture)
			return 4;
	}
	return 0;
}

/* Child: keeps sending but never reads its output, so the controller's send to it stays blocked. */
int hog(void)
{
	int input = connect_channel(INPUT_CHANNEL);
	int output = connect_channel(OUTPUT_CHANNEL);
	if (input < 0 || output < 0)
		return 2;
	bytes picture = test_picture(200);
	for (int i = 0; i < 8; i++) {
		if (!send_picture(input, picture, child_call_ms))
			return 3;
	}
	pause();
	return 0;
}

/* Child: like round_trips, but a picture each 200 ms, and the connections held open for 600 ms after. */
int paced_round_trips(int seed, int rounds)
{
	int input = connect_channel(INPUT_CHANNEL);
	int output = connect_channel(OUTPUT_CHANNEL);
	int code = input >= 0 && output >= 0 ? 0 : 2;
	for (int i = 0; code == 0 && i < rounds; i++) {
		bytes picture = test_picture(seed + i), answer;
		if (!send_picture(input, picture, child_call_ms) || !read_picture(output, &answer, child_call_ms) ||
		    answer != picture)
			code = 3;
		usleep(200 * 1000);
	}
	usleep(600 * 1000);
	return code;
}

/* The seeds of the test's own pictures that come on fd until none came for quiet_ms, at most `most` of them. */
std::vector<int> seeds_until_quiet(int fd, int quiet_ms, size_t most)
{
	std::vector<int> seeds;
	bytes picture;
	while (seeds.size() < most && read_picture(fd, &picture, quiet_ms)) {
		int seed = seed_of(picture);
		if (seed >= 0)
			seeds.push_back(seed);
	}
	return seeds;
}

/*
 * Child: only listens, so it is a viewer: it must get pictures of both
 * round_trips children (seeds 10.. and 50..) while they run. It looks until
 * it has seen both, or for as long as they may take: on a loaded machine one
 * child can be done before the other has started, and a quiet spell says
 * nothing.
 */
int viewer(int limit_ms)
{
	int output = connect_channel(OUTPUT_CHANNEL);
	if (output < 0)
		return 2;
	bool first = false, second = false;
	uint64_t end = now_ms() + (uint64_t)limit_ms;
	bytes picture;
	for (uint64_t now = now_ms(); !(first && second) && now < end; now = now_ms()) {
		if (!read_picture(output, &picture, (int)(end - now)))
			break;
		int seed = seed_of(picture);
		first = first || (seed >= 10 && seed < 16);
		second = second || (seed >= 50 && seed < 56);
	}
	return first && second ? 0 : 5;
}

class PairingTest : public ControllerTest {
protected:
	std::vector<pid_t> children;

	pid_t run_child(int (*body)(int, int), int a, int b)
	{
		pid_t pid = fork();
		if (pid == 0)
			_exit(body(a, b));
		if (pid > 0)
			children.push_back(pid);
		return pid;
	}

	/* The child's exit code, or -1 when it is still running after timeout_ms (it is then killed). */
	int wait_child(pid_t pid, int timeout_ms)
	{
		uint64_t deadline = now_ms() + (uint64_t)timeout_ms;
		int status = 0;
		while (waitpid(pid, &status, WNOHANG) != pid) {
			if (now_ms() >= deadline) {
				kill(pid, SIGKILL);
				waitpid(pid, nullptr, 0);
				return -1;
			}
			usleep(5000);
		}
		return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
	}

	void TearDown() override
	{
		for (int &fd : connected_pair) {
			if (fd >= 0)
				close(fd);
			fd = -1;
		}
		for (int &fd : hold_pipe) {
			if (fd >= 0)
				close(fd);
			fd = -1;
		}
		for (pid_t pid : children) {
			kill(pid, SIGKILL);
			waitpid(pid, nullptr, 0);
		}
		/* A test that failed while it held the controller stopped leaves it so; it must take the SIGTERM. */
		if (proc.pid > 0)
			kill(proc.pid, SIGCONT);
		ControllerTest::TearDown();
	}
};

TEST_F(PairingTest, EachProcessGetsItsOwnPicturesWhileAnotherStalls)
{
	start_uncapped({"--mode", "echo"});
	/* Time for the hog's output connection to fill up and block: its pictures taken, a few round trips. */
	const int settle_ms = (int)controller_slack_ms(8);
	pid_t blocked = run_child([](int, int) { return hog(); }, 0, 0);
	pid_t idle = run_child([](int limit, int) { return viewer(limit); }, settle_ms + child_limit_ms(6), 0);
	ASSERT_GT(blocked, 0);
	ASSERT_GT(idle, 0);
	usleep((useconds_t)settle_ms * 1000);

	/* The senders go on until the viewer is done, so that it can see each of them. */
	ASSERT_EQ(pipe(hold_pipe), 0);
	pid_t first = run_child(round_trips, 10, 6);
	pid_t second = run_child(round_trips, 50, 6);
	close(hold_pipe[0]);
	hold_pipe[0] = -1;
	EXPECT_EQ(wait_child(idle, settle_ms + child_limit_ms(6)), 0);
	close(hold_pipe[1]);
	hold_pipe[1] = -1;
	EXPECT_EQ(wait_child(first, child_limit_ms(6)), 0);
	EXPECT_EQ(wait_child(second, child_limit_ms(6)), 0);

	/* The test process itself is one more peer with pictures of its own. */
	int input, output;
	open_both(&input, &output);
	bytes picture = test_picture(90);
	EXPECT_EQ(round_trip(input, output, picture), picture);
}

/*
 * A controller that is held up finds many connections waiting at once, in
 * the order of each listener's queue: here inputs of the test process ahead
 * of a child's input, and the child's output. The child connected its input
 * first, so its output is paired with it, and it is not sent the test
 * process's picture, which a viewer would be.
 */
TEST_F(PairingTest, AnOutputIsPairedWithTheInputThatCameBeforeItHoweverLateBothAreTaken)
{
	start_uncapped({"--mode", "echo"});
	int input, output;
	open_both(&input, &output);
	bytes picture = test_picture(90);
	ASSERT_EQ(round_trip(input, output, picture), picture);

	ASSERT_EQ(kill(proc.pid, SIGSTOP), 0);
	for (int i = 0; i < 14; i++)
		ASSERT_GE(open_channel(INPUT_CHANNEL), 0);
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, connected_pair), 0);
	pid_t child = run_child(round_trips, 10, 3);
	close(connected_pair[1]);
	connected_pair[1] = -1;
	struct pollfd connected = {connected_pair[0], POLLIN, 0};
	bool queued = poll(&connected, 1, child_limit_ms(1)) == 1;
	ASSERT_EQ(kill(proc.pid, SIGCONT), 0);
	ASSERT_TRUE(queued) << "the child did not connect";
	ASSERT_EQ(write(connected_pair[0], "g", 1), 1);
	EXPECT_EQ(wait_child(child, child_limit_ms(3)), 0) << "4: the child was sent another process's picture";
	EXPECT_EQ(round_trip(input, output, picture), picture);
}

TEST_F(PairingTest, AProcessThatOnlyListensGetsEachNewPictureOfWhicheverProcessSentLast)
{
	start_uncapped({"--mode", "echo"});
	int output = open_channel(OUTPUT_CHANNEL);
	ASSERT_GE(output, 0);

	pid_t first = run_child(paced_round_trips, 30, 3);
	EXPECT_EQ(seeds_until_quiet(output, 1000, 3), std::vector<int>({30, 31, 32}));
	/* While the sender still holds its connections, a new viewer connection starts with its latest picture. */
	int late = open_channel(OUTPUT_CHANNEL);
	ASSERT_GE(late, 0);
	EXPECT_EQ(seeds_until_quiet(late, 1000, 1), std::vector<int>({32}));
	EXPECT_EQ(seeds_until_quiet(output, 200, 10), std::vector<int>()) << "a picture went out twice";
	EXPECT_EQ(wait_child(first, child_limit_ms(3)), 0);

	pid_t second = run_child(paced_round_trips, 60, 2);
	EXPECT_EQ(seeds_until_quiet(output, 1000, 2), std::vector<int>({60, 61}));
	EXPECT_EQ(seeds_until_quiet(late, 1000, 2), std::vector<int>({60, 61}));
	EXPECT_EQ(wait_child(second, child_limit_ms(2)), 0);
}

TEST_F(PairingTest, AProcessWithAnInputConnectionGetsOnlyItsOwnPicturesEvenBeforeItSends)
{
	start_uncapped({"--mode", "echo"});
	int input, output;
	open_both(&input, &output);

	pid_t other = run_child(round_trips, 30, 3);
	EXPECT_EQ(wait_child(other, child_limit_ms(3)), 0);
	EXPECT_EQ(seeds_until_quiet(output, 300, 10), std::vector<int>());

	bytes picture = test_picture(90);
	EXPECT_EQ(round_trip(input, output, picture), picture);
}

} // namespace
