/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * A headless host for the plug-in modules: a real libobs started under an X
 * display (Xvfb), the module files loaded by path as the OBS app loads them,
 * test pattern sources, and read-back of what the host outputs.
 *
 * One host per process (libobs is one global state). All functions are called
 * from one controlling thread unless noted.
 */
#pragma once

#include <obs.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

struct rig_options {
	uint32_t width = 1280; /* output canvas */
	uint32_t height = 720;
	uint32_t fps = 30;
	/*
	 * Stamp every frame with when it was drawn (rig_frame.drawn_ns): the
	 * rig draws the time into a strip of RIG_STAMP_ROWS rows below the
	 * canvas in the same draw as the output source, and the frames that
	 * the tests get hold the canvas only. The stamp is the only time that
	 * stays with the picture: a host that falls behind hands on a frame
	 * again, and the frames it skipped carry later time stamps.
	 */
	bool stamp_draws = false;
};
#define RIG_STAMP_ROWS 16

/*
 * Starts libobs (log handler, audio, video with BGRA output, raw video callback).
 *
 * Start-up runs under a watchdog: if rig_start, a rig_load_module or
 * rig_finish_loading has not returned RIG_STARTUP_LIMIT_S seconds after it
 * began (libobs waiting on the X display or the GL driver, say), the rig
 * writes to stderr which step it is in and every thread's stack (when gdb is
 * installed), and aborts: the test fails at once and says what hung.
 */
#define RIG_STARTUP_LIMIT_S 60
bool rig_start(const rig_options &options = rig_options());
/* Releases the output source and everything the rig made, then shuts libobs down. Safe to call twice and
 * at exit (rig_start registers it with atexit). Release your own sources before. libobs can't start again
 * in the same process: rig_start after rig_stop fails. */
void rig_stop();

/*
 * obs_open_module + obs_init_module on a module file; false when libobs refuses it. open_result, when given,
 * receives obs_open_module's result (MODULE_SUCCESS, MODULE_INCOMPATIBLE_VER, ...); data_path is the module's
 * data folder, where its texts (locale/<locale>.ini) are. By default it is the folder "data" beside the module file,
 * as this build tree lays out each module's (and as a user's plug-in folder has it beside bin/), or none when
 * there is no such folder.
 */
bool rig_load_module(const char *path, int *open_result = nullptr, const char *data_path = nullptr);
/* The file of the host's own module NAME ("image-source"), found where the host itself looks for its modules
 * (obs_find_modules2); "" when it has none of that name. After rig_start. */
std::string rig_host_module_file(const char *name);
/* Calls obs_post_load_modules once; after every module of the run has been loaded. */
void rig_finish_loading();

/* Test pattern sources (an input type, id RIG_PATTERN_ID, that the rig registers in rig_start). */
#define RIG_PATTERN_ID "rig_pattern"

enum rig_pattern_kind {
	RIG_PATTERN_SOLID,  /* every pixel `color` */
	RIG_PATTERN_GRID,   /* a grid of cells, each a distinct colour: see rig_grid_color */
	RIG_PATTERN_MOVING, /* moving colour bars; its frame number in the top-left block */
	RIG_PATTERN_CODE,   /* the moving pattern's picture of frame number `number`, standing still */
};

/*
 * A moving pattern makes a new picture each time the host renders it; the
 * picture of the n-th such render carries frame number n (the count never goes
 * back, not even when the pattern is changed). Before its first render the
 * source holds picture 0. The number is readable down to a pattern of about
 * 320x180 shown at, or stretched to, 1280x720.
 */

struct rig_pattern {
	uint32_t width = 1280;
	uint32_t height = 720;
	rig_pattern_kind kind = RIG_PATTERN_SOLID;
	uint32_t color = 0xFF2040C0; /* 0xAARRGGBB, so bytes B G R A in memory */
	uint32_t grid_columns = 8;   /* RIG_PATTERN_GRID */
	uint32_t grid_rows = 6;
	uint32_t number = 0; /* RIG_PATTERN_CODE */
};

/* A new pattern source (a private source, released with obs_source_release). */
obs_source_t *rig_create_pattern(const rig_pattern &pattern);
/*
 * The same as asynchronous video (id RIG_ASYNC_PATTERN_ID): the picture is
 * output as one BGRA frame at creation and at each rig_set_pattern, and the
 * host draws it as it draws a camera's frames. Not moving; no render count.
 */
#define RIG_ASYNC_PATTERN_ID "rig_async_pattern"
obs_source_t *rig_create_async_pattern(const rig_pattern &pattern);
/* Changes the pattern of a source made by rig_create_pattern (size included); thread-safe. */
void rig_set_pattern(obs_source_t *source, const rig_pattern &pattern);
/* How many times the host has rendered this pattern source. */
uint64_t rig_pattern_render_count(obs_source_t *source);
/*
 * The colour (0xAARRGGBB, alpha 255) of cell (column, row) of a grid pattern.
 * The 64 cells of any 8x8 block differ pairwise by at least 0x48 in some
 * channel, and side-by-side cells differ in red (columns) or green (rows);
 * none is pure black or white. Cell (c, r) spans [c * (width / columns), ...) with
 * the last column and row taking the remainder.
 */
uint32_t rig_grid_color(uint32_t column, uint32_t row);
/* The frame number that a 1280x720 RIG_PATTERN_MOVING picture carries, or -1 when the block is not readable. */
int64_t rig_moving_frame_number(const uint8_t *bgra, uint32_t stride);

/* Sets the source drawn on output channel 0 (null clears it). */
void rig_show(obs_source_t *source);

/* One frame of the host's output, BGRA, packed rows (stride = width * 4). */
struct rig_frame {
	uint64_t index = 0; /* 1 for the first frame the rig saw, then +1 per frame */
	uint64_t timestamp = 0;
	uint64_t drawn_ns = 0; /* when the host drew the picture (os_gettime_ns) with stamp_draws, else 0 */
	uint32_t width = 0;
	uint32_t height = 0;
	std::vector<uint8_t> pixels;
	uint32_t pixel(uint32_t x, uint32_t y) const; /* 0xAARRGGBB */
};

/* A copy of the picture the pattern source holds now: index is its frame number (moving pattern, else 0),
 * timestamp when it was made (os_gettime_ns). False if `source` is not a rig pattern. Any thread. */
bool rig_pattern_snapshot(obs_source_t *source, rig_frame &frame);

/* Index of the newest output frame (0 before any). Any thread. Only the newest frame is kept. */
uint64_t rig_output_index();
/* Waits for an output frame whose index is greater than after_index and copies the newest one (later
 * frames may have replaced the next one if the caller is slow: check frame.index). */
bool rig_wait_output(rig_frame &frame, uint64_t after_index, int timeout_ms);
/* Waits until an output frame after after_index satisfies test(frame); frame holds the last one seen. */
bool rig_wait_output_until(rig_frame &frame, uint64_t after_index, int timeout_ms,
			   const std::function<bool(const rig_frame &)> &test);

/*
 * Telling output frames apart by when they were drawn. The host's output lags
 * its drawing: it stages, queues and, when it falls behind, repeats frames, so
 * a frame drawn before a rig_show can reach the raw callback many frames
 * after it returned, the more so the slower the machine. Neither a frame's
 * index nor its time stamp tells what it shows then; a fence does.
 * rig_fence_show() puts a marker picture on the output in place of what is
 * shown (as rig_show does), one that no frame drawn before can show: its
 * number is new. The output hands frames on in the order they were drawn
 * (a repeat is of the newest frame), so once rig_fence_wait() has seen the
 * marker, every later frame that does not show a marker was drawn after the
 * next rig_show, and no marker comes after such a frame. Needs the 1280x720
 * canvas.
 */
struct rig_fence {
	uint32_t number = 0; /* what this fence's marker carries */
	uint64_t index = 0;  /* the output frame that showed it, once rig_fence_wait saw one */
};
rig_fence rig_fence_show();
/* Waits until an output frame after after_index shows this fence's marker; each frame seen before it (drawn
 * before the marker was shown, perhaps one of an earlier fence) is handed to `earlier`. False after timeout_ms. */
bool rig_fence_wait(rig_fence &fence, uint64_t after_index, int timeout_ms,
		    const std::function<void(const rig_frame &)> &earlier = nullptr);
/* Whether the frame shows a fence's marker, this one's or an earlier one's. Any thread. */
bool rig_is_fence(const rig_frame &frame);

/*
 * The host's frame interval in this run, in ms: the median gap between the
 * arrivals of the last 64 output frames, never less than the interval the
 * video was set up with (which it is until enough frames have come). Time
 * bounds in tests add a slack of a few such intervals to what the module
 * itself waits, so that they follow a slow or loaded host. Any thread.
 */
double rig_frame_interval_ms();
/* frames x rig_frame_interval_ms(). */
double rig_slack_ms(int frames);

/* Every message that libobs and the modules logged, in order; and how to forget them. Any thread.
 * Printed to stderr as well when MORVASK_RIG_VERBOSE=1. */
struct rig_log_line {
	int level = LOG_INFO; /* LOG_ERROR, LOG_WARNING, LOG_INFO, LOG_DEBUG */
	std::string text;
};
std::vector<std::string> rig_log_lines();
std::vector<rig_log_line> rig_log_entries();
void rig_log_clear();
/* Number of logged lines that contain `text`. */
size_t rig_log_count(const char *text);

/* Writes a BGRA picture as an RGBA PNG file (alpha kept). */
bool rig_write_png(const char *path, const uint8_t *bgra, uint32_t width, uint32_t height, uint32_t stride);

/* Picture checks used by the tests and the demo. True when every pixel is 0,0,0,255 (and for an empty picture). */
bool rig_is_opaque_black(const uint8_t *bgra, uint32_t width, uint32_t height, uint32_t stride);
/* True when every byte is 0: the canvas as the host clears it when nothing has been drawn on it yet. */
bool rig_is_empty(const uint8_t *bgra, uint32_t width, uint32_t height, uint32_t stride);
