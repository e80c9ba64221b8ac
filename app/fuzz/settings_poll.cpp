/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * The settings poll on arbitrary settings-file contents, run by tick on a
 * real filter instance in a started libobs (an X display is needed). After
 * each poll the filter's settings never hold a pending capture request, a
 * file that is a settings object and differed has been merged into them
 * (but for members of another type than their setting's default, and
 * members that are null, which count as absent on every host), and the file
 * left behind reads back as those settings.
 */
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <obs-module.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "direct-filter.h"
#include "host-rig.h"
#include "names.h"

#define FUZZ_FILTER_ID "morvask_fuzz_settings_poll"

#define fuzz_check(condition)                                                                         \
	do {                                                                                          \
		if (!(condition)) {                                                                   \
			fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
			abort();                                                                      \
		}                                                                                     \
	} while (0)

namespace {

std::string home;
std::string settings_path;
obs_source_t *instance;
void *instance_data;

/* The workers never reach a controller, nor another run's listener on the shared socket paths. */
extern "C" int __wrap_connect(int, const struct sockaddr *, socklen_t)
{
	errno = ECONNREFUSED;
	return -1;
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
	return remove(path);
}

void finish()
{
	obs_source_release(instance);
	obs_wait_for_destroy_queue();
	if (home.rfind("/tmp/morvask-fuzz-", 0) == 0)
		nftw(home.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

/*
 * The filter's own create, update and destroy, registered without render or
 * tick and without the video flag: the host then neither ticks the instance
 * on its graphics thread nor defers updates to it, so the poll that the
 * fuzzer runs is the only one and applies on this thread.
 */
obs_source_info fuzz_filter_info()
{
	obs_source_info info = {};
	info.id = FUZZ_FILTER_ID;
	info.type = OBS_SOURCE_TYPE_FILTER;
	info.get_name = direct_filter_name;
	info.create = direct_filter_create;
	info.destroy = direct_filter_destroy;
	info.get_defaults = direct_filter_defaults;
	info.update = direct_filter_update;
	return info;
}

bool write_settings_file(const uint8_t *data, size_t size)
{
	int fd = open(settings_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	if (fd < 0)
		return false;
	size_t done = 0;
	while (done < size) {
		ssize_t wrote = write(fd, data + done, size - done);
		if (wrote <= 0)
			break;
		done += (size_t)wrote;
	}
	return close(fd) == 0 && done == size;
}

std::string json_of(obs_data_t *data)
{
	const char *json = data ? obs_data_get_json(data) : nullptr;
	return json ? json : "";
}

/* A JSON null member: libobs 29 leaves it out as it parses, 32 keeps it as an object member without an object. */
bool is_null_member(obs_data_item_t *item)
{
	if (obs_data_item_gettype(item) != OBS_DATA_OBJECT)
		return false;
	obs_data_t *object = obs_data_item_get_obj(item);
	obs_data_release(object);
	return object == nullptr;
}

/* The JSON of data as the filter reads it: without its null members. */
std::string json_without_nulls(obs_data_t *data)
{
	std::vector<std::string> nulls;
	for (obs_data_item_t *item = data ? obs_data_first(data) : nullptr; item; obs_data_item_next(&item))
		if (is_null_member(item))
			nulls.push_back(obs_data_item_get_name(item));
	if (nulls.empty())
		return json_of(data);
	obs_data_t *copy = obs_data_create_from_json(obs_data_get_json(data));
	for (const std::string &name : nulls)
		obs_data_erase(copy, name.c_str());
	std::string json = json_of(copy);
	obs_data_release(copy);
	return json;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	char dir[] = "/tmp/morvask-fuzz-XXXXXX";
	if (!mkdtemp(dir)) {
		perror("mkdtemp");
		abort();
	}
	home = dir;
	setenv("HOME", dir, 1);
	if (!rig_start()) {
		fprintf(stderr, "libobs did not start: the settings poll fuzzer needs an X display (DISPLAY)\n");
		abort();
	}
	static obs_source_info info = fuzz_filter_info();
	obs_register_source(&info);
	instance = obs_source_create_private(FUZZ_FILTER_ID, "fuzzed settings", nullptr);
	instance_data = instance ? obs_obj_get_data(instance) : nullptr;
	fuzz_check(instance_data != nullptr);
	/* create wrote the settings file, so the config directory exists. */
	char config_dir[4096];
	snprintf(config_dir, sizeof(config_dir), CONFIG_DIR_PATTERN, home.c_str());
	settings_path = std::string(config_dir) + "/" SETTINGS_FILE_NAME;
	atexit(finish);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	/* Every input starts from the defaults: members merged in by earlier inputs would make runs differ. */
	obs_data_t *settings = obs_source_get_settings(instance);
	obs_data_clear(settings);
	/* Cleared behind the filter's back: the file it saw last no longer matches its settings. */
	static_cast<direct_filter *>(instance_data)->settings_seen = settings_file_identity();
	std::string before = json_of(settings);
	fuzz_check(write_settings_file(data, size));

	std::string text(reinterpret_cast<const char *>(data), size);
	obs_data_t *file = text.find('\0') == std::string::npos ? obs_data_create_from_json(text.c_str()) : nullptr;

	direct_filter_tick(instance_data, 0.5f);
	/* The rig keeps every log line; a capture request without a picture logs one per input. */
	rig_log_clear();

	fuzz_check(obs_data_get_string(settings, "capture_request")[0] == '\0');
	std::string file_json = json_without_nulls(file);
	if (file && !file_json.empty() && !before.empty() && file_json != before) {
		/*
		 * Applied: every member of the file is in the settings now, except one
		 * whose type is not that of its setting's default and one that is
		 * null, which are left out.
		 */
		for (obs_data_item_t *item = obs_data_first(file); item; obs_data_item_next(&item)) {
			const char *name = obs_data_item_get_name(item);
			obs_data_item_t *setting = obs_data_item_byname(settings, name);
			bool mistyped = setting && obs_data_item_has_default_value(setting) &&
					obs_data_item_gettype(setting) != obs_data_item_gettype(item);
			obs_data_item_release(&setting);
			bool left_out = mistyped || is_null_member(item);
			fuzz_check(left_out != obs_data_has_user_value(settings, name));
		}

		/* ... and the write that followed left a file that reads back as the settings. */
		obs_data_t *written = obs_data_create_from_json_file(settings_path.c_str());
		fuzz_check(written != nullptr);
		fuzz_check(json_without_nulls(written) == json_of(settings));
		obs_data_release(written);
	}
	obs_data_release(file);
	obs_data_release(settings);
	return 0;
}
