/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "bench-common.h"

#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

// Each thread has its own tag, so code that changes it around a call must put the old value back
// afterwards, as bare_render does.
thread_local int bench_thread_tag = TAG_OTHER;
// Static storage is zero before any code runs, so allocations made before main are counted
// correctly too.
std::atomic<uint64_t> bench_allocs[TAG_COUNT];

uint64_t bench_now_ns()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint64_t)ts.tv_sec * 1000000000ULL + (uint64_t)ts.tv_nsec;
}

void bench_sleep_ms(uint32_t ms)
{
	usleep((useconds_t)ms * 1000);
}

// The deadline is absolute, so a sleep cut short by a signal resumes with the same target and does
// not drift. 2500000000 ns splits into 2 s and 500000000 ns.
void bench_sleep_until_ns(uint64_t deadline_ns)
{
	timespec at = {(time_t)(deadline_ns / 1000000000ULL), (long)(deadline_ns % 1000000000ULL)};
	while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
	}
}

// Linux doubles the size that was set to leave room for its own bookkeeping and reports the
// doubled value: 1 MiB granted reads back as 2 MiB.
int bench_sndbuf_of(int fd)
{
	int size = 0;
	socklen_t length = sizeof(size);
	if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &length) != 0)
		return -1;
	return size;
}

// The kernel may cap the request, so callers get the size in force, not the one asked for. Zero or
// less leaves the buffers as they are.
int bench_apply_sockbuf(int fd, int bytes)
{
	if (bytes > 0) {
		setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
		setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
	}
	return bench_sndbuf_of(fd);
}

// MiB only for whole multiples, otherwise KiB rounded down: 2097152 gives "2 MiB", 1572864 gives
// "1536 KiB", 212992 gives "208 KiB".
std::string bench_size_text(int bytes)
{
	char text[32];
	if (bytes < 0)
		snprintf(text, sizeof(text), "?");
	else if (bytes >= 1048576 && bytes % 1048576 == 0)
		snprintf(text, sizeof(text), "%d MiB", bytes / 1048576);
	else if (bytes >= 1024)
		snprintf(text, sizeof(text), "%d KiB", bytes / 1024);
	else
		snprintf(text, sizeof(text), "%d B", bytes);
	return text;
}

bool bench_set_peer_sockbuf(int bytes)
{
	const char *path = getenv("MORVASK_BENCH_SOCKBUF_FILE");
	if (!path || !*path)
		return bytes <= 0;
	/* Written aside and renamed: an accept in between reads the old size or the new one. */
	std::string aside = std::string(path) + ".new";
	FILE *file = fopen(aside.c_str(), "w");
	if (!file)
		return false;
	bool written = fprintf(file, "%d\n", bytes) > 0;
	// Buffered text may reach the file only at fclose, so its result counts too. It is called
	// first in the expression so that the file is closed even after a failed write.
	written = fclose(file) == 0 && written;
	return written && rename(aside.c_str(), path) == 0;
}

pid_t bench_peer_pid(int fd)
{
	struct ucred credentials = {};
	socklen_t length = sizeof(credentials);
	if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
		return -1;
	return credentials.pid;
}

bench_process_usage bench_process_usage_of(pid_t pid)
{
	bench_process_usage usage = {0.0, 0, false};
	char path[64];
	snprintf(path, sizeof(path), "/proc/%ld/stat", (long)pid);
	FILE *file = pid > 0 ? fopen(path, "r") : nullptr;
	if (!file)
		return usage;
	char text[1024];
	size_t length = fread(text, 1, sizeof(text) - 1, file);
	fclose(file);
	text[length] = '\0';
	/* The command name may hold spaces: the fields are counted from the last ')'. */
	const char *after_name = strrchr(text, ')');
	unsigned long long minflt = 0, utime = 0, stime = 0;
	// after_name + 2 skips the bracket and the space and lands on the state letter. The starred
	// conversions pass over fields without storing them, so only the three stored ones count
	// towards the result of 3.
	if (after_name && sscanf(after_name + 2, "%*c %*d %*d %*d %*d %*d %*u %llu %*u %*u %*u %llu %llu", &minflt,
				 &utime, &stime) == 3) {
		usage.minor_faults = minflt;
		usage.cpu_ms = (double)(utime + stime) * 1000.0 / (double)sysconf(_SC_CLK_TCK);
		usage.valid = true;
	}
	/* The process's CPU clock counts in nanoseconds where /proc counts in clock ticks (10 ms). */
	clockid_t clock;
	// If the clock cannot be had, the tick-based figure stays: 250 ticks at 100 a second are 2500
	// ms.
	if (usage.valid && clock_getcpuclockid(pid, &clock) == 0)
		usage.cpu_ms = bench_thread_cpu_ms(clock);
	return usage;
}

double bench_own_process_cpu_ms()
{
	return bench_thread_cpu_ms(CLOCK_PROCESS_CPUTIME_ID);
}

double bench_thread_cpu_ms(clockid_t clock)
{
	timespec ts;
	if (clock_gettime(clock, &ts) != 0)
		return 0.0;
	return (double)ts.tv_sec * 1e3 + (double)ts.tv_nsec / 1e6;
}

clockid_t bench_own_cpu_clock()
{
	// CLOCK_THREAD_CPUTIME_ID means whichever thread reads it. The id from pthread_getcpuclockid
	// names this thread even when another one reads it, which is what send_pictures and
	// receive_pictures publish.
	clockid_t clock = CLOCK_THREAD_CPUTIME_ID;
	pthread_getcpuclockid(pthread_self(), &clock);
	return clock;
}

void bench_arrivals::arrive()
{
	// The time is taken under the lock, so count and last_ns always belong to the same arrival and
	// last_ns never runs backwards.
	std::lock_guard<std::mutex> hold(mutex);
	count++;
	last_ns = bench_now_ns();
}

void bench_arrivals::read(uint64_t *count_out, uint64_t *last_ns_out)
{
	std::lock_guard<std::mutex> hold(mutex);
	*count_out = count;
	*last_ns_out = last_ns;
}

// Polls about once a millisecond and holds the mutex only inside read, so arrivals are not held
// up. The state is checked before the time, so a timeout of 0 still looks once.
bool bench_arrivals::wait_since(uint64_t since_ns, uint32_t timeout_ms)
{
	uint64_t end = bench_now_ns() + (uint64_t)timeout_ms * 1000000ULL;
	for (;;) {
		uint64_t seen, last;
		read(&seen, &last);
		if (last >= since_ns)
			return true;
		if (bench_now_ns() > end)
			return false;
		bench_sleep_ms(1);
	}
}

double bench_arrival_rate(uint64_t count0, uint64_t ns0, uint64_t count1, uint64_t ns1)
{
	// The counts and times are unsigned; without this check a reversed pair would wrap to a huge
	// difference. 20 arrivals in 0.25 s give 80.
	if (count1 <= count0 || ns1 <= ns0)
		return 0.0;
	return (double)(count1 - count0) / ((double)(ns1 - ns0) / 1e9);
}

int bench_cores()
{
	cpu_set_t set;
	CPU_ZERO(&set);
	if (sched_getaffinity(0, sizeof(set), &set) != 0)
		return (int)sysconf(_SC_NPROCESSORS_ONLN);
	return CPU_COUNT(&set);
}

std::string bench_cores_text()
{
	int cores = bench_cores();
	return "on " + std::to_string(cores) + (cores == 1 ? " core" : " cores");
}

uint64_t bench_rss_bytes()
{
	FILE *file = fopen("/proc/self/statm", "r");
	if (!file)
		return 0;
	unsigned long long size = 0, resident = 0;
	int got = fscanf(file, "%llu %llu", &size, &resident);
	fclose(file);
	// statm counts in pages: 2560 resident pages of 4096 bytes are 10 MiB.
	return got == 2 ? resident * (uint64_t)sysconf(_SC_PAGESIZE) : 0;
}

double bench_percentile(std::vector<double> samples, double p)
{
	if (samples.empty())
		return 0.0;
	std::sort(samples.begin(), samples.end());
	// Rounds to the nearest rank and does not interpolate: for p = 0.5 and 4 samples, 0.5 * 3 +
	// 0.5 = 2, the third smallest.
	size_t index = (size_t)(p * (double)(samples.size() - 1) + 0.5);
	return samples[std::min(index, samples.size() - 1)];
}

void bench_wait_histogram::add(uint64_t wait_ns)
{
	// A wait of 2500 ns goes into bucket 2; waits beyond the range all go into the last bucket,
	// while max_ns keeps their true size.
	size_t us = (size_t)(wait_ns / 1000);
	bucket[std::min(us, BUCKETS - 1)].fetch_add(1, std::memory_order_relaxed);
	count.fetch_add(1, std::memory_order_relaxed);
	total_ns.fetch_add(wait_ns, std::memory_order_relaxed);
	uint64_t seen = max_ns.load(std::memory_order_relaxed);
	// A failed exchange reloads seen, so the loop ends once this wait is stored or another thread
	// has stored one at least as large.
	while (wait_ns > seen && !max_ns.compare_exchange_weak(seen, wait_ns, std::memory_order_relaxed)) {
	}
}

// Fields are cleared one by one, so threads should not be adding meanwhile if the totals are to
// agree.
void bench_wait_histogram::clear()
{
	for (auto &b : bucket)
		b.store(0, std::memory_order_relaxed);
	count.store(0);
	max_ns.store(0);
	total_ns.store(0);
}

double bench_wait_histogram::percentile_ns(double p) const
{
	uint64_t total = count.load();
	if (total == 0)
		return 0.0;
	// With 100 samples and p = 0.5, wanted is 50 and the bucket holding the 51st smallest is
	// chosen; if that is bucket 2, the result is 3000 ns.
	uint64_t wanted = (uint64_t)(p * (double)total);
	uint64_t seen = 0;
	for (size_t i = 0; i < BUCKETS; i++) {
		seen += bucket[i].load(std::memory_order_relaxed);
		if (seen > wanted)
			return (double)(i + 1) * 1000.0; /* the upper edge of the bucket */
	}
	// Reached for p = 1, where the running sum can equal but not exceed wanted.
	return (double)max_ns.load();
}

// The fallback applies only when the name is absent; text that is not a number gives 0, as strtod
// does.
double bench_arg_double(int argc, char **argv, const char *name, double fallback)
{
	const char *text = bench_arg_text(argc, argv, name, nullptr);
	return text ? strtod(text, nullptr) : fallback;
}

const char *bench_arg_text(int argc, char **argv, const char *name, const char *fallback)
{
	// Stops one short of the end, so a name given last, without a value, yields the fallback. The
	// first match wins.
	for (int i = 1; i + 1 < argc; i++) {
		if (strcmp(argv[i], name) == 0)
			return argv[i + 1];
	}
	return fallback;
}

bool bench_arg_flag(int argc, char **argv, const char *name)
{
	for (int i = 1; i < argc; i++) {
		if (strcmp(argv[i], name) == 0)
			return true;
	}
	return false;
}

const char *bench_verdict(bool met)
{
	return met ? "met" : "MISSED";
}
