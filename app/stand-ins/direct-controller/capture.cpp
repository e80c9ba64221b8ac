/* SPDX-License-Identifier: GPL-2.0-or-later */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <obs-data.h>

#include "controller.h"

/*
 * --capture edits the settings file the way any other process of the user may:
 * read it, change one member, and replace it whole. The filter and its
 * settings poll may read the file at any moment, so the new text goes to a
 * temporary file beside it that is renamed over it only once it is on disk; a
 * reader sees the old file or the new one, never a part. A file that cannot be
 * understood is not ours to repair and stays as it is. The read and the rename
 * are done under the flock on "settings.json.lock" beside the file, which the
 * filter takes for its own read-modify-write steps (taking a request, listing
 * a photo): so neither writes over the other's change. A writer that does not
 * take the lock still wins when it writes last.
 */

static int fail(const std::string &path, const char *what, int error)
{
	fprintf(stderr, "%s: capture: %s %s%s%s\n", PROGRAM_NAME, what, path.c_str(), error ? ": " : "",
		error ? strerror(error) : "");
	return 1;
}

static std::string directory_of(const std::string &path)
{
	size_t slash = path.rfind('/');
	if (slash == std::string::npos)
		return ".";
	return slash == 0 ? "/" : path.substr(0, slash);
}

/* The file's text in *text; a missing file reads as an empty object. */
static bool read_settings_text(const std::string &path, std::string *text, int *error)
{
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		*error = errno;
		if (errno != ENOENT)
			return false;
		*text = "{}";
		return true;
	}
	text->clear();
	char buffer[65536];
	for (;;) {
		ssize_t got = read(fd, buffer, sizeof(buffer));
		if (got < 0 && errno == EINTR)
			continue;
		if (got <= 0) {
			*error = got < 0 ? errno : 0;
			close(fd);
			return got == 0;
		}
		text->append(buffer, (size_t)got);
	}
}

static bool write_all(int fd, const char *data, size_t length)
{
	while (length > 0) {
		ssize_t done = write(fd, data, length);
		if (done < 0 && errno == EINTR)
			continue;
		if (done <= 0)
			return false;
		data += done;
		length -= (size_t)done;
	}
	return true;
}

/*
 * The text is spliced rather than rebuilt from the host's settings object, which
 * would drop null members and array entries that are not objects and change
 * number forms and member order. The scanning trusts the text to be valid JSON:
 * the host's reader has accepted it before.
 */
static size_t skip_space(const std::string &text, size_t at)
{
	while (at < text.size() && text[at] && strchr(" \t\r\n", text[at]))
		at++;
	return at;
}

/* From an opening quote to just past its closing quote. */
static size_t skip_string(const std::string &text, size_t at)
{
	for (at++; at < text.size() && text[at] != '"'; at++) {
		if (text[at] == '\\')
			at++;
	}
	return at + 1;
}

static size_t skip_value(const std::string &text, size_t at)
{
	if (text[at] == '"')
		return skip_string(text, at);
	if (text[at] != '{' && text[at] != '[') {
		while (at < text.size() && text[at] && !strchr(",}] \t\r\n", text[at]))
			at++;
		return at;
	}
	int depth = 0;
	do {
		if (text[at] == '"') {
			at = skip_string(text, at);
			continue;
		}
		if (text[at] == '{' || text[at] == '[')
			depth++;
		else if (text[at] == '}' || text[at] == ']')
			depth--;
		at++;
	} while (depth > 0 && at < text.size());
	return at;
}

/* The text with the top-level member name set to the JSON text value, added after the last member if absent. */
static std::string with_member(const std::string &text, const char *name, const std::string &value)
{
	size_t at = skip_space(text, 0) + 1;
	size_t end_of_last = std::string::npos;
	for (at = skip_space(text, at); at < text.size() && text[at] == '"';) {
		size_t key_end = skip_string(text, at);
		std::string key = text.substr(at + 1, key_end - at - 2);
		size_t value_at = skip_space(text, skip_space(text, key_end) + 1);
		size_t value_end = skip_value(text, value_at);
		if (key == name)
			return text.substr(0, value_at) + value + text.substr(value_end);
		end_of_last = value_end;
		at = skip_space(text, value_end);
		if (at < text.size() && text[at] == ',')
			at = skip_space(text, at + 1);
	}
	std::string member = "\"" + std::string(name) + "\": " + value;
	if (end_of_last == std::string::npos)
		return text.substr(0, at) + member + text.substr(at);
	return text.substr(0, end_of_last) + ", " + member + text.substr(end_of_last);
}

/* True when text is one JSON object whose member name is the string value. */
static bool holds_string(const std::string &text, const char *name, const char *value)
{
	obs_data_t *data = parse_settings_object(text.c_str());
	if (!data)
		return false;
	obs_data_item_t *item = obs_data_item_byname(data, name);
	bool good = item && obs_data_item_gettype(item) == OBS_DATA_STRING &&
		    strcmp(obs_data_item_get_string(item), value) == 0;
	obs_data_item_release(&item);
	obs_data_release(data);
	return good;
}

/* Writes text to a new private file beside path, syncs it and renames it over path. */
static int replace_file(const std::string &path, const char *text)
{
	std::string temp = path + ".XXXXXX";
	int fd = mkostemp(temp.data(), O_CLOEXEC);
	if (fd < 0)
		return fail(path, "cannot create a temporary file beside", errno);

	bool good = fchmod(fd, 0600) == 0 && write_all(fd, text, strlen(text)) && fsync(fd) == 0;
	int error = errno;
	if (close(fd) != 0 && good) {
		good = false;
		error = errno;
	}
	if (good && rename(temp.c_str(), path.c_str()) != 0) {
		good = false;
		error = errno;
	}
	if (!good) {
		unlink(temp.c_str());
		return fail(path, "cannot write", error);
	}

	/* The rename itself lasts only once the directory is on disk too; a failure here loses nothing yet. */
	int dir = open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (dir >= 0) {
		fsync(dir);
		close(dir);
	}
	return 0;
}

/* Holds the settings file's flock until the record goes; without a lock file it goes on without. */
struct settings_lock {
	int fd = -1;
	explicit settings_lock(const std::string &path)
	{
		fd = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
		while (fd >= 0 && flock(fd, LOCK_EX) != 0 && errno == EINTR) {
		}
	}
	~settings_lock()
	{
		if (fd >= 0)
			close(fd);
	}
};

int request_capture(const std::string &path)
{
	/* Making the directory is the filter's business (it sets its mode); a missing one means a wrong path. */
	struct stat st;
	std::string dir = directory_of(path);
	if (stat(dir.c_str(), &st) != 0)
		return fail(dir, "cannot use the directory", errno);
	if (!S_ISDIR(st.st_mode))
		return fail(dir, "cannot use the directory", ENOTDIR);

	settings_lock locked(path);
	std::string text;
	int error = 0;
	if (!read_settings_text(path, &text, &error))
		return fail(path, "cannot read", error);
	obs_data_t *data = parse_settings_object(text.c_str());
	if (!data) {
		fprintf(stderr, "%s: capture: %s is not a JSON object; left unchanged\n", PROGRAM_NAME, path.c_str());
		return 1;
	}
	obs_data_release(data);

	/* Distinct from any earlier request, so that a reader can tell a new one from one it saw. */
	timespec now;
	clock_gettime(CLOCK_REALTIME, &now);
	char request[64];
	snprintf(request, sizeof(request), "controller-%lld.%09ld-%ld", (long long)now.tv_sec, now.tv_nsec,
		 (long)getpid());

	std::string edited = with_member(text, "capture_request", "\"" + std::string(request) + "\"");
	/*
	 * A key spelt with escapes is not found by the splice and would then be
	 * there twice, which readers refuse: rebuild the text from the host's
	 * object instead, at the cost of what that drops.
	 */
	if (!holds_string(edited, "capture_request", request)) {
		data = parse_settings_object(text.c_str());
		obs_data_set_string(data, "capture_request", request);
		const char *json = obs_data_get_json(data);
		edited = json ? json : "";
		obs_data_release(data);
		if (!holds_string(edited, "capture_request", request))
			return fail(path, "cannot add the request to", 0);
	}
	if (edited.empty() || edited.back() != '\n')
		edited += '\n';
	int result = replace_file(path, edited.c_str());
	if (result == 0) {
		printf("%s: capture: requested \"%s\" in %s\n", PROGRAM_NAME, request, path.c_str());
		fflush(stdout);
	}
	return result;
}
