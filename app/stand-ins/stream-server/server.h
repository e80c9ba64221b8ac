/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * The redacted stream server stand-in: the records that its files share and
 * the functions that they call across each other.
 */
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <string>
#include <vector>

#include "frame-format.h"
#include "names.h"
#include "stand-in-common.h"

#define PROGRAM_NAME "morvask-stream-server"

#define STREAM_NAME       REDACTED_CHANNEL
#define CONTROLLER_OUTPUT OUTPUT_CHANNEL

/* A processed picture older than this is not served; the pattern stands in for it (auto). */
#define PROCESSED_FRESH_MS 500
#define RECONNECT_PAUSE_MS 250

enum server_mode {
	MODE_NORMAL,
	MODE_SILENT,
	MODE_BAD_WIDTH,
	MODE_BAD_HEIGHT,
	MODE_CLOSE_AFTER,
	MODE_STALL_MID_PAYLOAD,
};

enum picture_source {
	SOURCE_AUTO,
	SOURCE_PATTERN,
	SOURCE_CONTROLLER,
};

/* What the command line chose. */
struct server_config {
	server_mode mode;
	picture_source source;
	uint32_t fps;
	/* close-after: pictures sent to each client before it is closed. */
	uint64_t close_after;
};

/* A picture (stand-in-common.h), shared read-only by every client that sends it. */
struct picture;

/*
 * What all threads share. mutex guards latest with seq and processed with
 * processed_ns, and goes with changed, which is signalled on every new
 * picture and on stop; the counters and stop are read without it.
 */
struct server {
	pthread_mutex_t mutex;
	pthread_cond_t changed;
	picture *latest; /* the picture that clients are sent now */
	uint64_t seq;
	picture *processed; /* the controller's newest picture */
	uint64_t processed_ns;

	server_config config;

	std::atomic<bool> stop;
	std::atomic<uint64_t> frames_out;
	std::atomic<uint64_t> clients_served;
	std::atomic<uint64_t> processed_in;
	std::atomic<bool> serving_processed;
};

/* One accepted client; its thread sets finished and the main thread closes fd after the join (peer). */
struct client : peer {
	server *owner;
	uint64_t seq;  /* the last picture it was sent */
	uint64_t sent; /* whole pictures sent (close-after) */
};

/* args.cpp: false when the program should exit, with *exit_code set */
bool parse_args(int argc, char **argv, server_config *config, int *exit_code);
const char *mode_name(server_mode mode);
const char *source_name(picture_source source);

/* hub.cpp */
void server_init(server *s, const server_config *config);
void server_free(server *s);
void server_publish(server *s, picture *pic);
picture *server_wait_newer(server *s, uint64_t *seq);
void server_set_processed(server *s, picture *pic, uint64_t now_ns);
picture *server_fresh_processed(server *s, uint64_t now_ns);
void server_stop(server *s);

/* pattern.cpp */
struct pattern_painter {
	uint8_t *bars; /* two periods of one row of the colour bars, side by side */
};
bool pattern_init(pattern_painter *painter);
void pattern_free(pattern_painter *painter);
void pattern_draw(const pattern_painter *painter, uint64_t number, uint8_t *data);

/* producer.cpp: makes or picks the picture of every tick */
void *producer_thread(void *data);

/* controller-link.cpp: reads the direct controller's processed pictures */
void *controller_link_thread(void *data);

/* clients.cpp */
void *client_thread(void *data);
void start_client(server *s, std::vector<client *> *clients, int fd);
void reap_clients(std::vector<client *> *clients, bool all);
