/* SPDX-License-Identifier: GPL-2.0-or-later */
#include <stdio.h>
#include <time.h>

#include "server.h"
#include "stand-in-common.h"

/*
 * One thread makes the picture of every tick and publishes it; the clients
 * send whatever is newest. Ticks follow a fixed schedule; after a stall the
 * schedule starts again from now instead of catching up in a burst.
 */

#define SLEEP_SLICE_NS 20000000u

static void sleep_until(uint64_t when_ns, const std::atomic<bool> *stop)
{
	for (;;) {
		uint64_t now = monotonic_ns();
		if (now >= when_ns || stop->load())
			return;
		uint64_t wait = when_ns - now;
		if (wait > SLEEP_SLICE_NS)
			wait = SLEEP_SLICE_NS;
		timespec ts = {0, (long)wait};
		nanosleep(&ts, nullptr);
	}
}

/* The picture for this tick: the controller's while it is fresh (unless pattern only), else the pattern. */
static picture *next_picture(server *s, const pattern_painter *painter, uint64_t *pattern_number)
{
	picture_source source = s->config.source;
	if (source != SOURCE_PATTERN) {
		picture *processed = server_fresh_processed(s, monotonic_ns());
		s->serving_processed = processed != nullptr;
		if (processed || source == SOURCE_CONTROLLER)
			return processed;
	}

	picture *pic = picture_create();
	if (!pic)
		return nullptr;
	pattern_draw(painter, (*pattern_number)++, pic->data);
	return pic;
}

void *producer_thread(void *data)
{
	server *s = static_cast<server *>(data);
	pattern_painter painter;
	if (!pattern_init(&painter)) {
		fprintf(stderr, "%s: no memory for the test pattern\n", PROGRAM_NAME);
		return nullptr;
	}

	const uint64_t period = 1000000000u / s->config.fps;
	uint64_t pattern_number = 0;
	uint64_t next = monotonic_ns();
	while (!s->stop.load()) {
		picture *pic = next_picture(s, &painter, &pattern_number);
		if (pic)
			server_publish(s, pic);

		next += period;
		uint64_t now = monotonic_ns();
		if (now > next + period)
			next = now;
		sleep_until(next, &s->stop);
	}

	pattern_free(&painter);
	return nullptr;
}
