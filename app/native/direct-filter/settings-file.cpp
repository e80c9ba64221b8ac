#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <util/platform.h>

#include "direct-filter.h"

/*
 * Keeps the filter's settings and the settings file that the direct
 * controller reads in step: every update writes the whole object, and tick
 * applies what other processes wrote there, at most every 0.5 s of tick time.
 */

#define CONFIG_DIR_PATTERN "%s/Library/Application Support/obs-studio/plugin_config/morvask-direct"
#define POLL_INTERVAL      0.5f

bool mv_config_dir(char *buffer, size_t size)
{
	const char *home = getenv("HOME");
	if (!home)
		return false;
	int length = snprintf(buffer, size, CONFIG_DIR_PATTERN, home);
	return length >= 0 && (size_t)length < size;
}

int mv_private(const char *path)
{
	return chmod(path, 0700);
}

int mv_private_file(const char *path)
{
	return chmod(path, 0600);
}

/* The settings file path in the config directory; false when it does not fit. */
static bool settings_path(char *path, size_t size, const char *config_dir)
{
	int length = snprintf(path, size, "%s/settings.json", config_dir);
	return length >= 0 && (size_t)length < size;
}

void update(void *data, obs_data_t *settings)
{
	UNUSED_PARAMETER(data);

	char dir[4096];
	if (!mv_config_dir(dir, sizeof(dir)))
		return;
	if (os_mkdirs(dir) == MKDIR_ERROR) {
		mv_log(LOG_ERROR, "cannot create settings directory");
		return;
	}
	mv_private(dir);

	char path[4096];
	if (!settings_path(path, sizeof(path), dir))
		return;
	if (!obs_data_save_json_safe(settings, path, "tmp", nullptr)) {
		mv_log(LOG_ERROR, "cannot save settings");
		return;
	}
	mv_private_file(path);
}

void tick(void *data, float seconds)
{
	direct_filter *filter = static_cast<direct_filter *>(data);

	filter->poll_elapsed += seconds;
	if (filter->poll_elapsed < POLL_INTERVAL)
		return;
	/* The time above the interval is dropped: a long stall gives one poll, not several. */
	filter->poll_elapsed = 0.0f;

	char dir[3072];
	char path[4096];
	if (!mv_config_dir(dir, sizeof(dir)) || !settings_path(path, sizeof(path), dir))
		return;

	/*
	 * Only a regular file is read: the host's reader takes the size it finds
	 * for a directory as the length to allocate and aborts the whole process.
	 */
	struct stat info;
	if (stat(path, &info) != 0 || !S_ISREG(info.st_mode))
		return;

	obs_data_t *file = obs_data_create_from_json_file(path);
	if (!file)
		return;
	obs_data_t *current = obs_source_get_settings(filter->source);

	/* Both sides in the host's JSON form, so layout differences in the file do not count. */
	const char *file_json = obs_data_get_json(file);
	const char *current_json = obs_data_get_json(current);
	bool different = file_json && current_json && strcmp(file_json, current_json) != 0;
	bool capture = obs_data_get_string(file, "capture_request")[0] != '\0';

	/* Emptied before the apply, so the write that follows stores the request as handled. */
	if (capture)
		obs_data_set_string(file, "capture_request", "");
	if (different)
		obs_source_update(filter->source, file);

	obs_data_release(current);
	obs_data_release(file);

	if (capture)
		capture_reference(nullptr, nullptr, filter);
}
