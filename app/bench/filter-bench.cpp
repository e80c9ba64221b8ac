/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * morvask-bench-filter: the direct filter's objects linked into a headless
 * host, with link-time seams (filter-seams.cpp) that time, tag and count what
 * the filter's code does without changing it:
 *
 *   link     pictures through direct_filter_send_thread -> controller ->
 *            direct_filter_receive_thread, as fast as the sender takes
 *            them and at the host's pace, in rounds against the bare round
 *            trip through a second process and the one-hop ceiling
 *            (filter-link.cpp)
 *   latency  host frames between a picture's capture and its processed
 *            version being drawn (filter-latency.cpp)
 *   render   render's cost per host frame in rounds against the bare
 *            capture + upload + draw, the host's CPU time per frame, the
 *            lock waits of render while both workers run, heap allocations
 *            per frame and resident memory over a long run; --target
 *            1920x1080 for a larger camera (filter-render.cpp)
 *   twice    a filtered source in a scene twice: pictures sent to the
 *            controller and render's cost per host frame (filter-twice.cpp)
 *
 * Every mode needs DISPLAY (Xvfb) and the stand-in direct controller in echo
 * mode with an uncapped settings file under HOME, but link, which needs the
 * bare echo (morvask-bench-echo) and a second one on the controller's
 * sockets (morvask-bench-echo --controller), or with --far-end stand-in the
 * stand-in controller. --summary FILE appends the rows of the table
 * of figures that scripts/bench.sh prints at the end.
 */
#include <stdio.h>
#include <string.h>

#include "filter-bench.h"
#include "host-rig.h"

const char *no_controller =
	"morvask-bench-filter: no processed picture came back: is the stand-in controller running in echo mode?\n";
const char *no_controller_echo = "morvask-bench-filter: no picture came back: is morvask-bench-echo --controller "
				 "running on the controller's sockets?\n";

obs_data_t *uncapped_settings()
{
	obs_data_t *settings = obs_data_create();
	obs_data_set_int(settings, "fps", 0);
	return settings;
}

bool wait_for(const std::atomic<uint64_t> &counter, uint64_t above, int timeout_ms)
{
	uint64_t end = bench_now_ns() + (uint64_t)timeout_ms * 1000000ULL;
	while (counter.load() <= above) {
		if (bench_now_ns() > end)
			return false;
		bench_sleep_ms(5);
	}
	return true;
}

/* The filter's own waits: its receive time-out and its pause before a new connection. */
#define FILTER_RECEIVE_TIMEOUT_MS 1000
#define FILTER_RECONNECT_PAUSE_MS 250

int first_picture_ms()
{
	return FILTER_RECEIVE_TIMEOUT_MS + FILTER_RECONNECT_PAUSE_MS + (int)rig_slack_ms(90);
}

rig_options host_at(uint32_t fps)
{
	rig_options options;
	options.fps = fps;
	return options;
}

bool start_host(const rig_options &options)
{
	if (!rig_start(options)) {
		fprintf(stderr, "morvask-bench-filter: the host did not start (is DISPLAY set?)\n");
		return false;
	}
	if (!obs_module_load()) {
		fprintf(stderr, "morvask-bench-filter: the filter did not register\n");
		return false;
	}
	register_bare_capture();
	rig_finish_loading();
	return true;
}

int main(int argc, char **argv)
{
	const char *mode = argc > 1 ? argv[1] : "";
	if (strcmp(mode, "link") == 0)
		return run_link(argc, argv);
	if (strcmp(mode, "latency") == 0)
		return run_latency(argc, argv);
	if (strcmp(mode, "render") == 0)
		return run_render(argc, argv);
	if (strcmp(mode, "twice") == 0)
		return run_twice(argc, argv);
	fprintf(stderr,
		"usage: morvask-bench-filter link [--rounds N] [--turn-ms MS] [--settle-ms MS] [--variants N]\n"
		"                                 [--variant-rounds N] [--pace FPS,FPS|none] [--pace-rounds N]\n"
		"                                 [--pace-turn-ms MS] [--far-end echo|stand-in]\n"
		"       morvask-bench-filter latency [--fps N] [--seconds S] [--sockbuf BYTES] [--peer-sockbuf BYTES]\n"
		"                                    [--label TEXT] [--order N]\n"
		"       morvask-bench-filter render [--seconds S] [--settle-seconds S] [--turn-ms MS] "
		"[--cycles-per-round N]\n"
		"                                   [--target WIDTHxHEIGHT]\n"
		"       morvask-bench-filter twice [--rounds N] [--turn-ms MS]\n"
		"       every mode: [--header] prints the head of its table; [--summary FILE]\n"
		"Needs DISPLAY and the stand-in direct controller (--mode echo, uncapped settings file); link needs\n"
		"morvask-bench-echo and morvask-bench-echo --controller in its place (or --far-end stand-in). Uses\n"
		"the fixed socket paths in /tmp: not while the test suite runs.\n");
	return 2;
}
