/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * The settings file bridge and the capture driven through the filter's own
 * functions: the HOME limits, the poll's timing, the write failures, and the
 * photo's failure paths (an existing name, a full disk).
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <util/platform.h>

#include <functional>
#include <thread>

#include "fixtures.h"
#include "host-rig.h"
#include "temp-home.h"

namespace {

// Tests drive the filter's own functions directly, without a running host loop, and judge them by
// the files they leave, the log lines and the seam counters. Each test gets a temporary HOME, and
// the path the filter must use is that HOME plus this suffix. Settings go out through
// direct_filter_update and come back in through direct_filter_tick, whose polls are counted as
// opens and parses. Seam counters, the log and HOME belong to the whole process, so they are reset
// before each measurement. Tests that need a disk without room fork a child and read its verdict
// from the exit status.
const std::string config_suffix = "/Library/Application Support/obs-studio/plugin_config/morvask-direct";

/* A HOME under base whose config directory is exactly `length` bytes long. */
std::string home_for_config_length(const std::string &base, size_t length)
{
	std::string home = base;
	// The subtraction is unsigned, so length must be at least the suffix's 68 bytes. For 3071 the
	// HOME must be 3003 bytes long. A base already longer than that is returned unchanged, which
	// is why a caller checks the sum.
	size_t wanted = length - config_suffix.size();
	while (home.size() < wanted) {
		// One byte is set aside for the slash, and a component stops at 200 letters to stay below
		// the usual limit of 255 bytes for a file name.
		size_t part = std::min<size_t>(200, wanted - home.size() - 1);
		// With a single byte left there is no room for a slash and a letter, so a trailing slash
		// makes up the exact length.
		if (part == 0) {
			home += "/";
			break;
		}
		home += "/" + std::string(part, 'd');
	}
	return home;
}

// Gives each test an empty HOME and puts the former one back afterwards. Paths built from base are
// valid only after SetUp has run.
class home_directory : public ::testing::Test {
protected:
	std::string base;
	std::string saved_home;
	void SetUp() override
	{
		saved_home = getenv("HOME") ? getenv("HOME") : "";
		base = use_temp_home();
		ASSERT_FALSE(base.empty());
		seam_reset();
		rig_log_clear();
	}
	void TearDown() override
	{
		remove_tree(base);
		setenv("HOME", saved_home.c_str(), 1);
	}
	// Saves through update with no filter instance, so the file is written but no filter remembers
	// the write as its own.
	static void write_settings()
	{
		obs_data_t *settings = obs_data_create();
		obs_data_set_int(settings, "fps", 20);
		direct_filter_update(nullptr, settings);
		obs_data_release(settings);
	}
};

} // namespace

TEST_F(home_directory, config_dir_is_formed_from_home_and_limited_by_the_buffer)
{
	char buffer[4096];
	unsetenv("HOME");
	// The marker shows that a failed call leaves the caller's buffer as it was.
	strcpy(buffer, "untouched");
	EXPECT_FALSE(mv_config_dir(buffer, sizeof(buffer)));
	EXPECT_STREQ(buffer, "untouched");

	// An empty HOME counts as set: the path then starts at the root and is the bare suffix.
	setenv("HOME", "", 1);
	EXPECT_TRUE(mv_config_dir(buffer, sizeof(buffer)));
	EXPECT_STREQ(buffer, "/Library/Application Support/obs-studio/plugin_config/morvask-direct");

	// The length leaves out the terminating null, which needs a byte too: 3071 bytes fit a buffer
	// of 3072, while 3072 bytes do not.
	struct length_case {
		size_t length, buffer;
		bool fits;
	} cases[] = {{3071, 3072, true}, {3072, 3072, false}, {4095, 4096, true}, {4096, 4096, false}};
	for (const length_case &c : cases) {
		std::string home = home_for_config_length(base, c.length);
		ASSERT_EQ(home.size() + config_suffix.size(), c.length);
		setenv("HOME", home.c_str(), 1);
		std::vector<char> out(c.buffer);
		EXPECT_EQ(mv_config_dir(out.data(), out.size()), c.fits) << c.length << " in " << c.buffer;
		if (c.fits) {
			EXPECT_EQ(std::string(out.data()), home + config_suffix);
		}
	}
}

TEST_F(home_directory, where_update_writes_and_where_it_gives_up)
{
	// The limits follow from what is appended. "/settings.json" adds 14 bytes, so 4081 gives a
	// path of 4095, the longest that fits 4096 with its null; the temporary name is longer still,
	// so the save fails and is logged. From 4082 on the settings path itself no longer fits, and
	// update gives up without a log line.
	struct write_case {
		const char *what;
		size_t config_length; /* 0: HOME unset */
		bool file_written;
		const char *message;
	} cases[] = {
		{"HOME unset", 0, false, nullptr},
		{"a short config directory", 100, true, nullptr},
		{"a directory too long for the poll, not for update", 3072, true, nullptr},
		{"a settings path of 4095 bytes, its temporary file longer", 4081, false,
		 "Morvask: cannot save settings"},
		{"a settings path of 4096 bytes", 4082, false, nullptr},
		{"a config directory of 4096 bytes", 4096, false, nullptr},
	};
	for (const write_case &c : cases) {
		SCOPED_TRACE(c.what);
		rig_log_clear();
		std::string home;
		if (c.config_length) {
			home = home_for_config_length(base, c.config_length);
			setenv("HOME", home.c_str(), 1);
		} else {
			unsetenv("HOME");
		}
		write_settings();
		std::string file = home + config_suffix + "/settings.json";
		// With HOME unset, file is a path from the root of the real file system. Testing the
		// length first keeps that path from being looked at.
		EXPECT_EQ(c.config_length && access(file.c_str(), F_OK) == 0, c.file_written);
		if (c.message)
			EXPECT_EQ(rig_log_count(c.message), 1u);
		else
			EXPECT_EQ(rig_log_count("Morvask:"), 0u);
		// The long homes all begin with a directory of 200 letters, so this clears them between
		// cases. What the short one leaves goes with base in TearDown.
		if (!home.empty())
			remove_tree(base + "/" + std::string(200, 'd'));
	}
}

TEST_F(home_directory, the_two_write_failures_are_logged_as_errors)
{
	struct failure_case {
		const char *what;
		std::string blocker; /* made a file or a directory where the filter needs the other */
		bool blocker_is_dir;
		const char *message;
	} cases[] = {
		{"a file where a directory must go", base + "/Library", false,
		 "Morvask: cannot create settings directory"},
		{"a directory where the settings file must go", base + config_suffix + "/settings.json", true,
		 "Morvask: cannot save settings"},
	};
	for (const failure_case &c : cases) {
		SCOPED_TRACE(c.what);
		// The first case leaves a plain file named Library, which would stop the second from
		// making its directories.
		remove_tree(base + "/Library");
		rig_log_clear();
		if (c.blocker_is_dir)
			ASSERT_EQ(os_mkdirs(c.blocker.c_str()), MKDIR_SUCCESS);
		else
			ASSERT_TRUE(write_file(c.blocker, "in the way"));
		write_settings();
		// One line in total, so neither failure may also set off the other's message.
		EXPECT_EQ(rig_log_count("Morvask:"), 1u);
		for (const rig_log_line &line : rig_log_entries()) {
			if (line.text.rfind("Morvask:", 0) == 0) {
				EXPECT_EQ(line.text, c.message);
				EXPECT_EQ(line.level, LOG_ERROR);
			}
		}
	}
}

TEST_F(home_directory, the_poll_looks_once_per_half_second_of_tick_time)
{
	// Expected counts are running totals. Three ticks of 0.2 reach 0.6, which passes the half
	// second, so the look comes at the third; the count then starts again from zero and the fourth
	// adds none. After the 5.0 stall, 0.3 alone is too little, and 0.3 + 0.2 brings the second
	// look.
	struct tick_case {
		std::vector<float> ticks;
		std::vector<int> looks_after_each;
	} cases[] = {
		{{0.2f, 0.2f, 0.2f, 0.2f}, {0, 0, 1, 1}},
		{{0.49f, 0.01f}, {0, 1}},
		{{0.5f, 0.5f}, {1, 2}},
		{{5.0f, 0.3f, 0.2f}, {1, 1, 2}}, /* a stall polls once; the excess is dropped */
	};
	write_settings(); /* a file for the polls to look at */
	for (const tick_case &c : cases) {
		// A zeroed record is enough for ticking. A new one for each case starts the time count at
		// zero.
		direct_filter filter = {};
		seam_reset();
		for (size_t i = 0; i < c.ticks.size(); i++) {
			direct_filter_tick(&filter, c.ticks[i]);
			EXPECT_EQ(seam_settings_opens(), c.looks_after_each[i]) << "after tick " << i;
		}
	}

	/* A poll that cannot even start still resets the count. */
	direct_filter filter = {};
	seam_reset();
	unsetenv("HOME");
	// This poll is due but has no directory to look in. Had the 0.6 been kept, the next tick of
	// 0.3 would look at once; instead the look comes only when 0.3 and 0.2 add up to 0.5.
	direct_filter_tick(&filter, 0.6f);
	setenv("HOME", base.c_str(), 1);
	direct_filter_tick(&filter, 0.3f);
	EXPECT_EQ(seam_settings_opens(), 0);
	direct_filter_tick(&filter, 0.2f);
	EXPECT_EQ(seam_settings_opens(), 1);

	/* The poll's limit on the config directory is 3072 bytes. */
	setenv("HOME", home_for_config_length(base, 3072).c_str(), 1);
	// Update accepts this length and writes the file, so only the poll's own limit can keep the
	// count at 1.
	write_settings();
	direct_filter_tick(&filter, 0.5f);
	EXPECT_EQ(seam_settings_opens(), 1);
	setenv("HOME", home_for_config_length(base, 3071).c_str(), 1);
	write_settings();
	direct_filter_tick(&filter, 0.5f);
	EXPECT_EQ(seam_settings_opens(), 2);
}

/* The file is parsed only when it is not the one that this filter last wrote or read. */
TEST_F(home_directory, the_poll_parses_only_a_file_that_changed)
{
	direct_filter *filter = new_filter(); /* its create wrote the file */
	ASSERT_NE(filter, nullptr);
	std::string file = base + config_suffix + "/settings.json";
	// The cases build on each other in this order, since each starts from the file that the filter
	// last wrote or read. The two rewrites in place, 70 and then 71, have the same length, so the
	// size alone can't reveal the second.
	struct change_case {
		const char *what;
		std::function<bool()> change;
		int parses;
	} cases[] = {
		{"the filter's own write", [] { return true; }, 0},
		{"replaced by another process",
		 [&] {
			 // Renaming puts a different file under the name in one step, so a poll never meets
			 // half a text.
			 return write_file(file + ".other", "{\"fps\": 7}") &&
				rename((file + ".other").c_str(), file.c_str()) == 0;
		 },
		 1},
		{"left as it was read", [] { return true; }, 0},
		{"rewritten in place, longer", [&] { return write_file(file, "{\"fps\": 70}"); }, 1},
		{"rewritten in place, as long", [&] { return write_file(file, "{\"fps\": 71}"); }, 1},
		{"written by this filter again",
		 [&] {
			 obs_data_t *settings = obs_data_create();
			 direct_filter_update(filter, settings);
			 obs_data_release(settings);
			 return true;
		 },
		 0},
	};
	for (const change_case &c : cases) {
		SCOPED_TRACE(c.what);
		ASSERT_TRUE(c.change());
		seam_reset();
		for (int poll = 0; poll < 3; poll++)
			direct_filter_tick(filter, 0.5f);
		// Each of the three polls opens the file, but a changed one is parsed by the first poll
		// only; the other two recognise it.
		EXPECT_EQ(seam_settings_opens(), 3);
		EXPECT_EQ(seam_settings_parses(), c.parses);
	}
	direct_filter_destroy(filter);
}

/* Only a regular file of at most 1 MiB is read; the others are reported once, until a readable one is seen. */
TEST_F(home_directory, the_poll_reads_regular_files_of_at_most_a_mebibyte)
{
	direct_filter *filter = new_filter();
	ASSERT_NE(filter, nullptr);
	std::string file = base + config_suffix + "/settings.json";
	const size_t cap = 1u << 20;
	/* A JSON object of exactly `bytes` bytes. */
	auto object_of = [](size_t bytes) { return "{\"padding\": \"" + std::string(bytes - 15, 'p') + "\"}"; };
	// Each make clears away what the case before it left under the name. The FIFO has no writer,
	// so a plain blocking open for reading would hang the test there.
	struct file_case {
		const char *what;
		std::function<bool()> make;
		int parses;
		size_t warnings; /* since the last readable file */
	} cases[] = {
		{"exactly 1 MiB", [&] { return write_file(file, object_of(cap)); }, 1, 0},
		{"a byte more", [&] { return write_file(file, object_of(cap + 1)); }, 0, 1},
		{"a directory", [&] { return unlink(file.c_str()) == 0 && mkdir(file.c_str(), 0700) == 0; }, 0, 1},
		{"a FIFO", [&] { return rmdir(file.c_str()) == 0 && mkfifo(file.c_str(), 0600) == 0; }, 0, 1},
		{"a small file again", [&] { return unlink(file.c_str()) == 0 && write_file(file, "{}"); }, 1, 1},
		{"a directory again", [&] { return unlink(file.c_str()) == 0 && mkdir(file.c_str(), 0700) == 0; }, 0,
		 2},
	};
	// The log is cleared once for the whole run, so the expected warnings add up: one for the
	// oversized file, the directory and the FIFO together, and a second only after the small file
	// has been read in between.
	rig_log_clear();
	for (const file_case &c : cases) {
		SCOPED_TRACE(c.what);
		ASSERT_TRUE(c.make());
		// The fixed text around the padding takes 15 bytes. This checks that sum, as the case of
		// exactly 1 MiB depends on it.
		ASSERT_EQ(object_of(cap).size(), cap);
		seam_reset();
		for (int poll = 0; poll < 3; poll++)
			direct_filter_tick(filter, 0.5f);
		EXPECT_EQ(seam_settings_parses(), c.parses);
		EXPECT_EQ(rig_log_count("Morvask: settings file left alone"), c.warnings);
	}
	for (const rig_log_line &line : rig_log_entries()) {
		if (line.text.rfind("Morvask:", 0) == 0) {
			EXPECT_EQ(line.level, LOG_WARNING);
		}
	}
	direct_filter_destroy(filter);
	// The last case leaves a directory under the file's name.
	rmdir(file.c_str());
}

/* All instances of the module write the one file through the one temporary name. */
TEST_F(home_directory, saves_from_two_threads_never_collide)
{
	const int saves = 200;
	auto saver = [](int which) {
		obs_data_t *settings = obs_data_create();
		for (int i = 0; i < saves; i++) {
			// Each thread has its own range, 1000 to 1199 and 2000 to 2199, and texts of changing
			// length, so the final file shows whose save it holds.
			obs_data_set_int(settings, "fps", which * 1000 + i);
			obs_data_set_string(settings, "reference", std::string(2000 + i, 'a' + (char)which).c_str());
			direct_filter_update(nullptr, settings);
		}
		obs_data_release(settings);
	};
	std::thread first(saver, 1), second(saver, 2);
	first.join();
	second.join();
	EXPECT_EQ(rig_log_count("Morvask: cannot save settings"), 0u);
	obs_data_t *file = obs_data_create_from_json_file((base + config_suffix + "/settings.json").c_str());
	ASSERT_NE(file, nullptr);
	long long fps = obs_data_get_int(file, "fps");
	// Whichever save comes last is the final one of its thread, so only 1199 or 2199 can remain.
	EXPECT_TRUE(fps == 1000 + saves - 1 || fps == 2000 + saves - 1) << fps;
	obs_data_release(file);
}

/*
 * A disk that takes no more bytes, in a child process: a file system of one
 * page in a mount namespace of the child's own (needs root), or a file size
 * limit. The old file must stay whole and the failure be said.
 */
TEST_F(home_directory, a_full_disk_keeps_the_old_file_and_says_so)
{
	enum { FULL_TMPFS, SIZE_LIMIT };
	const char *names[] = {"a full tmpfs", "a file size limit"};
	std::string dir = base + config_suffix;
	std::string file = dir + "/settings.json";
	for (int kind : {FULL_TMPFS, SIZE_LIMIT}) {
		SCOPED_TRACE(names[kind]);
		ASSERT_EQ(os_mkdirs(dir.c_str()), MKDIR_SUCCESS);
		pid_t child = fork();
		if (child == 0) {
			// By default this signal ends the process. Ignored, it lets the write past the limit
			// fail with an error that the filter can handle.
			signal(SIGXFSZ, SIG_IGN);
			if (kind == FULL_TMPFS) {
				// Making the mounts private keeps the tmpfs from spreading to the parent's
				// namespace, and it vanishes when the child ends. Status 77 tells the parent that
				// the mount was not allowed.
				if (unshare(CLONE_NEWNS) != 0 ||
				    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
				    mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=4k,mode=0700") != 0)
					_exit(77);
			}
			const char *old_text = "{\"fps\": 20}\n";
			if (!write_file(file, old_text))
				_exit(10);
			if (kind == SIZE_LIMIT) {
				// The old text is 12 bytes and the new one over 1000, so 64 lies between them. The
				// limit holds for the child alone.
				struct rlimit limit = {64, 64};
				setrlimit(RLIMIT_FSIZE, &limit);
			}
			rig_log_clear();
			obs_data_t *settings = obs_data_create();
			obs_data_set_string(settings, "reference", std::string(1000, 'r').c_str());
			direct_filter_update(nullptr, settings);
			obs_data_release(settings);
			std::string now;
			int failures = 0;
			// Each broken promise sets a bit of its own (1, 2 or 4), so one exit status can report
			// several at once.
			failures |= read_file(file, now) && now == old_text ? 0 : 1;
			failures |= access((file + ".tmp").c_str(), F_OK) != 0 ? 0 : 2;
			failures |= rig_log_count("Morvask: cannot save settings") == 1 ? 0 : 4;
			// Leaving with _exit keeps the child from running the test program's exit handlers or
			// going on with further tests.
			_exit(failures);
		}
		ASSERT_GT(child, 0);
		int status = 0;
		ASSERT_EQ(waitpid(child, &status, 0), child);
		ASSERT_TRUE(WIFEXITED(status));
		/* Each kind starts from no settings directory, a skipped one too. */
		remove_tree(base + "/Library");
		if (WEXITSTATUS(status) == 77) {
			printf("skipped: %s needs a mount namespace of the test's own (root)\n", names[kind]);
			continue;
		}
		EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "the old file stays whole";
		EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << "no temporary file is left";
		EXPECT_EQ(WEXITSTATUS(status) & 4, 0) << "the failure is logged once";
		// Catches a child that failed before its checks: status 10 contains the bit 8, which none
		// of the three promises uses.
		EXPECT_EQ(WEXITSTATUS(status) & ~7, 0);
	}
}

// Adds a created filter that already holds a picture of one colour, so a capture can fail only
// through the file it has to write.
class photo : public home_directory {
protected:
	direct_filter *filter = nullptr;
	std::string faces;
	void SetUp() override
	{
		home_directory::SetUp();
		faces = base + config_suffix + "/faces";
		filter = new_filter();
		ASSERT_NE(filter, nullptr);
		publish_input(filter, solid_picture(0xFF204080));
	}
	// The filter is destroyed while its HOME still exists; it is null if creating it failed.
	void TearDown() override
	{
		seam_fix_clock(0);
		if (filter)
			direct_filter_destroy(filter);
		home_directory::TearDown();
	}
	// A missing directory counts as 0, so a test that expects no files must check separately that
	// the directory is there. Names starting with a dot are not counted.
	size_t files_in_faces()
	{
		size_t count = 0;
		DIR *dir = opendir(faces.c_str());
		while (struct dirent *entry = dir ? readdir(dir) : nullptr)
			count += entry->d_name[0] != '.';
		if (dir)
			closedir(dir);
		return count;
	}
};

TEST_F(photo, an_existing_file_of_the_chosen_name_is_left_alone)
{
	const uint64_t clock = 123456789012345ULL;
	ASSERT_EQ(os_mkdirs(faces.c_str()), MKDIR_SUCCESS);
	std::string taken = faces + "/face-123456789012345.bmp";
	ASSERT_TRUE(write_file(taken, "someone else's"));
	// The photo's name carries the clock's value, so fixing the clock makes the capture choose the
	// name already taken.
	seam_fix_clock(clock);
	EXPECT_FALSE(capture_reference(nullptr, nullptr, filter));
	seam_fix_clock(0);
	std::string content;
	ASSERT_TRUE(read_file(taken, content));
	EXPECT_EQ(content, "someone else's");
	// Still one file: the capture does not fall back to another name.
	EXPECT_EQ(files_in_faces(), 1u);
	EXPECT_EQ(rig_log_count("Morvask:"), 0u);
}

TEST_F(photo, a_disk_that_fills_during_the_pixels_leaves_no_file)
{
	/* The child process gets a file size limit; holding the lock across fork keeps it sound there. */
	mv_mutex_lock(&filter->mutex);
	// Only the forking thread lives on in the child. Had a worker held the mutex at this moment,
	// the child's copy would stay locked for good; as this thread holds it, each process can
	// unlock its own copy.
	pid_t child = fork();
	if (child == 0) {
		mv_mutex_unlock(&filter->mutex);
		signal(SIGXFSZ, SIG_IGN);
		// The picture must be larger than this 1 MiB, so that the file is begun and a later write
		// fails.
		struct rlimit limit = {1 << 20, 1 << 20};
		setrlimit(RLIMIT_FSIZE, &limit);
		// The status is turned round: 0 means that the capture reported failure, as it should
		// here.
		_exit(capture_reference(nullptr, nullptr, filter) ? 1 : 0);
	}
	mv_mutex_unlock(&filter->mutex);
	ASSERT_GT(child, 0);
	int status = 0;
	ASSERT_EQ(waitpid(child, &status, 0), child);
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0) << "the capture failed";
	EXPECT_TRUE(access(faces.c_str(), F_OK) == 0) << "the faces directory was made";
	EXPECT_EQ(files_in_faces(), 0u) << "the partial file was removed";
}
