#include "bounded-call.h"

#include <stdio.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "fake-peer.h"

namespace {

struct call_state {
	std::mutex lock;
	std::condition_variable changed;
	bool done = false;
};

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
	/* Shared with the helper thread, which may outlive this call if the program has to end. */
	auto state = std::make_shared<call_state>();
	double start = now_ms();
	std::thread helper([state, &call] {
		call();
		std::lock_guard<std::mutex> hold(state->lock);
		state->done = true;
		state->changed.notify_all();
	});

	bounded_result result;
	result.finished = wait_done(*state, limit_ms);
	result.ms = now_ms() - start;
	if (!result.finished) {
		fprintf(stderr, "%s: not returned after %.0f ms; setting it free\n", what.c_str(), limit_ms);
		if (unstick)
			unstick();
		if (!wait_done(*state, freed_limit_ms)) {
			fprintf(stderr,
				"%s: still not returned %.0f ms after being set free; ending the test program\n",
				what.c_str(), freed_limit_ms);
			fflush(stdout);
			fflush(stderr);
			_exit(1);
		}
	}
	helper.join();
	return result;
}
