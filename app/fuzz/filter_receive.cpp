/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * The filter's receive loop on arbitrary byte streams: only whole 1280x720
 * messages are published, the last of them is what output_frame holds, and
 * nothing else reaches the record.
 */
#include <stdlib.h>
#include <string.h>

#include <new>

#include "direct-filter.h"
#include "fuzz-stream.h"

namespace {

/* A record with only what the receive loop touches: the lock, stop and the output fields. */
direct_filter *filter_record()
{
	static direct_filter *filter = [] {
		direct_filter *made = new direct_filter();
		mv_mutex_init(&made->mutex);
		made->output_frame = static_cast<uint8_t *>(malloc(FRAME_BYTES));
		return made;
	}();
	return filter;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static uint8_t *picture = static_cast<uint8_t *>(malloc(FRAME_BYTES));
	direct_filter *filter = filter_record();
	filter->has_output = false;
	filter->output_time_ns = 0;
	memset(filter->output_frame, 0x5A, FRAME_BYTES);

	stream_through_socket_pair(data, size, [&](int fd) { receive_pictures(filter, fd, picture); });

	std::vector<size_t> payloads = whole_pictures(data, size);
	fuzz_check(filter->has_output == !payloads.empty());
	if (payloads.empty()) {
		fuzz_check(filter->output_time_ns == 0);
	} else {
		fuzz_check(filter->output_time_ns != 0);
		fuzz_check(memcmp(filter->output_frame, data + payloads.back(), FRAME_BYTES) == 0);
	}
	return 0;
}
