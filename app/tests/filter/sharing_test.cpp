/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * One settings file shared by two OBS processes of the same user, and by
 * other writers: every capture request gives one photo for the user, not one
 * per host, and every photo is listed in the file, however the writers'
 * steps fall between each other.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "child-process.h"
#include "host-environment.h"
#include "settings-fixture.h"

namespace {

const auto *environment = add_host_environment({.load = [] { ASSERT_TRUE(rig_load_module(DIRECT_FILTER_MODULE)); }});

/* The settings file's advisory lock, as the filter and a cooperating writer take it. */
struct file_lock {
	int fd = -1;
	explicit file_lock(const std::string &settings_file)
	{
		fd = open((settings_file + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
		if (fd >= 0)
			flock(fd, LOCK_EX);
	}
	~file_lock()
	{
		if (fd >= 0)
			close(fd);
	}
};

bool edit_unlocked(const std::string &file, const std::function<void(obs_data_t *)> &change);

/* A read-modify-write of the file under its lock, as the controller does it: set one member, replace the file. */
bool edit_locked(const std::string &file, const std::function<void(obs_data_t *)> &change)
{
	file_lock locked(file);
	return edit_unlocked(file, change);
}

/* The same, for a writer that holds the lock already. */
bool edit_unlocked(const std::string &file, const std::function<void(obs_data_t *)> &change)
{
	std::string text;
	obs_data_t *data = read_file(file, text) ? obs_data_create_from_json(text.c_str()) : nullptr;
	if (!data)
		return false;
	change(data);
	std::string temporary = file + ".writer";
	bool done = write_file(temporary, obs_data_get_json(data)) && rename(temporary.c_str(), file.c_str()) == 0;
	obs_data_release(data);
	return done;
}

bool request_locked(const std::string &file, const std::string &value)
{
	return edit_locked(file,
			   [&](obs_data_t *data) { obs_data_set_string(data, "capture_request", value.c_str()); });
}

class sharing : public settings {
protected:
	child_process other_host;
	bool start_other_host() { return start_host(other_host); }
	bool start_host(child_process &host)
	{
		return child_start(host, SECOND_HOST, {}, "ready", 60000, {"HOME=" + home});
	}
	/* The photos listed in this host's filter settings. */
	std::set<std::string> listed_here(obs_source_t *filter)
	{
		std::set<std::string> paths;
		obs_data_t *current = settings_copy(filter);
		obs_data_array_t *references = obs_data_get_array(current, "references");
		for (size_t i = 0; references && i < obs_data_array_count(references); i++) {
			obs_data_t *item = obs_data_array_item(references, i);
			paths.insert(obs_data_get_string(item, "value"));
			obs_data_release(item);
		}
		obs_data_array_release(references);
		obs_data_release(current);
		return paths;
	}
	bool press_other_host()
	{
		return kill(other_host.pid, SIGUSR1) == 0 && child_wait_line(other_host, "pressed:", 60000);
	}
	/* Requests one after another, each once the photos of the ones before are there; then the totals. */
	void request_and_count(size_t requests, obs_source_t *filter)
	{
		for (size_t k = 1; k <= requests; k++) {
			ASSERT_TRUE(request_locked(file, "request " + std::to_string(k)));
			EXPECT_TRUE(wait_until(within_polls_ms(3), [&] { return photos().size() >= k; })) << k;
			/* The next request at another point of the hosts' polls: at once, a half or a whole poll later.
			 */
			usleep((useconds_t)(k % 3) * SETTINGS_POLL_MS * 500);
		}
		/* Every host's poll has seen the last request and every save has settled. */
		wait_until(within_polls_ms(4), [&] { return listed() == photos() && listed_here(filter) == photos(); });
		usleep(within_polls_ms(2) * 1000);
		printf("%zu requests: %zu photos, %zu listed in the file, %zu in this host's settings\n", requests,
		       photos().size(), listed().size(), listed_here(filter).size());
		EXPECT_EQ(photos().size(), requests) << "one photo per request, not one per host";
		EXPECT_EQ(listed(), photos()) << "every photo is listed in the file";
		EXPECT_EQ(listed_here(filter), photos()) << "and in the filter's settings";
	}
};

} // namespace

TEST_F(sharing, two_hosts_take_each_request_once_and_list_every_photo)
{
	filter_fixture f;
	f.create(true);
	ASSERT_TRUE(written());
	ASSERT_TRUE(drawing(f));
	ASSERT_TRUE(start_other_host());
	usleep(within_polls_ms(1) * 1000);
	request_and_count(10, f.filter);
}

/*
 * The capture button pressed in both hosts at the same moment, again and
 * again: each lists its photo in the file while the other does the same,
 * and each host's next save of its settings must keep the other's photo.
 */
TEST_F(sharing, photos_taken_at_once_in_two_hosts_are_all_listed)
{
	filter_fixture f;
	f.create(true);
	ASSERT_TRUE(written());
	ASSERT_TRUE(drawing(f));
	ASSERT_TRUE(start_other_host());
	const size_t rounds = 10;
	for (size_t round = 0; round < rounds; round++) {
		std::thread other([&] { EXPECT_TRUE(press_other_host()); });
		obs_properties_t *props = obs_source_properties(f.filter);
		EXPECT_TRUE(obs_property_button_clicked(obs_properties_get(props, "capture"), f.filter));
		obs_properties_destroy(props);
		other.join();
	}
	wait_until(within_polls_ms(4), [&] { return listed() == photos() && listed_here(f.filter) == photos(); });
	usleep(within_polls_ms(2) * 1000);
	printf("%zu presses in each host: %zu photos, %zu listed in the file, %zu in this host's settings\n", rounds,
	       photos().size(), listed().size(), listed_here(f.filter).size());
	EXPECT_EQ(photos().size(), 2 * rounds);
	EXPECT_EQ(listed(), photos()) << "every photo is listed in the file";
	EXPECT_EQ(listed_here(f.filter), photos()) << "and in the filter's settings";
}

/* Another writer rewrites the file every 10 ms, as a controller changing options might, while requests come. */
TEST_F(sharing, a_writer_rewriting_the_file_every_10_ms_loses_no_photo)
{
	filter_fixture f;
	f.create(true);
	ASSERT_TRUE(written());
	ASSERT_TRUE(drawing(f));
	ASSERT_TRUE(start_other_host());

	std::atomic<bool> writing{true};
	std::atomic<int> rewrites{0};
	std::thread writer([&] {
		for (int round = 0; writing; round++) {
			/* It works a while on what it read before it writes, as a program that changes options does. */
			edit_locked(file, [&](obs_data_t *data) {
				usleep(5000);
				obs_data_set_int(data, "fps", 5 + round % 50);
			});
			rewrites++;
			usleep(5000);
		}
	});
	request_and_count(8, f.filter);
	writing = false;
	writer.join();
	printf("%d rewrites by the other writer\n", rewrites.load());
}

/*
 * A process that takes the lock and keeps it (stuck, or slow) holds up the
 * filter's polls, on the host's graphics thread, for a bounded time only:
 * the filter says so once and goes on without the lock.
 */
TEST_F(sharing, a_lock_held_for_long_is_waited_for_a_bounded_time_and_said_once)
{
	filter_fixture f;
	f.create(true);
	ASSERT_TRUE(written());
	const char *warning = "held by another process for over";
	/* Each poll now waits for the lock before it reads. */
	int polls_ms = within_polls_ms(2) + 2 * SETTINGS_LOCK_WAIT_MS;
	{
		file_lock held(file);
		ASSERT_GE(held.fd, 0);
		ASSERT_TRUE(edit_unlocked(file, [](obs_data_t *data) { obs_data_set_int(data, "fps", 41); }));
		EXPECT_TRUE(wait_until(polls_ms, [&] { return f.get_int("fps") == 41; })) << "applied all the same";
		usleep(polls_ms * 1000);
		EXPECT_EQ(rig_log_count(warning), 1u) << "said once, not at every poll";
	}
	ASSERT_TRUE(edit_locked(file, [](obs_data_t *data) { obs_data_set_int(data, "fps", 42); }));
	EXPECT_TRUE(wait_until(within_polls_ms(2), [&] { return f.get_int("fps") == 42; }));
	EXPECT_EQ(rig_log_count(warning), 1u);
	for (const rig_log_line &line : rig_log_entries()) {
		if (line.text.find(warning) != std::string::npos) {
			EXPECT_EQ(line.level, LOG_WARNING);
		}
	}
}

/*
 * Two hosts whose polls read the file at the same moment: both were stopped
 * (SIGSTOP) while the request was written, for longer than a poll interval,
 * so the first tick of each after SIGCONT polls at once. The request is
 * taken and emptied under the lock by one of them; the other finds it gone.
 */
TEST_F(sharing, a_request_that_two_hosts_read_at_the_same_moment_gives_one_photo)
{
	/* Only the two hosts have a filter: one here would take requests too. */
	child_process hosts[2];
	for (child_process &host : hosts)
		ASSERT_TRUE(start_host(host));
	ASSERT_TRUE(written());
	usleep(within_polls_ms(1) * 1000);

	const size_t requests = 10;
	for (size_t k = 1; k <= requests; k++) {
		/* Stopped while neither holds the lock, which the writer takes now. */
		int lock_fd = -1;
		for (int attempt = 0; lock_fd < 0 && attempt < 100; attempt++) {
			for (child_process &host : hosts)
				kill(host.pid, SIGSTOP);
			lock_fd = open((file + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
			if (lock_fd >= 0 && flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
				close(lock_fd);
				lock_fd = -1;
				for (child_process &host : hosts)
					kill(host.pid, SIGCONT);
				usleep(10000);
			}
		}
		ASSERT_GE(lock_fd, 0);
		ASSERT_TRUE(edit_unlocked(file, [&](obs_data_t *data) {
			obs_data_set_string(data, "capture_request", ("at once " + std::to_string(k)).c_str());
		}));
		close(lock_fd);
		usleep((useconds_t)(1.5 * SETTINGS_POLL_MS * 1000));
		for (child_process &host : hosts)
			kill(host.pid, SIGCONT);
		EXPECT_TRUE(wait_until(within_polls_ms(3), [&] { return photos().size() >= k; })) << k;
	}
	wait_until(within_polls_ms(4), [&] { return listed() == photos(); });
	usleep(within_polls_ms(2) * 1000);
	printf("%zu requests read at once by two hosts: %zu photos, %zu listed\n", requests, photos().size(),
	       listed().size());
	EXPECT_EQ(photos().size(), requests) << "one photo per request, not one per host";
	EXPECT_EQ(listed(), photos());
}
