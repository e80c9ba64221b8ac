/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * Link-time seams around the source's objects (ld --wrap): the allocation,
 * thread, socket and host calls made by the source's code can be failed or
 * recorded. Only calls made on receiver threads (and the record's own
 * allocation) are recorded; everything else passes straight through.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include <obs.h>

struct seam_plan {
	bool fail_record_alloc = false;
	bool fail_thread_start = false;
	bool fail_socket = false;
	/* Fail the n-th picture-sized allocation of a receiver thread (1-based); 0 = none. */
	int fail_picture_alloc = 0;
};

void seam_reset(const seam_plan &plan = seam_plan());

/*
 * Events in order: "record alloc", "record free", "thread start", "thread start failed", "thread exit",
 * "socket", "socket failed", "connect ok", "connect failed", "picture alloc", "picture alloc failed",
 * "picture free", "output frame", "output null".
 */
std::vector<std::string> seam_events();
size_t seam_count(const std::string &event);

/* Every frame handed to obs_source_output_video, as it was at the call, and when. */
struct seam_output {
	obs_source_frame frame;
	bool payload_live; /* data[0] was a picture buffer that had not been freed */
	uint64_t at_ns;
};
std::vector<seam_output> seam_outputs();

/* When the picture was first cleared (obs_source_output_video with null) since the reset; 0 before. */
uint64_t seam_first_clear_ns();

/* The lengths asked of recv, the address lengths and paths given to connect. */
std::vector<size_t> seam_recv_requests();
std::vector<std::pair<size_t, std::string>> seam_connect_addresses();

/* Picture buffers allocated by receiver threads and not yet freed. */
int seam_live_pictures();
