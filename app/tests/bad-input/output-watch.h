/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * Watches every frame that the host outputs from a thread of its own while a
 * test feeds bad input: each must be one colour all over, and one that the
 * test allows (black, nothing, or a picture it sent whole), past a fence's
 * marker that went before the test's source. Also keeps the
 * longest time without a new output frame, which is how long the graphics
 * thread was held up.
 */
#pragma once

#include <string.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "fake-peer.h"
#include "host-rig.h"
#include "uniform-frame.h"

struct output_watch {
	std::mutex mutex;
	std::set<uint32_t> allowed; /* 0xAARRGGBB; 0 is an empty canvas */
	std::string failure;
	double longest_gap_ms = 0;
	uint64_t frames = 0;
	std::atomic<bool> running{false};
	std::thread thread;

	void allow(uint32_t color)
	{
		std::lock_guard<std::mutex> lock(mutex);
		allowed.insert(color);
	}

	void start()
	{
		running = true;
		thread = std::thread([this] {
			uint64_t after = rig_output_index();
			double last = now_ms();
			rig_frame frame; /* one for all: a frame's worth of memory is slow to come by under the
					    sanitizers */
			while (running) {
				bool got = rig_wait_output(frame, after, 200);
				double now = now_ms();
				std::lock_guard<std::mutex> lock(mutex);
				if (!got) {
					longest_gap_ms = std::max(longest_gap_ms, now - last);
					continue;
				}
				longest_gap_ms = std::max(longest_gap_ms, now - last);
				last = now;
				after = frame.index;
				frames++;
				check(frame);
			}
		});
	}

	/* Stops watching; the first bad frame, or empty. */
	std::string stop()
	{
		running = false;
		if (thread.joinable())
			thread.join();
		return failure;
	}

	double gap_ms()
	{
		std::lock_guard<std::mutex> lock(mutex);
		return longest_gap_ms;
	}

	uint64_t frame_count()
	{
		std::lock_guard<std::mutex> lock(mutex);
		return frames;
	}

	~output_watch() { stop(); }

private:
	void check(const rig_frame &frame)
	{
		/* A fence's marker (host-rig.h) was drawn before the test's own source was shown. */
		if (!failure.empty() || frame.pixels.size() < 4 || rig_is_fence(frame))
			return;
		if (!frame_is_uniform(frame)) {
			failure = "frame " + std::to_string(frame.index) + " is not one whole picture";
			return;
		}
		uint32_t color = frame.pixel(0, 0);
		if (!allowed.count(color)) {
			char text[64];
			snprintf(text, sizeof(text), "frame %llu shows %08x", (unsigned long long)frame.index, color);
			failure = text;
		}
	}
};
