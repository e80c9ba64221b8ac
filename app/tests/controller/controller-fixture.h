/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * The fixture that the controller tests share: a private HOME, one controller
 * at a time on the fixed socket paths, and clean-up of whatever a test left
 * open, including socket files that the test itself made.
 */
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "controller-rig.h"

class ControllerTest : public ::testing::Test {
protected:
	std::string home;
	child_process proc;
	std::vector<int> fds;
	/* Socket files made by the test, removed afterwards if they still are the ones made. */
	std::vector<std::pair<std::string, ino_t>> own_files;

	void SetUp() override
	{
		home = make_temp_dir();
		ASSERT_FALSE(home.empty());
	}

	void TearDown() override
	{
		if (proc.pid > 0) {
			kill(proc.pid, SIGTERM);
			child_wait_or_kill(proc, 2000);
		}
		child_reap(proc);
		for (int fd : fds)
			close(fd);
		for (const auto &file : own_files) {
			struct stat st;
			if (lstat(file.first.c_str(), &st) == 0 && st.st_ino == file.second)
				unlink(file.first.c_str());
		}
		remove_tree(home);
	}

	std::string settings_dir() const { return config_dir_of(home); }

	std::string settings_file() const { return settings_dir() + "/settings.json"; }

	void write_settings(const std::string &text)
	{
		std::string dir;
		for (const char *part :
		     {"/Library", "/Application Support", "/obs-studio", "/plugin_config", "/morvask-direct"}) {
			dir += part;
			mkdir((home + dir).c_str(), 0700);
		}
		ASSERT_TRUE(write_file(settings_file(), text));
	}

	/*
	 * Starts the controller without its default cap of 15 pictures a second,
	 * for tests that send different pictures back to back and expect each
	 * answer to be made from its own picture.
	 */
	void start_uncapped(const std::vector<std::string> &args)
	{
		write_settings("{\"fps\": 0}");
		start(args);
	}

	/* Starts the controller and waits until it listens on both paths. */
	void start(const std::vector<std::string> &args)
	{
		ASSERT_TRUE(child_spawn(proc, CONTROLLER_PATH, args, {"HOME=" + home}));
		bool listening = child_next_line(proc, "morvask-direct-controller: listening: ", 2000, nullptr);
		ASSERT_TRUE(listening) << "stderr: " << child_stderr(proc, 200);
	}

	/* How long a changed settings file may take to be seen: a poll or two, and a loaded machine. */
	static int settings_change_wait_ms() { return (int)(2 * SETTINGS_POLL_MS + controller_slack_ms(30)); }

	/* Sends SIGTERM or SIGINT and returns the exit code (-1 when it did not exit within timeout_ms). */
	int stop(int sig, int timeout_ms = 2000)
	{
		kill(proc.pid, sig);
		return child_wait_or_kill(proc, timeout_ms);
	}

	int open_channel(const char *channel)
	{
		int fd = connect_channel(channel);
		if (fd >= 0)
			fds.push_back(fd);
		return fd;
	}

	/* Opens an input and an output connection of this process. */
	void open_both(int *input, int *output)
	{
		*input = open_channel(INPUT_CHANNEL);
		*output = open_channel(OUTPUT_CHANNEL);
		ASSERT_GE(*input, 0);
		ASSERT_GE(*output, 0);
	}

	/* Sends one picture and returns the answer; empty when none came within a second. */
	bytes round_trip(int input, int output, const bytes &picture)
	{
		bytes answer;
		if (!send_picture(input, picture, 1000) || !read_picture(output, &answer, 1000))
			answer.clear();
		return answer;
	}
};

/* The seed of a picture made by test_picture, or -1 for any other picture. */
inline int seed_of(const bytes &picture)
{
	int seed = picture.size() == FRAME_BYTES ? picture[0] : -1;
	return seed >= 0 && picture == test_picture(seed) ? seed : -1;
}

/* The picture as invert mode should answer it. */
inline bytes inverted(bytes picture)
{
	for (size_t i = 0; i < picture.size(); i += 4) {
		picture[i] = (uint8_t)~picture[i];
		picture[i + 1] = (uint8_t)~picture[i + 1];
		picture[i + 2] = (uint8_t)~picture[i + 2];
		picture[i + 3] = 255;
	}
	return picture;
}
