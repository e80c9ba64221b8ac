/*
 * morvask-demo: runs the direct filter on a moving pattern in the headless
 * host for a few seconds, counts what the output showed and keeps a picture
 * of the pattern and of the filter's output.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <util/platform.h>

#include <string>

#include "host-rig.h"

#define FILTER_ID "morvask_direct_filter_experiment"

struct demo_args {
	double seconds = 5.0;
	std::string out = MORVASK_DEMO_OUT;
	std::string module = MORVASK_DEMO_MODULE;
};

struct demo_counts {
	uint64_t empty = 0; /* the canvas before the pattern's first picture reached it */
	uint64_t drawn_black = 0;
	uint64_t drawn_processed = 0;
	uint64_t missed = 0; /* output frames the demo did not get to look at */
	int64_t first_processed_ms = -1;
	rig_frame shown; /* the newest frame that was not black, else the last one */
};

static void usage(void)
{
	fprintf(stderr,
		"usage: morvask-demo [--seconds N] [--out DIR] [--module PATH]\n"
		"  --seconds N    how long to run (default 5)\n"
		"  --out DIR      where source.png and filter.png go (default %s)\n"
		"  --module PATH  the filter module file (default %s)\n",
		MORVASK_DEMO_OUT, MORVASK_DEMO_MODULE);
}

static bool parse_args(int argc, char **argv, demo_args &args)
{
	for (int i = 1; i < argc; i++) {
		const char *name = argv[i];
		if (i + 1 >= argc)
			return false;
		const char *value = argv[++i];
		if (strcmp(name, "--seconds") == 0) {
			char *end = nullptr;
			args.seconds = strtod(value, &end);
			if (*end || !(args.seconds > 0.0))
				return false;
		} else if (strcmp(name, "--out") == 0) {
			args.out = value;
		} else if (strcmp(name, "--module") == 0) {
			args.module = value;
		} else {
			return false;
		}
	}
	return true;
}

static void run(double seconds, uint64_t shown_at_ns, demo_counts &counts)
{
	uint64_t end_ns = shown_at_ns + (uint64_t)(seconds * 1e9);
	uint64_t seen = rig_output_index();
	rig_frame frame;
	while (os_gettime_ns() < end_ns) {
		if (!rig_wait_output(frame, seen, 500))
			continue;
		counts.missed += frame.index - seen - 1;
		seen = frame.index;

		const uint8_t *pixels = frame.pixels.data();
		bool processed = false;
		if (rig_is_empty(pixels, frame.width, frame.height, frame.width * 4)) {
			counts.empty++;
		} else if (rig_is_opaque_black(pixels, frame.width, frame.height, frame.width * 4)) {
			counts.drawn_black++;
		} else {
			processed = true;
			counts.drawn_processed++;
			if (counts.first_processed_ms < 0)
				counts.first_processed_ms = (int64_t)((os_gettime_ns() - shown_at_ns) / 1000000);
		}
		if (!processed && counts.drawn_processed > 0)
			continue;
		counts.shown = frame;
	}
}

static const char *save(const std::string &dir, const char *name, const rig_frame &frame, std::string &path)
{
	path = dir + "/" + name;
	if (frame.width == 0 ||
	    !rig_write_png(path.c_str(), frame.pixels.data(), frame.width, frame.height, frame.width * 4))
		return "(not written)";
	return path.c_str();
}

int main(int argc, char **argv)
{
	demo_args args;
	if (!parse_args(argc, argv, args)) {
		usage();
		return 2;
	}
	if (os_mkdirs(args.out.c_str()) == MKDIR_ERROR) {
		fprintf(stderr, "morvask-demo: can't create %s: %s\n", args.out.c_str(), strerror(errno));
		return 1;
	}

	if (!rig_start()) {
		fprintf(stderr, "morvask-demo: the host could not start (is DISPLAY set to a running X server?)\n");
		return 1;
	}
	if (!rig_load_module(args.module.c_str())) {
		fprintf(stderr, "morvask-demo: the host would not load the module %s\n", args.module.c_str());
		rig_stop();
		return 1;
	}
	rig_finish_loading();

	rig_pattern pattern;
	pattern.kind = RIG_PATTERN_MOVING;
	obs_source_t *source = rig_create_pattern(pattern);
	obs_source_t *filter = obs_source_create(FILTER_ID, "Morvask direct", nullptr, nullptr);
	if (!source || !filter) {
		fprintf(stderr, "morvask-demo: %s gave no filter of id %s\n", args.module.c_str(), FILTER_ID);
		obs_source_release(filter);
		obs_source_release(source);
		rig_stop();
		return 1;
	}
	obs_source_filter_add(source, filter);
	rig_show(source);
	uint64_t shown_at_ns = os_gettime_ns();

	demo_counts counts;
	run(args.seconds, shown_at_ns, counts);
	uint64_t captured = rig_pattern_render_count(source);
	rig_frame picture;
	rig_pattern_snapshot(source, picture);

	rig_show(nullptr);
	obs_source_filter_remove(source, filter);
	obs_source_release(filter);
	obs_source_release(source);
	rig_stop();

	std::string source_path, filter_path;
	printf("morvask-demo: %.1f s of %s\n", args.seconds, args.module.c_str());
	printf("  frames captured:  %llu\n", (unsigned long long)captured);
	printf("  frames drawn:     %llu processed, %llu black", (unsigned long long)counts.drawn_processed,
	       (unsigned long long)counts.drawn_black);
	printf("\n");
	if (counts.empty || counts.missed)
		printf("  not counted:      %llu empty before the first draw, %llu not looked at\n",
		       (unsigned long long)counts.empty, (unsigned long long)counts.missed);
	if (counts.first_processed_ms >= 0)
		printf("  first processed:  after %lld ms\n", (long long)counts.first_processed_ms);
	else
		printf("  first processed:  none (all black: is the direct controller running?)\n");
	printf("  source picture:   %s\n", save(args.out, "source.png", picture, source_path));
	printf("  filter picture:   %s\n", save(args.out, "filter.png", counts.shown, filter_path));
	return 0;
}
