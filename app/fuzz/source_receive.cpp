/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * The source's receive loop on arbitrary byte streams: every whole 1280x720
 * message goes to the host in order, exactly as it came, as one BGRA frame of
 * the arrival time, and nothing else does.
 */
#include <obs-module.h>
#include <stdlib.h>
#include <string.h>

#include "fuzz-stream.h"
#include "redacted-source.h"

namespace {

const uint8_t *input;
std::vector<size_t> expected;
size_t handed_over;
uint64_t last_timestamp;

} // namespace

/* Stands in for the host: checks each picture it is given against the next whole message of the input. */
extern "C" void __wrap_obs_source_output_video(obs_source_t *source, const struct obs_source_frame *frame)
{
	fuzz_check(source == reinterpret_cast<obs_source_t *>(&expected));
	fuzz_check(frame != nullptr);
	fuzz_check(handed_over < expected.size());
	fuzz_check(frame->width == FRAME_WIDTH && frame->height == FRAME_HEIGHT);
	fuzz_check(frame->linesize[0] == FRAME_STRIDE && frame->format == VIDEO_FORMAT_BGRA);
	fuzz_check(frame->data[1] == nullptr && !frame->flip);
	fuzz_check(frame->timestamp >= last_timestamp);
	fuzz_check(memcmp(frame->data[0], input + expected[handed_over], FRAME_BYTES) == 0);
	last_timestamp = frame->timestamp;
	handed_over++;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	redacted_source rs;
	/* Only ever compared, never dereferenced: the stub above is the host. */
	rs.source = reinterpret_cast<obs_source_t *>(&expected);
	rs.stop = false;

	input = data;
	expected = whole_pictures(data, size);
	handed_over = 0;
	last_timestamp = 0;

	stream_through_socket_pair(data, size, [&](int fd) { stream_pictures(&rs, fd); });
	fuzz_check(handed_over == expected.size());
	return 0;
}
