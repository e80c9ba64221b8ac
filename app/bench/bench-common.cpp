#include "bench-common.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "frame-format.h"

thread_local int bench_thread_tag = TAG_OTHER;
std::atomic<uint64_t> bench_allocs[TAG_COUNT];

/* The chunk size of the filter module's socket calls: the ceiling moves data the same way. */
#define CEILING_CHUNK ((size_t)1048576)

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

int bench_sndbuf_of(int fd)
{
	int size = 0;
	socklen_t length = sizeof(size);
	if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &length) != 0)
		return -1;
	return size;
}

int bench_apply_sockbuf(int fd, int bytes)
{
	if (bytes > 0) {
		setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
		setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
	}
	return bench_sndbuf_of(fd);
}

static bool move_all(int fd, uint8_t *data, size_t length, bool sending)
{
	size_t done = 0;
	while (done < length) {
		size_t want = std::min(length - done, CEILING_CHUNK);
		ssize_t moved = sending ? send(fd, data + done, want, MSG_NOSIGNAL) : recv(fd, data + done, want, 0);
		if (moved <= 0)
			return false;
		done += (size_t)moved;
	}
	return true;
}

double bench_socket_ceiling(double seconds, int sockbuf_bytes, int *effective_sndbuf)
{
	int fds[2];
	if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
		return 0.0;
	int granted = bench_apply_sockbuf(fds[0], sockbuf_bytes);
	bench_apply_sockbuf(fds[1], sockbuf_bytes);
	if (effective_sndbuf)
		*effective_sndbuf = granted;

	const size_t message = FRAME_HEADER_BYTES + FRAME_BYTES;
	std::vector<uint8_t> out(message, 0x5a), in(message, 0);
	std::atomic<bool> stop{false};
	std::thread sender([&] {
		while (!stop.load() && move_all(fds[0], out.data(), message, true)) {
		}
		shutdown(fds[0], SHUT_WR);
	});

	/* A short warm-up, then messages counted over the window. */
	uint64_t warm_end = bench_now_ns() + 200000000ULL;
	while (bench_now_ns() < warm_end && move_all(fds[1], in.data(), message, false)) {
	}
	uint64_t start = bench_now_ns();
	uint64_t end = start + (uint64_t)(seconds * 1e9);
	uint64_t count = 0;
	uint64_t now = start;
	while (now < end && move_all(fds[1], in.data(), message, false)) {
		count++;
		now = bench_now_ns();
	}
	stop.store(true);
	/* Drain whatever the sender still has in flight so that it sees stop. */
	while (move_all(fds[1], in.data(), message, false)) {
	}
	sender.join();
	close(fds[0]);
	close(fds[1]);
	return (double)count / ((double)(now - start) / 1e9);
}

double bench_picture_copy_ns()
{
	std::vector<uint8_t> from(FRAME_BYTES, 1), to(FRAME_BYTES, 2);
	std::vector<double> times;
	for (int i = 0; i < 41; i++) {
		from[(size_t)i] = (uint8_t)i;
		uint64_t start = bench_now_ns();
		memcpy(to.data(), from.data(), FRAME_BYTES);
		times.push_back((double)(bench_now_ns() - start));
		if (to[(size_t)i] != (uint8_t)i)
			abort();
	}
	return bench_percentile(times, 0.5);
}

uint64_t bench_rss_bytes()
{
	FILE *file = fopen("/proc/self/statm", "r");
	if (!file)
		return 0;
	unsigned long long size = 0, resident = 0;
	int got = fscanf(file, "%llu %llu", &size, &resident);
	fclose(file);
	return got == 2 ? resident * (uint64_t)sysconf(_SC_PAGESIZE) : 0;
}

double bench_percentile(std::vector<double> samples, double p)
{
	if (samples.empty())
		return 0.0;
	std::sort(samples.begin(), samples.end());
	size_t index = (size_t)(p * (double)(samples.size() - 1) + 0.5);
	return samples[std::min(index, samples.size() - 1)];
}

void bench_wait_histogram::add(uint64_t wait_ns)
{
	size_t us = (size_t)(wait_ns / 1000);
	bucket[std::min(us, BUCKETS - 1)].fetch_add(1, std::memory_order_relaxed);
	count.fetch_add(1, std::memory_order_relaxed);
	total_ns.fetch_add(wait_ns, std::memory_order_relaxed);
	uint64_t seen = max_ns.load(std::memory_order_relaxed);
	while (wait_ns > seen && !max_ns.compare_exchange_weak(seen, wait_ns, std::memory_order_relaxed)) {
	}
}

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
	uint64_t wanted = (uint64_t)(p * (double)total);
	uint64_t seen = 0;
	for (size_t i = 0; i < BUCKETS; i++) {
		seen += bucket[i].load(std::memory_order_relaxed);
		if (seen > wanted)
			return (double)(i + 1) * 1000.0; /* the upper edge of the bucket */
	}
	return (double)max_ns.load();
}

double bench_arg_double(int argc, char **argv, const char *name, double fallback)
{
	for (int i = 1; i + 1 < argc; i++) {
		if (strcmp(argv[i], name) == 0)
			return strtod(argv[i + 1], nullptr);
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
