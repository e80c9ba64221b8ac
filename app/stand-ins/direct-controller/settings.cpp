#include <errno.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <obs-data.h>
#include <util/bmem.h>
#include <util/platform.h>

#include "controller.h"

/*
 * The filter writes its settings to a JSON file; this side only reads it and
 * must keep running whatever is found there. A file that cannot be read or
 * understood leaves the last good options in force and is reported once per
 * version of the file: it is looked at again only when its stamp changes. A
 * missing file means that nothing was chosen, so the defaults apply.
 */

static const controller_options default_options = {true};

static bool same_options(const controller_options *a, const controller_options *b)
{
	return a->worker_enabled == b->worker_enabled;
}

std::string default_settings_path(void)
{
	const char *home = getenv("HOME");
	if (!home || !*home) {
		const passwd *entry = getpwuid(getuid());
		home = entry ? entry->pw_dir : "";
	}
	return std::string(home) + "/Library/Application Support/obs-studio/plugin_config/morvask-direct/settings.json";
}

void settings_init(settings_watch *watch, const std::string &path)
{
	watch->path = path;
	watch->seen = false;
	memset(&watch->stamp, 0, sizeof(watch->stamp));
	watch->options = default_options;
}

static bool is_json_object(const char *text)
{
	while (*text == ' ' || *text == '\t' || *text == '\r' || *text == '\n')
		text++;
	return *text == '{';
}

/* Fills *options from the file's text; false when the text is not an object with keys of the right types. */
static bool parse_options(const char *text, controller_options *options)
{
	if (!is_json_object(text))
		return false;
	obs_data_t *data = obs_data_create_from_json(text);
	if (!data)
		return false;

	bool good = true;
	*options = default_options;
	obs_data_item_t *item = obs_data_item_byname(data, "worker_enabled");
	if (item) {
		if (obs_data_item_gettype(item) == OBS_DATA_BOOLEAN)
			options->worker_enabled = obs_data_item_get_bool(item);
		else
			good = false;
		obs_data_item_release(&item);
	}

	obs_data_release(data);
	return good;
}

/* Sets *loaded and returns true when the options should change; false when the last good ones stay. */
static bool load(const settings_watch *watch, controller_options *loaded)
{
	char *text = os_quick_read_utf8_file(watch->path.c_str());
	if (!text) {
		fprintf(stderr, "%s: settings: cannot read %s; keeping the previous options\n", PROGRAM_NAME,
			watch->path.c_str());
		return false;
	}
	bool good = parse_options(text, loaded);
	bfree(text);
	if (!good)
		fprintf(stderr,
			"%s: settings: %s is not a JSON object of known options; keeping the previous options\n",
			PROGRAM_NAME, watch->path.c_str());
	return good;
}

bool settings_poll(settings_watch *watch)
{
	struct stat st;
	if (stat(watch->path.c_str(), &st) != 0) {
		bool was_seen = watch->seen;
		watch->seen = false;
		if (!was_seen)
			return false;
		bool changed = !same_options(&watch->options, &default_options);
		watch->options = default_options;
		return changed;
	}

	bool same = watch->seen && watch->stamp.dev == st.st_dev && watch->stamp.ino == st.st_ino &&
		    watch->stamp.size == st.st_size &&
		    watch->stamp.mtime_ns == (int64_t)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec &&
		    watch->stamp.ctime_ns == (int64_t)st.st_ctim.tv_sec * 1000000000 + st.st_ctim.tv_nsec;
	if (same)
		return false;

	watch->seen = true;
	watch->stamp.dev = st.st_dev;
	watch->stamp.ino = st.st_ino;
	watch->stamp.size = st.st_size;
	watch->stamp.mtime_ns = (int64_t)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec;
	watch->stamp.ctime_ns = (int64_t)st.st_ctim.tv_sec * 1000000000 + st.st_ctim.tv_nsec;

	controller_options loaded;
	if (!load(watch, &loaded))
		return false;
	bool changed = !same_options(&loaded, &watch->options);
	watch->options = loaded;
	return changed;
}
