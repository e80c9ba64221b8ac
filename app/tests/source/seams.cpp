/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "seams.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <util/platform.h>

#include <algorithm>
#include <new>
#include <mutex>

#include "frame-format.h"
#include "redacted-source.h"

extern "C" {
/* operator new(size_t, const std::nothrow_t &) and the sized operator delete, as the linker names them. */
void *__real__ZnwmRKSt9nothrow_t(size_t size, const std::nothrow_t &tag);
void __real__ZdlPvm(void *ptr, size_t size);
void *__real_malloc(size_t size);
void __real_free(void *ptr);
int __real_pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*entry)(void *), void *arg);
int __real_socket(int domain, int type, int protocol);
int __real_connect(int fd, const struct sockaddr *addr, socklen_t length);
ssize_t __real_recv(int fd, void *buffer, size_t length, int flags);
void __real_obs_source_output_video(obs_source_t *source, const struct obs_source_frame *frame);
}

// Guards the plan, the allocation count and everything in seam_state. It is not recursive, so code
// holding it must not call record() or the seam_ readers, which lock it themselves.
static std::mutex seam_lock;
static seam_plan plan;
static int picture_allocs;

/* Made on first use and never destroyed: wrapped calls come from static initialisers and exit handlers too. */
struct seam_state {
	std::vector<std::string> events;
	std::vector<seam_output> outputs;
	std::vector<size_t> recv_requests;
	std::vector<std::pair<size_t, std::string>> addresses;
	// Buffers and records that are still live, found again by address when they are freed.
	std::vector<void *> pictures;
	std::vector<void *> records;
	uint64_t first_clear_ns = 0;
};
static seam_state &state()
{
	static auto *s = new seam_state;
	return *s;
}

// Set by run_receiver for its own thread, so the malloc, socket, connect and recv seams let calls
// from other threads through unrecorded.
static thread_local bool on_receiver = false;

static void record(const char *event)
{
	std::lock_guard<std::mutex> hold(seam_lock);
	state().events.push_back(event);
}

void seam_reset(const seam_plan &new_plan)
{
	std::lock_guard<std::mutex> hold(seam_lock);
	plan = new_plan;
	picture_allocs = 0;
	seam_state &s = state();
	// The pictures and records lists are not cleared: they describe memory still in use, whose
	// later free must still be recognised.
	s.events.clear();
	s.outputs.clear();
	s.recv_requests.clear();
	s.addresses.clear();
	s.first_clear_ns = 0;
}

std::vector<std::string> seam_events()
{
	std::lock_guard<std::mutex> hold(seam_lock);
	return state().events;
}

size_t seam_count(const std::string &event)
{
	// Works on a copy, so the lock is not held while counting.
	std::vector<std::string> events = seam_events();
	return (size_t)std::count(events.begin(), events.end(), event);
}

std::vector<seam_output> seam_outputs()
{
	std::lock_guard<std::mutex> hold(seam_lock);
	return state().outputs;
}

uint64_t seam_first_clear_ns()
{
	std::lock_guard<std::mutex> hold(seam_lock);
	return state().first_clear_ns;
}

std::vector<size_t> seam_recv_requests()
{
	std::lock_guard<std::mutex> hold(seam_lock);
	return state().recv_requests;
}

std::vector<std::pair<size_t, std::string>> seam_connect_addresses()
{
	std::lock_guard<std::mutex> hold(seam_lock);
	return state().addresses;
}

int seam_live_pictures()
{
	std::lock_guard<std::mutex> hold(seam_lock);
	return (int)state().pictures.size();
}

extern "C" void *__wrap__ZnwmRKSt9nothrow_t(size_t size, const std::nothrow_t &tag)
{
	// The record is recognised by its size alone. A failure returns null, which is how a nothrow
	// new reports it.
	if (size != sizeof(redacted_source))
		return __real__ZnwmRKSt9nothrow_t(size, tag);
	std::lock_guard<std::mutex> hold(seam_lock);
	bool fail = plan.fail_record_alloc;
	state().events.push_back(fail ? "record alloc failed" : "record alloc");
	if (fail)
		return nullptr;
	void *ptr = __real__ZnwmRKSt9nothrow_t(size, tag);
	state().records.push_back(ptr);
	return ptr;
}

/* The test's own objects are deleted through here too, some of them while the seams hold their lock. */
static thread_local bool in_delete_seam;

extern "C" void __wrap__ZdlPvm(void *ptr, size_t size)
{
	// The flag is per thread and sends a delete made inside the block below straight to the real
	// one. Without it, a nested delete of the same size would try to take seam_lock twice.
	if (ptr && size == sizeof(redacted_source) && !in_delete_seam) {
		in_delete_seam = true;
		{
			std::lock_guard<std::mutex> hold(seam_lock);
			seam_state &s = state();
			// The address tells a real record from another object that happens to have the same
			// size.
			auto found = std::find(s.records.begin(), s.records.end(), ptr);
			if (found != s.records.end()) {
				s.records.erase(found);
				s.events.push_back("record free");
			}
		}
		in_delete_seam = false;
	}
	__real__ZdlPvm(ptr, size);
}

extern "C" void *__wrap_malloc(size_t size)
{
	if (!on_receiver || size != FRAME_BYTES)
		return __real_malloc(size);
	std::lock_guard<std::mutex> hold(seam_lock);
	// The count goes up before the comparison, so a plan of 1 fails the first allocation and lets
	// the second (2) through. A plan of 0 never matches, as the count is then at least 1.
	bool fail = ++picture_allocs == plan.fail_picture_alloc;
	state().events.push_back(fail ? "picture alloc failed" : "picture alloc");
	if (fail)
		return nullptr;
	void *ptr = __real_malloc(size);
	state().pictures.push_back(ptr);
	return ptr;
}

extern "C" void __wrap_free(void *ptr)
{
	if (ptr) {
		std::lock_guard<std::mutex> hold(seam_lock);
		seam_state &s = state();
		auto picture = std::find(s.pictures.begin(), s.pictures.end(), ptr);
		if (picture != s.pictures.end()) {
			// The entry goes before the memory is really freed. Otherwise another thread could be
			// given the same address by malloc while the old entry was still listed.
			s.pictures.erase(picture);
			s.events.push_back("picture free");
		}
	}
	__real_free(ptr);
}

// Carries the original entry and argument through the single pointer that pthread_create passes
// on.
struct trampoline {
	void *(*entry)(void *);
	void *arg;
};

static void *run_receiver(void *data)
{
	// Copied and freed before the entry runs, so nothing is left to clean up afterwards.
	// on_receiver is set before the entry too, so that the thread's first calls are already seen.
	trampoline call = *static_cast<trampoline *>(data);
	delete static_cast<trampoline *>(data);
	on_receiver = true;
	void *result = call.entry(call.arg);
	record("thread exit");
	return result;
}

extern "C" int __wrap_pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*entry)(void *), void *arg)
{
	if (entry != redacted_source_receive_thread)
		return __real_pthread_create(thread, attr, entry, arg);
	bool fail;
	{
		// The lock is held only to read the plan, because record() takes it again.
		std::lock_guard<std::mutex> hold(seam_lock);
		fail = plan.fail_thread_start;
	}
	// Recorded before the thread exists, so it always precedes the new thread's own events.
	record(fail ? "thread start failed" : "thread start");
	if (fail)
		return EAGAIN;
	return __real_pthread_create(thread, attr, run_receiver, new trampoline{entry, arg});
}

extern "C" int __wrap_socket(int domain, int type, int protocol)
{
	if (!on_receiver)
		return __real_socket(domain, type, protocol);
	bool fail;
	{
		std::lock_guard<std::mutex> hold(seam_lock);
		fail = plan.fail_socket;
	}
	record(fail ? "socket failed" : "socket");
	if (fail) {
		// Set after record(), whose own work could otherwise change errno.
		errno = EMFILE;
		return -1;
	}
	return __real_socket(domain, type, protocol);
}

extern "C" int __wrap_connect(int fd, const struct sockaddr *addr, socklen_t length)
{
	// The real connect runs without the lock, so one that blocks does not hold up other threads'
	// seams.
	int result = __real_connect(fd, addr, length);
	if (on_receiver) {
		std::lock_guard<std::mutex> hold(seam_lock);
		const sockaddr_un *un = reinterpret_cast<const sockaddr_un *>(addr);
		state().addresses.push_back({(size_t)length, std::string(un->sun_path)});
		state().events.push_back(result == 0 ? "connect ok" : "connect failed");
	}
	return result;
}

extern "C" ssize_t __wrap_recv(int fd, void *buffer, size_t length, int flags)
{
	if (on_receiver) {
		std::lock_guard<std::mutex> hold(seam_lock);
		// Noted before the call, so the length is what was asked for, even if fewer bytes arrive
		// or the receive fails.
		state().recv_requests.push_back(length);
	}
	return __real_recv(fd, buffer, length, flags);
}

/* The instances under test have no host source: the call is recorded, not passed on. */
extern "C" void __wrap_obs_source_output_video(obs_source_t *source, const struct obs_source_frame *frame)
{
	{
		std::lock_guard<std::mutex> hold(seam_lock);
		seam_state &s = state();
		if (frame) {
			seam_output out;
			out.frame = *frame;
			// Has to be judged during the call: the copied frame keeps only the pointer, and the
			// buffer may be freed soon after.
			out.payload_live =
				std::find(s.pictures.begin(), s.pictures.end(), frame->data[0]) != s.pictures.end();
			out.at_ns = os_gettime_ns();
			s.outputs.push_back(out);
		}
		s.events.push_back(frame ? "output frame" : "output null");
		// Only the first null frame since the reset sets the time, since 0 stands for none yet.
		if (!frame && !s.first_clear_ns)
			s.first_clear_ns = os_gettime_ns();
	}
	if (source)
		__real_obs_source_output_video(source, frame);
}
