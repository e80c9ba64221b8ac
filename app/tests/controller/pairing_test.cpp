#include <signal.h>
#include <sys/wait.h>

#include "controller-fixture.h"

namespace {

/*
 * Pictures are paired by peer process, so these cases need more than one
 * process: children run plain client code and report by exit code.
 */

/* Child: sends its own pictures and expects each answer to be exactly its own. */
int round_trips(int seed, int rounds)
{
	int input = connect_channel(INPUT_CHANNEL);
	int output = connect_channel(OUTPUT_CHANNEL);
	if (input < 0 || output < 0)
		return 2;
	for (int i = 0; i < rounds; i++) {
		bytes picture = test_picture(seed + i);
		bytes answer;
		if (!send_picture(input, picture, 1000) || !read_picture(output, &answer, 1000))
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
		if (!send_picture(input, picture, 1000))
			return 3;
	}
	pause();
	return 0;
}

/* Child: only listens; a process that sent nothing must get nothing. */
int idle_listener(void)
{
	int output = connect_channel(OUTPUT_CHANNEL);
	if (output < 0)
		return 2;
	bool closed;
	return read_until_quiet(output, 800, 800, &closed) == 0 && !closed ? 0 : 5;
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
		for (pid_t pid : children) {
			kill(pid, SIGKILL);
			waitpid(pid, nullptr, 0);
		}
		ControllerTest::TearDown();
	}
};

TEST_F(PairingTest, EachProcessGetsItsOwnPicturesWhileAnotherStalls)
{
	start({"--mode", "echo"});
	pid_t blocked = run_child([](int, int) { return hog(); }, 0, 0);
	pid_t idle = run_child([](int, int) { return idle_listener(); }, 0, 0);
	/* Time for the hog's output connection to fill up and block. */
	usleep(200 * 1000);

	pid_t first = run_child(round_trips, 10, 6);
	pid_t second = run_child(round_trips, 50, 6);
	ASSERT_GT(blocked, 0);
	ASSERT_GT(idle, 0);
	EXPECT_EQ(wait_child(first, 4000), 0);
	EXPECT_EQ(wait_child(second, 4000), 0);
	EXPECT_EQ(wait_child(idle, 4000), 0);

	/* The test process itself is one more peer with pictures of its own. */
	int input, output;
	open_both(&input, &output);
	bytes picture = test_picture(90);
	EXPECT_EQ(round_trip(input, output, picture), picture);
}

TEST_F(PairingTest, OutputOfAProcessThatSentNothingStaysQuiet)
{
	start({"--mode", "echo"});
	int output = open_channel(OUTPUT_CHANNEL);
	ASSERT_GE(output, 0);
	pid_t sender = run_child(round_trips, 30, 3);
	EXPECT_EQ(wait_child(sender, 3000), 0);
	bool closed;
	EXPECT_EQ(read_until_quiet(output, 200, 200, &closed), 0u);
	EXPECT_FALSE(closed);
}

} // namespace
