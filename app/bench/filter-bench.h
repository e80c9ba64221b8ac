/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * morvask-bench-filter: what its files share. The seams (filter-seams.cpp)
 * record what the filter's own code does; the modes (filter-link.cpp,
 * filter-latency.cpp, filter-render.cpp) read those records.
 */
#pragma once

#include <obs-module.h>
#include <stdint.h>

#include <atomic>
#include <vector>

#include "bare-link.h"
#include "bench-common.h"
#include "direct-filter.h"
#include "host-rig.h"
#include "names.h"

#define BARE_ID         "morvask_bench_bare_capture"
#define BARE_DISPLAY_ID "morvask_bench_bare_capture_display"

/* ---- what the seams record (filter-seams.cpp) ---- */

extern std::atomic<direct_filter *> instance;
/* Lock waits are recorded while set. */
extern std::atomic<bool> measuring;
/* The render's uploads are logged for the capture-to-display latency while set. */
extern std::atomic<bool> latency_recording;
/* Bytes asked for both of the filter's sockets before they connect; 0 leaves the filter's own choice. */
extern int filter_sockbuf;
extern std::atomic<int> filter_sndbuf_granted;
/* The process at the other end of the filter's input stream (the controller). */
extern std::atomic<pid_t> controller_pid;
/* The reader stamps each picture it stores; the sender sends a header for each picture it took. */
extern std::atomic<uint64_t> reader_publishes;
extern bench_arrivals reader_arrivals;
extern std::atomic<uint64_t> sender_takes;
/* The sender's 10 ms sleeps when it found no new picture. */
extern std::atomic<uint64_t> sender_idle_polls;
/* Called on the sender's thread right after each take, while set (the link's flat-out publisher). */
extern std::atomic<void (*)()> on_take;
/* When set: each picture's take by the sender and its storing by the reader, by the number it carries. */
extern std::atomic<picture_times *> link_times;
/* The CPU clocks of the filter's two workers, once they run. */
extern std::atomic<clockid_t> sender_clock;
extern std::atomic<clockid_t> reader_clock;
extern std::atomic<uint64_t> own_allocs[TAG_COUNT];
extern bench_wait_histogram lock_waits[TAG_COUNT];

/*
 * The cost of the render calls of one kind per host frame (written on the
 * graphics thread only, into buffers sized before the run): the calls of one
 * frame (one per view that shows the source) are summed, told apart by the
 * host's video frame time. frames counts every host frame with a call.
 */
struct frame_costs {
	std::vector<double> ns;
	std::atomic<size_t> used{0};
	std::atomic<uint64_t> frames{0};
	uint64_t last_frame_time = 0;
	double pending_ns = 0.0;
	bool pending_timed = false;
	void reserve(size_t n) { ns.assign(n, 0.0); }
	void add(uint64_t frame_time, double value, bool timed);
	/* The per-frame sums from index `from` on. */
	std::vector<double> since(size_t from) const;
};
extern frame_costs direct_render_ns, bare_render_ns, bare_display_ns;
/* Render calls in the first PHASE_SETTLE_NS after a switch of the shown source are not timed. */
extern std::atomic<uint64_t> phase_started_ns;
#define PHASE_SETTLE_NS 100000000ULL
/* Whether a render call that started at start_ns is timed. */
bool render_timed(uint64_t start_ns);
extern std::atomic<uint64_t> direct_renders;
extern std::atomic<uint64_t> bare_display_renders;

/*
 * The capture-to-display latency run (graphics thread only, while
 * latency_recording): the numbered pictures of a moving pattern as the
 * filter captured them, and as it first uploaded their processed versions
 * to draw them, with the host's video frame time and the clock.
 */
struct latency_mark {
	int64_t number;
	uint64_t frame_time;
	uint64_t when_ns;
};
struct latency_marks {
	std::vector<latency_mark> marks;
	std::atomic<size_t> used{0};
	void add(int64_t number, uint64_t frame_time, uint64_t when_ns);
};
extern latency_marks latency_captures, latency_draws;

/* ---- bare-capture.cpp: the same host calls as the filter's render, without the module ---- */

void register_bare_capture();

/* ---- filter-bench.cpp ---- */

/* Starts the host, registers the filter and the bare captures. */
bool start_host(const rig_options &options);
/* The host's options at fps, with the 1280x720 canvas. */
rig_options host_at(uint32_t fps);
/* The filter's settings with the controller's rate cap off, so the link runs at its own pace. */
obs_data_t *uncapped_settings();
bool wait_for(const std::atomic<uint64_t> &counter, uint64_t above, int timeout_ms);
/* How long the first processed picture may take: a failed connect, its pause and a receive time-out, plus a slack. */
int first_picture_ms();
extern const char *no_controller;
extern const char *no_controller_echo;

/* The modes. */
int run_link(int argc, char **argv);
int run_latency(int argc, char **argv);
int run_render(int argc, char **argv);
int run_twice(int argc, char **argv);
