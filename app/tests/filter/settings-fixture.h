/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * What the tests of the filter's settings in a real host share: a HOME of its
 * own per test, waits that follow the settings poll and the host's pace, a
 * pattern with the filter attached, and readers of the settings file and of
 * the reference photos.
 */
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "direct-filter.h"
#include "fake-peer.h"
#include "graphics-thread.h"
#include "host-rig.h"
#include "temp-home.h"
#include "names.h"

namespace {

bool wait_until(int timeout_ms, const std::function<bool()> &test)
{
	double end = now_ms() + timeout_ms;
	while (!test()) {
		if (now_ms() > end)
			return false;
		usleep(5000);
	}
	return true;
}

/*
 * How long a change in the file may take to reach a filter: the poll comes
 * every SETTINGS_POLL_MS of tick time, its apply and the write after it a frame or two
 * later; the slack follows the host's measured frame interval.
 */
double measured_interval_ms;

int within_polls_ms(int polls)
{
	return (int)(polls * (double)SETTINGS_POLL_MS + 10 * std::max(rig_frame_interval_ms(), measured_interval_ms));
}

/*
 * The frame interval now, over a few output frames: the rig's figure follows
 * the host only after dozens of frames, and a test that adds filters slows
 * the host down at once (under ThreadSanitizer several times over).
 */
void measure_frame_interval()
{
	rig_frame frame;
	if (!rig_wait_output(frame, rig_output_index(), 30000))
		return;
	double start = now_ms();
	uint64_t first = frame.index;
	while (frame.index < first + 4 && rig_wait_output(frame, frame.index, 30000)) {
	}
	if (frame.index > first)
		measured_interval_ms = (now_ms() - start) / (double)(frame.index - first);
}

/* Replaces a file in one step, as the host's safe save and the controller do. */
bool replace_file(const std::string &path, const std::string &content)
{
	std::string temporary = path + ".test-writer";
	return write_file(temporary, content) && rename(temporary.c_str(), path.c_str()) == 0;
}

std::vector<std::string> files_in(const std::string &dir)
{
	std::vector<std::string> names;
	DIR *d = opendir(dir.c_str());
	while (struct dirent *entry = d ? readdir(d) : nullptr)
		if (entry->d_name[0] != '.')
			names.push_back(entry->d_name);
	if (d)
		closedir(d);
	std::sort(names.begin(), names.end());
	return names;
}

/* Counts the safe saves of settings.json: each one renames a new file over it. */
struct save_counter {
	int fd = -1;
	bool watch(const std::string &dir)
	{
		fd = inotify_init1(IN_NONBLOCK);
		return fd >= 0 && inotify_add_watch(fd, dir.c_str(), IN_MOVED_TO) >= 0;
	}
	int saves(int wait_ms)
	{
		usleep((useconds_t)wait_ms * 1000);
		int count = 0;
		alignas(struct inotify_event) char buffer[8192];
		ssize_t got;
		while ((got = read(fd, buffer, sizeof(buffer))) > 0) {
			for (char *at = buffer; at < buffer + got;) {
				auto *event = reinterpret_cast<struct inotify_event *>(at);
				if (event->len && strcmp(event->name, "settings.json") == 0)
					count++;
				at += sizeof(struct inotify_event) + event->len;
			}
		}
		return count;
	}
	~save_counter()
	{
		if (fd >= 0)
			close(fd);
	}
};

/*
 * A copy of a filter's settings, taken on the graphics thread, where the
 * settings poll applies the file (settings objects have no lock); null when
 * the host did not run it in time. The caller releases it.
 */
inline obs_data_t *settings_copy(obs_source_t *filter)
{
	obs_data_t *copy = nullptr;
	on_graphics_thread(
		[&] {
			obs_data_t *settings = obs_source_get_settings(filter);
			const char *json = obs_data_get_json(settings);
			copy = json ? obs_data_create_from_json(json) : nullptr;
			obs_data_release(settings);
		},
		within_polls_ms(2));
	return copy;
}

/* A pattern with the filter attached; shown so that the filter captures pictures. */
struct filter_fixture {
	obs_source_t *pattern = nullptr;
	obs_source_t *filter = nullptr;
	void create(bool shown, obs_data_t *settings = nullptr)
	{
		rig_pattern look;
		look.kind = RIG_PATTERN_GRID;
		pattern = rig_create_pattern(look);
		filter = obs_source_create(FILTER_ID, "direct", settings, nullptr);
		obs_source_filter_add(pattern, filter);
		if (shown)
			rig_show(pattern);
	}
	void release()
	{
		if (!filter)
			return;
		rig_show(nullptr);
		for (obs_source_t *another : more) {
			obs_source_filter_remove(pattern, another);
			obs_source_release(another);
		}
		more.clear();
		obs_source_filter_remove(pattern, filter);
		obs_source_release(filter);
		obs_source_release(pattern);
		filter = pattern = nullptr;
		obs_wait_for_destroy_queue();
	}
	/* Another filter on the same pattern: the host draws the whole chain, so every one captures pictures. */
	obs_source_t *add_filter()
	{
		obs_source_t *another = obs_source_create(FILTER_ID, "direct more", nullptr, nullptr);
		obs_source_filter_add(pattern, another);
		more.push_back(another);
		return another;
	}
	std::vector<obs_source_t *> more;
	~filter_fixture() { release(); }
	long long get_int(const char *key)
	{
		obs_data_t *settings = obs_source_get_settings(filter);
		long long value = obs_data_get_int(settings, key);
		obs_data_release(settings);
		return value;
	}
	size_t reference_count(obs_source_t *which = nullptr)
	{
		obs_data_t *settings = obs_source_get_settings(which ? which : filter);
		obs_data_array_t *references = obs_data_get_array(settings, "references");
		size_t count = references ? obs_data_array_count(references) : 0;
		obs_data_array_release(references);
		obs_data_release(settings);
		return count;
	}
};

/* A fresh HOME per test, set while no filter exists. */
class settings : public ::testing::Test {
protected:
	std::string home;
	std::string file;
	void SetUp() override
	{
		home = use_temp_home();
		ASSERT_FALSE(home.empty());
		file = settings_file_of(home);
		measured_interval_ms = 0;
		measure_frame_interval();
		rig_log_clear();
	}
	void TearDown() override { remove_tree(home); }

	obs_data_t *file_object() { return obs_data_create_from_json_file(file.c_str()); }
	long long file_int(const char *key)
	{
		obs_data_t *data = file_object();
		long long value = data ? obs_data_get_int(data, key) : -1;
		obs_data_release(data);
		return value;
	}
	bool file_has(const char *key)
	{
		obs_data_t *data = file_object();
		bool has = data && obs_data_has_user_value(data, key);
		obs_data_release(data);
		return has;
	}
	/* Waits until the filter has written its settings at least once. */
	bool written()
	{
		return wait_until(within_polls_ms(1), [&] { return access(file.c_str(), F_OK) == 0; });
	}
	std::string faces() { return config_dir_of(home) + "/faces"; }
	std::set<std::string> photos()
	{
		std::set<std::string> paths;
		for (const std::string &name : files_in(faces()))
			paths.insert(faces() + "/" + name);
		return paths;
	}
	/* The reference photos that the settings file lists. */
	std::set<std::string> listed()
	{
		std::set<std::string> paths;
		obs_data_t *data = file_object();
		obs_data_array_t *references = data ? obs_data_get_array(data, "references") : nullptr;
		for (size_t i = 0; references && i < obs_data_array_count(references); i++) {
			obs_data_t *item = obs_data_array_item(references, i);
			paths.insert(obs_data_get_string(item, "value"));
			obs_data_release(item);
		}
		obs_data_array_release(references);
		obs_data_release(data);
		return paths;
	}
	/*
	 * Adds a capture request to the file as the controller does: under the
	 * settings file's lock, read it, set the member, replace it. (Without a
	 * lock file, as in a directory that cannot be written, without the lock.)
	 */
	bool request_capture(const std::string &value)
	{
		int lock = open((file + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
		if (lock >= 0)
			flock(lock, LOCK_EX);
		std::string text;
		obs_data_t *data = read_file(file, text) ? obs_data_create_from_json(text.c_str()) : nullptr;
		if (!data)
			data = obs_data_create();
		obs_data_set_string(data, "capture_request", value.c_str());
		bool done = replace_file(file, obs_data_get_json(data));
		obs_data_release(data);
		if (lock >= 0)
			close(lock);
		return done;
	}
	/* The filters have drawn pictures that a capture can save. */
	bool drawing(filter_fixture &f)
	{
		measure_frame_interval();
		return wait_until(within_polls_ms(2), [&] { return rig_pattern_render_count(f.pattern) > 2; });
	}
};

} // namespace
