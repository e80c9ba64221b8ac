/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * The direct filter: one instance record shared by the host callbacks and the
 * instance's two worker threads, and the functions that the files of this
 * module call across each other.
 */
#pragma once

#include <obs-module.h>
#include <obs.hpp>
#include <pthread.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <set>
#include <string>

#include "frame-format.h"
#include "mv-threads.h"
#include "names.h"

#define mv_log(level, format, ...) blog(level, "Morvask: " format __VA_OPT__(, ) __VA_ARGS__)

/*
 * The settings keys (the settings file's members) and the dialog's other
 * entries. The options are the direct controller's; the filter itself
 * reads only the capture request and extends the reference list.
 */
#define S_DELAY           "delay"
#define S_FPS             "fps"
#define S_WORKER_ENABLED  "worker_enabled"
#define S_FACE_ENABLED    "face_enabled"
#define S_QR_ENABLED      "qr_enabled"
#define S_PHONE_ENABLED   "phone_enabled"
#define S_REFERENCE       "reference"
#define S_REFERENCES      "references"
#define S_REFERENCE_VALUE "value" /* the member of each item of S_REFERENCES */
#define S_CAPTURE_REQUEST "capture_request"
#define S_CAPTURE         "capture" /* the button */
#define S_STATUS          "status"  /* information texts */
#define S_NOTE            "note"

/* A processed picture is shown for just under this long after it arrived, then black. */
#define FRESH_WINDOW_MS 500

/* The settings file is looked at once this much tick time has gone by. */
#define SETTINGS_POLL_MS 500

/*
 * How long the module waits for another process's lock on the settings file
 * before it goes on without it: far longer than a save of the largest file
 * takes, short enough that the graphics thread loses a few frames at most.
 */
#define SETTINGS_LOCK_WAIT_MS 100

/*
 * The settings file as one instance last wrote or read it. A poll that finds
 * the same file leaves it: its content is what the instance already holds,
 * and applying it again would put back what the user has changed since.
 */
struct settings_file_identity {
	bool known;
	dev_t device;
	ino_t inode;
	off_t size;
	struct timespec modified;
};

/*
 * One filter instance, made with new and released with delete. mutex guards
 * input_frame with input_seq, output_frame with output_time_ns and
 * has_output, and the two workers' descriptors; the graphics objects are used
 * only inside the host's graphics context; stop is read without the lock.
 */
struct direct_filter {
	obs_source_t *source;
	pthread_t receive_thread;
	pthread_t send_thread;

	uint8_t *input_frame;
	uint64_t input_seq;
	gs_texrender_t *texrender;
	gs_stagesurf_t *stagesurf;
	pthread_mutex_t mutex;
	std::atomic<bool> stop;
	/* Broadcast under mutex when stop is set or the link is handed to this instance: ends a pause early. */
	pthread_cond_t wake;

	/*
	 * The connections that the sender and the receiver are using, -1 while
	 * they have none. A worker publishes its descriptor under mutex once
	 * connected and withdraws it under mutex before it closes it, so that
	 * stop_workers can shut down a blocked call at once and never touches a
	 * descriptor that is closed, or already reused.
	 */
	int send_fd = -1;
	int receive_fd = -1;

	uint8_t *output_frame;
	uint8_t *black_frame;
	uint64_t output_time_ns;
	bool has_output;
	/* Pictures stored in output_frame since creation, under mutex. */
	uint64_t output_seq;

	/*
	 * The graphics thread's own, outside mutex (render.cpp): the buffer a
	 * staged picture is copied into before it is swapped with input_frame,
	 * the one the texture was last filled from with the output_seq it had,
	 * whether the texture holds black, and the video frame last captured.
	 */
	uint8_t *captured_frame;
	uint8_t *shown_frame;
	uint64_t shown_seq;
	bool texture_black;
	uint64_t captured_frame_time;

	gs_effect_t *effect;
	gs_texture_t *texture;
	float poll_elapsed;

	/*
	 * The settings file bridge, used under the module's settings file lock
	 * only: the file as this instance last wrote or read it, and the list
	 * of reference photos that the instance and the file last agreed on
	 * (references.cpp).
	 */
	settings_file_identity settings_seen;
	std::set<std::string> references_base;
	/*
	 * The link to the controller (link.cpp): the next younger instance of
	 * this host and whether this one is linked, both set under the link's
	 * lock (linked read without it); whether the warning that it is not has
	 * been logged (graphics thread). awaiting_own_picture, under mutex: the
	 * instance has just taken the link over and has not yet sent a whole
	 * picture, so every picture that the controller sends meanwhile was
	 * made from the camera of the filter that went away.
	 */
	direct_filter *next_instance;
	std::atomic<bool> linked;
	bool link_warned;
	bool awaiting_own_picture;
};

/*
 * The host and pthread_create call these through C function pointers: give
 * them C linkage. They carry the module's name, as the host's own plug-ins'
 * callbacks do, and none is static: module.cpp's obs_source_info, the tests
 * and the link-time seams (docs/developing.md) reach them from other files.
 */
extern "C" {

/* filter-instance.cpp */
const char *direct_filter_name(void *type_data);
void *direct_filter_create(obs_data_t *settings, obs_source_t *source);
void direct_filter_destroy(void *data);

/* render.cpp */
void direct_filter_render(void *data, gs_effect_t *effect);
bool frame_fresh(const direct_filter *filter, uint64_t now);

/* workers.cpp */
void *direct_filter_receive_thread(void *data);
void *direct_filter_send_thread(void *data);

/* properties.cpp */
void direct_filter_defaults(obs_data_t *settings);
obs_properties_t *direct_filter_properties(void *data);

/* settings-file.cpp */
void direct_filter_update(void *data, obs_data_t *settings);
void direct_filter_tick(void *data, float seconds);

/* capture.cpp: the button callback, also run by tick for a capture request */
bool capture_reference(obs_properties_t *props, obs_property_t *property, void *data);

} /* extern "C" */

/*
 * link.cpp: of all instances in this host only the oldest living one talks to
 * the controller. join before the workers start; leave once they have ended.
 */
void link_join(direct_filter *filter);
void link_leave(direct_filter *filter);
bool link_held(const direct_filter *filter);
/* Logs once, from tick, that the instance is not linked (and for which camera). */
void link_warn_once(direct_filter *filter);

/* workers.cpp: the receiver's loop on one connected descriptor; returns with fd still open */
void receive_pictures(direct_filter *filter, int fd, uint8_t *picture);
/* workers.cpp: sets stop and wakes both workers from any send, receive or pause they are in */
void stop_workers(direct_filter *filter);
/* workers.cpp: the link has come to this instance: its workers connect now, and show no picture before its own */
void link_granted(direct_filter *filter);

/* settings-file.cpp: the config directory under HOME and private modes */
bool mv_config_dir(char *buffer, size_t size);
/* settings-file.cpp: the settings file's path under HOME; false without HOME or when it does not fit */
bool settings_file_path(char *path, size_t size);
/*
 * Makes the directory path private (0700). 0 when path is a directory: one
 * reached through a symbolic link is left as it is. -1 with errno otherwise
 * (ENOTDIR for anything that is not a directory).
 */
int mv_private(const char *path);
/*
 * references.cpp: the reference photo list that several writers extend.
 * merge gives the list to keep from ours and theirs against the agreed one
 * (*differs: it is not ours); agreed records data's list as the agreed one.
 */
bool references_in(obs_data_t *data);
obs_data_array_t *references_merge(const direct_filter *filter, obs_data_t *ours, obs_data_t *theirs, bool *differs);
void references_agreed(direct_filter *filter, obs_data_t *data);

/* settings-shared.cpp: what all instances of this module share about the settings file; the lock is
 * this host's and, through flock on "<settings_path>.lock", every cooperating process's */
void settings_file_lock(const char *settings_path);
void settings_file_unlock(void);
/* The settings file lock held for a scope. */
struct settings_file_hold {
	explicit settings_file_hold(const char *settings_path) { settings_file_lock(settings_path); }
	~settings_file_hold() { settings_file_unlock(); }
	settings_file_hold(const settings_file_hold &) = delete;
	settings_file_hold &operator=(const settings_file_hold &) = delete;
};
bool settings_take_request(const char *request);
/* A request has been taken (by any instance): the linked instance's next tick takes the photo, of its camera. */
void settings_capture_wanted(void);
bool settings_capture_take(void);
void settings_request_written(const char *request);
void settings_warn_unreadable(void);
void settings_readable_again(void);
void settings_shared_release(void);

/* settings-io.cpp: the settings file through one descriptor, with the settings file lock held */
#define SETTINGS_FILE_MAX (1024 * 1024)
enum settings_read_status {
	SETTINGS_READ_NEW,       /* a file not seen before, parsed */
	SETTINGS_READ_UNCHANGED, /* the file in seen, or one that changed while it was read */
	SETTINGS_READ_INVALID,   /* a new file that is no JSON object */
	SETTINGS_READ_MISSING,   /* no file, or none that can be opened */
	SETTINGS_READ_REFUSED,   /* not a regular file of at most SETTINGS_FILE_MAX bytes: left alone */
};
obs_data_t *settings_read_if_changed(const char *path, settings_file_identity *seen, settings_read_status *status);
bool settings_save(const char *path, const char *json, settings_file_identity *written);

/* capture.cpp: a new file, never an existing one, readable by its owner only */
int mv_create_private(const char *path);
