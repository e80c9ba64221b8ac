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

#define FILTER_ID       "morvask_direct_filter_experiment"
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
/* Raised and woken (atomic wait) on every take, and on a change of the publisher's mode. */
extern std::atomic<uint64_t> take_events;
/* When set: each picture's take by the sender and its storing by the reader, by the number it carries. */
extern std::atomic<picture_times *> link_times;
/* The CPU clocks of the filter's two workers, once they run. */
extern std::atomic<clockid_t> sender_clock;
extern std::atomic<clockid_t> reader_clock;
extern std::atomic<uint64_t> own_allocs[TAG_COUNT];
extern bench_wait_histogram lock_waits[TAG_COUNT];

/* Render call times (graphics thread only), kept in buffers sized before the run. */
struct sample_log {
	std::vector<double> ns;
	size_t used = 0;
	void reserve(size_t n) { ns.assign(n, 0.0); }
	void add(double value)
	{
		if (used < ns.size())
			ns[used++] = value;
	}
	/* The samples from index `from` on. */
	std::vector<double> since(size_t from) const
	{
		return std::vector<double>(ns.begin() + (long)from, ns.begin() + (long)used);
	}
};
extern sample_log direct_render_ns, bare_render_ns, bare_display_ns;
/* Render calls in the first PHASE_SETTLE_NS after a switch of the shown source are not timed. */
extern std::atomic<uint64_t> phase_started_ns;
#define PHASE_SETTLE_NS 100000000ULL
extern std::atomic<uint64_t> direct_renders;
extern std::atomic<uint64_t> bare_display_renders;

/* One render call of the latency run: the number it captured, the one it drew (-1 black), when. */
struct latency_record {
	int64_t captured;
	int64_t shown;
	uint64_t when_ns;
};
extern std::vector<latency_record> latency_log;
extern std::atomic<size_t> latency_used;

/* ---- bare-capture.cpp: the same host calls as the filter's render, without the module ---- */

void register_bare_capture();

/* ---- filter-bench.cpp ---- */

/* Starts the host at fps, registers the filter and the bare captures. */
bool start_host(uint32_t fps);
/* The filter's settings with the controller's rate cap off, so the link runs at its own pace. */
obs_data_t *uncapped_settings();
bool wait_for(const std::atomic<uint64_t> &counter, uint64_t above, int timeout_ms);
/* How long the first processed picture may take: a failed connect, its pause and a receive time-out, plus a slack. */
int first_picture_ms();
extern const char *no_controller;

/* The modes. */
int run_link(int argc, char **argv);
int run_latency(int argc, char **argv);
int run_render(int argc, char **argv);
