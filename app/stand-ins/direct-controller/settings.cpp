/* SPDX-License-Identifier: GPL-2.0-or-later */
#include <errno.h>
#include <math.h>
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
#include "names.h"

/*
 * The filter writes its settings to a JSON file; this side only reads it and
 * must keep running whatever is found there. A file that cannot be read or
 * understood leaves the last good options in force and is reported once per
 * version of the file: it is looked at again only when its stamp changes. A
 * missing file means that nothing was chosen, so the defaults apply.
 */

controller_options default_options(void)
{
	controller_options options;
	options.worker_enabled = true;
	options.fps = 15;
	options.delay = 5.0;
	options.face_enabled = true;
	options.qr_enabled = true;
	options.phone_enabled = true;
	options.references = 0;
	return options;
}

static bool same_options(const controller_options *a, const controller_options *b)
{
	return a->worker_enabled == b->worker_enabled && a->fps == b->fps && a->delay == b->delay &&
	       a->face_enabled == b->face_enabled && a->qr_enabled == b->qr_enabled &&
	       a->phone_enabled == b->phone_enabled && a->references == b->references && a->reference == b->reference;
}

/* Ends with ".0" when %g alone would make a whole number look like an integer. */
static std::string number_text(double value)
{
	char text[64];
	snprintf(text, sizeof(text), "%g", value);
	if (!strpbrk(text, ".en"))
		strcat(text, ".0");
	return text;
}

/* In double quotes; a quote, a backslash or a control character cannot break the line. */
static std::string quoted(const std::string &value)
{
	std::string text = "\"";
	for (unsigned char c : value) {
		if (c == '"' || c == '\\') {
			text += '\\';
			text += (char)c;
		} else if (c < 0x20 || c == 0x7f) {
			char escape[8];
			snprintf(escape, sizeof(escape), "\\x%02x", c);
			text += escape;
		} else {
			text += (char)c;
		}
	}
	return text + "\"";
}

void print_settings(const controller_options *options)
{
	auto flag = [](bool value) { return value ? "true" : "false"; };
	printf("%s: settings: worker_enabled %s, fps %lld, delay %s, face_enabled %s, qr_enabled %s, "
	       "phone_enabled %s, references %zu, reference %s\n",
	       PROGRAM_NAME, flag(options->worker_enabled), (long long)options->fps,
	       number_text(options->delay).c_str(), flag(options->face_enabled), flag(options->qr_enabled),
	       flag(options->phone_enabled), options->references, quoted(options->reference).c_str());
	fflush(stdout);
}

std::string default_settings_path(void)
{
	const char *home = getenv("HOME");
	if (!home || !*home) {
		const passwd *entry = getpwuid(getuid());
		home = entry ? entry->pw_dir : "";
	}
	char dir[4096];
	snprintf(dir, sizeof(dir), CONFIG_DIR_PATTERN, home);
	return std::string(dir) + "/" SETTINGS_FILE_NAME;
}

void settings_init(settings_watch *watch, const std::string &path)
{
	watch->path = path;
	watch->seen = false;
	memset(&watch->stamp, 0, sizeof(watch->stamp));
	watch->options = default_options();
}

static bool is_json_object(const char *text)
{
	while (*text == ' ' || *text == '\t' || *text == '\r' || *text == '\n')
		text++;
	return *text == '{';
}

obs_data *parse_settings_object(const char *text)
{
	return is_json_object(text) ? obs_data_create_from_json(text) : nullptr;
}

/*
 * Each reader leaves *value alone when the member is absent and returns false
 * when it has another type. Numbers are taken in either JSON form, since a
 * person with an editor may write 5 for 5.0 or 15.0 for 15; an fps must still
 * be a whole number.
 */
static bool read_bool(obs_data_t *data, const char *name, bool *value)
{
	obs_data_item_t *item = obs_data_item_byname(data, name);
	if (!item)
		return true;
	bool good = obs_data_item_gettype(item) == OBS_DATA_BOOLEAN;
	if (good)
		*value = obs_data_item_get_bool(item);
	obs_data_item_release(&item);
	return good;
}

static bool read_double(obs_data_t *data, const char *name, double *value)
{
	obs_data_item_t *item = obs_data_item_byname(data, name);
	if (!item)
		return true;
	bool good = obs_data_item_gettype(item) == OBS_DATA_NUMBER;
	if (good)
		*value = obs_data_item_get_double(item);
	obs_data_item_release(&item);
	return good;
}

static bool read_whole(obs_data_t *data, const char *name, int64_t *value)
{
	obs_data_item_t *item = obs_data_item_byname(data, name);
	if (!item)
		return true;
	bool good = obs_data_item_gettype(item) == OBS_DATA_NUMBER;
	if (good && obs_data_item_numtype(item) == OBS_DATA_NUM_INT) {
		*value = obs_data_item_get_int(item);
	} else if (good) {
		double number = obs_data_item_get_double(item);
		good = number == floor(number) && number >= -9.2e18 && number <= 9.2e18;
		if (good)
			*value = (int64_t)number;
	}
	obs_data_item_release(&item);
	return good;
}

static bool read_string(obs_data_t *data, const char *name, std::string *value)
{
	obs_data_item_t *item = obs_data_item_byname(data, name);
	if (!item)
		return true;
	bool good = obs_data_item_gettype(item) == OBS_DATA_STRING;
	if (good)
		*value = obs_data_item_get_string(item);
	obs_data_item_release(&item);
	return good;
}

/* Counts the entries with a string "value"; the host's JSON reader has already dropped entries that are not objects. */
static bool read_reference_count(obs_data_t *data, const char *name, size_t *count)
{
	obs_data_item_t *item = obs_data_item_byname(data, name);
	if (!item)
		return true;
	bool good = obs_data_item_gettype(item) == OBS_DATA_ARRAY;
	if (good) {
		obs_data_array_t *array = obs_data_item_get_array(item);
		*count = 0;
		for (size_t i = 0; i < obs_data_array_count(array); i++) {
			obs_data_t *entry = obs_data_array_item(array, i);
			obs_data_item_t *value = obs_data_item_byname(entry, "value");
			if (value && obs_data_item_gettype(value) == OBS_DATA_STRING)
				(*count)++;
			obs_data_item_release(&value);
			obs_data_release(entry);
		}
		obs_data_array_release(array);
	}
	obs_data_item_release(&item);
	return good;
}

/* Fills *options from the file's text; false when the text is not an object with keys of the right types. */
static bool parse_options(const char *text, controller_options *options)
{
	obs_data_t *data = parse_settings_object(text);
	if (!data)
		return false;

	*options = default_options();
	bool good = read_bool(data, "worker_enabled", &options->worker_enabled) &&
		    read_whole(data, "fps", &options->fps) && read_double(data, "delay", &options->delay) &&
		    read_bool(data, "face_enabled", &options->face_enabled) &&
		    read_bool(data, "qr_enabled", &options->qr_enabled) &&
		    read_bool(data, "phone_enabled", &options->phone_enabled) &&
		    read_reference_count(data, "references", &options->references) &&
		    read_string(data, "reference", &options->reference);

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
		controller_options defaults = default_options();
		bool changed = !same_options(&watch->options, &defaults);
		watch->options = defaults;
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
