/* SPDX-License-Identifier: GPL-2.0-or-later */
#include <stdlib.h>
#include <string.h>

#include "server.h"

/*
 * The test pattern, drawn so that a person looking at a snapshot sees it move
 * and count, and a program can read the picture number back (see main.cpp for
 * the layout). The bars are one pre-drawn row copied at a shifting offset:
 * a whole picture costs 720 row copies and a few small rectangles.
 */

#define BAR_COUNT    8
#define BAR_WIDTH    (FRAME_WIDTH / BAR_COUNT)
#define BAR_STEP     8 /* pixels the bars move left per picture */
#define BIT_COUNT    32
#define BIT_SIZE     32
#define BIT_LEFT     32
#define BIT_TOP      32
#define DIGIT_COUNT  6
#define DIGIT_WIDTH  100
#define DIGIT_HEIGHT 180
#define DIGIT_GAP    30
#define SEGMENT      20
#define DIGITS_TOP   280
#define BOX_MARGIN   20

static const uint32_t bar_colors[BAR_COUNT] = {0xFFC0C0C0, 0xFFC0C000, 0xFF00C0C0, 0xFF00C000,
					       0xFFC000C0, 0xFFC00000, 0xFF0000C0, 0xFF202020};

/* Segments a to g of a seven-segment digit, bit 0 = a (top), clockwise, g the middle bar. */
static const uint8_t digit_segments[10] = {0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F};

static void put_pixel(uint8_t *at, uint32_t color)
{
	at[0] = (uint8_t)(color & 0xFF);
	at[1] = (uint8_t)((color >> 8) & 0xFF);
	at[2] = (uint8_t)((color >> 16) & 0xFF);
	at[3] = (uint8_t)(color >> 24);
}

static void fill_rect(uint8_t *data, int x, int y, int width, int height, uint32_t color)
{
	for (int row = y; row < y + height; row++) {
		uint8_t *at = data + (size_t)row * FRAME_STRIDE + (size_t)x * 4;
		for (int column = 0; column < width; column++, at += 4)
			put_pixel(at, color);
	}
}

bool pattern_init(pattern_painter *painter)
{
	painter->bars = static_cast<uint8_t *>(malloc((size_t)FRAME_STRIDE * 2));
	if (!painter->bars)
		return false;
	for (int x = 0; x < FRAME_WIDTH * 2; x++)
		put_pixel(painter->bars + (size_t)x * 4, bar_colors[(x / BAR_WIDTH) % BAR_COUNT]);
	return true;
}

void pattern_free(pattern_painter *painter)
{
	free(painter->bars);
	painter->bars = nullptr;
}

static void draw_digit(uint8_t *data, int x, int y, int digit)
{
	const int w = DIGIT_WIDTH, h = DIGIT_HEIGHT, t = SEGMENT, half = (DIGIT_HEIGHT - SEGMENT) / 2;
	const struct {
		int x, y, width, height;
	} segments[7] = {
		{0, 0, w, t},               /* a */
		{w - t, 0, t, half + t},    /* b */
		{w - t, half, t, h - half}, /* c */
		{0, h - t, w, t},           /* d */
		{0, half, t, h - half},     /* e */
		{0, 0, t, half + t},        /* f */
		{0, half, w, t},            /* g */
	};
	for (int i = 0; i < 7; i++) {
		if (digit_segments[digit] & (1 << i))
			fill_rect(data, x + segments[i].x, y + segments[i].y, segments[i].width, segments[i].height,
				  0xFFFFFFFF);
	}
}

void pattern_draw(const pattern_painter *painter, uint64_t number, uint8_t *data)
{
	size_t shift = (size_t)((number * BAR_STEP) % FRAME_WIDTH) * 4;
	for (int row = 0; row < FRAME_HEIGHT; row++)
		memcpy(data + (size_t)row * FRAME_STRIDE, painter->bars + shift, FRAME_STRIDE);

	/* The low 32 bits of the number, most significant bit on the left. */
	for (int bit = 0; bit < BIT_COUNT; bit++) {
		bool set = (number >> (BIT_COUNT - 1 - bit)) & 1;
		fill_rect(data, BIT_LEFT + bit * BIT_SIZE, BIT_TOP, BIT_SIZE, BIT_SIZE, set ? 0xFFFFFFFF : 0xFF000000);
	}

	const int digits_width = DIGIT_COUNT * DIGIT_WIDTH + (DIGIT_COUNT - 1) * DIGIT_GAP;
	const int left = (FRAME_WIDTH - digits_width) / 2;
	fill_rect(data, left - BOX_MARGIN, DIGITS_TOP - BOX_MARGIN, digits_width + 2 * BOX_MARGIN,
		  DIGIT_HEIGHT + 2 * BOX_MARGIN, 0xFF000000);
	uint64_t rest = number;
	for (int i = DIGIT_COUNT - 1; i >= 0; i--) {
		draw_digit(data, left + i * (DIGIT_WIDTH + DIGIT_GAP), DIGITS_TOP, (int)(rest % 10));
		rest /= 10;
	}
}
