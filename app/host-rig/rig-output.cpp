/* SPDX-License-Identifier: GPL-2.0-or-later */
#include <graphics/vec4.h>
#include <string.h>
#include <util/platform.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "rig-internal.h"

/* The newest frame of the output, written by libobs's video thread. */
static std::mutex output_mutex;
static std::condition_variable output_changed;
static rig_frame latest;
static bool stamped = false; /* rig_options.stamp_draws: the strip below the canvas holds the draw time */

/* The stamp: the 64 bits of the draw time, most significant first, each a cell as wide as 1/64 of the strip. */
#define STAMP_BITS 64

/* When the last output frames arrived (os_gettime_ns), a ring; and the interval the host was set up with. */
#define ARRIVAL_RING 64
static uint64_t arrivals[ARRIVAL_RING];
static double nominal_interval_ms = 1000.0 / 30.0;

/* Graphics thread, in each draw of the canvas and before the output source: the strip below it. */
static void draw_stamp(void *param, uint32_t cx, uint32_t cy)
{
	UNUSED_PARAMETER(param);
	uint64_t now = os_gettime_ns();
	gs_effect_t *solid = obs_get_base_effect(OBS_EFFECT_SOLID);
	gs_eparam_t *color = gs_effect_get_param_by_name(solid, "color");
	uint32_t cell = cx / STAMP_BITS;
	for (int bit = -1; bit < STAMP_BITS; bit++) {
		/* First the whole strip black, then a white cell for each bit that is set. */
		bool set = bit >= 0 && (now >> (STAMP_BITS - 1 - bit)) & 1;
		if (bit >= 0 && !set)
			continue;
		struct vec4 shade;
		vec4_set(&shade, set ? 1.0f : 0.0f, set ? 1.0f : 0.0f, set ? 1.0f : 0.0f, 1.0f);
		gs_effect_set_vec4(color, &shade);
		gs_matrix_push();
		gs_matrix_translate3f(bit >= 0 ? (float)(bit * cell) : 0.0f, (float)(cy - RIG_STAMP_ROWS), 0.0f);
		while (gs_effect_loop(solid, "Solid"))
			gs_draw_sprite(nullptr, 0, bit >= 0 ? cell : cx, RIG_STAMP_ROWS);
		gs_matrix_pop();
	}
}

static uint64_t read_stamp(const uint8_t *strip, uint32_t linesize, uint32_t width)
{
	uint32_t cell = width / STAMP_BITS;
	const uint8_t *row = strip + (size_t)(RIG_STAMP_ROWS / 2) * linesize;
	uint64_t value = 0;
	for (uint32_t bit = 0; bit < STAMP_BITS; bit++) {
		const uint8_t *px = row + (size_t)(bit * cell + cell / 2) * 4;
		value = value << 1 | (px[0] >= 128 && px[1] >= 128 && px[2] >= 128 ? 1u : 0u);
	}
	return value;
}

static void on_raw_video(void *param, struct video_data *data)
{
	UNUSED_PARAMETER(param);
	std::lock_guard<std::mutex> lock(output_mutex);
	size_t row_bytes = (size_t)latest.width * 4;
	if (data->linesize[0] == row_bytes)
		memcpy(latest.pixels.data(), data->data[0], row_bytes * latest.height);
	else
		for (uint32_t y = 0; y < latest.height; y++)
			memcpy(latest.pixels.data() + y * row_bytes, data->data[0] + (size_t)y * data->linesize[0],
			       row_bytes);
	latest.drawn_ns = stamped ? read_stamp(data->data[0] + (size_t)latest.height * data->linesize[0],
					       data->linesize[0], latest.width)
				  : 0;
	latest.timestamp = data->timestamp;
	latest.index++;
	arrivals[latest.index % ARRIVAL_RING] = os_gettime_ns();
	output_changed.notify_all();
}

void rig_output_connect(const rig_options &options)
{
	{
		std::lock_guard<std::mutex> lock(output_mutex);
		nominal_interval_ms = 1000.0 / (options.fps ? options.fps : 30);
		latest.width = options.width;
		latest.height = options.height;
		latest.pixels.assign((size_t)options.width * options.height * 4, 0);
		stamped = options.stamp_draws;
	}
	if (stamped)
		obs_add_main_render_callback(draw_stamp, nullptr);
	/* No conversion: frames come in the output format, BGRA, at the output size. */
	obs_add_raw_video_callback(nullptr, on_raw_video, nullptr);
}

void rig_output_disconnect(void)
{
	obs_remove_raw_video_callback(on_raw_video, nullptr);
	if (stamped)
		obs_remove_main_render_callback(draw_stamp, nullptr);
}

uint32_t rig_frame::pixel(uint32_t x, uint32_t y) const
{
	if (x >= width || y >= height)
		return 0;
	const uint8_t *p = pixels.data() + ((size_t)y * width + x) * 4;
	return (uint32_t)p[3] << 24 | (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0];
}

uint64_t rig_output_index()
{
	std::lock_guard<std::mutex> lock(output_mutex);
	return latest.index;
}

double rig_frame_interval_ms()
{
	std::lock_guard<std::mutex> lock(output_mutex);
	if (latest.index < ARRIVAL_RING + 1)
		return nominal_interval_ms;
	double gaps[ARRIVAL_RING - 1];
	for (uint64_t i = 1; i < ARRIVAL_RING; i++) {
		uint64_t later = arrivals[(latest.index - i + 1) % ARRIVAL_RING];
		uint64_t earlier = arrivals[(latest.index - i) % ARRIVAL_RING];
		gaps[i - 1] = (double)(later - earlier) / 1e6;
	}
	std::nth_element(gaps, gaps + (ARRIVAL_RING - 1) / 2, gaps + ARRIVAL_RING - 1);
	/* A host slower than it was set up for is what the slack must follow; a faster one is not trusted. */
	return std::max(gaps[(ARRIVAL_RING - 1) / 2], nominal_interval_ms);
}

double rig_slack_ms(int frames)
{
	return frames * rig_frame_interval_ms();
}

bool rig_wait_output(rig_frame &frame, uint64_t after_index, int timeout_ms)
{
	/*
	 * The room for the copy is made before the lock is taken: a new block of
	 * a frame's size is slow to come by under the sanitizers (some 20 ms
	 * with ThreadSanitizer), and the host's video thread waits for the lock
	 * to hand on each frame. A frame that is waited on again keeps its room.
	 */
	size_t bytes;
	{
		std::lock_guard<std::mutex> lock(output_mutex);
		bytes = latest.pixels.size();
	}
	if (frame.pixels.size() != bytes)
		frame.pixels.resize(bytes);
	std::unique_lock<std::mutex> lock(output_mutex);
	bool arrived = output_changed.wait_for(lock, std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0),
					       [after_index] { return latest.index > after_index; });
	if (!arrived)
		return false;
	frame.index = latest.index;
	frame.timestamp = latest.timestamp;
	frame.drawn_ns = latest.drawn_ns;
	frame.width = latest.width;
	frame.height = latest.height;
	frame.pixels = latest.pixels;
	return true;
}

bool rig_wait_output_until(rig_frame &frame, uint64_t after_index, int timeout_ms,
			   const std::function<bool(const rig_frame &)> &test)
{
	auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	uint64_t seen = after_index;
	for (;;) {
		auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
										  std::chrono::steady_clock::now());
		if (left.count() <= 0 || !rig_wait_output(frame, seen, (int)left.count()))
			return false;
		if (test(frame))
			return true;
		seen = frame.index;
	}
}

/*
 * Whether every `unit` bytes of each row repeat the first unit: the row
 * compared with itself one unit on, a single call per row. A loop over the
 * bytes costs the sanitizer builds tens of milliseconds a frame, which a
 * test that checks every frame takes from a host on two cores.
 */
static bool rows_repeat(const uint8_t *bgra, uint32_t width, uint32_t height, uint32_t stride, const uint8_t *unit,
			size_t unit_bytes)
{
	size_t row_bytes = (size_t)width * 4;
	for (uint32_t y = 0; y < height && row_bytes; y++) {
		const uint8_t *row = bgra + (size_t)y * stride;
		if (memcmp(row, unit, unit_bytes) != 0 || memcmp(row, row + unit_bytes, row_bytes - unit_bytes) != 0)
			return false;
	}
	return true;
}

bool rig_is_opaque_black(const uint8_t *bgra, uint32_t width, uint32_t height, uint32_t stride)
{
	static const uint8_t black[4] = {0, 0, 0, 255};
	return rows_repeat(bgra, width, height, stride, black, sizeof(black));
}

bool rig_is_empty(const uint8_t *bgra, uint32_t width, uint32_t height, uint32_t stride)
{
	static const uint8_t nothing[4] = {0, 0, 0, 0};
	return rows_repeat(bgra, width, height, stride, nothing, sizeof(nothing));
}
