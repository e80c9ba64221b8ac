/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * The direct controller stand-in: the records that its files share and the
 * functions that they call across each other.
 */
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <string>
#include <vector>

#include "controller-waits.h"
#include "frame-format.h"
#include "names.h"
#include "stand-in-common.h"

#define PROGRAM_NAME "morvask-direct-controller"

enum controller_mode {
	MODE_PIXELATE,
	MODE_INVERT,
	MODE_ECHO,
	MODE_UNIFORM,
	MODE_SILENT,
	MODE_BAD_HEADER,
	MODE_CLOSE_MID_PAYLOAD,
	MODE_SLOW_READER,
	MODE_STALL_MID_PAYLOAD,
};

/* What the command line chose. */
struct controller_config {
	controller_mode mode;
	std::string settings_path;
	/* slow-reader: bytes taken from an input connection per 100 ms. */
	size_t slow_read_bytes;
	/* --capture: write a capture request into the settings file and exit. */
	bool capture;
};

/*
 * The options from the filter's settings file; a key that is absent keeps its
 * default. Only worker_enabled and fps change what is sent back; the others are
 * read so that a file with a bad one is refused and the status shows them.
 */
struct controller_options {
	bool worker_enabled;
	/* Pictures processed per second at most, per input connection; 0 or below: no cap. */
	int64_t fps;
	double delay;
	bool face_enabled;
	bool qr_enabled;
	bool phone_enabled;
	/* Entries of "references" that hold a string "value". */
	size_t references;
	std::string reference;
};

/* A processed picture (stand-in-common.h), shared read-only by every output connection that sends it. */
struct picture;

/*
 * The latest picture of one peer process, and how many connections of that
 * process are open. seq is the hub's publish count when latest came, so the
 * numbers of all slots can be compared. A process becomes a sender with its
 * first input connection; until then its output connections are observers.
 */
struct process_slot {
	pid_t pid;
	picture *latest;
	uint64_t seq;
	int connections;
	bool sender;
};

/*
 * What all threads share. mutex guards processes and options and goes with
 * changed, which is signalled on every new picture and on stop; the counters
 * and stop are read without it.
 */
struct hub {
	pthread_mutex_t mutex;
	pthread_cond_t changed;
	std::vector<process_slot> processes;
	uint64_t published;
	controller_options options;

	controller_mode mode;
	size_t slow_read_bytes;

	std::atomic<bool> stop;
	std::atomic<uint64_t> frames_in;
	std::atomic<uint64_t> frames_out;
};

/* One accepted connection; its worker sets finished and the main thread closes fd after the join (peer). */
struct connection : peer {
	hub *owner;
	pid_t pid;
	bool output;
	/* An output connection is sent pictures published after this count only: where hub_join says it
	 * starts, then the count of the last one it was sent. */
	uint64_t since_seq;
};

/* args.cpp: false when the program should exit, with *exit_code set */
bool parse_args(int argc, char **argv, controller_config *config, int *exit_code);
const char *mode_name(controller_mode mode);

/* channels.cpp */
struct listener;
bool open_listeners(listener *input, listener *output);
int accept_connection(const listener *l, pid_t *pid);

/* hub.cpp */
void hub_init(hub *h, const controller_config *config);
void hub_free(hub *h);
uint64_t hub_join(hub *h, pid_t pid, bool output);
void hub_leave(hub *h, pid_t pid);
void hub_publish(hub *h, pid_t pid, picture *pic);
picture *hub_wait_newer(hub *h, pid_t pid, uint64_t *seq);
void hub_set_options(hub *h, const controller_options *options);
controller_options hub_options(hub *h);
void hub_stop(hub *h);

/* process.cpp */
void process_picture(controller_mode mode, const controller_options *options, uint8_t *data);

/* workers.cpp */
void *input_worker(void *data);
void *output_worker(void *data);

/* connections.cpp: the main thread's side of the workers */
void start_connection(hub *h, std::vector<connection *> *connections, int fd, pid_t pid, bool output);
void reap_connections(std::vector<connection *> *connections, bool all);
void print_status(hub *h, const std::vector<connection *> &connections, uint64_t elapsed_ms, uint64_t *last_in,
		  uint64_t *last_out);

/* settings.cpp */
controller_options default_options(void);
struct obs_data;
/* The file's text as a settings object (release it), or nullptr when it is not one JSON object. */
obs_data *parse_settings_object(const char *text);
void print_settings(const controller_options *options);
struct settings_watch {
	std::string path;
	bool seen;
	struct {
		dev_t dev;
		ino_t ino;
		off_t size;
		int64_t mtime_ns;
		int64_t ctime_ns;
	} stamp;
	controller_options options;
};
void settings_init(settings_watch *watch, const std::string &path);
bool settings_poll(settings_watch *watch);
std::string default_settings_path(void);

/* capture.cpp: the exit code of --capture */
int request_capture(const std::string &path);
