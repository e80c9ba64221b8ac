/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "bounded-call.h"

#include <stdio.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "fake-peer.h"

namespace {

// The mutex guards done, which goes from false to true once; the helper sets it and then wakes the
// waiter.
struct call_state {
	std::mutex lock;
	std::condition_variable changed;
	bool done = false;
};

// Waiting on the predicate means that a spurious wake-up does not count as the end, and that a
// call which finished before the wait began is seen at once. With no time left (zero or less) it
// still reports done as it stands.
bool wait_done(call_state &state, double limit_ms)
{
	std::unique_lock<std::mutex> hold(state.lock);
	return state.changed.wait_for(hold, std::chrono::microseconds((long long)(limit_ms * 1000.0)),
				      [&] { return state.done; });
}

} // namespace

bounded_result bounded_call(const std::string &what, double limit_ms, const std::function<void()> &call,
			    const std::function<void()> &unstick, double freed_limit_ms)
{
	return bounded_call(
		what, [limit_ms] { return limit_ms; }, call, unstick, freed_limit_ms);
}

bounded_result bounded_call(const std::string &what, const std::function<double()> &limit_ms,
			    const std::function<void()> &call, const std::function<void()> &unstick,
			    double freed_limit_ms)
{
	/* Shared with the helper thread, which may outlive this call if the program has to end. */
	auto state = std::make_shared<call_state>();
	double start = now_ms();
	// The helper owns a share of state but only refers to call, which stays valid because this
	// function returns only after the join.
	std::thread helper([state, &call] {
		call();
		std::lock_guard<std::mutex> hold(state->lock);
		state->done = true;
		state->changed.notify_all();
	});

	bounded_result result;
	/* Looked at again until the call has run past the limit as it stands then. */
	double limit = limit_ms();
	// Each wait gets only what remains of the current limit, counted from start. If a limit of 100
	// ms has grown to 150 when the first wait ends, the next one lasts about 50 ms.
	while (!(result.finished = wait_done(*state, limit - (now_ms() - start)))) {
		double grown = limit_ms();
		if (grown <= limit || now_ms() - start >= grown)
			break;
		limit = grown;
	}
	result.ms = now_ms() - start;
	if (!result.finished) {
		fprintf(stderr, "%s: not returned after %.0f ms; setting it free\n", what.c_str(), limit);
		if (unstick)
			unstick();
		if (!wait_done(*state, freed_limit_ms)) {
			fprintf(stderr,
				"%s: still not returned %.0f ms after being set free; ending the test program\n",
				what.c_str(), freed_limit_ms);
			fflush(stdout);
			fflush(stderr);
			// A join would hang here, and destroying an unjoined thread would call std::terminate.
			// _exit also skips the stdio flush, hence the two flushes before it.
			_exit(1);
		}
	}
	helper.join();
	return result;
}
