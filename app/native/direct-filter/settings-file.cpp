#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <util/platform.h>

#include "direct-filter.h"

/*
 * Keeps the filter's settings and the settings file that the direct
 * controller reads in step: every update writes the whole object, and tick
 * applies what other processes (and other instances) wrote there, at most
 * every 0.5 s of tick time. All instances share the one file and take its
 * capture requests between them (settings-shared.cpp).
 */

#define CONFIG_DIR_PATTERN "%s/Library/Application Support/obs-studio/plugin_config/morvask-direct"
#define POLL_INTERVAL      (SETTINGS_POLL_MS / 1000.0f)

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

/*
 * A request written since this filter last saw the file would be lost under
 * the write that follows: it is taken here and run by the next tick, since
 * a capture cannot run inside update (it applies settings itself).
 */
static void take_request_before_writing(direct_filter *filter, const char *path)
{
	obs_data_t *file = settings_read_if_changed(path, &filter->settings_seen);
	if (file && settings_take_request(obs_data_get_string(file, "capture_request")))
		filter->capture_pending = true;
	obs_data_release(file);
}

void update(void *data, obs_data_t *settings)
{
	direct_filter *filter = static_cast<direct_filter *>(data);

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

	const char *json = obs_data_get_json(settings);
	settings_file_lock();
	if (filter)
		take_request_before_writing(filter, path);
	bool saved = json && settings_save(path, json, filter ? &filter->settings_seen : nullptr);
	if (saved) {
		/* The file is this filter's own now: a readable one, holding the settings' request. */
		settings_readable_again();
		settings_request_written(obs_data_get_string(settings, "capture_request"));
	}
	settings_file_unlock();

	if (!saved)
		mv_log(LOG_ERROR, "cannot save settings");
}

/*
 * A member that is null in the file counts as absent, whatever the host:
 * libobs 29 leaves it out when it parses the file, 32 keeps it as an object
 * member without an object (which its apply skips). Left out here, before
 * anything compares or applies the file, it is what 29 makes of it.
 */
static void drop_null_members(obs_data_t *file)
{
	for (obs_data_item_t *item = obs_data_first(file); item;) {
		obs_data_item_t *null_member = nullptr;
		if (obs_data_item_gettype(item) == OBS_DATA_OBJECT) {
			obs_data_t *object = obs_data_item_get_obj(item);
			if (!object)
				null_member = obs_data_item_byname(file, obs_data_item_get_name(item));
			obs_data_release(object);
		}
		obs_data_item_next(&item);
		if (null_member)
			obs_data_erase(file, obs_data_item_get_name(null_member));
		obs_data_item_release(&null_member);
	}
}

/*
 * A member of the file whose type is not that of the setting's default is
 * left out of the apply: the host keeps a default's value beside the value
 * set over it, and releases both by the type of the last one set, so an
 * array or object over a number or a flag corrupts the settings.
 */
static bool drop_mistyped_members(obs_data_t *file, obs_data_t *current)
{
	bool dropped = false;
	drop_null_members(file);
	for (obs_data_item_t *item = obs_data_first(current); item; obs_data_item_next(&item)) {
		if (!obs_data_item_has_default_value(item))
			continue;
		const char *name = obs_data_item_get_name(item);
		obs_data_item_t *member = obs_data_item_byname(file, name);
		bool mistyped = member && obs_data_item_gettype(member) != obs_data_item_gettype(item);
		obs_data_item_release(&member);
		if (mistyped) {
			mv_log(LOG_WARNING, "settings file member of the wrong type left out: %s", name);
			obs_data_erase(file, name);
			dropped = true;
		}
	}
	return dropped;
}

/*
 * Applies the file when it is not the one that this filter last wrote or
 * read: an edit by another process or another instance. So the filter's own
 * older write is never applied over a change made since, and after a save
 * that failed the file left in place does not undo the change either.
 */
static void poll_settings_file(direct_filter *filter, const char *path)
{
	settings_file_lock();
	obs_data_t *file = settings_read_if_changed(path, &filter->settings_seen);
	bool requested = file && obs_data_get_string(file, "capture_request")[0] != '\0';
	bool capture = file && settings_take_request(obs_data_get_string(file, "capture_request"));
	settings_file_unlock();

	/*
	 * A request that another instance of this host has taken: that one
	 * applies the file and writes it back with its photo listed; applying
	 * it here too would write this filter's older list over that.
	 */
	if (!file || (requested && !capture)) {
		obs_data_release(file);
		return;
	}

	obs_data_t *current = obs_source_get_settings(filter->source);
	bool dropped = drop_mistyped_members(file, current);
	/* Both sides in the host's JSON form, so layout differences in the file do not count. */
	const char *file_json = obs_data_get_json(file);
	const char *current_json = obs_data_get_json(current);
	bool different = file_json && current_json && strcmp(file_json, current_json) != 0;

	/* Emptied before the apply, so the write that follows stores the request as handled. */
	if (capture)
		obs_data_set_string(file, "capture_request", "");
	/* After a member was left out the update also writes the file back without it. */
	if (different || dropped)
		obs_source_update(filter->source, file);

	obs_data_release(current);
	obs_data_release(file);

	if (capture)
		capture_reference(nullptr, nullptr, filter);
}

void tick(void *data, float seconds)
{
	direct_filter *filter = static_cast<direct_filter *>(data);

	if (filter->capture_pending.load() && filter->capture_pending.exchange(false))
		capture_reference(nullptr, nullptr, filter);

	filter->poll_elapsed += seconds;
	if (filter->poll_elapsed < POLL_INTERVAL)
		return;
	/* The time above the interval is dropped: a long stall gives one poll, not several. */
	filter->poll_elapsed = 0.0f;

	char dir[3072];
	char path[4096];
	if (mv_config_dir(dir, sizeof(dir)) && settings_path(path, sizeof(path), dir))
		poll_settings_file(filter, path);
}
