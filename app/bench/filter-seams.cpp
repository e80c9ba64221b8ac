/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * Link-time seams (ld --wrap) around the calls of the filter's objects that
 * the figures are taken from. They time, tag and count what the filter's code
 * does and pass every call on unchanged.
 */
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#include <util/platform.h>

#include <algorithm>

#include "filter-bench.h"
#include "host-rig.h"

extern "C" {
void *__real_direct_filter_create(obs_data_t *settings, obs_source_t *source);
void __real_direct_filter_render(void *data, gs_effect_t *effect);
void __real_direct_filter_tick(void *data, float seconds);
int __real_pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*entry)(void *), void *arg);
int __real_pthread_mutex_lock(pthread_mutex_t *mutex);
uint64_t __real_os_gettime_ns(void);
ssize_t __real_send(int fd, const void *buffer, size_t length, int flags);
int __real_connect(int fd, const struct sockaddr *addr, socklen_t length);
int __real_usleep(useconds_t microseconds);
void __real_gs_texture_set_image(gs_texture_t *tex, const uint8_t *data, uint32_t linesize, bool invert);
void *__real_malloc(size_t size);
void *__real_calloc(size_t count, size_t size);
void *__real_realloc(void *ptr, size_t size);
}

std::atomic<direct_filter *> instance{nullptr};
std::atomic<bool> measuring{false};
std::atomic<bool> latency_recording{false};
int filter_sockbuf;
std::atomic<int> filter_sndbuf_granted{-1};
std::atomic<pid_t> controller_pid{-1};
std::atomic<uint64_t> reader_publishes;
bench_arrivals reader_arrivals;
std::atomic<uint64_t> sender_takes;
std::atomic<uint64_t> sender_idle_polls;
std::atomic<void (*)()> on_take{nullptr};
std::atomic<picture_times *> link_times{nullptr};
std::atomic<clockid_t> sender_clock{CLOCK_THREAD_CPUTIME_ID};
std::atomic<clockid_t> reader_clock{CLOCK_THREAD_CPUTIME_ID};
std::atomic<uint64_t> own_allocs[TAG_COUNT];
bench_wait_histogram lock_waits[TAG_COUNT];

frame_costs direct_render_ns, bare_render_ns, bare_display_ns;
std::atomic<uint64_t> phase_started_ns;
std::atomic<uint64_t> direct_renders;
std::atomic<uint64_t> bare_display_renders;

latency_marks latency_captures, latency_draws;

/* A frame's sum is published once the next frame's first call comes: the reader never sees one still growing. */
void frame_costs::add(uint64_t frame_time, double value, bool timed)
{
	if (frame_time != last_frame_time) {
		last_frame_time = frame_time;
		frames.fetch_add(1, std::memory_order_relaxed);
		size_t at = used.load(std::memory_order_relaxed);
		if (pending_timed && at < ns.size()) {
			ns[at] = pending_ns;
			used.store(at + 1, std::memory_order_release);
		}
		pending_ns = 0.0;
		pending_timed = timed;
	}
	pending_ns += value;
}

std::vector<double> frame_costs::since(size_t from) const
{
	size_t end = used.load(std::memory_order_acquire);
	return std::vector<double>(ns.begin() + (long)std::min(from, end), ns.begin() + (long)end);
}

bool render_timed(uint64_t start_ns)
{
	return measuring.load() && start_ns > phase_started_ns.load() + PHASE_SETTLE_NS;
}

void latency_marks::add(int64_t number, uint64_t frame_time, uint64_t when_ns)
{
	size_t at = used.load(std::memory_order_relaxed);
	if (at < marks.size()) {
		marks[at] = {number, frame_time, when_ns};
		used.store(at + 1, std::memory_order_release);
	}
}

/* The sender's idle sleep, as its worker loop passes it to usleep. */
#define SENDER_IDLE_POLL_US 10000

struct start_record {
	void *(*entry)(void *);
	void *arg;
	int tag;
};
static start_record starts[64];
static std::atomic<unsigned> next_start;

static void *tagged_start(void *data)
{
	start_record *record = static_cast<start_record *>(data);
	bench_thread_tag = record->tag;
	(record->tag == TAG_SENDER ? sender_clock : reader_clock).store(bench_own_cpu_clock());
	return record->entry(record->arg);
}

extern "C" int __wrap_pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*entry)(void *), void *arg)
{
	int tag = entry == direct_filter_receive_thread ? TAG_READER
		  : entry == direct_filter_send_thread  ? TAG_SENDER
							: TAG_OTHER;
	if (tag == TAG_OTHER)
		return __real_pthread_create(thread, attr, entry, arg);
	start_record *record = &starts[next_start.fetch_add(1) % 64];
	*record = {entry, arg, tag};
	return __real_pthread_create(thread, attr, tagged_start, record);
}

extern "C" int __wrap_pthread_mutex_lock(pthread_mutex_t *mutex)
{
	direct_filter *filter = instance.load(std::memory_order_relaxed);
	if (!filter || mutex != &filter->mutex || !measuring.load(std::memory_order_relaxed))
		return __real_pthread_mutex_lock(mutex);
	uint64_t start = bench_now_ns();
	int result = __real_pthread_mutex_lock(mutex);
	lock_waits[bench_thread_tag].add(bench_now_ns() - start);
	return result;
}

/* The reader reads the clock under the lock right after copying a picture into output_frame. */
extern "C" uint64_t __wrap_os_gettime_ns(void)
{
	if (bench_thread_tag == TAG_READER) {
		reader_publishes.fetch_add(1, std::memory_order_relaxed);
		reader_arrivals.arrive();
		picture_times *times = link_times.load();
		direct_filter *filter = instance.load();
		if (times && filter)
			times->stored(picture_number(filter->output_frame), bench_now_ns());
	}
	return __real_os_gettime_ns();
}

/* The sender sends a header right after it copied a picture, then the picture from its start. */
extern "C" ssize_t __wrap_send(int fd, const void *buffer, size_t length, int flags)
{
	static thread_local uint64_t header_sent_ns;
	static thread_local bool picture_next;
	if (bench_thread_tag == TAG_SENDER) {
		if (length == FRAME_HEADER_BYTES) {
			header_sent_ns = bench_now_ns();
			picture_next = true;
			sender_takes.fetch_add(1);
			void (*hook)() = on_take.load();
			if (hook)
				hook();
		} else if (picture_next) {
			picture_next = false;
			picture_times *times = link_times.load();
			if (times)
				times->taken(picture_number(static_cast<const uint8_t *>(buffer)), header_sent_ns);
		}
	}
	return __real_send(fd, buffer, length, flags);
}

extern "C" int __wrap_connect(int fd, const struct sockaddr *addr, socklen_t length)
{
	bool worker = bench_thread_tag == TAG_READER || bench_thread_tag == TAG_SENDER;
	if (worker) {
		int granted = bench_apply_sockbuf(fd, filter_sockbuf);
		if (bench_thread_tag == TAG_SENDER)
			filter_sndbuf_granted.store(granted);
	}
	int result = __real_connect(fd, addr, length);
	if (result == 0 && bench_thread_tag == TAG_SENDER)
		controller_pid.store(bench_peer_pid(fd));
	return result;
}

extern "C" int __wrap_usleep(useconds_t microseconds)
{
	if (bench_thread_tag == TAG_SENDER && microseconds == SENDER_IDLE_POLL_US)
		sender_idle_polls.fetch_add(1, std::memory_order_relaxed);
	return __real_usleep(microseconds);
}

extern "C" void *__wrap_direct_filter_create(obs_data_t *settings, obs_source_t *source)
{
	direct_filter *filter = static_cast<direct_filter *>(__real_direct_filter_create(settings, source));
	instance.store(filter);
	return filter;
}

/*
 * Times each call, summed per host frame. While the latency is recorded, the
 * picture that render has put into input_frame (render is its only writer,
 * on this thread) is logged when it is a new one: that is its capture.
 */
extern "C" void __wrap_direct_filter_render(void *data, gs_effect_t *effect)
{
	int saved = bench_thread_tag;
	bench_thread_tag = TAG_GRAPHICS;
	uint64_t start = bench_now_ns();
	__real_direct_filter_render(data, effect);
	uint64_t end = bench_now_ns();
	bench_thread_tag = saved;
	direct_renders.fetch_add(1, std::memory_order_relaxed);
	uint64_t frame_time = obs_get_video_frame_time();
	direct_render_ns.add(frame_time, (double)(end - start), render_timed(start));
	if (latency_recording.load()) {
		static int64_t last_captured = -1;
		direct_filter *filter = static_cast<direct_filter *>(data);
		int64_t captured = rig_moving_frame_number(filter->input_frame, FRAME_STRIDE);
		if (captured >= 0 && captured != last_captured) {
			last_captured = captured;
			latency_captures.add(captured, frame_time, end);
		}
	}
}

extern "C" void __wrap_direct_filter_tick(void *data, float seconds)
{
	int saved = bench_thread_tag;
	bench_thread_tag = TAG_TICK;
	__real_direct_filter_tick(data, seconds);
	bench_thread_tag = saved;
}

/*
 * render uploads a processed picture or black into its texture just before
 * it draws it: a processed picture's first upload is its first draw. (An
 * older render uploaded on every call, under the lock; a newer one only when
 * the picture changes, after releasing it. Either way the data is whole.)
 */
extern "C" void __wrap_gs_texture_set_image(gs_texture_t *tex, const uint8_t *data, uint32_t linesize, bool invert)
{
	direct_filter *filter = instance.load();
	if (latency_recording.load() && filter && tex == filter->texture && data != filter->black_frame) {
		static int64_t last_drawn = -1;
		int64_t shown = rig_moving_frame_number(data, FRAME_STRIDE);
		if (shown > last_drawn) {
			last_drawn = shown;
			latency_draws.add(shown, obs_get_video_frame_time(), bench_now_ns());
		}
	}
	__real_gs_texture_set_image(tex, data, linesize, invert);
}

extern "C" void *__wrap_malloc(size_t size)
{
	own_allocs[bench_thread_tag].fetch_add(1, std::memory_order_relaxed);
	return __real_malloc(size);
}

extern "C" void *__wrap_calloc(size_t count, size_t size)
{
	own_allocs[bench_thread_tag].fetch_add(1, std::memory_order_relaxed);
	return __real_calloc(count, size);
}

extern "C" void *__wrap_realloc(void *ptr, size_t size)
{
	own_allocs[bench_thread_tag].fetch_add(1, std::memory_order_relaxed);
	return __real_realloc(ptr, size);
}
