/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * morvask-demo: runs the direct filter on a moving pattern in the headless
 * host for a few seconds, counts what the output showed and keeps a picture
 * of the pattern and of the filter's output. Beside it, the redacted video
 * source is drawn on a view of its own; the demo counts what that view showed
 * and keeps its newest picture.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <util/platform.h>

#include <mutex>
#include <string>
#include <vector>

#include "frame-format.h"
#include "host-rig.h"
#include "names.h"

// After parsing its options, the program starts the host, loads both modules and only then creates
// sources. The main thread loops in run, sorting output frames into demo_counts, while a render
// callback on the graphics thread fills a redacted_view under that view's mutex. Teardown goes
// backwards: the callback is removed, the sources are released and the host is stopped. The report
// comes last, from the plain data left in the counts, the view and the snapshot, so it needs no
// running host.
struct demo_args {
	double seconds = 5.0;
	std::string out = MORVASK_DEMO_OUT;
	std::string module = MORVASK_DEMO_MODULE;
	std::string source_module = MORVASK_DEMO_SOURCE_MODULE;
};

// Touched by the controlling thread alone, so there is no lock. Each frame that run looks at adds
// to exactly one of empty, drawn_black and drawn_processed.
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
		"usage: morvask-demo [--seconds N] [--out DIR] [--module PATH] [--source-module PATH]\n"
		"  --seconds N           how long to run (default 5)\n"
		"  --out DIR             where source.png, filter.png and redacted.png go (default %s)\n"
		"  --module PATH         the filter module file (default %s)\n"
		"  --source-module PATH  the redacted video source module file (default %s)\n",
		MORVASK_DEMO_OUT, MORVASK_DEMO_MODULE, MORVASK_DEMO_SOURCE_MODULE);
}

// Options come strictly as name and value pairs: a last name without a value fails before it is
// even compared. On false, args may already hold some of the new values.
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
			// Trailing characters are refused, as in "5s". The negated comparison turns away NaN
			// as well as zero and negatives, and also an empty value, which strtod reads as 0.
			if (*end || !(args.seconds > 0.0))
				return false;
		} else if (strcmp(name, "--out") == 0) {
			args.out = value;
		} else if (strcmp(name, "--module") == 0) {
			args.module = value;
		} else if (strcmp(name, "--source-module") == 0) {
			args.source_module = value;
		} else {
			return false;
		}
	}
	return true;
}

static void run(double seconds, uint64_t shown_at_ns, demo_counts &counts)
{
	uint64_t end_ns = shown_at_ns + (uint64_t)(seconds * 1e9);
	// Starting at the newest index keeps frames put out before this point from counting as missed.
	uint64_t seen = rig_output_index();
	rig_frame frame;
	while (os_gettime_ns() < end_ns) {
		// The 500 ms limit brings the loop back to its deadline test even when the output stalls.
		if (!rig_wait_output(frame, seen, 500))
			continue;
		// The rig keeps just the newest frame, so indexes can jump: with seen at 10 and a frame of
		// index 13, frames 11 and 12 are added as 2 missed. The index is always above seen here,
		// so the subtraction does not wrap.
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
			// Measured when the frame is examined, so it includes the output's lag behind the
			// drawing.
			if (counts.first_processed_ms < 0)
				counts.first_processed_ms = (int64_t)((os_gettime_ns() - shown_at_ns) / 1000000);
		}
		// Once a processed frame has been kept, an empty or black one no longer replaces it. Until
		// then every frame is kept, so an all-black run still has a picture to save.
		if (!processed && counts.drawn_processed > 0)
			continue;
		counts.shown = frame;
	}
}

/*
 * The redacted source drawn off-screen once per output frame: a main render
 * callback, on the graphics thread, renders it into a texture of its own and
 * reads that back. The main canvas is left as it was, so the filter's output
 * is counted as before.
 */
struct redacted_view {
	// Borrowed: main releases it, after view_stop.
	obs_source_t *source = nullptr;
	gs_texrender_t *texrender = nullptr;
	gs_stagesurf_t *stagesurf = nullptr;
	// Stays 0 until view_start is about to add the callback; view_stop relies on that to know
	// whether there is one to remove.
	uint64_t started_ns = 0;

	std::mutex mutex; /* guards everything below */
	uint64_t empty = 0;
	uint64_t with_picture = 0;
	// Counts changes from the picture before, not unique pictures: A, B, A gives 3.
	uint64_t distinct = 0;
	int64_t first_ms = -1;
	rig_frame shown; /* the newest frame that showed a picture */
};

static void note_view_frame(redacted_view &rv, std::vector<uint8_t> &pixels)
{
	std::lock_guard<std::mutex> hold(rv.mutex);
	if (rig_is_empty(pixels.data(), FRAME_WIDTH, FRAME_HEIGHT, FRAME_WIDTH * 4)) {
		rv.empty++;
		return;
	}
	rv.with_picture++;
	if (rv.first_ms < 0)
		rv.first_ms = (int64_t)((os_gettime_ns() - rv.started_ns) / 1000000);
	// The first picture is compared with an empty vector, so it counts as distinct.
	if (rv.shown.pixels != pixels)
		rv.distinct++;
	rv.shown.width = FRAME_WIDTH;
	rv.shown.height = FRAME_HEIGHT;
	// Swapping avoids copying a whole picture under the lock; the caller's vector is left with the
	// previous one.
	rv.shown.pixels.swap(pixels);
}

static void draw_redacted(void *param, uint32_t, uint32_t)
{
	redacted_view &rv = *static_cast<redacted_view *>(param);
	// Without the reset, gs_texrender_begin would refuse to draw again after the first frame.
	gs_texrender_reset(rv.texrender);
	if (!gs_texrender_begin(rv.texrender, FRAME_WIDTH, FRAME_HEIGHT))
		return;
	struct vec4 clear;
	// Clearing to all zeros, alpha included, is what lets note_view_frame recognise a source that
	// drew nothing.
	vec4_zero(&clear);
	gs_clear(GS_CLEAR_COLOR, &clear, 0.0f, 0);
	gs_ortho(0.0f, (float)FRAME_WIDTH, 0.0f, (float)FRAME_HEIGHT, -100.0f, 100.0f);
	gs_blend_state_push();
	gs_reset_blend_state();
	obs_source_video_render(rv.source);
	gs_blend_state_pop();
	gs_texrender_end(rv.texrender);

	gs_stage_texture(rv.stagesurf, gs_texrender_get_texture(rv.texrender));
	uint8_t *data;
	uint32_t linesize;
	if (!gs_stagesurface_map(rv.stagesurf, &data, &linesize))
		return;
	std::vector<uint8_t> pixels((size_t)FRAME_WIDTH * 4 * FRAME_HEIGHT);
	// Mapped rows may be padded to linesize, so they are copied one by one into the packed layout
	// that the picture checks and the PNG writer are told to expect.
	for (uint32_t y = 0; y < FRAME_HEIGHT; y++)
		memcpy(pixels.data() + (size_t)y * FRAME_WIDTH * 4, data + (size_t)y * linesize,
		       (size_t)FRAME_WIDTH * 4);
	gs_stagesurface_unmap(rv.stagesurf);
	note_view_frame(rv, pixels);
}

// On false no callback has been added, but one of the two graphics objects may exist; the caller
// still has to call view_stop.
static bool view_start(redacted_view &rv, obs_source_t *source)
{
	rv.source = source;
	obs_enter_graphics();
	rv.texrender = gs_texrender_create(GS_BGRA, GS_ZS_NONE);
	rv.stagesurf = gs_stagesurface_create(FRAME_WIDTH, FRAME_HEIGHT, GS_BGRA);
	obs_leave_graphics();
	if (!rv.texrender || !rv.stagesurf)
		return false;
	// Set before the callback is added, because draw_redacted may run at once on the graphics
	// thread and its timing reads this.
	rv.started_ns = os_gettime_ns();
	obs_add_main_render_callback(draw_redacted, &rv);
	return true;
}

/* After this the graphics thread no longer touches rv. */
static void view_stop(redacted_view &rv)
{
	// Removal comes before the destroy calls, since a draw in between would use freed graphics
	// objects.
	if (rv.started_ns)
		obs_remove_main_render_callback(draw_redacted, &rv);
	obs_enter_graphics();
	gs_texrender_destroy(rv.texrender);
	gs_stagesurface_destroy(rv.stagesurf);
	obs_leave_graphics();
	rv.texrender = nullptr;
	rv.stagesurf = nullptr;
}

// The returned pointer may point into path, so path must outlive its use and a later call with the
// same string would invalidate it. A width of 0 means that no frame was ever kept.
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
	for (const std::string *module : {&args.module, &args.source_module}) {
		if (!rig_load_module(module->c_str())) {
			fprintf(stderr, "morvask-demo: the host would not load the module %s\n", module->c_str());
			rig_stop();
			return 1;
		}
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
	obs_source_t *redacted = obs_source_create(SOURCE_ID, "Morvask redacted", nullptr, nullptr);
	redacted_view view;
	// When the source is null, view_start is skipped and view_stop below gets a view that was
	// never started.
	if (!redacted || !view_start(view, redacted)) {
		fprintf(stderr, "morvask-demo: %s gave no source of id %s, or it cannot be drawn\n",
			args.source_module.c_str(), SOURCE_ID);
		view_stop(view);
		obs_source_release(redacted);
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
	// The count and the snapshot are taken while the pattern source still exists.
	uint64_t captured = rig_pattern_render_count(source);
	rig_frame picture;
	rig_pattern_snapshot(source, picture);

	// The callback renders the redacted source, so it must be gone before the release. From here
	// on the view's fields are read without the mutex.
	view_stop(view);
	obs_source_release(redacted);
	// Output channel 0 holds its own reference to the source; clearing it lets the releases below
	// be the last ones before rig_stop.
	rig_show(nullptr);
	obs_source_filter_remove(source, filter);
	obs_source_release(filter);
	obs_source_release(source);
	rig_stop();

	std::string source_path, filter_path, redacted_path;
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
	printf("  redacted source:  %llu frames showed a picture (%llu distinct), %llu showed nothing\n",
	       (unsigned long long)view.with_picture, (unsigned long long)view.distinct,
	       (unsigned long long)view.empty);
	if (view.first_ms >= 0)
		printf("  first redacted:   after %lld ms\n", (long long)view.first_ms);
	else
		printf("  first redacted:   none (is the stream server running?)\n");
	printf("  redacted picture: %s\n", save(args.out, "redacted.png", view.shown, redacted_path));
	// Status 0 means the run completed; missing pictures or an all-black output show only in the
	// printed text.
	return 0;
}
