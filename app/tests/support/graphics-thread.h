/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * Work run on the host's graphics thread, from a tick callback (which runs
 * there before the sources' ticks): the filter's settings poll applies the
 * settings file on that thread, and settings objects have no lock, so a test
 * reads them there too.
 */
#pragma once

#include <obs.h>
#include <unistd.h>

#include <atomic>
#include <functional>

#include "fake-peer.h"

/* Runs work once on the graphics thread; false when it has not run within timeout_ms. */
inline bool on_graphics_thread(const std::function<void()> &work, int timeout_ms)
{
	struct request {
		const std::function<void()> *work;
		std::atomic<bool> done{false};
	} asked{&work};
	auto run = [](void *param, float) {
		request *r = static_cast<request *>(param);
		if (r->done)
			return;
		(*r->work)();
		r->done = true;
	};
	obs_add_tick_callback(run, &asked);
	for (double end = now_ms() + timeout_ms; !asked.done && now_ms() < end;)
		usleep(5000);
	/* Taken out under the lock that the host holds while it runs the callbacks. */
	obs_remove_tick_callback(run, &asked);
	return asked.done;
}
