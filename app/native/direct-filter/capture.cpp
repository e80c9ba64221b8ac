/* SPDX-License-Identifier: GPL-2.0-or-later */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <util/platform.h>

#include "direct-filter.h"

/*
 * Saves the filter's latest captured picture as a reference photo: a 32-bit
 * top-down bitmap in the faces directory, added to the list of people that
 * the direct controller keeps visible.
 */

#define BITMAP_HEADER_BYTES 54

int mv_create_private(const char *path)
{
	return open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
}

static void put_u16(uint8_t *at, uint16_t value)
{
	at[0] = (uint8_t)value;
	at[1] = (uint8_t)(value >> 8);
}

static void put_u32(uint8_t *at, uint32_t value)
{
	for (int i = 0; i < 4; i++)
		at[i] = (uint8_t)(value >> (8 * i));
}

static void build_bitmap_header(uint8_t *header)
{
	memset(header, 0, BITMAP_HEADER_BYTES);
	header[0] = 'B';
	header[1] = 'M';
	put_u32(header + 2, (uint32_t)(BITMAP_HEADER_BYTES + FRAME_BYTES));
	put_u32(header + 10, BITMAP_HEADER_BYTES);
	put_u32(header + 14, 40);
	put_u32(header + 18, FRAME_WIDTH);
	/* A negative height stores the top row first, as the picture is laid out. */
	put_u32(header + 22, (uint32_t)(-(int32_t)FRAME_HEIGHT));
	put_u16(header + 26, 1);
	put_u16(header + 28, 32);
	put_u32(header + 34, (uint32_t)FRAME_BYTES);
}

/* Writes the header and the pixels; false on any short or failed write. */
static bool write_bitmap(int fd, const uint8_t *picture)
{
	uint8_t header[BITMAP_HEADER_BYTES];
	build_bitmap_header(header);
	if (write(fd, header, sizeof(header)) != (ssize_t)sizeof(header))
		return false;

	size_t written = 0;
	while (written < FRAME_BYTES) {
		ssize_t result = write(fd, picture + written, FRAME_BYTES - written);
		if (result <= 0)
			return false;
		written += (size_t)result;
	}
	return true;
}

/*
 * Lists the photo in the filter's settings, under the settings file lock:
 * a poll on the graphics thread cannot apply the file's older list over it
 * meanwhile. The settings update that follows saves the list, keeping what
 * other writers have listed in the file since.
 */
static void append_reference(obs_source_t *source, const char *path)
{
	/* Found: the capture got this far with the same config directory. */
	char settings_file[4096];
	if (!settings_file_path(settings_file, sizeof(settings_file)))
		return;
	settings_file_hold hold(settings_file);
	OBSDataAutoRelease settings = obs_source_get_settings(source);
	OBSDataArrayAutoRelease references = obs_data_get_array(settings, S_REFERENCES);
	if (!references)
		references = obs_data_array_create();

	OBSDataAutoRelease item = obs_data_create();
	obs_data_set_string(item, S_REFERENCE_VALUE, path);
	obs_data_array_push_back(references, item);
	obs_data_set_array(settings, S_REFERENCES, references);

	/* For a video filter this only applies the settings; the filter's update runs at the next tick. */
	obs_source_update(source, settings);
}

bool capture_reference(obs_properties_t *props, obs_property_t *property, void *data)
{
	UNUSED_PARAMETER(props);
	UNUSED_PARAMETER(property);
	direct_filter *filter = static_cast<direct_filter *>(data);
	if (!filter)
		return false;
	/* It captures no pictures: the filter that uses the controller takes the photos of its camera. */
	if (!link_held(filter)) {
		mv_log(LOG_WARNING, "no photo taken: another direct filter in this OBS uses the controller");
		return false;
	}

	char config_dir[3072];
	char faces_dir[4096];
	char path[4096];
	if (!mv_config_dir(config_dir, sizeof(config_dir)))
		return false;
	int length = snprintf(faces_dir, sizeof(faces_dir), "%s/" FACES_DIR_NAME, config_dir);
	if (length < 0 || (size_t)length >= sizeof(faces_dir))
		return false;
	if (os_mkdirs(faces_dir) == MKDIR_ERROR) {
		mv_log(LOG_ERROR, "cannot create faces directory %s: %s", faces_dir, strerror(errno));
		return false;
	}
	if (mv_private(faces_dir) != 0) {
		mv_log(LOG_ERROR, "cannot use faces directory %s: %s", faces_dir, strerror(errno));
		return false;
	}

	length = snprintf(path, sizeof(path), "%s/face-%llu.bmp", faces_dir, (unsigned long long)os_gettime_ns());
	if (length < 0 || (size_t)length >= sizeof(path))
		return false;

	uint8_t *picture = static_cast<uint8_t *>(malloc(FRAME_BYTES));
	if (!picture)
		return false;

	/* Only the copy is made under the lock; the file is written from it afterwards. */
	mv_mutex_lock(&filter->mutex);
	bool captured = filter->input_seq != 0;
	if (captured)
		memcpy(picture, filter->input_frame, FRAME_BYTES);
	mv_mutex_unlock(&filter->mutex);
	if (!captured) {
		free(picture);
		mv_log(LOG_WARNING, "no webcam frame available");
		return false;
	}

	int fd = mv_create_private(path);
	if (fd < 0) {
		/* A file of that very name is someone else's, and is left as it is. */
		if (errno != EEXIST)
			mv_log(LOG_ERROR, "cannot write reference photo %s: %s", path, strerror(errno));
		free(picture);
		return false;
	}
	errno = 0;
	bool written = write_bitmap(fd, picture);
	/* A write that stops short without an error is a disk that has filled up. */
	int error = errno ? errno : ENOSPC;
	if (close(fd) != 0 && written) {
		written = false;
		error = errno;
	}
	free(picture);
	if (!written) {
		mv_log(LOG_ERROR, "cannot write reference photo %s: %s", path, strerror(error));
		unlink(path);
		return false;
	}

	append_reference(filter->source, path);
	return true;
}
