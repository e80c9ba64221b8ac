/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * The filter's settings in a real host: defaults, the properties dialog, the
 * settings file that mirrors them, edits of that file by other processes,
 * and reference photos. Every test gets a HOME of its own.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <util/platform.h>

#include "direct-filter.h"
#include "fake-peer.h"
#include "graphics-thread.h"
#include "host-environment.h"
#include "host-rig.h"
#include "settings-fixture.h"
#include "stream.h"
#include "temp-home.h"

namespace {

const auto *environment = add_host_environment({.load = [] { ASSERT_TRUE(rig_load_module(DIRECT_FILTER_MODULE)); }});

mode_t mode_of(const std::string &path)
{
	struct stat info;
	return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

} // namespace

TEST_F(settings, defaults_of_a_new_filter)
{
	obs_data_t *defaults = obs_get_source_defaults(FILTER_ID);
	ASSERT_NE(defaults, nullptr);
	EXPECT_DOUBLE_EQ(obs_data_get_double(defaults, "delay"), 5.0);
	EXPECT_EQ(obs_data_get_int(defaults, "fps"), 15);
	for (const char *key : {"worker_enabled", "face_enabled", "qr_enabled", "phone_enabled"})
		EXPECT_TRUE(obs_data_get_bool(defaults, key)) << key;
	obs_data_release(defaults);

	filter_fixture f;
	f.create(false);
	obs_data_t *current = obs_source_get_settings(f.filter);
	EXPECT_DOUBLE_EQ(obs_data_get_double(current, "delay"), 5.0);
	EXPECT_EQ(obs_data_get_int(current, "fps"), 15);
	EXPECT_TRUE(obs_data_get_bool(current, "phone_enabled"));
	EXPECT_STREQ(obs_data_get_string(current, "reference"), "");
	EXPECT_STREQ(obs_data_get_string(current, "capture_request"), "");
	obs_data_array_t *references = obs_data_get_array(current, "references");
	EXPECT_EQ(references, nullptr);
	obs_data_array_release(references);
	obs_data_release(current);
}

/* The ten properties, and with an instance the filter's status just above the note (no controller here). */
TEST_F(settings, the_dialog_lists_ten_properties_in_order)
{
	filter_fixture f;
	f.create(false);
	obs_properties_t *props = obs_source_properties(f.filter);
	ASSERT_NE(props, nullptr);
	struct expected_property {
		const char *name;
		obs_property_type type;
		const char *label;
	} expected[] = {
		{"reference", OBS_PROPERTY_PATH, "Existing face photo (optional)"},
		{"references", OBS_PROPERTY_EDITABLE_LIST, "Additional people to keep visible"},
		{"capture", OBS_PROPERTY_BUTTON, "Add people from webcam (all detected faces)"},
		{"delay", OBS_PROPERTY_FLOAT, "Lookahead buffer (seconds)"},
		{"fps", OBS_PROPERTY_INT, "Processing FPS target (experimental)"},
		{"worker_enabled", OBS_PROPERTY_BOOL, "Enable local processing"},
		{"face_enabled", OBS_PROPERTY_BOOL, "Blur faces (except selected people)"},
		{"qr_enabled", OBS_PROPERTY_BOOL, "Blur QR codes"},
		{"phone_enabled", OBS_PROPERTY_BOOL, "Blur phone numbers"},
		{"status", OBS_PROPERTY_TEXT, "Status: waiting for the direct controller; black until it answers."},
		{"note", OBS_PROPERTY_TEXT,
		 "Experimental: requires the Morvask direct controller running. Changes restart processing; preview "
		 "goes black."},
	};
	const char *images = "Images (*.png *.jpg *.jpeg *.webp *.bmp)";
	size_t index = 0;
	for (obs_property_t *p = obs_properties_first(props); p; obs_property_next(&p), index++) {
		ASSERT_LT(index, std::size(expected));
		SCOPED_TRACE(expected[index].name);
		EXPECT_STREQ(obs_property_name(p), expected[index].name);
		EXPECT_EQ(obs_property_get_type(p), expected[index].type);
		EXPECT_STREQ(obs_property_description(p), expected[index].label);
		switch (obs_property_get_type(p)) {
		case OBS_PROPERTY_PATH:
			EXPECT_EQ(obs_property_path_type(p), OBS_PATH_FILE);
			EXPECT_STREQ(obs_property_path_filter(p), images);
			EXPECT_TRUE(!obs_property_path_default_path(p) || !*obs_property_path_default_path(p));
			break;
		case OBS_PROPERTY_EDITABLE_LIST:
			EXPECT_EQ(obs_property_editable_list_type(p), OBS_EDITABLE_LIST_TYPE_FILES);
			EXPECT_STREQ(obs_property_editable_list_filter(p), images);
			break;
		case OBS_PROPERTY_FLOAT:
			EXPECT_EQ(obs_property_float_type(p), OBS_NUMBER_SCROLLER);
			EXPECT_DOUBLE_EQ(obs_property_float_min(p), 1.0);
			EXPECT_DOUBLE_EQ(obs_property_float_max(p), 30.0);
			EXPECT_DOUBLE_EQ(obs_property_float_step(p), 1.0);
			break;
		case OBS_PROPERTY_INT:
			EXPECT_EQ(obs_property_int_type(p), OBS_NUMBER_SCROLLER);
			EXPECT_EQ(obs_property_int_min(p), 5);
			EXPECT_EQ(obs_property_int_max(p), 60);
			EXPECT_EQ(obs_property_int_step(p), 1);
			break;
		case OBS_PROPERTY_TEXT:
			EXPECT_EQ(obs_property_text_type(p), OBS_TEXT_INFO);
			break;
		default:
			break;
		}
	}
	EXPECT_EQ(index, std::size(expected));
	obs_properties_destroy(props);
}

TEST_F(settings, the_button_without_an_instance_does_nothing)
{
	obs_properties_t *props = obs_get_source_properties(FILTER_ID);
	ASSERT_NE(props, nullptr);
	EXPECT_EQ(obs_properties_get(props, "status"), nullptr) << "no instance, no status";
	EXPECT_FALSE(obs_property_button_clicked(obs_properties_get(props, "capture"), nullptr));
	obs_properties_destroy(props);
	EXPECT_EQ(access((config_dir_of(home) + "/faces").c_str(), F_OK), -1);
	EXPECT_EQ(rig_log_count("Morvask:"), 0u);
}

TEST_F(settings, create_writes_a_private_file_in_a_private_directory)
{
	filter_fixture f;
	f.create(false);
	ASSERT_TRUE(written());
	EXPECT_EQ(mode_of(file), 0600u);
	EXPECT_EQ(mode_of(config_dir_of(home)), 0700u);
	EXPECT_EQ(access((file + ".tmp").c_str(), F_OK), -1) << "no temporary file is left";
	obs_data_t *data = file_object();
	EXPECT_NE(data, nullptr) << "the host's JSON form";
	obs_data_release(data);
}

/* A temporary file left by a save that was cut short, longer than the next text and readable by all. */
TEST_F(settings, a_left_over_temporary_file_leaves_no_tail_and_no_mode)
{
	ASSERT_EQ(os_mkdirs(config_dir_of(home).c_str()), MKDIR_SUCCESS);
	std::string temporary = file + ".tmp";
	ASSERT_TRUE(write_file(temporary, "{\"left\": \"" + std::string(20000, 'x') + "\"}"));
	ASSERT_EQ(chmod(temporary.c_str(), 0644), 0);
	filter_fixture f;
	f.create(false);
	ASSERT_TRUE(written());
	std::string text;
	ASSERT_TRUE(read_file(file, text));
	EXPECT_LT(text.size(), 20000u) << "nothing of the old text is left at its end";
	obs_data_t *data = file_object();
	EXPECT_NE(data, nullptr) << "the file is one JSON object";
	EXPECT_FALSE(data && obs_data_has_user_value(data, "left"));
	obs_data_release(data);
	EXPECT_EQ(mode_of(file), 0600u) << "not the left-over file's mode";
}

TEST_F(settings, a_dialog_change_reaches_the_file)
{
	filter_fixture f;
	f.create(false);
	ASSERT_TRUE(written());
	obs_data_t *change = obs_data_create();
	obs_data_set_int(change, "fps", 30);
	obs_data_set_bool(change, "qr_enabled", false);
	obs_source_update(f.filter, change);
	obs_data_release(change);
	EXPECT_TRUE(wait_until(within_polls_ms(1), [&] { return file_int("fps") == 30; }));
	obs_data_t *data = file_object();
	EXPECT_FALSE(obs_data_get_bool(data, "qr_enabled"));
	obs_data_release(data);
}

TEST_F(settings, an_outside_edit_is_applied_within_half_a_second_and_written_back_once)
{
	filter_fixture f;
	f.create(false);
	ASSERT_TRUE(written());
	save_counter counter;
	ASSERT_TRUE(counter.watch(config_dir_of(home)));
	usleep(within_polls_ms(1) * 1000); /* past the first poll, which finds the file equal */
	ASSERT_EQ(counter.saves(0), 0) << "no write without a change";

	/* Another process's layout, values out of the dialog's ranges, a member of its own. */
	ASSERT_TRUE(write_file(file, "{\n    \"fps\":   120,\n  \"delay\": 0.5,\n  \"reference\": \"/no/such.png\",\n"
				     "  \"controller_note\": \"hello\"\n}\n"));
	double edited = now_ms();
	ASSERT_TRUE(wait_until(within_polls_ms(2), [&] { return f.get_int("fps") == 120; }));
	EXPECT_LT(now_ms() - edited, within_polls_ms(1)) << "one poll interval of tick time, and a tick";
	obs_data_t *current = obs_source_get_settings(f.filter);
	EXPECT_DOUBLE_EQ(obs_data_get_double(current, "delay"), 0.5);
	EXPECT_STREQ(obs_data_get_string(current, "reference"), "/no/such.png");
	EXPECT_STREQ(obs_data_get_string(current, "controller_note"), "hello");
	obs_data_release(current);

	EXPECT_EQ(counter.saves(within_polls_ms(3)), 1) << "one write back, then the file equals the settings";
	EXPECT_TRUE(file_has("controller_note"));

	/* The host's own file reader skips a UTF-8 byte-order mark, which some editors write. */
	ASSERT_TRUE(replace_file(file, "\xEF\xBB\xBF{\"fps\": 121}"));
	EXPECT_TRUE(wait_until(within_polls_ms(2), [&] { return f.get_int("fps") == 121; }));
}

TEST_F(settings, layout_only_differences_are_not_applied)
{
	filter_fixture f;
	f.create(false);
	obs_data_t *change = obs_data_create();
	obs_data_set_int(change, "fps", 30);
	obs_data_set_bool(change, "qr_enabled", false);
	obs_source_update(f.filter, change);
	obs_data_release(change);
	ASSERT_TRUE(wait_until(within_polls_ms(1), [&] { return file_int("fps") == 30; }));
	usleep(within_polls_ms(1) * 1000);

	save_counter counter;
	ASSERT_TRUE(counter.watch(config_dir_of(home)));
	ASSERT_TRUE(write_file(file, "{   \"fps\" :30 ,\n\n\t\"qr_enabled\"  :  false }"));
	EXPECT_EQ(counter.saves(within_polls_ms(2)), 0) << "the same object in another layout is no change";
}

TEST_F(settings, members_missing_from_the_file_come_back)
{
	filter_fixture f;
	f.create(false);
	obs_data_t *change = obs_data_create();
	obs_data_set_int(change, "fps", 25);
	obs_source_update(f.filter, change);
	obs_data_release(change);
	ASSERT_TRUE(wait_until(within_polls_ms(1), [&] { return file_int("fps") == 25; }));

	ASSERT_TRUE(write_file(file, "{\"phone_enabled\": false}"));
	EXPECT_TRUE(wait_until(within_polls_ms(2), [&] { return file_has("fps") && file_has("phone_enabled"); }));
	EXPECT_EQ(file_int("fps"), 25);
	EXPECT_EQ(f.get_int("fps"), 25);
}

/* The filter's settings as the graphics thread sees them (graphics-thread.h). */
struct settings_snapshot {
	bool taken = false;
	enum obs_data_type type = OBS_DATA_NULL; /* of the member asked for */
	std::string note;                        /* the member "controller_note" */
	std::string json_without_note;
};

static settings_snapshot snapshot_settings(obs_source_t *filter, const char *member)
{
	settings_snapshot snapshot;
	snapshot.taken = on_graphics_thread(
		[&] {
			obs_data_t *settings = obs_source_get_settings(filter);
			obs_data_item_t *item = obs_data_item_byname(settings, member);
			snapshot.type = item ? obs_data_item_gettype(item) : OBS_DATA_NULL;
			obs_data_item_release(&item);
			snapshot.note = obs_data_get_string(settings, "controller_note");
			obs_data_t *copy = obs_data_create_from_json(obs_data_get_json(settings));
			obs_data_erase(copy, "controller_note");
			snapshot.json_without_note = obs_data_get_json(copy);
			obs_data_release(copy);
			obs_data_release(settings);
		},
		within_polls_ms(2));
	return snapshot.taken ? snapshot : settings_snapshot{};
}

/*
 * A member whose type is not its setting's (an array or object where the
 * host keeps a number or a flag as default) would corrupt the settings, and
 * the host would crash when it releases them. Such a member is left out;
 * the rest of the same edit is applied, and the write back mends the file.
 */
TEST_F(settings, a_member_of_the_wrong_type_is_left_out_and_the_rest_applied)
{
	struct mistyped {
		const char *member;
		const char *text;
	};
	const mistyped cases[] = {
		{"fps", "[1, 2]"},
		{"face_enabled", "{\"on\": true}"},
		{"delay", "[]"},
		{"qr_enabled", "\"yes\""},
	};
	for (const mistyped &c : cases) {
		SCOPED_TRACE(std::string(c.member) + ": " + c.text);
		rig_log_clear();
		filter_fixture f;
		f.create(false);
		ASSERT_TRUE(written());
		settings_snapshot before = snapshot_settings(f.filter, c.member);
		ASSERT_TRUE(before.taken);
		ASSERT_NE(before.type, OBS_DATA_NULL);

		const std::string warning =
			std::string("Morvask: settings file member of the wrong type left out: ") + c.member;
		/* Alone: nothing to apply, and the file is written back without it. */
		ASSERT_TRUE(replace_file(file, std::string("{\"") + c.member + "\": " + c.text + "}"));
		auto mended = [&] {
			obs_data_t *data = file_object();
			obs_data_item_t *written_item = data ? obs_data_item_byname(data, c.member) : nullptr;
			bool right = data && (!written_item || obs_data_item_gettype(written_item) == before.type);
			obs_data_item_release(&written_item);
			obs_data_release(data);
			return right;
		};
		ASSERT_TRUE(wait_until(within_polls_ms(2), [&] { return rig_log_count(warning.c_str()) == 1; }));
		EXPECT_TRUE(wait_until(within_polls_ms(2), mended)) << "written back without it";

		/* Beside a member of the right type: that one is applied. */
		ASSERT_TRUE(replace_file(file, std::string("{\"") + c.member + "\": " + c.text +
						       ", \"controller_note\": \"applied\"}"));
		settings_snapshot after;
		ASSERT_TRUE(wait_until(within_polls_ms(2), [&] {
			after = snapshot_settings(f.filter, c.member);
			return after.note == "applied";
		}));
		EXPECT_EQ(after.type, before.type);
		EXPECT_EQ(after.json_without_note, before.json_without_note) << "the setting keeps its value";
		EXPECT_EQ(rig_log_count(warning.c_str()), 2u);
		EXPECT_TRUE(wait_until(within_polls_ms(2), mended));
		/* The host releases the settings here; corrupted ones crash it. */
		f.release();
	}
}

/*
 * A member that is null counts as absent, whatever the host: libobs 29 drops
 * it as it parses the file, 32 keeps it and the filter leaves it out. The
 * setting keeps its value, the rest of the edit is applied, and nothing is
 * said of it (29 cannot see it to say so).
 */
TEST_F(settings, a_null_member_counts_as_absent)
{
	for (const char *member : {"fps", "face_enabled", "delay", "references", "not_a_setting"}) {
		SCOPED_TRACE(member);
		rig_log_clear();
		filter_fixture f;
		f.create(false);
		ASSERT_TRUE(written());
		settings_snapshot before = snapshot_settings(f.filter, member);
		ASSERT_TRUE(before.taken);

		ASSERT_TRUE(replace_file(file,
					 std::string("{\"") + member + "\": null, \"controller_note\": \"applied\"}"));
		settings_snapshot after;
		ASSERT_TRUE(wait_until(within_polls_ms(2), [&] {
			after = snapshot_settings(f.filter, member);
			return after.note == "applied";
		}));
		EXPECT_EQ(after.type, before.type);
		EXPECT_EQ(after.json_without_note, before.json_without_note) << "the setting keeps its value";
		EXPECT_EQ(rig_log_count("Morvask: settings file member of the wrong type"), 0u);
		f.release();
	}
}

TEST_F(settings, a_capture_request_that_is_not_a_string_is_a_plain_member)
{
	filter_fixture f;
	f.create(true);
	ASSERT_TRUE(written());
	for (const char *value : {"7", "true"}) {
		ASSERT_TRUE(write_file(file, std::string("{\"capture_request\": ") + value + "}"));
		EXPECT_TRUE(wait_until(within_polls_ms(2), [&] {
			obs_data_t *current = obs_source_get_settings(f.filter);
			obs_data_item_t *item = obs_data_item_byname(current, "capture_request");
			bool applied = item && obs_data_item_gettype(item) != OBS_DATA_STRING;
			obs_data_item_release(&item);
			obs_data_release(current);
			return applied;
		})) << value;
	}
	usleep(within_polls_ms(1) * 1000);
	EXPECT_TRUE(files_in(config_dir_of(home) + "/faces").empty());
	EXPECT_EQ(f.reference_count(), 0u);
}

TEST_F(settings, a_capture_request_takes_one_photo_however_often_it_is_written)
{
	filter_fixture f;
	f.create(true);
	ASSERT_TRUE(written());
	ASSERT_TRUE(drawing(f));
	usleep(within_polls_ms(1) * 1000);

	/* Two requests between two polls. */
	ASSERT_TRUE(request_capture("first"));
	ASSERT_TRUE(request_capture("second"));

	ASSERT_TRUE(wait_until(within_polls_ms(2), [&] { return f.reference_count() == 1; }));
	usleep(within_polls_ms(2) * 1000);
	EXPECT_EQ(f.reference_count(), 1u);
	EXPECT_EQ(files_in(config_dir_of(home) + "/faces").size(), 1u);
	obs_data_t *data = file_object();
	EXPECT_STREQ(obs_data_get_string(data, "capture_request"), "") << "the handled request is emptied";
	EXPECT_TRUE(obs_data_has_user_value(data, "capture_request"));
	obs_data_array_t *references = obs_data_get_array(data, "references");
	EXPECT_EQ(references ? obs_data_array_count(references) : 0u, 1u) << "the photo is in the file";
	obs_data_array_release(references);
	obs_data_release(data);
}

TEST_F(settings, a_request_before_any_picture_is_consumed_with_the_warning)
{
	filter_fixture f;
	f.create(false); /* never drawn: nothing captured */
	ASSERT_TRUE(written());
	ASSERT_TRUE(request_capture("too early"));
	ASSERT_TRUE(wait_until(within_polls_ms(2), [&] {
		obs_data_t *data = file_object();
		bool emptied = data && obs_data_has_user_value(data, "capture_request") &&
			       !*obs_data_get_string(data, "capture_request");
		obs_data_release(data);
		return emptied;
	}));
	usleep(within_polls_ms(2) * 1000);
	EXPECT_EQ(rig_log_count("Morvask: no webcam frame available"), 1u);
	EXPECT_TRUE(photos().empty());
}

TEST_F(settings, several_filters_share_the_one_file)
{
	filter_fixture first, second;
	first.create(true);
	second.create(false);
	ASSERT_TRUE(written());
	usleep(within_polls_ms(1) * 1000);
	obs_data_t *change = obs_data_create();
	obs_data_set_int(change, "fps", 45);
	obs_source_update(first.filter, change);
	obs_data_release(change);
	EXPECT_TRUE(wait_until(within_polls_ms(2), [&] { return second.get_int("fps") == 45; }))
		<< "a change in one dialog reaches the other filter";
}

/*
 * Ways to make every save of the settings file fail while the faces directory
 * can still be written. An immutable directory holds even against root, but
 * needs a file system and a privilege that not every machine gives.
 */
struct failing_save {
	const char *what;
	bool (*make)(const std::string &config_dir);
	void (*undo)(const std::string &config_dir);
};

bool set_immutable(const std::string &dir, bool on)
{
	int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
	if (fd < 0)
		return false;
	int flags = 0;
	bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
	flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
	done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
	close(fd);
	return done;
}

const failing_save failing_saves[] = {
	{"a directory in the place of the temporary file",
	 [](const std::string &dir) { return mkdir((dir + "/settings.json.tmp").c_str(), 0700) == 0; },
	 [](const std::string &dir) { rmdir((dir + "/settings.json.tmp").c_str()); }},
	{"an immutable config directory", [](const std::string &dir) { return set_immutable(dir, true); },
	 [](const std::string &dir) { set_immutable(dir, false); }},
};

TEST_F(settings, when_saves_fail_a_request_is_taken_once_and_the_users_change_stays)
{
	for (const failing_save &failure : failing_saves) {
		SCOPED_TRACE(failure.what);
		std::string dir = config_dir_of(home);
		obs_data_t *initial = obs_data_create();
		obs_data_set_int(initial, "fps", 20);
		filter_fixture f;
		f.create(true, initial);
		obs_data_release(initial);
		ASSERT_TRUE(written());
		ASSERT_TRUE(drawing(f));
		ASSERT_EQ(os_mkdirs(faces().c_str()), MKDIR_SUCCESS);
		if (!failure.make(dir)) {
			printf("skipped: %s cannot be made here\n", failure.what);
			continue;
		}
		struct undo_at_exit {
			const failing_save &failure;
			const std::string &dir;
			~undo_at_exit() { failure.undo(dir); }
		} undo{failure, dir};
		rig_log_clear();

		/* The user's change cannot be saved; the polls after it must not put the file's 20 back. */
		obs_data_t *change = obs_data_create();
		obs_data_set_int(change, "fps", 33);
		obs_source_update(f.filter, change);
		obs_data_release(change);
		EXPECT_TRUE(wait_until(within_polls_ms(1),
				       [&] { return rig_log_count("Morvask: cannot save settings") == 1; }));
		usleep(within_polls_ms(2) * 1000);
		EXPECT_EQ(f.get_int("fps"), 33) << "a failed save leaves the host's settings as the user set them";

		/* Another process can still write (the failure is lifted for its write alone). */
		failure.undo(dir);
		ASSERT_TRUE(request_capture("while saves fail"));
		ASSERT_TRUE(failure.make(dir));
		std::string request_file;
		ASSERT_TRUE(read_file(file, request_file));

		/* One photo; the request stays in the file that cannot be written, and is not taken again. */
		EXPECT_TRUE(wait_until(within_polls_ms(2), [&] { return photos().size() == 1; }));
		usleep(within_polls_ms(5) * 1000);
		EXPECT_EQ(photos().size(), 1u);
		EXPECT_EQ(f.reference_count(), 1u);
		std::string now;
		ASSERT_TRUE(read_file(file, now));
		EXPECT_EQ(now, request_file) << "the old file stays";
		size_t errors = rig_log_count("Morvask: cannot save settings");
		EXPECT_GE(errors, 2u) << "the write after the request's apply failed too";
		EXPECT_LE(errors, 4u) << "and only the user's, the request's emptying, that one and the capture's";

		/* Another edit of the file, the taken request still in it: applied like any other. */
		failure.undo(dir);
		obs_data_t *edited = obs_data_create_from_json(request_file.c_str());
		ASSERT_NE(edited, nullptr);
		obs_data_set_bool(edited, "qr_enabled", false);
		ASSERT_TRUE(replace_file(file, obs_data_get_json(edited)));
		obs_data_release(edited);
		ASSERT_TRUE(failure.make(dir));
		EXPECT_TRUE(wait_until(within_polls_ms(2), [&] {
			obs_data_t *current = settings_copy(f.filter);
			bool applied = current && obs_data_has_user_value(current, "qr_enabled") &&
				       !obs_data_get_bool(current, "qr_enabled");
			obs_data_release(current);
			return applied;
		})) << "an edit beside a taken request is applied";
		usleep(within_polls_ms(1) * 1000);
		EXPECT_EQ(photos().size(), 1u) << "the request is not taken again";

		/* Once the directory can be written again, the next save lists the photo and clears the request. */
		failure.undo(dir);
		change = obs_data_create();
		obs_data_set_int(change, "fps", 34);
		obs_source_update(f.filter, change);
		obs_data_release(change);
		EXPECT_TRUE(wait_until(within_polls_ms(1), [&] { return file_int("fps") == 34; }));
		EXPECT_EQ(listed(), photos());
		f.release();
		/* The next case starts from nothing: a file that lists removed photos would keep them listed. */
		remove_tree(faces());
		unlink(file.c_str());
	}
}

/* Changes from the dialog, faster than the host ticks, while another process writes capture requests. */
TEST_F(settings, requests_written_between_the_dialogs_changes_are_all_taken)
{
	filter_fixture f;
	f.create(true);
	ASSERT_TRUE(written());
	ASSERT_TRUE(drawing(f));

	std::atomic<bool> changing{true};
	std::atomic<int> changes{0};
	std::thread dialog([&] {
		for (int i = 0; changing; i++) {
			obs_data_t *change = obs_data_create();
			obs_data_set_int(change, "fps", 5 + i % 50);
			obs_source_update(f.filter, change);
			obs_data_release(change);
			changes++;
			usleep(3000);
		}
	});
	const size_t requests = 6;
	size_t taken = 0;
	for (size_t k = 1; k <= requests; k++) {
		/* After the last photo is listed: a request written over an older list would lose a photo itself. */
		wait_until(within_polls_ms(1), [&] { return listed().size() == taken; });
		ASSERT_TRUE(request_capture("between changes " + std::to_string(k)));
		if (wait_until(within_polls_ms(1), [&] { return photos().size() >= taken + 1; }))
			taken = photos().size();
	}
	wait_until(within_polls_ms(1), [&] { return listed().size() == photos().size(); });
	changing = false;
	dialog.join();
	printf("%zu requests, %zu photos, %d changes from the dialog\n", requests, photos().size(), changes.load());
	EXPECT_EQ(photos().size(), requests);
	EXPECT_EQ(listed(), photos()) << "every photo is in the settings file";
}

TEST_F(settings, several_filters_in_one_host_take_each_request_once)
{
	filter_fixture f;
	f.create(true);
	f.add_filter();
	f.add_filter();
	f.add_filter();
	ASSERT_TRUE(written());
	ASSERT_TRUE(drawing(f));
	std::vector<obs_source_t *> filters = f.more;
	filters.push_back(f.filter);

	const size_t requests = 4;
	for (size_t k = 1; k <= requests; k++) {
		ASSERT_TRUE(request_capture("for all " + std::to_string(k)));
		EXPECT_TRUE(wait_until(within_polls_ms(1), [&] { return photos().size() >= k; }));
		/* Every filter has taken the new list over before the next request: a poll or two for each. */
		EXPECT_TRUE(wait_until(within_polls_ms(3), [&] {
			for (obs_source_t *filter : filters)
				if (f.reference_count(filter) != photos().size())
					return false;
			return listed().size() == photos().size();
		}));
	}
	usleep(within_polls_ms(1) * 1000);
	printf("%zu filters, %zu requests, %zu photos, %zu listed\n", filters.size(), requests, photos().size(),
	       listed().size());
	EXPECT_EQ(photos().size(), requests);
	EXPECT_EQ(listed(), photos());
}

/*
 * The dialog changes a setting just as a poll opens the file, which is large
 * enough that reading and comparing it takes a while: the poll must not
 * find the file's older value different and put it back.
 */
TEST_F(settings, a_change_made_while_a_poll_reads_the_file_is_kept)
{
	/* Given at creation, on this thread: a large string handed to the graphics thread in an update is
	 * what ThreadSanitizer takes seconds to check, byte by byte, against the host's own race. */
	obs_data_t *large = obs_data_create();
	obs_data_set_string(large, "padding", std::string(600000, 'p').c_str());
	filter_fixture f;
	f.create(false, large);
	obs_data_release(large);
	ASSERT_TRUE(written());
	struct stat info;
	ASSERT_EQ(stat(file.c_str(), &info), 0);
	ASSERT_GT(info.st_size, 600000);

	int watch = inotify_init1(IN_NONBLOCK);
	ASSERT_GE(watch, 0);
	ASSERT_GE(inotify_add_watch(watch, config_dir_of(home).c_str(), IN_OPEN), 0);
	int kept = 0;
	const int rounds = 4;
	for (int round = 1; round <= rounds; round++) {
		alignas(struct inotify_event) char buffer[4096];
		while (read(watch, buffer, sizeof(buffer)) > 0) {
		}
		/* The next open of settings.json for reading. */
		bool opened = false;
		for (double end = now_ms() + within_polls_ms(1); !opened && now_ms() < end;) {
			struct pollfd ready = {watch, POLLIN, 0};
			if (poll(&ready, 1, 10) <= 0)
				continue;
			ssize_t got = read(watch, buffer, sizeof(buffer));
			for (char *at = buffer; got > 0 && at < buffer + got;) {
				auto *event = reinterpret_cast<struct inotify_event *>(at);
				opened = opened || (event->len && strcmp(event->name, "settings.json") == 0);
				at += sizeof(struct inotify_event) + event->len;
			}
		}
		ASSERT_TRUE(opened);
		obs_data_t *change = obs_data_create();
		obs_data_set_int(change, "fps", 100 + round);
		obs_source_update(f.filter, change);
		obs_data_release(change);

		wait_until(within_polls_ms(1), [&] { return file_int("fps") == 100 + round; });
		usleep(within_polls_ms(1) * 1000);
		kept += f.get_int("fps") == 100 + round && file_int("fps") == 100 + round;
	}
	close(watch);
	EXPECT_EQ(kept, rounds) << "changes put back by a poll";
}

/*
 * A file system that takes no more bytes: the old file must stay whole and
 * the failure be said. A file size limit gives the same failed writes as a
 * full disk, for the whole process.
 */
TEST_F(settings, a_full_disk_keeps_the_old_file_and_says_so)
{
	filter_fixture f;
	f.create(true);
	ASSERT_TRUE(written());
	ASSERT_TRUE(drawing(f));
	usleep(within_polls_ms(1) * 1000);
	ASSERT_TRUE(request_capture("on a full disk"));
	std::string before;
	ASSERT_TRUE(read_file(file, before));

	struct rlimit saved;
	ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
	struct sigaction ignore = {}, previous = {};
	ignore.sa_handler = SIG_IGN;
	sigaction(SIGXFSZ, &ignore, &previous);
	struct rlimit full = {(rlim_t)before.size(), saved.rlim_max};
	ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &full), 0);

	/* The request's apply writes a longer text (the emptied request and the dialog's change), and the photo. */
	obs_data_t *change = obs_data_create();
	obs_data_set_string(change, "reference", std::string(256, 'r').c_str());
	obs_source_update(f.filter, change);
	obs_data_release(change);
	bool said = wait_until(within_polls_ms(2), [&] { return rig_log_count("Morvask: cannot save settings") >= 1; });
	usleep(within_polls_ms(1) * 1000);
	std::string after;
	bool readable = read_file(file, after);

	setrlimit(RLIMIT_FSIZE, &saved);
	sigaction(SIGXFSZ, &previous, nullptr);
	EXPECT_TRUE(said) << "the failed saves are logged";
	ASSERT_TRUE(readable);
	EXPECT_EQ(after, before) << "the old file stays whole";
	EXPECT_EQ(access((file + ".tmp").c_str(), F_OK), -1) << "no temporary file is left";
	EXPECT_TRUE(photos().empty()) << "the photo did not fit either";
}

/*
 * The filter never writes a settings text over the size that every poll,
 * its own first, leaves alone: such a save fails like any other, the file in
 * place stays, and capture requests written there are still taken.
 */
TEST_F(settings, a_settings_text_over_the_read_cap_is_not_written)
{
	/* Given at creation, on this thread, as in the test above. */
	obs_data_t *large = obs_data_create();
	obs_data_set_string(large, "padding", std::string(SETTINGS_FILE_MAX - 4096, 'p').c_str());
	filter_fixture f;
	f.create(true, large);
	obs_data_release(large);
	ASSERT_TRUE(written());
	ASSERT_TRUE(drawing(f));
	std::string before;
	ASSERT_TRUE(read_file(file, before));
	ASSERT_LE(before.size(), (size_t)SETTINGS_FILE_MAX);
	rig_log_clear();

	obs_data_t *change = obs_data_create();
	obs_data_set_string(change, "more", std::string(8192, 'm').c_str());
	obs_source_update(f.filter, change);
	obs_data_release(change);
	EXPECT_TRUE(
		wait_until(within_polls_ms(1), [&] { return rig_log_count("Morvask: cannot save settings") >= 1; }));
	std::string after;
	ASSERT_TRUE(read_file(file, after));
	EXPECT_EQ(after, before) << "the file in place stays";
	EXPECT_EQ(access((file + ".tmp").c_str(), F_OK), -1);

	ASSERT_TRUE(request_capture("beside a large file"));
	EXPECT_TRUE(wait_until(within_polls_ms(2), [&] { return photos().size() == 1; })) << "the request is taken";
	EXPECT_EQ(rig_log_count("settings file left alone"), 0u);
}

/* ---- reference photos ---- */

TEST_F(settings, the_button_before_any_picture_warns_and_saves_nothing)
{
	filter_fixture f;
	f.create(false); /* never drawn: nothing captured */
	obs_properties_t *props = obs_source_properties(f.filter);
	EXPECT_FALSE(obs_property_button_clicked(obs_properties_get(props, "capture"), f.filter));
	obs_properties_destroy(props);
	EXPECT_EQ(rig_log_count("Morvask: no webcam frame available"), 1u);
	std::vector<rig_log_line> entries = rig_log_entries();
	for (const rig_log_line &line : entries) {
		if (line.text.find("no webcam frame") != std::string::npos) {
			EXPECT_EQ(line.level, LOG_WARNING);
		}
	}
	EXPECT_EQ(access((config_dir_of(home) + "/faces").c_str(), F_OK), 0) << "the faces directory is made first";
	EXPECT_TRUE(files_in(config_dir_of(home) + "/faces").empty());
	EXPECT_EQ(f.reference_count(), 0u);
}

/*
 * What a standard bitmap reader (PIL) makes of a photo of the grid pattern:
 * format, size, mode, and the colours of two cells whose red and blue
 * differ, so that a photo with the two swapped does not pass.
 */
std::string photo_as_read(const std::string &path)
{
	char command[8192];
	snprintf(command, sizeof(command),
		 "/usr/bin/python3 -c \"from PIL import Image; im = Image.open('%s'); "
		 "print(im.format, im.size[0], im.size[1], im.mode, "
		 "'%%06x' %% (lambda p: p[0] << 16 | p[1] << 8 | p[2])(im.getpixel((400, 60))), "
		 "'%%06x' %% (lambda p: p[0] << 16 | p[1] << 8 | p[2])(im.getpixel((880, 660))))\"",
		 path.c_str());
	FILE *reader = popen(command, "r");
	char line[256] = {};
	bool read = reader && fgets(line, sizeof(line), reader);
	if (reader)
		pclose(reader);
	return read ? line : "(not read)";
}

/* Cells (2, 0) and (5, 5) of the 8x6 grid at 1280x720: red 0xa8 and blue 0x18, red 0x60 and blue 0xf0. */
std::string expected_grid_photo()
{
	char expected[256];
	snprintf(expected, sizeof(expected), "BMP 1280 720 RGB %06x %06x\n", rig_grid_color(2, 0) & 0xFFFFFF,
		 rig_grid_color(5, 5) & 0xFFFFFF);
	return expected;
}

TEST_F(settings, the_button_saves_bitmaps_and_lists_them_in_order)
{
	filter_fixture f;
	f.create(true);
	ASSERT_TRUE(drawing(f));
	std::string faces = config_dir_of(home) + "/faces";

	obs_properties_t *props = obs_source_properties(f.filter);
	obs_property_t *button = obs_properties_get(props, "capture");
	ASSERT_TRUE(obs_property_button_clicked(button, f.filter));
	chmod(faces.c_str(), 0755);
	ASSERT_TRUE(obs_property_button_clicked(button, f.filter));
	obs_properties_destroy(props);
	EXPECT_EQ(mode_of(faces), 0700u) << "set back on every capture";

	std::vector<std::string> names = files_in(faces);
	ASSERT_EQ(names.size(), 2u);
	obs_data_t *current = obs_source_get_settings(f.filter);
	obs_data_array_t *references = obs_data_get_array(current, "references");
	ASSERT_EQ(references ? obs_data_array_count(references) : 0u, 2u);
	for (size_t i = 0; i < 2; i++) {
		obs_data_t *item = obs_data_array_item(references, i);
		EXPECT_EQ(std::string(obs_data_get_string(item, "value")), faces + "/" + names[i])
			<< "absolute paths, in capture order";
		EXPECT_EQ(obs_data_get_json(item), std::string("{\"value\":\"") + faces + "/" + names[i] + "\"}")
			<< "one key only";
		obs_data_release(item);
	}
	obs_data_array_release(references);
	obs_data_release(current);

	std::string path = faces + "/" + names[0];
	EXPECT_EQ(mode_of(path), 0600u);
	std::string bytes;
	ASSERT_TRUE(read_file(path, bytes));
	ASSERT_EQ(bytes.size(), 3686454u);
	auto u32 = [&](size_t at) {
		return (uint32_t)(uint8_t)bytes[at] | (uint32_t)(uint8_t)bytes[at + 1] << 8 |
		       (uint32_t)(uint8_t)bytes[at + 2] << 16 | (uint32_t)(uint8_t)bytes[at + 3] << 24;
	};
	EXPECT_EQ(bytes.substr(0, 2), "BM");
	EXPECT_EQ(u32(2), 3686454u);
	EXPECT_EQ(u32(10), 54u);
	EXPECT_EQ(u32(14), 40u);
	EXPECT_EQ((int32_t)u32(18), 1280);
	EXPECT_EQ((int32_t)u32(22), -720);
	EXPECT_EQ(u32(26) & 0xFFFF, 1u);
	EXPECT_EQ(u32(26) >> 16, 32u);
	EXPECT_EQ(u32(30), 0u);
	EXPECT_EQ(u32(34), 3686400u);

	/* A standard reader sees a 1280x720 top-down picture of the grid that was captured. */
	EXPECT_EQ(photo_as_read(path), expected_grid_photo());
}

/* The camera as most are: an asynchronous source, whose frames the host draws (here a BGRA one). */
TEST_F(settings, a_photo_of_an_asynchronous_camera_keeps_its_colours)
{
	/* Drawn once the filter's pictures show the camera's: a controller's end of the input stream sees them. */
	fake_listener input;
	ASSERT_TRUE(listener_open(input, channel_path(INPUT_CHANNEL)));
	rig_pattern look;
	look.kind = RIG_PATTERN_GRID;
	obs_source_t *camera = rig_create_async_pattern(look);
	obs_source_t *filter = obs_source_create(FILTER_ID, "direct", nullptr, nullptr);
	ASSERT_NE(camera, nullptr);
	obs_source_filter_add(camera, filter);
	rig_show(camera);
	/* The checks return from here on a fault: the filter goes in any case, or it would keep the link. */
	[&] {
		int fd = listener_accept(input, within_polls_ms(2));
		ASSERT_GE(fd, 0);
		std::vector<uint8_t> picture;
		bool drawn = false;
		for (double end = now_ms() + within_polls_ms(4); !drawn && now_ms() < end;) {
			if (!peer_read_frame(fd, picture, within_polls_ms(2)))
				break;
			const uint8_t *cell = picture.data() + (size_t)60 * FRAME_STRIDE + 400 * 4;
			drawn = (0xFF000000u | (uint32_t)cell[2] << 16 | (uint32_t)cell[1] << 8 | cell[0]) ==
				rig_grid_color(2, 0);
		}
		close(fd);
		listener_close(input);
		ASSERT_TRUE(drawn) << "the filter never captured the camera's picture";

		obs_properties_t *props = obs_source_properties(filter);
		EXPECT_TRUE(obs_property_button_clicked(obs_properties_get(props, "capture"), filter));
		obs_properties_destroy(props);
		std::vector<std::string> names = files_in(faces());
		ASSERT_EQ(names.size(), 1u);
		EXPECT_EQ(photo_as_read(faces() + "/" + names[0]), expected_grid_photo());
	}();
	listener_close(input); /* when a check above returned before */

	rig_show(nullptr);
	obs_source_filter_remove(camera, filter);
	obs_source_release(filter);
	obs_source_release(camera);
	obs_wait_for_destroy_queue();
}

static bool capture_reference_of(obs_source_t *filter)
{
	obs_properties_t *props = obs_source_properties(filter);
	bool saved = obs_property_button_clicked(obs_properties_get(props, "capture"), filter);
	obs_properties_destroy(props);
	return saved;
}

/*
 * A capture that cannot save its photo says why, once per press, and the
 * module changes the mode of no file or directory that is not its own: not
 * a file in the faces directory's place, not what a link there points to.
 */
TEST_F(settings, a_photo_that_cannot_be_saved_is_said_and_nothing_else_is_touched)
{
	struct faces_case {
		const char *what;
		/* Puts something in the faces directory's place under the config directory; the path it leaves. */
		std::string (*make)(const std::string &faces, const std::string &elsewhere);
		bool saved;
		const char *said; /* the log line's start, after "Morvask: " */
	} cases[] = {
		{"a regular file",
		 [](const std::string &faces, const std::string &) {
			 write_file(faces, "not a directory");
			 chmod(faces.c_str(), 0644);
			 return faces;
		 },
		 false, "cannot use faces directory"},
		{"a link to a directory elsewhere",
		 [](const std::string &faces, const std::string &elsewhere) {
			 mkdir(elsewhere.c_str(), 0755);
			 chmod(elsewhere.c_str(), 0755);
			 return symlink(elsewhere.c_str(), faces.c_str()) == 0 ? elsewhere : std::string();
		 },
		 true, nullptr},
		{"a link to a regular file",
		 [](const std::string &faces, const std::string &elsewhere) {
			 write_file(elsewhere, "someone's file");
			 chmod(elsewhere.c_str(), 0644);
			 return symlink(elsewhere.c_str(), faces.c_str()) == 0 ? elsewhere : std::string();
		 },
		 false, "cannot use faces directory"},
	};
	filter_fixture f;
	f.create(true);
	ASSERT_TRUE(written());
	ASSERT_TRUE(drawing(f));
	std::string elsewhere = home + "/elsewhere";
	for (const faces_case &c : cases) {
		SCOPED_TRACE(c.what);
		rig_log_clear();
		std::string made = c.make(faces(), elsewhere);
		ASSERT_FALSE(made.empty());
		mode_t mode = mode_of(made);
		obs_properties_t *props = obs_source_properties(f.filter);
		obs_property_t *button = obs_properties_get(props, "capture");
		for (int press = 1; press <= 2; press++) {
			EXPECT_EQ(obs_property_button_clicked(button, f.filter), c.saved);
			EXPECT_EQ(rig_log_count(c.said ? (std::string("Morvask: ") + c.said).c_str() : "Morvask: "),
				  c.said ? (size_t)press : 0u)
				<< "said once per press";
		}
		obs_properties_destroy(props);
		EXPECT_EQ(mode_of(made), mode) << "its mode is not the module's to change";
		if (c.saved) {
			EXPECT_EQ(files_in(elsewhere).size(), 2u) << "the photos are in the linked directory";
		}
		for (const rig_log_line &line : rig_log_entries()) {
			if (line.text.find("Morvask: cannot") == 0) {
				EXPECT_EQ(line.level, LOG_ERROR);
				EXPECT_NE(line.text.find(faces()), std::string::npos) << line.text;
			}
		}
		unlink(faces().c_str());
		remove_tree(elsewhere);
	}

	/* A faces directory that takes no new file. */
	ASSERT_EQ(mkdir(faces().c_str(), 0700), 0);
	if (!set_immutable(faces(), true)) {
		printf("skipped: an immutable directory cannot be made here\n");
	} else {
		rig_log_clear();
		EXPECT_FALSE(capture_reference_of(f.filter));
		set_immutable(faces(), false);
		EXPECT_EQ(rig_log_count(("Morvask: cannot write reference photo " + faces() + "/face-").c_str()), 1u);
		EXPECT_TRUE(files_in(faces()).empty());
	}

	/* A config directory that the user has put behind a link keeps the mode the user gave it. */
	std::string dir = config_dir_of(home), moved = home + "/moved-config";
	ASSERT_EQ(rename(dir.c_str(), moved.c_str()), 0);
	ASSERT_EQ(symlink(moved.c_str(), dir.c_str()), 0);
	ASSERT_EQ(chmod(moved.c_str(), 0755), 0);
	obs_data_t *change = obs_data_create();
	obs_data_set_int(change, "fps", 44);
	obs_source_update(f.filter, change);
	obs_data_release(change);
	EXPECT_TRUE(wait_until(within_polls_ms(1), [&] { return file_int("fps") == 44; })) << "written through it";
	EXPECT_EQ(mode_of(moved), 0755u);
}

/*
 * Two cameras with a filter each: a capture request gives a photo of the
 * camera whose filter uses the controller (the controller asks for what it
 * sees), also when the other filter's read of the file took the request;
 * that filter's own button takes no photo and says why.
 */
TEST_F(settings, a_request_gives_a_photo_of_the_camera_that_the_controller_sees)
{
	rig_pattern linked_look, other_look;
	linked_look.kind = other_look.kind = RIG_PATTERN_SOLID;
	linked_look.color = 0xFF2040C0;
	other_look.color = 0xFFC02040;
	obs_scene_t *scene = obs_scene_create_private("two cameras");
	obs_source_t *cameras[2] = {rig_create_pattern(linked_look), rig_create_pattern(other_look)};
	obs_source_t *filters[2] = {};
	filters[0] = obs_source_create(FILTER_ID, "direct linked", nullptr, nullptr);
	obs_source_filter_add(cameras[0], filters[0]);
	for (obs_source_t *camera : cameras)
		obs_scene_add(scene, camera);
	rig_show(obs_scene_get_source(scene));
	ASSERT_TRUE(written());
	ASSERT_TRUE(wait_until(within_polls_ms(2), [&] { return rig_pattern_render_count(cameras[0]) > 2; }));

	/* The request is in the file when the second filter is made: its first write reads and takes it. */
	ASSERT_TRUE(request_capture("while a second filter comes"));
	filters[1] = obs_source_create(FILTER_ID, "direct other", nullptr, nullptr);
	obs_source_filter_add(cameras[1], filters[1]);
	EXPECT_TRUE(wait_until(within_polls_ms(2), [&] { return photos().size() == 1; }));
	usleep(within_polls_ms(1) * 1000);
	ASSERT_EQ(photos().size(), 1u);
	std::string bytes;
	ASSERT_TRUE(read_file(*photos().begin(), bytes));
	ASSERT_EQ(bytes.size(), 3686454u);
	const uint8_t *center = reinterpret_cast<const uint8_t *>(bytes.data()) + 54 + (size_t)360 * 5120 + 640 * 4;
	uint32_t seen = (uint32_t)center[3] << 24 | (uint32_t)center[2] << 16 | (uint32_t)center[1] << 8 | center[0];
	EXPECT_EQ(seen, linked_look.color) << std::hex << "a photo of the linked camera, not " << seen;

	rig_log_clear();
	obs_properties_t *props = obs_source_properties(filters[1]);
	EXPECT_FALSE(obs_property_button_clicked(obs_properties_get(props, "capture"), filters[1]));
	obs_properties_destroy(props);
	EXPECT_EQ(rig_log_count("Morvask: no photo taken: another direct filter in this OBS uses the controller"), 1u);
	EXPECT_EQ(photos().size(), 1u);

	rig_show(nullptr);
	for (int i = 1; i >= 0; i--) {
		obs_source_filter_remove(cameras[i], filters[i]);
		obs_source_release(filters[i]);
		obs_source_release(cameras[i]);
	}
	obs_scene_release(scene);
	obs_wait_for_destroy_queue();
}
