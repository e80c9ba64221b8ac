/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "rig-internal.h"

/*
 * One marker source for the run, made on the first fence; each fence gives it
 * a new number. Numbers start at 2^31, which a moving pattern's frame count
 * does not reach: no other picture that the rig makes reads as a marker.
 * Controlling thread only.
 */
#define FIRST_FENCE 0x80000000u

static obs_source_t *marker = nullptr;
static uint32_t last_number = FIRST_FENCE;

rig_fence rig_fence_show()
{
	rig_fence fence;
	rig_pattern pattern;
	pattern.kind = RIG_PATTERN_CODE;
	pattern.number = ++last_number;
	/*
	 * The number is set before the marker is shown (or while an earlier
	 * fence shows it): a draw that shows the number comes after this, when
	 * the marker is already in the place of what was shown before.
	 */
	if (!marker)
		marker = rig_create_pattern(pattern);
	else
		rig_set_pattern(marker, pattern);
	if (!marker)
		return fence;
	rig_show(marker);
	fence.number = pattern.number;
	return fence;
}

static int64_t marker_number(const rig_frame &frame)
{
	if (frame.width != 1280 || frame.height != 720 || frame.pixels.size() < (size_t)1280 * 720 * 4)
		return -1;
	return rig_moving_frame_number(frame.pixels.data(), frame.width * 4);
}

bool rig_fence_wait(rig_fence &fence, uint64_t after_index, int timeout_ms,
		    const std::function<void(const rig_frame &)> &earlier)
{
	if (!fence.number)
		return false;
	rig_frame frame;
	bool seen = rig_wait_output_until(frame, after_index, timeout_ms, [&](const rig_frame &f) {
		if (marker_number(f) == (int64_t)fence.number)
			return true;
		if (earlier)
			earlier(f);
		return false;
	});
	if (seen)
		fence.index = frame.index;
	return seen;
}

bool rig_is_fence(const rig_frame &frame)
{
	return marker_number(frame) > (int64_t)FIRST_FENCE;
}

void rig_fence_release(void)
{
	if (marker)
		obs_source_release(marker);
	marker = nullptr;
}
