/* SPDX-License-Identifier: GPL-2.0-or-later */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <util/platform.h>

#include "direct-filter.h"

/*
 * Keeps the filter's settings and the settings file that the direct
 * controller reads in step: every update writes the whole object, and tick
 * applies what other processes (and other instances) wrote there, at most
 * every 0.5 s of tick time. All instances share the one file and take its
 * capture requests between them (settings-shared.cpp).
 */

#define POLL_INTERVAL (SETTINGS_POLL_MS / 1000.0f)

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
	/* Opened without following a link, so that only a directory of the module's own is changed. */
	int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (fd >= 0) {
		(void)fchmod(fd, 0700);
		close(fd);
		return 0;
	}
	int error = errno;
	struct stat info;
	if (lstat(path, &info) == 0 && S_ISLNK(info.st_mode)) {
		/* A directory that the user put behind a link is used as it is; its mode is the user's. */
		if (stat(path, &info) == 0 && S_ISDIR(info.st_mode))
			return 0;
		error = ENOTDIR;
	} else if (error == EACCES && lstat(path, &info) == 0 && S_ISDIR(info.st_mode)) {
		/* A directory of the user's that cannot be read as it is. */
		return chmod(path, 0700);
	}
	errno = error;
	return -1;
}

/* The settings file path in the config directory; false when it does not fit. */
static bool settings_path(char *path, size_t size, const char *config_dir)
{
	int length = snprintf(path, size, "%s/" SETTINGS_FILE_NAME, config_dir);
	return length >= 0 && (size_t)length < size;
}

/* Saves the object as the settings file, with the settings file lock held. */
static bool settings_save_object(direct_filter *filter, const char *path, obs_data_t *object)
{
	const char *json = obs_data_get_json(object);
	if (!json || !settings_save(path, json, filter ? &filter->settings_seen : nullptr))
		return false;
	/* The file is this filter's own now: a readable one, holding the object's request. */
	settings_readable_again();
	settings_request_written(obs_data_get_string(object, S_CAPTURE_REQUEST));
	return true;
}

/*
 * With the settings file lock held: the file when it changed since *seen,
 * with a capture request in it emptied (whatever saves the object stores it
 * as handled) and, unless this module took it before, taken (*taken): the
 * linked instance's next tick runs it, as update cannot (a capture applies
 * settings itself).
 */
static obs_data_t *settings_read_taking_request(const char *path, settings_file_identity *seen, bool *taken)
{
	settings_read_status status;
	obs_data_t *file = settings_read_if_changed(path, seen, &status);
	/* Said once until a readable file is there again, which a good save also makes. */
	if (status == SETTINGS_READ_REFUSED)
		settings_warn_unreadable();
	else if (status != SETTINGS_READ_MISSING)
		settings_readable_again();
	const char *request = file ? obs_data_get_string(file, S_CAPTURE_REQUEST) : "";
	bool new_request = request[0] && settings_take_request(request);
	if (new_request)
		settings_capture_wanted();
	if (request[0])
		obs_data_set_string(file, S_CAPTURE_REQUEST, "");
	if (taken)
		*taken = new_request;
	return file;
}

/*
 * The settings as they are to be saved over the file read just before, with
 * the reference photos merged (references.cpp); null when the merge leaves
 * the list as it is in the settings, and the settings go as they are.
 */
static obs_data_t *with_merged_references(direct_filter *filter, obs_data_t *settings, obs_data_t *file)
{
	bool differs = false;
	OBSDataArrayAutoRelease references = references_merge(filter, settings, file, &differs);
	if (!differs)
		return nullptr;
	/* A copy through JSON: the settings and their list stay the host's, as they were. */
	const char *json = obs_data_get_json(settings);
	obs_data_t *merged = json ? obs_data_create_from_json(json) : nullptr;
	if (merged)
		obs_data_set_array(merged, S_REFERENCES, references);
	return merged;
}

void direct_filter_update(void *data, obs_data_t *settings)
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

	bool saved;
	{
		settings_file_hold hold(path);
		/* The file as another writer left it since this filter last saw it: a request there is taken first. */
		OBSDataAutoRelease file =
			filter ? settings_read_taking_request(path, &filter->settings_seen, nullptr) : nullptr;
		OBSDataAutoRelease merged =
			file && references_in(file) ? with_merged_references(filter, settings, file) : nullptr;
		saved = settings_save_object(filter, path, merged ? merged.Get() : settings);
		/*
		 * The list agreed on is the settings' own, even when the file got a
		 * merged one: what the merge changed is not in the settings yet, and
		 * the next poll reads the file back and applies it.
		 */
		if (saved && filter)
			references_agreed(filter, settings);
		if (saved && merged)
			filter->settings_seen.known = false;
	}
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
 * Applies the file's object to the filter where it differs from the
 * settings, its photo list merged with what this instance has added and not
 * saved yet. With the settings file lock held, so that a photo listed from
 * the dialog's thread meanwhile is not applied over: for a video filter,
 * obs_source_update only applies the object and leaves the filter's update
 * to the next tick.
 */
static void apply_file(direct_filter *filter, obs_data_t *file)
{
	OBSDataAutoRelease current = obs_source_get_settings(filter->source);
	if (references_in(file)) {
		bool differs = false;
		OBSDataArrayAutoRelease references = references_merge(filter, current, file, &differs);
		references_agreed(filter, file);
		obs_data_set_array(file, S_REFERENCES, references);
	}
	bool dropped = drop_mistyped_members(file, current);
	/* Both sides in the host's JSON form, so layout differences in the file do not count. */
	const char *file_json = obs_data_get_json(file);
	const char *current_json = obs_data_get_json(current);
	bool different = file_json && current_json && strcmp(file_json, current_json) != 0;

	/* After a member was left out the update also writes the file back without it. */
	if (different || dropped)
		obs_source_update(filter->source, file);
}

/*
 * Applies the file when it is not the one that this filter last wrote or
 * read: an edit by another process or another instance. So the filter's own
 * older write is never applied over a change made since, and after a save
 * that failed the file left in place does not undo the change either.
 */
static void poll_settings_file(direct_filter *filter, const char *path)
{
	bool emptied;
	{
		settings_file_hold hold(path);
		bool taken = false;
		OBSDataAutoRelease file = settings_read_taking_request(path, &filter->settings_seen, &taken);
		/*
		 * A request is taken and emptied in the file in one step under the
		 * lock, so that no other instance and no other process takes it
		 * too. If the file cannot be written the request stays there, taken:
		 * it counts as no request from then on, here and in every instance.
		 */
		emptied = !taken || settings_save_object(filter, path, file);
		if (file)
			apply_file(filter, file);
	}
	if (!emptied)
		mv_log(LOG_ERROR, "cannot save settings");
}

bool settings_file_path(char *path, size_t size)
{
	char dir[3072];
	return mv_config_dir(dir, sizeof(dir)) && settings_path(path, size, dir);
}

void direct_filter_tick(void *data, float seconds)
{
	direct_filter *filter = static_cast<direct_filter *>(data);

	/*
	 * A request taken by any instance's read of the file, run after the
	 * apply that came with it (so that the photo is added to settings that
	 * already hold the file's members), by the linked instance: the
	 * controller asks for a photo of the camera whose pictures it has.
	 */
	if (link_held(filter) && settings_capture_take())
		capture_reference(nullptr, nullptr, filter);
	link_warn_once(filter);

	filter->poll_elapsed += seconds;
	if (filter->poll_elapsed < POLL_INTERVAL)
		return;
	/* The time above the interval is dropped: a long stall gives one poll, not several. */
	filter->poll_elapsed = 0.0f;

	char path[4096];
	if (settings_file_path(path, sizeof(path)))
		poll_settings_file(filter, path);
}
