/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * What the source's tests in a real host share: the source shown or kept
 * aside, a scripted server on the redacted stream's socket, and pictures that
 * show where each row and column ended up.
 */
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <util/platform.h>

#include <string>
#include <vector>

#include "fake-peer.h"
#include "host-rig.h"
#include "redacted-source.h"
#include "slack.h"
#include "names.h"

/*
 * The bounds of the source's tests: what the receiver itself waits
 * (redacted-source.h) and a slack of the host's frames (slack.h).
 *
 * What a release may take beyond the module's own wait: the host's
 * destruction queue and the host's own work on the source, which can wait for
 * a frame to be drawn.
 */
const int release_slack_frames = 8;

/*
 * The receiver, told to stop, may be in its reconnect pause (which stop now
 * cuts short); the slack is frames as the host draws them over the destroy
 * (host_pace_start before it), whose queue waits for the graphics thread.
 */
inline double destroy_bound_ms(const host_pace &during)
{
	return RECONNECT_PAUSE_MS + instrumented_factor * release_slack_frames * host_pace_interval_ms(during);
}

/* The longest the receiver may wait on its own once its server is gone: a connect or a receive, then a pause. */
inline double freed_bound_ms()
{
	return RECEIVE_TIMEOUT_MS + RECONNECT_PAUSE_MS + slack_frames_ms(release_slack_frames);
}

/* For what the receiver does at once, or after its pause: connecting, noticing a close. */
inline int reconnect_wait_ms()
{
	return (int)(RECONNECT_PAUSE_MS + slack_frames_ms(release_slack_frames));
}

/* For a message that is bad from its first byte, or never completes, to end the connection: the receive time-out. */
inline int drop_wait_ms()
{
	return (int)(RECEIVE_TIMEOUT_MS + slack_frames_ms(release_slack_frames));
}

/* For a picture (or its clearing) to reach the output: its message may take up to the receive time-out to come in,
 * and the host's output lags its drawing by a few frames. */
inline int display_wait_ms()
{
	return (int)(RECEIVE_TIMEOUT_MS + slack_frames_ms(15));
}

/* For the source to connect at all: a connect may wait its time-out, then a pause. */
inline int accept_wait_ms()
{
	return (int)(RECEIVE_TIMEOUT_MS + RECONNECT_PAUSE_MS + slack_frames_ms(release_slack_frames));
}

inline std::string redacted_path()
{
	return channel_path("morvask");
}

/* One source; shown on the output or only ticked by the host. Released (and its thread joined) at the end. */
struct redacted {
	obs_source_t *source = nullptr;
	bool shown = false;
	bool create(bool show)
	{
		source = obs_source_create(SOURCE_ID, "redacted", nullptr, nullptr);
		if (source && show) {
			rig_show(source);
			shown = true;
		}
		return source != nullptr;
	}
	/* Milliseconds that the release took until the host's destruction queue had run it. */
	double release()
	{
		if (!source)
			return 0.0;
		if (shown)
			rig_show(nullptr);
		shown = false;
		double start = now_ms();
		obs_source_release(source);
		source = nullptr;
		obs_wait_for_destroy_queue();
		return now_ms() - start;
	}
	~redacted() { release(); }
};

/* The far end of the redacted stream, and the connections it accepted. */
struct stream_server {
	fake_listener listener;
	std::vector<int> fds;
	bool open() { return listener_open(listener, redacted_path()); }
	int accept(int timeout_ms)
	{
		int fd = listener_accept(listener, timeout_ms);
		if (fd < 0)
			return fd;
		/* A source that stops reading makes a send fail instead of hanging the test. */
		struct timeval limit = {5, 0};
		setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
		fds.push_back(fd);
		return fd;
	}
	void drop(int fd)
	{
		for (int &held : fds)
			if (held == fd) {
				close(fd);
				held = -1;
			}
	}
	~stream_server()
	{
		for (int fd : fds)
			if (fd >= 0)
				close(fd);
		listener_close(listener);
	}
};

/* The colour that a banded picture has at (x, y): 16 bands of 45 rows, left and right halves differ. */
inline uint32_t band_color(uint32_t seed, uint32_t x, uint32_t y)
{
	uint32_t band = y / 45, half = x < FRAME_WIDTH / 2 ? 0 : 1;
	return 0xFF000000 | ((band * 15 + seed * 7) & 0xFF) << 16 | ((half * 0x80 + seed * 29) & 0xFF) << 8 |
	       (0x30 + band * 11 + seed * 3) % 0xF0;
}

inline std::vector<uint8_t> band_picture(uint32_t seed)
{
	std::vector<uint8_t> picture(FRAME_BYTES);
	for (uint32_t y = 0; y < FRAME_HEIGHT; y++) {
		for (uint32_t x = 0; x < FRAME_WIDTH; x++) {
			uint32_t color = band_color(seed, x, y);
			uint8_t *p = picture.data() + (size_t)y * FRAME_STRIDE + (size_t)x * 4;
			p[0] = (uint8_t)color;
			p[1] = (uint8_t)(color >> 8);
			p[2] = (uint8_t)(color >> 16);
			p[3] = (uint8_t)(color >> 24);
		}
	}
	return picture;
}

inline bool shows(const rig_frame &frame, const std::vector<uint8_t> &picture)
{
	return frame.pixels.size() == picture.size() &&
	       memcmp(frame.pixels.data(), picture.data(), picture.size()) == 0;
}

inline bool is_empty(const rig_frame &frame)
{
	return rig_is_empty(frame.pixels.data(), frame.width, frame.height, frame.width * 4);
}

/* Waits until the output shows exactly this picture. */
inline bool wait_shown(const std::vector<uint8_t> &picture, int timeout_ms)
{
	rig_frame frame;
	return rig_wait_output_until(frame, rig_output_index(), timeout_ms,
				     [&](const rig_frame &f) { return shows(f, picture); });
}

/* Waits until the output shows nothing at all (the source's picture is cleared). */
inline bool wait_cleared(int timeout_ms)
{
	rig_frame frame;
	return rig_wait_output_until(frame, rig_output_index(), timeout_ms, is_empty);
}

/* The source's current asynchronous frame's first pixel and timestamp, once the host has one. */
struct frame_seen {
	uint32_t first_pixel = 0;
	uint64_t timestamp = 0;
};
inline bool wait_frame(obs_source_t *source, frame_seen &seen, int timeout_ms)
{
	double end = now_ms() + timeout_ms;
	while (now_ms() < end) {
		obs_source_frame *frame = obs_source_get_frame(source);
		if (frame) {
			const uint8_t *p = frame->data[0];
			seen.first_pixel =
				(uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
			seen.timestamp = frame->timestamp;
			obs_source_release_frame(source, frame);
			return true;
		}
		usleep(2000);
	}
	return false;
}

/*
 * Sends a solid picture until the source's current frame is seen to be it. The host keeps a frame current
 * for one tick only, and a loaded machine can miss that window for a single picture.
 */
inline bool send_until_seen(int fd, obs_source_t *source, uint32_t color)
{
	std::vector<uint8_t> picture = solid_picture(color);
	double end = now_ms() + display_wait_ms();
	while (now_ms() < end) {
		if (!peer_send_frame(fd, picture))
			return false;
		frame_seen seen;
		if (wait_frame(source, seen, (int)slack_frames_ms(4)) && seen.first_pixel == color)
			return true;
	}
	return false;
}
