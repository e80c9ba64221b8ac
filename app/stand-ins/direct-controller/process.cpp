/* SPDX-License-Identifier: GPL-2.0-or-later */
#include <string.h>
#include <time.h>

#include <atomic>

#include "controller.h"

/* 1280 and 720 are both multiples of 40, so every block is whole. */
#define BLOCK_SIZE 40

static void invert(uint8_t *data)
{
	for (size_t i = 0; i < FRAME_BYTES; i += 4) {
		data[i + 0] = (uint8_t)(255 - data[i + 0]);
		data[i + 1] = (uint8_t)(255 - data[i + 1]);
		data[i + 2] = (uint8_t)(255 - data[i + 2]);
		data[i + 3] = 255;
	}
}

static void fill_block_average(uint8_t *data, size_t left, size_t top)
{
	uint32_t sums[3] = {0, 0, 0};
	for (size_t y = top; y < top + BLOCK_SIZE; y++) {
		const uint8_t *pixel = data + y * FRAME_STRIDE + left * 4;
		for (size_t x = 0; x < BLOCK_SIZE; x++, pixel += 4) {
			sums[0] += pixel[0];
			sums[1] += pixel[1];
			sums[2] += pixel[2];
		}
	}

	const uint32_t count = BLOCK_SIZE * BLOCK_SIZE;
	uint8_t colour[4];
	for (int c = 0; c < 3; c++)
		colour[c] = (uint8_t)((sums[c] + count / 2) / count);
	colour[3] = 255;

	for (size_t y = top; y < top + BLOCK_SIZE; y++) {
		uint8_t *pixel = data + y * FRAME_STRIDE + left * 4;
		for (size_t x = 0; x < BLOCK_SIZE; x++, pixel += 4) {
			pixel[0] = colour[0];
			pixel[1] = colour[1];
			pixel[2] = colour[2];
			pixel[3] = colour[3];
		}
	}
}

static void pixelate(uint8_t *data)
{
	for (size_t top = 0; top < FRAME_HEIGHT; top += BLOCK_SIZE) {
		for (size_t left = 0; left < FRAME_WIDTH; left += BLOCK_SIZE)
			fill_block_average(data, left, top);
	}
}

/*
 * One colour for the whole picture, new for every picture processed: a viewer
 * that shows two colours at once shows a picture made of two, and the colour
 * tells when the picture was made on the clock that the host uses too. The
 * count keeps two pictures of the same millisecond apart and the colour off
 * black, which viewers take for "no picture".
 */
static void fill_uniform(uint8_t *data)
{
	static std::atomic<uint32_t> count{0};
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	uint64_t ms = (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
	uint32_t colour = (uint32_t)((ms & 0xFFFFF) << 4) | (count.fetch_add(1) % 15 + 1);
	uint8_t pixel[4] = {(uint8_t)colour, (uint8_t)(colour >> 8), (uint8_t)(colour >> 16), 255};
	for (size_t i = 0; i < FRAME_BYTES; i += 4)
		memcpy(data + i, pixel, 4);
}

/* Works in place. The fault modes and a disabled worker send the picture back as it came. */
void process_picture(controller_mode mode, const controller_options *options, uint8_t *data)
{
	if (!options->worker_enabled)
		return;
	if (mode == MODE_PIXELATE)
		pixelate(data);
	else if (mode == MODE_INVERT)
		invert(data);
	else if (mode == MODE_UNIFORM)
		fill_uniform(data);
}
