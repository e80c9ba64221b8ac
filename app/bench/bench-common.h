/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * What the benchmark programs share: a monotonic clock, socket buffer sizing,
 * percentiles, resident memory, CPU time and page faults, heap allocation
 * counts per thread kind, and the command line.
 *
 * Timings on a shared machine mean something only as ratios against a bare
 * baseline measured in the same process, in rounds that alternate with the
 * figure they are compared with (bench-rounds.h, bare-link.h).
 */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

/* Nanoseconds on CLOCK_MONOTONIC. */
uint64_t bench_now_ns();
void bench_sleep_ms(uint32_t ms);
/* Sleeps until bench_now_ns() reaches deadline_ns (at once when it has). */
void bench_sleep_until_ns(uint64_t deadline_ns);

/* What a thread is, for allocation counts and lock waits: set by the seams of each program. */
enum bench_tag {
	TAG_OTHER,
	TAG_GRAPHICS, /* inside the filter's render */
	TAG_TICK,     /* inside the filter's tick (graphics thread too) */
	TAG_READER,   /* the filter's receiver worker */
	TAG_SENDER,   /* the filter's sender worker */
	TAG_SOURCE,   /* the redacted source's receiver thread */
	TAG_BARE,     /* inside a bare capture's render: the same host calls without the module */
	TAG_COUNT
};
extern thread_local int bench_thread_tag;

/*
 * Heap allocations (malloc, calloc, realloc, the aligned forms) seen process
 * wide by thread kind, counted by the program's own allocator entry points
 * (alloc-count.cpp): these include what libobs and the graphics driver
 * allocate inside calls that the modules make.
 */
extern std::atomic<uint64_t> bench_allocs[TAG_COUNT];

/* Applies SO_SNDBUF and SO_RCVBUF (when bytes > 0); returns the send buffer size the kernel reports. */
int bench_apply_sockbuf(int fd, int bytes);
int bench_sndbuf_of(int fd);
/* "2 MiB", "208 KiB", "?" for a negative size. */
std::string bench_size_text(int bytes);

/*
 * Sets the buffer size that the preloaded sockbuf library gives the sockets
 * that the stand-in controller and the bare echo accept from now on
 * (sockbuf-preload.cpp); 0 for the system's default. False when the file
 * that MORVASK_BENCH_SOCKBUF_FILE names cannot be written, or is not named
 * while bytes > 0.
 */
bool bench_set_peer_sockbuf(int bytes);

/* The process at the other end of a connected Unix socket, or -1. */
pid_t bench_peer_pid(int fd);

/* CPU time (to the nanosecond where the system lets it be read) and minor page faults of a whole process
 * (all its threads, living and ended). */
struct bench_process_usage {
	double cpu_ms;
	uint64_t minor_faults;
	bool valid;
};
bench_process_usage bench_process_usage_of(pid_t pid);

/* CPU time of this whole process (all its threads), in ms, to the nanosecond. */
double bench_own_process_cpu_ms();

/* CPU time of one thread, by the clock that pthread_getcpuclockid gave for it. */
double bench_thread_cpu_ms(clockid_t clock);
/* The CPU clock of the calling thread. */
clockid_t bench_own_cpu_clock();

/*
 * A count of arrivals with the time of the last one, read together. A rate
 * taken between two readings runs from one arrival to another, not from one
 * reading to the next, so it does not depend on where the readings fall
 * between arrivals: at 80 pictures a second a quarter-second turn would
 * otherwise be off by up to one picture in twenty.
 */
struct bench_arrivals {
	std::mutex mutex;
	uint64_t count = 0;
	uint64_t last_ns = 0;
	void arrive();
	void read(uint64_t *count_out, uint64_t *last_ns_out);
	/*
	 * Waits until an arrival at since_ns or later has been counted, at most
	 * timeout_ms: a rate taken from a reading made before one would run from
	 * an arrival of an earlier turn, across the pause between the turns.
	 */
	bool wait_since(uint64_t since_ns, uint32_t timeout_ms);
};
/* Arrivals per second between two readings; 0 with no arrival in between. */
double bench_arrival_rate(uint64_t count0, uint64_t ns0, uint64_t count1, uint64_t ns1);

/*
 * The cores this process may run on (its affinity, as taskset sets it): every
 * absolute figure is printed with them, since a figure taken on 2 cores is
 * about half of one taken on 15.
 */
int bench_cores();
/* "on 15 cores". */
std::string bench_cores_text();

/* Resident set size of this process in bytes. */
uint64_t bench_rss_bytes();

/* Statistics over a copy of the samples (sorted inside). p in [0, 1]. */
double bench_percentile(std::vector<double> samples, double p);

/* A lock-free histogram of waits in microseconds, 1 us buckets up to its size, and the largest wait exactly. */
struct bench_wait_histogram {
	static constexpr size_t BUCKETS = 200000; /* 200 ms */
	std::atomic<uint32_t> bucket[BUCKETS];
	std::atomic<uint64_t> count;
	std::atomic<uint64_t> max_ns;
	std::atomic<uint64_t> total_ns;
	void add(uint64_t wait_ns);
	void clear();
	/* The wait below which fraction p of the samples lie, in ns (bucket resolution: 1 us). */
	double percentile_ns(double p) const;
};

/* Parses "--name value" pairs: returns the value of name or fallback. */
double bench_arg_double(int argc, char **argv, const char *name, double fallback);
const char *bench_arg_text(int argc, char **argv, const char *name, const char *fallback);
bool bench_arg_flag(int argc, char **argv, const char *name);

/* "met"/"MISSED" for a figure against its target. */
const char *bench_verdict(bool met);
