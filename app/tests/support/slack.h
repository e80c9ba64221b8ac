/*
 * Slack for the time bounds of tests in a real host: a number of the host's
 * frame intervals as measured in this run (rig_slack_ms), so that a bound
 * follows a slow or loaded machine.
 */
#pragma once

#include "host-rig.h"

/*
 * ThreadSanitizer slows the modules, their threads and the tests' own peers
 * several times more than the host's drawing, which runs in uninstrumented
 * libraries; and a host that cannot keep up repeats frames at the set rate
 * rather than deliver fewer. There the frame interval understates how slow
 * everything else is.
 */
#if defined(__SANITIZE_THREAD__)
const double instrumented_factor = 4;
#else
const double instrumented_factor = 1;
#endif

inline double slack_frames_ms(int frames)
{
	return instrumented_factor * rig_slack_ms(frames);
}
