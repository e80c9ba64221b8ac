/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "controller-rig.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <sys/prctl.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

// Client side of the exchange with the controller, and a measurement of its pace. A picture goes
// out as a header and then its bytes through send_all and comes back through read_exact; both wait
// in poll until a deadline on the now_ms clock. Before the first test, pace_environment runs a
// controller of its own through these same calls and may raise round_trip_ms. The time bounds that
// tests ask for are built on that value, so they hold only the 30 fps floor until then.
static int remaining(uint64_t deadline)
{
	uint64_t now = now_ms();
	// Both values are unsigned, so a deadline passed by 1 ms would wrap to a huge number without
	// this comparison.
	return now >= deadline ? 0 : (int)(deadline - now);
}

int connect_channel(const char *channel)
{
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -1;
	sockaddr_un addr = {};
	addr.sun_family = AF_UNIX;
	snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", channel_path(channel).c_str());
	if (connect(fd, (const sockaddr *)&addr, sizeof(addr)) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

bool send_all(int fd, const uint8_t *data, size_t length, int timeout_ms)
{
	uint64_t deadline = now_ms() + (uint64_t)timeout_ms;
	size_t done = 0;
	while (done < length) {
		pollfd p = {fd, POLLOUT, 0};
		// A timeout and a poll error both end the send, perhaps with part of the data already
		// gone.
		if (poll(&p, 1, remaining(deadline)) <= 0)
			return false;
		// MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would kill the
		// test process; MSG_DONTWAIT keeps a large send from blocking past the deadline.
		ssize_t sent = send(fd, data + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
		if (sent < 0 && errno != EAGAIN)
			return false;
		if (sent > 0)
			done += (size_t)sent;
	}
	return true;
}

bool send_picture(int fd, const bytes &picture, int timeout_ms)
{
	// Header and payload each get the full timeout, so the call may wait up to twice timeout_ms.
	return send_all(fd, FRAME_HEADER, FRAME_HEADER_BYTES, timeout_ms) &&
	       send_all(fd, picture.data(), picture.size(), timeout_ms);
}

bool read_exact(int fd, uint8_t *buffer, size_t length, int timeout_ms)
{
	uint64_t deadline = now_ms() + (uint64_t)timeout_ms;
	size_t done = 0;
	while (done < length) {
		pollfd p = {fd, POLLIN, 0};
		if (poll(&p, 1, remaining(deadline)) <= 0)
			return false;
		ssize_t got = recv(fd, buffer + done, length - done, MSG_DONTWAIT);
		if (got == 0 || (got < 0 && errno != EAGAIN))
			return false;
		if (got > 0)
			done += (size_t)got;
	}
	return true;
}

bool read_picture(int fd, bytes *picture, int timeout_ms)
{
	uint8_t header[FRAME_HEADER_BYTES];
	// The size is set before anything is read, so a failed read still leaves FRAME_BYTES bytes
	// here; only the return value tells.
	picture->assign(FRAME_BYTES, 0);
	return read_exact(fd, header, sizeof(header), timeout_ms) &&
	       memcmp(header, FRAME_HEADER, sizeof(header)) == 0 &&
	       read_exact(fd, picture->data(), picture->size(), timeout_ms);
}

size_t read_until_quiet(int fd, int quiet_ms, int limit_ms, bool *closed)
{
	uint64_t deadline = now_ms() + (uint64_t)limit_ms;
	size_t total = 0;
	*closed = false;
	uint8_t buffer[65536];
	for (;;) {
		int wait = remaining(deadline);
		pollfd p = {fd, POLLIN, 0};
		// With quiet_ms 1000 and limit_ms 1600, data at 900 ms leaves a wait of 700 ms, not 1000.
		if (wait == 0 || poll(&p, 1, wait < quiet_ms ? wait : quiet_ms) <= 0)
			return total;
		ssize_t got = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
		if (got == 0 || (got < 0 && errno != EAGAIN)) {
			*closed = true;
			return total;
		}
		if (got > 0)
			total += (size_t)got;
	}
}

bytes test_picture(int seed)
{
	bytes picture(FRAME_BYTES);
	for (size_t y = 0; y < FRAME_HEIGHT; y++) {
		for (size_t x = 0; x < FRAME_WIDTH; x++) {
			uint8_t *pixel = &picture[y * FRAME_STRIDE + x * 4];
			// Sums wrap at 256, so seeds 0 and 256 give the same picture. The very first byte is
			// the seed itself, which seed_of relies on.
			pixel[0] = (uint8_t)(x * 3 + (size_t)seed);
			pixel[1] = (uint8_t)(y * 5 + (size_t)seed * 7);
			pixel[2] = (uint8_t)((x ^ y) + (size_t)seed * 13);
			pixel[3] = 77;
		}
	}
	return picture;
}

namespace {

double round_trip_ms = 1000.0 / 30;

/* Measures the round trip before any test, with a controller of its own that is gone again before they start. */
class pace_environment : public ::testing::Environment {
public:
	void SetUp() override
	{
		std::string home = make_temp_dir();
		ASSERT_FALSE(home.empty());
		std::string settings = home + "/settings.json";
		ASSERT_TRUE(write_file(settings, "{\"fps\": 0}"));
		child_process proc;
		ASSERT_TRUE(child_spawn(proc, CONTROLLER_PATH, {"--mode", "echo", "--settings", settings},
					{"HOME=" + home}));
		// Kept in a variable and asserted only after the clean-up, since a failed ASSERT returns
		// at once and would leave this controller running.
		bool listening = child_next_line(proc, "morvask-direct-controller: listening: ", 10000, nullptr);
		int input = listening ? connect_channel(INPUT_CHANNEL) : -1;
		int output = listening ? connect_channel(OUTPUT_CHANNEL) : -1;
		std::vector<double> trips;
		bytes picture = test_picture(1), answer;
		for (int i = 0; input >= 0 && output >= 0 && i < 7; i++) {
			uint64_t began = now_ms();
			if (!send_picture(input, picture, 10000) || !read_picture(output, &answer, 10000))
				break;
			trips.push_back((double)(now_ms() - began));
		}
		if (input >= 0)
			close(input);
		if (output >= 0)
			close(output);
		kill(proc.pid, SIGTERM);
		child_wait_or_kill(proc, 10000);
		child_reap(proc);
		remove_tree(home);
		ASSERT_TRUE(listening) << "the controller did not start";
		ASSERT_FALSE(trips.empty()) << "the controller did not answer";
		std::sort(trips.begin(), trips.end());
		// Of seven sorted trips this takes the fourth, so one slow start does not count: a median
		// of 20 ms keeps the floor of about 33, one of 50 replaces it.
		round_trip_ms = std::max(round_trip_ms, trips[trips.size() / 2]);
		printf("a picture goes to the controller and back in %.0f ms\n", trips[trips.size() / 2]);
	}
};

// The initializer registers the environment before main runs; googletest then owns and deletes it.
const auto *pace = ::testing::AddGlobalTestEnvironment(new pace_environment);

} // namespace

double controller_round_trip_ms(void)
{
	return round_trip_ms;
}

double controller_slack_ms(int rounds)
{
	return rounds * round_trip_ms;
}
