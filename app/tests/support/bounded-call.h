/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * A call that may hang (a destroy, say) run on a helper thread, so that a
 * test can fail on its own within the call's bound, say what hung and go on.
 */
#pragma once

#include <functional>
#include <string>

struct bounded_result {
	bool finished = false; /* returned within the limit */
	double ms = 0;         /* how long it took; the limit when it had not returned */
};

/*
 * Runs call() on a helper thread and waits at most limit_ms for it. When it
 * has not returned by then, unstick() is run (it should set the call free,
 * for example by closing the peers that hold it) and the call is waited for
 * at most freed_limit_ms more (the longest the module may wait on its own);
 * one that is still stuck ends the test program with `what` on stderr, since
 * nothing after it could trust the host.
 */
bounded_result bounded_call(const std::string &what, double limit_ms, const std::function<void()> &call,
			    const std::function<void()> &unstick, double freed_limit_ms);
/*
 * The same with a limit that follows the host while the call runs (made of
 * its pace over the call, say): it is looked at again as time goes by, and
 * the call is given up once it has run longer than the limit says.
 */
bounded_result bounded_call(const std::string &what, const std::function<double()> &limit_ms,
			    const std::function<void()> &call, const std::function<void()> &unstick,
			    double freed_limit_ms);
