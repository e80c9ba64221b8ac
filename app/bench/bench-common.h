/*
 * What the benchmark programs share: a monotonic clock, the bare socket
 * ceiling that every link figure is divided by, socket buffer sizing,
 * statistics, resident memory and heap allocation counts per thread kind.
 *
 * Timings on a shared machine mean something only as ratios against a bare
 * baseline measured in the same process, so every measurement here comes
 * with the baseline it is divided by.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

/* Nanoseconds on CLOCK_MONOTONIC. */
uint64_t bench_now_ns();
void bench_sleep_ms(uint32_t ms);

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

/*
 * The ceiling of this machine: two threads move 8 + FRAME_BYTES byte
 * messages over a Unix stream socket pair in calls of at most 1 MiB, for
 * `seconds`. Returns messages per second; *effective_sndbuf gets the send
 * buffer the kernel granted.
 */
double bench_socket_ceiling(double seconds, int sockbuf_bytes, int *effective_sndbuf);

/* Median time of one FRAME_BYTES memcpy between two touched buffers, in ns: the unit of a lock hold. */
double bench_picture_copy_ns();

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
bool bench_arg_flag(int argc, char **argv, const char *name);

/* "yes"/"no" for a figure against its target. */
const char *bench_verdict(bool met);
