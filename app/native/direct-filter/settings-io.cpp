/* SPDX-License-Identifier: GPL-2.0-or-later */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "direct-filter.h"

/*
 * The settings file, read and written through one descriptor each. Both run
 * with the settings file lock held, on the graphics thread as a rule, so
 * neither may block: the read takes at most SETTINGS_FILE_MAX bytes of a
 * regular file, and the save does not wait for the disk (no fsync; the
 * rename is what makes the new file whole for every reader).
 */

#ifdef __APPLE__
#define MODIFIED(info) ((info).st_mtimespec)
#else
#define MODIFIED(info) ((info).st_mtim)
#endif

static settings_file_identity identity_of(const struct stat &info)
{
	settings_file_identity identity = {};
	identity.known = true;
	identity.device = info.st_dev;
	identity.inode = info.st_ino;
	identity.size = info.st_size;
	identity.modified = MODIFIED(info);
	return identity;
}

static bool same_file(const settings_file_identity &a, const settings_file_identity &b)
{
	return a.known && b.known && a.device == b.device && a.inode == b.inode && a.size == b.size &&
	       a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec;
}

/* Up to size bytes, fewer only at the end of the file; -1 on an error. */
static ssize_t read_up_to(int fd, char *buffer, size_t size)
{
	size_t done = 0;
	while (done < size) {
		ssize_t got = read(fd, buffer + done, size - done);
		if (got < 0 && errno == EINTR)
			continue;
		if (got < 0)
			return -1;
		if (got == 0)
			break;
		done += (size_t)got;
	}
	return (ssize_t)done;
}

/* The whole file's text, or null when it changed while it was read. */
static char *read_text(int fd, const struct stat &before)
{
	size_t size = (size_t)before.st_size;
	/* One byte more than the size, so that a file that grew meanwhile is noticed. */
	char *text = static_cast<char *>(malloc(size + 2));
	if (!text)
		return nullptr;
	ssize_t got = read_up_to(fd, text, size + 1);
	struct stat after;
	if (got != (ssize_t)size || fstat(fd, &after) != 0 || !same_file(identity_of(before), identity_of(after))) {
		free(text);
		return nullptr;
	}
	text[size] = '\0';
	/* The host's own file reader drops a UTF-8 byte-order mark, which some editors write. */
	if (size >= 3 && memcmp(text, "\xEF\xBB\xBF", 3) == 0)
		memmove(text, text + 3, size - 2);
	return text;
}

/*
 * The file's object when the file is not the one recorded in seen, which
 * then records it: a file is parsed once, whatever its content. Null for an
 * unchanged, missing, unreadable or invalid file, and for one that is not a
 * regular file of at most SETTINGS_FILE_MAX bytes, which is not read at all
 * (the host's reader aborts the process on a directory, and a huge object
 * would stay in the settings and be written back on every change); *status
 * says which.
 */
obs_data_t *settings_read_if_changed(const char *path, settings_file_identity *seen, settings_read_status *status)
{
	/* Non-blocking, so that a FIFO in the file's place cannot hold up the graphics thread. */
	int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	*status = SETTINGS_READ_MISSING;
	if (fd < 0)
		return nullptr;
	struct stat info;
	if (fstat(fd, &info) != 0) {
		close(fd);
		return nullptr;
	}
	if (!S_ISREG(info.st_mode) || info.st_size > SETTINGS_FILE_MAX) {
		close(fd);
		*status = SETTINGS_READ_REFUSED;
		return nullptr;
	}
	*status = SETTINGS_READ_UNCHANGED;
	if (same_file(identity_of(info), *seen)) {
		close(fd);
		return nullptr;
	}

	char *text = read_text(fd, info);
	close(fd);
	/* A file that changed while it was read is read again at the next look. */
	if (!text)
		return nullptr;
	*seen = identity_of(info);
	obs_data_t *file = obs_data_create_from_json(text);
	free(text);
	*status = file ? SETTINGS_READ_NEW : SETTINGS_READ_INVALID;
	return file;
}

static bool write_all(int fd, const char *text, size_t length)
{
	while (length > 0) {
		ssize_t done = write(fd, text, length);
		if (done < 0 && errno == EINTR)
			continue;
		if (done <= 0)
			return false;
		text += done;
		length -= (size_t)done;
	}
	return true;
}

/*
 * Writes json to "<path>.tmp" and renames it over path once every byte has
 * been written and the file closed without an error; on any failure the
 * temporary file is removed and the old file stays, as it does for a text
 * longer than SETTINGS_FILE_MAX, which readers refuse. The host's safe save
 * cannot be used: on a full disk it reports success with an empty file in
 * the old one's place. written gets the new file's identity, taken from the
 * descriptor, which no other writer's file can be (rename keeps the inode
 * and the modification time).
 */
bool settings_save(const char *path, const char *json, settings_file_identity *written)
{
	/* A text that every reader, this module's own polls first, would leave alone is not written. */
	size_t json_length = strlen(json);
	if (json_length > SETTINGS_FILE_MAX)
		return false;

	char temporary[4096];
	int length = snprintf(temporary, sizeof(temporary), "%s.tmp", path);
	if (length < 0 || (size_t)length >= sizeof(temporary))
		return false;

	/* A link in the temporary file's place is not followed. */
	int fd = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
	if (fd < 0)
		return false;
	/* A left-over temporary file keeps its mode through O_TRUNC; a failure here is not fatal. */
	(void)fchmod(fd, 0600);
	struct stat info;
	bool good = write_all(fd, json, json_length) && fstat(fd, &info) == 0;
	good = close(fd) == 0 && good;
	good = good && rename(temporary, path) == 0;
	if (!good) {
		unlink(temporary);
		return false;
	}
	if (written)
		*written = identity_of(info);
	return true;
}
