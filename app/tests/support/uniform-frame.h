/* SPDX-License-Identifier: GPL-2.0-or-later */
/* Whether a frame of the host's output is one colour all over. */
#pragma once

#include <string.h>

#include "host-rig.h"

/*
 * Every pixel the same: the frame compared with itself one pixel on, one
 * call however slow the build (sanitizers included). A frame of one pixel or
 * none counts as one colour.
 */
inline bool frame_is_uniform(const rig_frame &frame)
{
	const std::vector<uint8_t> &p = frame.pixels;
	return p.size() <= 4 || memcmp(p.data(), p.data() + 4, p.size() - 4) == 0;
}
