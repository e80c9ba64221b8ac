/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * The bare baselines of the link figures, with nothing of the modules in
 * them:
 *
 *   one hop      two threads of this process move frame messages over one
 *                Unix stream socket pair in calls of at most 1 MiB; the most
 *                a single socket moves on this machine (the "ceiling")
 *   round trip   a sender and a receiver thread of this process and the bare
 *                echo process (morvask-bench-echo) over two Unix sockets, with
 *                the copies that any filter must make at its two ends: out of
 *                a staging-like buffer before the send, into an upload-like
 *                buffer after the receive; the fair baseline of the link
 *
 * and the unit of lock waits, one picture copy.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bench-common.h"

/* The echo process's two sockets, for the user running it. */
#define BENCH_ECHO_IN  "morvask-bench-echo-in"
#define BENCH_ECHO_OUT "morvask-bench-echo-out"
std::string bench_echo_path(const char *channel);

/*
 * One hop for `seconds` after `settle_seconds` of warm-up; returns messages
 * per second. copy_out adds one picture copy at the receiving end (as the
 * host's copy of a source's picture into its frame cache).
 */
double bench_one_hop(double seconds, double settle_seconds, int sockbuf_bytes, bool copy_out, int *effective_sndbuf);

/*
 * When each picture of a numbered stream was made, taken by its sender and
 * stored at the far end, for latencies. Numbers are written into the first
 * 8 bytes of each picture; the log keeps the last TIMES_SLOTS numbers.
 */
#define TIMES_SLOTS 16384
struct picture_times {
	struct slot {
		std::atomic<uint64_t> number;
		std::atomic<uint64_t> made_ns;
		std::atomic<uint64_t> taken_ns;
		std::atomic<uint64_t> stored_ns;
	};
	slot slots[TIMES_SLOTS];
	void made(uint64_t number, uint64_t when_ns);
	void taken(uint64_t number, uint64_t when_ns);
	void stored(uint64_t number, uint64_t when_ns);
};

/* Medians in ms over the pictures numbered first .. end - 1 that were stored; lost counts the others. */
struct latency_stats {
	size_t pictures;
	size_t lost;
	double whole_ms;    /* made -> stored */
	double pickup_ms;   /* made -> taken by the sender */
	double transfer_ms; /* taken -> stored */
	std::vector<double> whole_samples;
};
latency_stats picture_latencies(const picture_times *times, uint64_t first, uint64_t end);

/* The number a picture carries. */
uint64_t picture_number(const uint8_t *picture);
void set_picture_number(uint8_t *picture, uint64_t number);

/*
 * The due time of the index-th picture of a stream paced at fps from
 * epoch_ns; a sender that fell more than one interval behind skips ahead
 * (index moves on), as a frame clock does.
 */
uint64_t pace_due_ns(uint64_t epoch_ns, double fps, uint64_t *index);

/* The round trip's client side. Its pace: paused, as fast as the sockets take messages, or fps a second. */
struct bare_round_trip {
	int send_fd;
	int receive_fd;
	pid_t peer;
	int granted_sndbuf;
	uint8_t *staging;
	uint8_t *send_buffer;
	uint8_t *receive_buffer;
	uint8_t *upload;
	picture_times *times;

	std::atomic<bool> stop;
	std::atomic<double> fps; /* < 0 paused, 0 flat out */
	std::atomic<uint64_t> pace_epoch_ns;
	std::atomic<uint64_t> made;
	std::atomic<uint64_t> sent;
	std::atomic<uint64_t> received;
	bench_arrivals arrivals; /* the pictures received, with the time of the last */
	std::atomic<clockid_t> sender_clock;
	std::atomic<clockid_t> receiver_clock;
	std::thread sender;
	std::thread receiver;
};

/*
 * Connects to the echo process with the socket buffers the filter has: the
 * sending socket asks for 1 MiB, as the filter's input stream does, and
 * sockbuf_bytes > 0 then sizes both sockets as the benchmark sizes the
 * filter's. Starts paused. False (and nothing left open) without an echo.
 */
bool bare_round_trip_open(bare_round_trip *trip, int sockbuf_bytes, picture_times *times);
void bare_round_trip_pace(bare_round_trip *trip, double fps);
void bare_round_trip_close(bare_round_trip *trip);

/*
 * Median time of one FRAME_BYTES memcpy in ns. warm: between the same two
 * buffers, which stay in the caches; rotating: along a ring of buffers far
 * larger than the last-level cache, so that neither end was touched lately,
 * as in the running filter, where other pictures pass through the caches
 * between two copies of the same buffer.
 */
double bench_picture_copy_ns(bool rotating);
