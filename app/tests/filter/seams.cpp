/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "seams.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <string.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <atomic>
#include <mutex>

#include <obs.h>

#include "direct-filter.h"
#include "fake-peer.h"

extern "C" {
/* operator new(size_t, const std::nothrow_t &) and the sized operator delete, as the linker names them. */
void *__real__ZnwmRKSt9nothrow_t(size_t size, const std::nothrow_t &tag);
void __real__ZdlPvm(void *ptr, size_t size);
// With the linker's --wrap option, a call to malloc lands in __wrap_malloc, and __real_malloc
// reaches the function that was wrapped. A wrapper that called the plain name would call itself
// again.
void *__real_malloc(size_t size);
void *__real_calloc(size_t count, size_t size);
void __real_free(void *ptr);
int __real_pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*entry)(void *), void *arg);
int __real_pthread_join(pthread_t thread, void **result);
int __real_pthread_mutex_init(pthread_mutex_t *mutex, const pthread_mutexattr_t *attr);
int __real_pthread_mutex_destroy(pthread_mutex_t *mutex);
gs_effect_t *__real_obs_get_base_effect(enum obs_base_effect effect);
gs_texture_t *__real_gs_texture_create(uint32_t width, uint32_t height, enum gs_color_format format, uint32_t levels,
				       const uint8_t **data, uint32_t flags);
gs_texrender_t *__real_gs_texrender_create(enum gs_color_format format, enum gs_zstencil_format zsformat);
gs_stagesurf_t *__real_gs_stagesurface_create(uint32_t width, uint32_t height, enum gs_color_format format);
void __real_gs_texture_destroy(gs_texture_t *texture);
void __real_gs_texrender_destroy(gs_texrender_t *texrender);
void __real_gs_stagesurface_destroy(gs_stagesurf_t *stagesurf);
void __real_direct_filter_update(void *data, obs_data_t *settings);
ssize_t __real_recv(int fd, void *buffer, size_t length, int flags);
ssize_t __real_send(int fd, const void *buffer, size_t length, int flags);
int __real_connect(int fd, const struct sockaddr *addr, socklen_t length);
int __real_open(const char *path, int flags, ...);
obs_data_t *__real_obs_data_create_from_json(const char *json);
uint64_t __real_os_gettime_ns(void);
}

// Guards the plan, the lists and the plain counters below. It isn't recursive, so code that holds
// it pushes to event_list() directly; record() would lock again and hang.
static std::mutex seam_lock;
static seam_plan plan;

/*
 * Made on first use and never destroyed: the wrapped calls come from static
 * initialisers and exit handlers of the test's libraries as well.
 */
static std::vector<std::string> &event_list()
{
	static auto *list = new std::vector<std::string>;
	return *list;
}

// Picture-sized blocks handed out by the malloc and calloc wrappers and not yet freed. seam_reset
// leaves this list alone, so a picture allocated before a reset still counts as live after it.
static std::vector<void *> &picture_list()
{
	static auto *list = new std::vector<void *>;
	return *list;
}
/* The workers started and not yet joined, by thread. */
static std::vector<std::pair<pthread_t, seam_thread>> &worker_list()
{
	static auto *list = new std::vector<std::pair<pthread_t, seam_thread>>;
	return *list;
}

/* The newest instance record allocated: only its lock's events are recorded. */
static void *newest_record;
static int picture_allocs;
static int thread_starts;
static size_t max_recv, max_send;
static std::vector<size_t> send_requests;
static int recv_calls;
// Indexed by seam_thread, whose values therefore have to stay within 0 to 3.
static int connects[4];
static int settings_opens;
static int settings_parses;
// 0 means that the real clock runs. Being atomic, it lets the clock wrapper work without
// seam_lock.
static std::atomic<uint64_t> fixed_clock;
static std::atomic<double> failed_start_at;

// Every thread starts as "other"; run_worker marks the workers and seam_watch_this_thread marks a
// test's own thread.
static thread_local seam_thread current_thread = SEAM_OTHER_THREAD;

static void record(const std::string &event)
{
	std::lock_guard<std::mutex> hold(seam_lock);
	event_list().push_back(event);
}

// A watched thread has its recv and send calls counted as a worker's are, but its picture
// allocations still go by number, like those of other threads.
void seam_watch_this_thread(bool watch)
{
	current_thread = watch ? SEAM_WATCHED_THREAD : SEAM_OTHER_THREAD;
}

static const char *thread_name(seam_thread thread)
{
	return thread == SEAM_READER ? "reader" : thread == SEAM_SENDER ? "sender" : "other";
}

// Starts a new recording under new_plan. The live pictures, the workers not yet joined, the newest
// record, the fixed clock and the time of the last failed start all carry over.
void seam_reset(const seam_plan &new_plan)
{
	std::lock_guard<std::mutex> hold(seam_lock);
	plan = new_plan;
	event_list().clear();
	picture_allocs = 0;
	thread_starts = 0;
	max_recv = max_send = 0;
	send_requests.clear();
	recv_calls = 0;
	connects[0] = connects[1] = connects[2] = connects[3] = 0;
	settings_opens = 0;
	settings_parses = 0;
}

std::vector<std::string> seam_events()
{
	std::lock_guard<std::mutex> hold(seam_lock);
	return event_list();
}

int seam_live_pictures()
{
	std::lock_guard<std::mutex> hold(seam_lock);
	return (int)picture_list().size();
}

size_t seam_max_recv_request()
{
	std::lock_guard<std::mutex> hold(seam_lock);
	return max_recv;
}

size_t seam_max_send_request()
{
	std::lock_guard<std::mutex> hold(seam_lock);
	return max_send;
}

std::vector<size_t> seam_send_requests()
{
	std::lock_guard<std::mutex> hold(seam_lock);
	return send_requests;
}

int seam_recv_calls()
{
	std::lock_guard<std::mutex> hold(seam_lock);
	return recv_calls;
}

int seam_connect_calls(seam_thread thread)
{
	std::lock_guard<std::mutex> hold(seam_lock);
	return connects[thread];
}

/* Returns true when this picture-sized allocation is to fail; records it otherwise. */
static bool picture_alloc_fails()
{
	std::lock_guard<std::mutex> hold(seam_lock);
	// A worker's allocations are logged by thread name, not by number, since the order in which
	// the two workers allocate can vary. The plan fails all of the chosen worker's, not just one.
	if (current_thread == SEAM_READER || current_thread == SEAM_SENDER) {
		bool fail = plan.fail_worker_alloc == current_thread;
		event_list().push_back(std::string(fail ? "alloc_failed " : "alloc ") + thread_name(current_thread));
		return fail;
	}
	picture_allocs++;
	// The count goes up before the comparison, so the first allocation is 1 and a plan of 0 fails
	// none. With fail_picture_alloc at 2, the events read "alloc 1", "alloc_failed 2", "alloc 3".
	bool fail = picture_allocs == plan.fail_picture_alloc;
	event_list().push_back((fail ? "alloc_failed " : "alloc ") + std::to_string(picture_allocs));
	return fail;
}

static void *remember_picture(void *ptr)
{
	if (ptr) {
		std::lock_guard<std::mutex> hold(seam_lock);
		picture_list().push_back(ptr);
	}
	return ptr;
}

extern "C" void *__wrap_malloc(size_t size)
{
	// The exact size is what marks a block as a picture. Requests of other sizes pass through
	// without touching seam_lock.
	if (size == FRAME_BYTES) {
		if (picture_alloc_fails())
			return nullptr;
		return remember_picture(__real_malloc(size));
	}
	return __real_malloc(size);
}

extern "C" void *__wrap__ZnwmRKSt9nothrow_t(size_t size, const std::nothrow_t &tag)
{
	if (size != sizeof(direct_filter))
		return __real__ZnwmRKSt9nothrow_t(size, tag);
	std::lock_guard<std::mutex> hold(seam_lock);
	if (plan.fail_record_alloc) {
		event_list().push_back("record_alloc_failed");
		return nullptr;
	}
	newest_record = __real__ZnwmRKSt9nothrow_t(size, tag);
	event_list().push_back("record_alloc");
	return newest_record;
}

/* The test's own objects are deleted through here too, some of them while the seams hold their lock. */
static thread_local bool in_delete_seam;

extern "C" void __wrap__ZdlPvm(void *ptr, size_t size)
{
	if (ptr && size == sizeof(direct_filter) && !in_delete_seam) {
		// The push_back below can outgrow the list's buffer and delete the old one through this
		// same function. The flag makes that nested call skip the lock, which this thread already
		// holds.
		in_delete_seam = true;
		{
			std::lock_guard<std::mutex> hold(seam_lock);
			// Another object may have the same size, so the address decides. The event is logged
			// before the memory is really released.
			if (ptr == newest_record)
				event_list().push_back("record_free");
		}
		in_delete_seam = false;
	}
	__real__ZdlPvm(ptr, size);
}

extern "C" void *__wrap_calloc(size_t count, size_t size)
{
	// The product counts, so any split of FRAME_BYTES into count and size is taken for a picture.
	if (count * size == FRAME_BYTES) {
		if (picture_alloc_fails())
			return nullptr;
		return remember_picture(__real_calloc(count, size));
	}
	return __real_calloc(count, size);
}

extern "C" void __wrap_free(void *ptr)
{
	if (ptr) {
		// Each non-null free takes the lock, so nothing that runs under seam_lock may free through
		// this wrapper.
		std::lock_guard<std::mutex> hold(seam_lock);
		auto found = std::find(picture_list().begin(), picture_list().end(), ptr);
		if (found != picture_list().end()) {
			// The entry goes before the real free: afterwards another thread could be given the
			// same address, and its new entry might be erased instead.
			picture_list().erase(found);
			bool worker = current_thread == SEAM_READER || current_thread == SEAM_SENDER;
			event_list().push_back(worker ? std::string("free picture ") + thread_name(current_thread)
						      : std::string("free picture"));
		}
	}
	__real_free(ptr);
}

// Carries a worker's real entry point and argument, with its role, into the new thread. It lives
// on the heap because __wrap_pthread_create may return before the thread has read it.
struct trampoline {
	void *(*entry)(void *);
	void *arg;
	seam_thread thread;
};

static void *run_worker(void *data)
{
	// The new thread owns the trampoline: it copies it and deletes it at once, so nothing is held
	// while the worker runs.
	trampoline call = *static_cast<trampoline *>(data);
	delete static_cast<trampoline *>(data);
	// Set before the entry runs, so that the worker's very first allocation or socket call is put
	// down to it.
	current_thread = call.thread;
	void *result = call.entry(call.arg);
	int slow_exit_ms;
	{
		std::lock_guard<std::mutex> hold(seam_lock);
		slow_exit_ms = plan.slow_exit == call.thread ? plan.slow_exit_ms : 0;
	}
	// Sleeps without the lock, so the other threads can go on recording. The exit event comes
	// after the sleep, and a join has to wait for both.
	if (slow_exit_ms)
		usleep((useconds_t)slow_exit_ms * 1000);
	record(std::string("thread_exit ") + thread_name(call.thread));
	return result;
}

extern "C" int __wrap_pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*entry)(void *), void *arg)
{
	// Workers are recognised by their entry function. Threads with any other entry start unwrapped
	// and are neither counted nor recorded.
	seam_thread worker = entry == direct_filter_receive_thread ? SEAM_READER
			     : entry == direct_filter_send_thread  ? SEAM_SENDER
								   : SEAM_OTHER_THREAD;
	if (worker == SEAM_OTHER_THREAD)
		return __real_pthread_create(thread, attr, entry, arg);

	int start;
	bool fail;
	{
		std::lock_guard<std::mutex> hold(seam_lock);
		// Starts are numbered from 1 in the order they are asked for: fail_thread_start at 2 lets
		// the first worker run and fails the second.
		start = ++thread_starts;
		fail = start == plan.fail_thread_start;
	}
	if (fail) {
		int wait_ms;
		{
			std::lock_guard<std::mutex> hold(seam_lock);
			wait_ms = plan.fail_start_once_receiving ? plan.fail_start_wait_ms : 0;
		}
		// Holds the failure back until a counted thread has called recv, or for about wait_ms
		// polls of 1 ms. The lock must be free here, because seam_recv_calls and the recv wrapper
		// both take it.
		for (int waited = 0; waited < wait_ms && seam_recv_calls() == 0; waited++)
			usleep(1000);
	}
	// Logged before the thread exists, so that "thread_start" comes ahead of every event of the
	// new thread.
	record(std::string(fail ? "thread_start_failed " : "thread_start ") + thread_name(worker));
	if (fail) {
		failed_start_at = now_ms();
		// pthread_create reports failure by its return value, not through errno.
		return EAGAIN;
	}
	int result = __real_pthread_create(thread, attr, run_worker, new trampoline{entry, arg, worker});
	if (result == 0) {
		std::lock_guard<std::mutex> hold(seam_lock);
		worker_list().push_back({*thread, worker});
	}
	return result;
}

/* A worker's join is recorded once it has returned: the one event that says its thread is gone. */
extern "C" int __wrap_pthread_join(pthread_t thread, void **value)
{
	seam_thread worker = SEAM_OTHER_THREAD;
	{
		std::lock_guard<std::mutex> hold(seam_lock);
		auto &workers = worker_list();
		for (auto at = workers.begin(); at != workers.end(); ++at) {
			if (pthread_equal(at->first, thread)) {
				worker = at->second;
				// Taken out before the join, because the thread's id may be given to a new thread
				// once the join has returned.
				workers.erase(at);
				break;
			}
		}
	}
	int result = __real_pthread_join(thread, value);
	if (result == 0 && worker != SEAM_OTHER_THREAD)
		record(std::string("thread_joined ") + thread_name(worker));
	return result;
}

// Gives the lock back before returning, so that the callers can go on to record().
static bool is_filter_lock(pthread_mutex_t *mutex)
{
	std::lock_guard<std::mutex> hold(seam_lock);
	return newest_record && mutex == &static_cast<direct_filter *>(newest_record)->mutex;
}

extern "C" int __wrap_pthread_mutex_init(pthread_mutex_t *mutex, const pthread_mutexattr_t *attr)
{
	if (is_filter_lock(mutex))
		record("mutex_init");
	return __real_pthread_mutex_init(mutex, attr);
}

extern "C" int __wrap_pthread_mutex_destroy(pthread_mutex_t *mutex)
{
	if (is_filter_lock(mutex))
		record("mutex_destroy");
	return __real_pthread_mutex_destroy(mutex);
}

// There is no count here: every creation of the named kind returns null for as long as the plan
// stands.
static bool graphics_fails(const char *object)
{
	std::lock_guard<std::mutex> hold(seam_lock);
	return plan.fail_graphics == object;
}

extern "C" gs_effect_t *__wrap_obs_get_base_effect(enum obs_base_effect effect)
{
	return graphics_fails("effect") ? nullptr : __real_obs_get_base_effect(effect);
}

extern "C" gs_texture_t *__wrap_gs_texture_create(uint32_t width, uint32_t height, enum gs_color_format format,
						  uint32_t levels, const uint8_t **data, uint32_t flags)
{
	return graphics_fails("texture") ? nullptr
					 : __real_gs_texture_create(width, height, format, levels, data, flags);
}

extern "C" gs_texrender_t *__wrap_gs_texrender_create(enum gs_color_format format, enum gs_zstencil_format zsformat)
{
	return graphics_fails("texrender") ? nullptr : __real_gs_texrender_create(format, zsformat);
}

extern "C" gs_stagesurf_t *__wrap_gs_stagesurface_create(uint32_t width, uint32_t height, enum gs_color_format format)
{
	return graphics_fails("stagesurf") ? nullptr : __real_gs_stagesurface_create(width, height, format);
}

extern "C" void __wrap_gs_texture_destroy(gs_texture_t *texture)
{
	// Logs whether there was an object to destroy; null is passed on all the same.
	record(std::string("texture_destroy ") + (texture ? "obj" : "null"));
	__real_gs_texture_destroy(texture);
}

extern "C" void __wrap_gs_texrender_destroy(gs_texrender_t *texrender)
{
	record(std::string("texrender_destroy ") + (texrender ? "obj" : "null"));
	__real_gs_texrender_destroy(texrender);
}

extern "C" void __wrap_gs_stagesurface_destroy(gs_stagesurf_t *stagesurf)
{
	record(std::string("stagesurf_destroy ") + (stagesurf ? "obj" : "null"));
	__real_gs_stagesurface_destroy(stagesurf);
}

extern "C" void __wrap_direct_filter_update(void *data, obs_data_t *settings)
{
	record("update");
	__real_direct_filter_update(data, settings);
}

extern "C" ssize_t __wrap_recv(int fd, void *buffer, size_t length, int flags)
{
	if (current_thread != SEAM_OTHER_THREAD) {
		std::lock_guard<std::mutex> hold(seam_lock);
		// Keeps the length asked for, not the number of bytes that arrived.
		max_recv = std::max(max_recv, length);
		recv_calls++;
	}
	return __real_recv(fd, buffer, length, flags);
}

extern "C" ssize_t __wrap_send(int fd, const void *buffer, size_t length, int flags)
{
	size_t cap = 0;
	if (current_thread != SEAM_OTHER_THREAD) {
		std::lock_guard<std::mutex> hold(seam_lock);
		max_send = std::max(max_send, length);
		send_requests.push_back(length);
		cap = plan.send_cap;
	}
	// A cap of 0 means none. With send_cap at 1000, a request of 4096 is logged as 4096 but passed
	// on as 1000, so the caller sees a short send and has the rest left to send.
	return __real_send(fd, buffer, cap && length > cap ? cap : length, flags);
}

extern "C" int __wrap_connect(int fd, const struct sockaddr *addr, socklen_t length)
{
	{
		std::lock_guard<std::mutex> hold(seam_lock);
		// Counts attempts from every thread, whether or not they succeed.
		connects[current_thread]++;
	}
	return __real_connect(fd, addr, length);
}

double seam_failed_start_ms()
{
	// Stays 0 until a planned start failure has happened.
	return failed_start_at;
}

int seam_settings_opens()
{
	std::lock_guard<std::mutex> hold(seam_lock);
	return settings_opens;
}

int seam_settings_parses()
{
	std::lock_guard<std::mutex> hold(seam_lock);
	return settings_parses;
}

void seam_fix_clock(uint64_t ns)
{
	fixed_clock = ns;
}

extern "C" int __wrap_open(const char *path, int flags, ...)
{
	mode_t mode = 0;
	// The third argument exists only with O_CREAT; reading it otherwise would be undefined
	// behaviour.
	if (flags & O_CREAT) {
		va_list args;
		va_start(args, flags);
		mode = (mode_t)va_arg(args, int);
		va_end(args);
	}
	size_t length = strlen(path);
	const char *name = "/settings.json";
	// Counts read-only opens, even failing ones, of paths that end in "/settings.json". The length
	// test keeps the pointer inside the string: "/a/settings.json" has 16 characters and the name
	// 14, so the comparison starts at offset 2.
	if ((flags & O_ACCMODE) == O_RDONLY && length >= strlen(name) &&
	    strcmp(path + length - strlen(name), name) == 0) {
		std::lock_guard<std::mutex> hold(seam_lock);
		settings_opens++;
	}
	return __real_open(path, flags, mode);
}

extern "C" obs_data_t *__wrap_obs_data_create_from_json(const char *json)
{
	{
		std::lock_guard<std::mutex> hold(seam_lock);
		settings_parses++;
	}
	return __real_obs_data_create_from_json(json);
}

extern "C" uint64_t __wrap_os_gettime_ns(void)
{
	// Read once, so that a change from another thread between the test and the return can't make
	// this return 0.
	uint64_t fixed = fixed_clock;
	return fixed ? fixed : __real_os_gettime_ns();
}
