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

/* When the last output frames arrived (os_gettime_ns), a ring; and the interval the host was set up with. */
#define ARRIVAL_RING 64
static uint64_t arrivals[ARRIVAL_RING];
static double nominal_interval_ms = 1000.0 / 30.0;

static void on_raw_video(void *param, struct video_data *data)
{
	UNUSED_PARAMETER(param);
	std::lock_guard<std::mutex> lock(output_mutex);
	size_t row_bytes = (size_t)latest.width * 4;
	for (uint32_t y = 0; y < latest.height; y++)
		memcpy(latest.pixels.data() + y * row_bytes, data->data[0] + (size_t)y * data->linesize[0], row_bytes);
	latest.timestamp = data->timestamp;
	latest.index++;
	arrivals[latest.index % ARRIVAL_RING] = os_gettime_ns();
	output_changed.notify_all();
}

void rig_output_connect(uint32_t width, uint32_t height, uint32_t fps)
{
	{
		std::lock_guard<std::mutex> lock(output_mutex);
		nominal_interval_ms = 1000.0 / (fps ? fps : 30);
		latest.width = width;
		latest.height = height;
		latest.pixels.assign((size_t)width * height * 4, 0);
	}
	/* No conversion: frames come in the output format, BGRA, at the output size. */
	obs_add_raw_video_callback(nullptr, on_raw_video, nullptr);
}

void rig_output_disconnect(void)
{
	obs_remove_raw_video_callback(on_raw_video, nullptr);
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
	std::unique_lock<std::mutex> lock(output_mutex);
	bool arrived = output_changed.wait_for(lock, std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0),
					       [after_index] { return latest.index > after_index; });
	if (!arrived)
		return false;
	frame.index = latest.index;
	frame.timestamp = latest.timestamp;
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

bool rig_is_opaque_black(const uint8_t *bgra, uint32_t width, uint32_t height, uint32_t stride)
{
	for (uint32_t y = 0; y < height; y++) {
		const uint8_t *row = bgra + (size_t)y * stride;
		for (uint32_t x = 0; x < width; x++)
			if (row[x * 4] || row[x * 4 + 1] || row[x * 4 + 2] || row[x * 4 + 3] != 255)
				return false;
	}
	return true;
}

bool rig_is_empty(const uint8_t *bgra, uint32_t width, uint32_t height, uint32_t stride)
{
	for (uint32_t y = 0; y < height; y++) {
		const uint8_t *row = bgra + (size_t)y * stride;
		for (uint32_t x = 0; x < width * 4; x++)
			if (row[x])
				return false;
	}
	return true;
}
