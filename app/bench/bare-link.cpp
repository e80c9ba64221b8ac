/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "bare-link.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>

#include "bench-common.h"
#include "frame-format.h"
#include "names.h"

/* The filter's largest socket call, and the send buffer it asks for on its input stream. */
#define CHUNK_MAX         ((size_t)1048576)
#define FILTER_SEND_BYTES 1048576

#define MESSAGE_BYTES (FRAME_HEADER_BYTES + FRAME_BYTES)

std::string bench_echo_path(const char *channel)
{
	// 108 bytes is the size of sun_path on Linux, so a path that fits here also fits the socket
	// address in connect_echo.
	char path[108];
	snprintf(path, sizeof(path), CHANNEL_PATH_PATTERN, channel, (unsigned)getuid());
	return path;
}

// Moves exactly length bytes in calls of at most CHUNK_MAX, picking up after short transfers.
// False means an error or, when receiving, that the peer closed its end; part of the data may have
// moved by then, so callers give up the stream. MSG_NOSIGNAL turns a send to a closed peer into an
// error return instead of a SIGPIPE that would end the process.
static bool move_all(int fd, uint8_t *data, size_t length, bool sending)
{
	size_t done = 0;
	while (done < length) {
		size_t want = std::min(length - done, CHUNK_MAX);
		ssize_t moved = sending ? send(fd, data + done, want, MSG_NOSIGNAL) : recv(fd, data + done, want, 0);
		if (moved <= 0)
			return false;
		done += (size_t)moved;
	}
	return true;
}

/* Fresh pages, touched, so that no page fault falls into a measurement. */
static uint8_t *touched_picture(uint8_t fill)
{
	// Room for header and picture, though some users fill only FRAME_BYTES of it. It comes from
	// malloc, so it must go back through free; null when memory runs out.
	uint8_t *picture = static_cast<uint8_t *>(malloc(MESSAGE_BYTES));
	if (picture)
		memset(picture, fill, MESSAGE_BYTES);
	return picture;
}

// The sender thread pushes the same message over and over while the calling thread receives and
// counts. Messages that arrive during the warm-up are received but not counted. Returns 0 when no
// socket pair could be made or fewer than two messages fell into the measured time.
double bench_one_hop(double seconds, double settle_seconds, int sockbuf_bytes, bool copy_out, int *effective_sndbuf)
{
	int fds[2];
	if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
		return 0.0;
	int granted = bench_apply_sockbuf(fds[0], sockbuf_bytes);
	bench_apply_sockbuf(fds[1], sockbuf_bytes);
	if (effective_sndbuf)
		*effective_sndbuf = granted;

	std::vector<uint8_t> out(MESSAGE_BYTES, 0x5a), in(MESSAGE_BYTES, 0), copy(FRAME_BYTES, 0);
	std::atomic<bool> stop{false};
	std::thread sender([&] {
		while (!stop.load() && move_all(fds[0], out.data(), MESSAGE_BYTES, true)) {
		}
		// The end of stream this causes is what ends the drain loop below.
		shutdown(fds[0], SHUT_WR);
	});

	uint64_t start = bench_now_ns() + (uint64_t)(settle_seconds * 1e9);
	uint64_t end = start + (uint64_t)(seconds * 1e9);
	uint64_t counted_from = 0, count = 0, now = bench_now_ns();
	while (now < end && move_all(fds[1], in.data(), MESSAGE_BYTES, false)) {
		if (copy_out)
			memcpy(copy.data(), in.data() + FRAME_HEADER_BYTES, FRAME_BYTES);
		now = bench_now_ns();
		if (now < start)
			continue;
		// The first message after the warm-up only starts the clock, so count holds intervals, not
		// messages: 101 messages with 1 s between the first and the last give 100 a second.
		if (counted_from == 0)
			counted_from = now;
		else
			count++;
	}
	stop.store(true);
	/* Drain whatever the sender still has in flight so that it sees stop. */
	while (move_all(fds[1], in.data(), MESSAGE_BYTES, false)) {
	}
	// Join before closing: the sender still uses fds[0] until its shutdown call is done.
	sender.join();
	close(fds[0]);
	close(fds[1]);
	return counted_from && now > counted_from ? (double)count / ((double)(now - counted_from) / 1e9) : 0.0;
}

// Claims the slot for a new picture, dropping the one TIMES_SLOTS numbers earlier. The old times
// are zeroed first and the number is stored last, so whoever finds the number in the slot also
// finds its made time and no times left from its predecessor.
void picture_times::made(uint64_t number, uint64_t when_ns)
{
	slot &s = slots[number % TIMES_SLOTS];
	s.taken_ns.store(0);
	s.stored_ns.store(0);
	s.made_ns.store(when_ns);
	s.number.store(number);
}

// A slot that has passed to another number is left alone, so a late report cannot spoil a newer
// picture's times.
void picture_times::taken(uint64_t number, uint64_t when_ns)
{
	slot &s = slots[number % TIMES_SLOTS];
	if (s.number.load() == number)
		s.taken_ns.store(when_ns);
}

// Only the first report for a number counts; a picture seen again keeps its earliest time.
void picture_times::stored(uint64_t number, uint64_t when_ns)
{
	slot &s = slots[number % TIMES_SLOTS];
	if (s.number.load() == number && s.stored_ns.load() == 0)
		s.stored_ns.store(when_ns);
}

latency_stats picture_latencies(const picture_times *times, uint64_t first, uint64_t end)
{
	latency_stats stats = {0, 0, 0.0, 0.0, 0.0, {}};
	std::vector<double> pickup, transfer;
	for (uint64_t number = first; number < end; number++) {
		const picture_times::slot &s = times->slots[number % TIMES_SLOTS];
		// The times are read before the number is checked. If made() reuses the slot meanwhile,
		// the reader sees either a zero time or another number, and the picture counts as lost
		// instead of giving a mixed latency.
		uint64_t made = s.made_ns.load(), taken = s.taken_ns.load(), stored = s.stored_ns.load();
		if (s.number.load() != number || taken == 0 || stored == 0) {
			stats.lost++;
			continue;
		}
		stats.whole_samples.push_back((double)(stored - made) / 1e6);
		pickup.push_back((double)(taken - made) / 1e6);
		transfer.push_back((double)(stored - taken) / 1e6);
	}
	stats.pictures = stats.whole_samples.size();
	stats.whole_ms = bench_percentile(stats.whole_samples, 0.5);
	stats.pickup_ms = bench_percentile(pickup, 0.5);
	stats.transfer_ms = bench_percentile(transfer, 0.5);
	return stats;
}

uint64_t picture_number(const uint8_t *picture)
{
	uint64_t number;
	memcpy(&number, picture, sizeof(number));
	return number;
}

void set_picture_number(uint8_t *picture, uint64_t number)
{
	memcpy(picture, &number, sizeof(number));
}

// Returns a connected socket that the caller must close, or -1. The buffers are sized before
// connecting, and a positive sockbuf_bytes replaces what ask_sndbuf asked for.
static int connect_echo(const char *channel, int ask_sndbuf, int sockbuf_bytes)
{
	int fd = socket(AF_UNIX, SOCK_STREAM, 0);
	if (fd < 0)
		return -1;
	if (ask_sndbuf > 0)
		setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &ask_sndbuf, sizeof(ask_sndbuf));
	bench_apply_sockbuf(fd, sockbuf_bytes);
	sockaddr_un addr = {};
	addr.sun_family = AF_UNIX;
	snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", bench_echo_path(channel).c_str());
	if (connect(fd, (const sockaddr *)&addr, sizeof(addr)) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

// At 80 fps the interval is 12.5 ms. With index 3 and 60 ms gone since the epoch, now is past 50
// ms, so index becomes 60 / 12.5 + 1 = 5 and the due time 62.5 ms; the pictures between are
// skipped, not sent in a burst.
uint64_t pace_due_ns(uint64_t epoch_ns, double fps, uint64_t *index)
{
	uint64_t interval = (uint64_t)(1e9 / fps);
	uint64_t now = bench_now_ns();
	/* A sender that fell more than an interval behind skips ahead, as a frame clock does. */
	if (now > epoch_ns + (*index + 1) * interval)
		*index = (now - epoch_ns) / interval + 1;
	return epoch_ns + *index * interval;
}

static void send_pictures(bare_round_trip *trip)
{
	// Published so that another thread can read this thread's CPU time.
	trip->sender_clock.store(bench_own_cpu_clock());
	uint64_t epoch_seen = 0, index = 0;
	while (!trip->stop.load()) {
		double fps = trip->fps.load();
		if (fps < 0) {
			bench_sleep_ms(1);
			continue;
		}
		if (fps > 0) {
			uint64_t epoch = trip->pace_epoch_ns.load();
			// A new epoch means the pace was set anew: counting restarts at 0, and the first
			// picture is due at once.
			if (epoch != epoch_seen) {
				epoch_seen = epoch;
				index = 0;
			}
			uint64_t due = pace_due_ns(epoch, fps, &index);
			/* Short sleeps, so that a change of pace is seen. */
			if (bench_now_ns() < due) {
				bench_sleep_until_ns(std::min(due, bench_now_ns() + 2000000));
				continue;
			}
			index++;
		}
		// Numbers start at 1, so 0 never stands for a picture.
		uint64_t number = trip->made.fetch_add(1) + 1;
		set_picture_number(trip->staging, number);
		if (trip->times)
			trip->times->made(number, bench_now_ns());
		// This copy stands for reading the staging buffer; it lies between the made and taken
		// times, so pickup latency includes it.
		memcpy(trip->send_buffer, trip->staging, FRAME_BYTES);
		if (trip->times)
			trip->times->taken(number, bench_now_ns());
		if (!move_all(trip->send_fd, const_cast<uint8_t *>(FRAME_HEADER), FRAME_HEADER_BYTES, true) ||
		    !move_all(trip->send_fd, trip->send_buffer, FRAME_BYTES, true))
			break;
		trip->sent.fetch_add(1);
	}
}

// Blocks in recv between pictures, so the stop flag alone does not end it; bare_round_trip_close
// also shuts the socket down. The copy into upload comes before the stored time and is part of the
// transfer latency.
static void receive_pictures(bare_round_trip *trip)
{
	trip->receiver_clock.store(bench_own_cpu_clock());
	uint8_t header[FRAME_HEADER_BYTES];
	while (!trip->stop.load()) {
		if (!move_all(trip->receive_fd, header, sizeof(header), false) ||
		    !move_all(trip->receive_fd, trip->receive_buffer, FRAME_BYTES, false))
			break;
		memcpy(trip->upload, trip->receive_buffer, FRAME_BYTES);
		if (trip->times)
			trip->times->stored(picture_number(trip->upload), bench_now_ns());
		trip->received.fetch_add(1);
		trip->arrivals.arrive();
	}
}

// Also serves a failed open, where some pointers may be null, which free accepts.
static void release_buffers(bare_round_trip *trip)
{
	free(trip->staging);
	free(trip->send_buffer);
	free(trip->receive_buffer);
	free(trip->upload);
	trip->staging = trip->send_buffer = trip->receive_buffer = trip->upload = nullptr;
}

bool bare_round_trip_open(bare_round_trip *trip, int sockbuf_bytes, picture_times *times)
{
	trip->times = times;
	trip->stop.store(false);
	// Negative is paused: the sender idles until bare_round_trip_pace is called.
	trip->fps.store(-1.0);
	trip->made.store(0);
	trip->sent.store(0);
	trip->received.store(0);
	trip->staging = touched_picture(0x80);
	trip->send_buffer = touched_picture(0);
	trip->receive_buffer = touched_picture(0);
	trip->upload = touched_picture(0);
	trip->send_fd = connect_echo(BENCH_ECHO_IN, FILTER_SEND_BYTES, sockbuf_bytes);
	trip->receive_fd = trip->send_fd == -1 ? -1 : connect_echo(BENCH_ECHO_OUT, 0, sockbuf_bytes);
	if (!trip->staging || !trip->send_buffer || !trip->receive_buffer || !trip->upload || trip->receive_fd == -1) {
		if (trip->send_fd != -1)
			close(trip->send_fd);
		release_buffers(trip);
		return false;
	}
	trip->granted_sndbuf = bench_sndbuf_of(trip->send_fd);
	trip->peer = bench_peer_pid(trip->send_fd);
	// The threads start last, once the buffers and sockets they use are set. They keep the
	// pointer, so trip must stay where it is until bare_round_trip_close has joined them.
	trip->receiver = std::thread(receive_pictures, trip);
	trip->sender = std::thread(send_pictures, trip);
	return true;
}

void bare_round_trip_pace(bare_round_trip *trip, double fps)
{
	// The epoch goes first, so a sender that sees the new rate also sees its epoch.
	trip->pace_epoch_ns.store(bench_now_ns());
	trip->fps.store(fps);
}

// Call only after a successful open. Shutting the sockets down wakes threads blocked in send or
// recv; descriptors and buffers are released only after both joins, since the threads use them
// until they return.
void bare_round_trip_close(bare_round_trip *trip)
{
	trip->stop.store(true);
	shutdown(trip->send_fd, SHUT_RDWR);
	shutdown(trip->receive_fd, SHUT_RDWR);
	trip->sender.join();
	trip->receiver.join();
	close(trip->send_fd);
	close(trip->receive_fd);
	release_buffers(trip);
}

double bench_picture_copy_ns(bool rotating)
{
	/* 16 buffers of 3.5 MiB: 56 MiB between two uses of one buffer, beyond a last-level cache of 32 MiB. */
	const size_t ring = rotating ? 16 : 2;
	std::vector<uint8_t *> buffers(ring);
	for (size_t i = 0; i < ring; i++)
		buffers[i] = touched_picture((uint8_t)i);
	std::vector<double> times;
	// Each copy's target is the next copy's source. With 16 buffers a target was last touched 15
	// copies before; with 2 it was touched by the copy just before.
	for (size_t i = 0; i < 48; i++) {
		uint8_t *from = buffers[i % ring], *to = buffers[(i + 1) % ring];
		// A new value goes into the source each time and is checked in the target afterwards, so
		// the copy has a result that is used and cannot be optimised away.
		from[i] = (uint8_t)i;
		uint64_t start = bench_now_ns();
		memcpy(to, from, FRAME_BYTES);
		times.push_back((double)(bench_now_ns() - start));
		if (to[i] != (uint8_t)i)
			abort();
	}
	for (uint8_t *buffer : buffers)
		free(buffer);
	return bench_percentile(times, 0.5);
}
