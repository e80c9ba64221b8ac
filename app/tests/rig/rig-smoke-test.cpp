/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * The rig running in a real libobs: what a pattern source draws comes back
 * from the output, grid cells and frame numbers are readable, and a PNG that
 * the rig writes reads back in other tools.
 */
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "host-rig.h"

namespace {

constexpr int WAIT_MS = 3000;

class RigEnvironment : public ::testing::Environment {
public:
	void SetUp() override
	{
		const char *display = getenv("DISPLAY");
		ASSERT_TRUE(rig_start()) << "libobs did not start on DISPLAY=" << display;
		rig_finish_loading();
	}
	void TearDown() override { rig_stop(); }
};

/* A pattern source shown on the output while the test runs. */
struct shown_pattern {
	obs_source_t *source;
	explicit shown_pattern(const rig_pattern &pattern) : source(rig_create_pattern(pattern)) { rig_show(source); }
	~shown_pattern()
	{
		rig_show(nullptr);
		obs_source_release(source);
		obs_wait_for_destroy_queue();
	}
};

bool near(uint32_t a, uint32_t b, int tolerance)
{
	for (int shift = 0; shift < 32; shift += 8) {
		int d = (int)((a >> shift) & 0xFF) - (int)((b >> shift) & 0xFF);
		if (d > tolerance || d < -tolerance)
			return false;
	}
	return true;
}

std::string run(const std::string &command)
{
	std::string out;
	FILE *p = popen(command.c_str(), "r");
	if (!p)
		return out;
	char buffer[4096];
	size_t n;
	while ((n = fread(buffer, 1, sizeof(buffer), p)) > 0)
		out.append(buffer, n);
	if (pclose(p) != 0)
		return "";
	return out;
}

rig_pattern solid(uint32_t width, uint32_t height, uint32_t color)
{
	rig_pattern p;
	p.width = width;
	p.height = height;
	p.color = color;
	return p;
}

} // namespace

TEST(RigOutput, SolidColourReadsBackAsExactBgraBytes)
{
	shown_pattern shown(solid(1280, 720, 0xFF2040C0));
	rig_frame frame;
	ASSERT_TRUE(rig_wait_output_until(frame, rig_output_index(), WAIT_MS,
					  [](const rig_frame &f) { return f.pixel(640, 360) == 0xFF2040C0; }))
		<< "last centre pixel " << std::hex << frame.pixel(640, 360);

	ASSERT_EQ(frame.width, 1280u);
	ASSERT_EQ(frame.height, 720u);
	for (uint32_t y : {0u, 359u, 719u})
		for (uint32_t x : {0u, 640u, 1279u}) {
			/* 0xAARRGGBB in the pattern, B G R A in memory, and no sRGB shift on the way. */
			const uint8_t *px = &frame.pixels[((size_t)y * 1280 + x) * 4];
			EXPECT_EQ(px[0], 0xC0) << "blue at " << x << "," << y;
			EXPECT_EQ(px[1], 0x40) << "green at " << x << "," << y;
			EXPECT_EQ(px[2], 0x20) << "red at " << x << "," << y;
			EXPECT_EQ(px[3], 0xFF) << "alpha at " << x << "," << y;
		}
	EXPECT_GT(rig_pattern_render_count(shown.source), 0u);
	EXPECT_FALSE(rig_is_opaque_black(frame.pixels.data(), 1280, 720, 1280 * 4));
}

TEST(RigOutput, WaitGivesUpAfterItsTimeout)
{
	rig_frame frame;
	auto start = std::chrono::steady_clock::now();
	EXPECT_FALSE(rig_wait_output(frame, rig_output_index() + 1000, 100));
	EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(RigOutput, FrameIntervalIsMeasuredFromTheOutput)
{
	/* Enough frames for the ring: then the figure is what the host really gave, never below 30 fps's. */
	rig_frame frame;
	uint64_t start = rig_output_index();
	auto started = std::chrono::steady_clock::now();
	while (rig_output_index() < start + 70)
		ASSERT_TRUE(rig_wait_output(frame, rig_output_index(), 2000));
	double measured = rig_frame_interval_ms();
	double average =
		std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count() / 70.0;
	EXPECT_GE(measured, 1000.0 / 30.0);
	EXPECT_LT(measured, 3 * average) << "the median gap, not a stall";
}

TEST(RigPattern, GridCellCentresMatchTheirColours)
{
	/* 7x5 leaves remainders at 1280x720, so the last column and row are wider. */
	struct grid_case {
		uint32_t columns, rows;
	} cases[] = {{8, 6}, {7, 5}, {1, 1}};

	rig_pattern p;
	p.kind = RIG_PATTERN_GRID;
	shown_pattern shown(p);
	for (const grid_case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.columns << "x" << c.rows);
		p.grid_columns = c.columns;
		p.grid_rows = c.rows;
		rig_set_pattern(shown.source, p);

		uint32_t cell_w = 1280 / c.columns, cell_h = 720 / c.rows;
		auto centre = [&](uint32_t i, uint32_t cell, uint32_t count, uint32_t size) {
			uint32_t start = i * cell;
			uint32_t end = i + 1 == count ? size : start + cell;
			return (start + end) / 2;
		};
		/* Wait for the last cell, the one the remainder goes to. */
		uint32_t last_x = centre(c.columns - 1, cell_w, c.columns, 1280);
		uint32_t last_y = centre(c.rows - 1, cell_h, c.rows, 720);
		rig_frame frame;
		ASSERT_TRUE(rig_wait_output_until(frame, rig_output_index(), WAIT_MS, [&](const rig_frame &f) {
			return f.pixel(last_x, last_y) == rig_grid_color(c.columns - 1, c.rows - 1) &&
			       f.pixel(1279, 719) == rig_grid_color(c.columns - 1, c.rows - 1);
		}));
		for (uint32_t row = 0; row < c.rows; row++)
			for (uint32_t column = 0; column < c.columns; column++) {
				uint32_t x = centre(column, cell_w, c.columns, 1280);
				uint32_t y = centre(row, cell_h, c.rows, 720);
				EXPECT_EQ(frame.pixel(x, y), rig_grid_color(column, row))
					<< "cell " << column << "," << row;
			}
	}
}

TEST(RigPattern, GridColoursOfAnEightByEightBlockAreFarApart)
{
	for (uint32_t a = 0; a < 64; a++) {
		uint32_t ca = rig_grid_color(a % 8, a / 8);
		EXPECT_EQ(ca >> 24, 0xFFu);
		EXPECT_NE(ca, 0xFF000000u);
		EXPECT_NE(ca, 0xFFFFFFFFu);
		for (uint32_t b = a + 1; b < 64; b++)
			EXPECT_FALSE(near(ca, rig_grid_color(b % 8, b / 8), 0x40)) << "cells " << a << " and " << b;
	}
}

TEST(RigPattern, MovingFrameNumberAdvancesOnTheOutput)
{
	rig_pattern p;
	p.kind = RIG_PATTERN_MOVING;
	shown_pattern shown(p);

	rig_frame frame;
	int64_t first = -1;
	ASSERT_TRUE(rig_wait_output_until(frame, rig_output_index(), WAIT_MS, [&](const rig_frame &f) {
		first = rig_moving_frame_number(f.pixels.data(), f.width * 4);
		return first > 0;
	}));
	int64_t later = -1;
	ASSERT_TRUE(rig_wait_output_until(frame, frame.index, WAIT_MS,
					  [&](const rig_frame &f) {
						  later = rig_moving_frame_number(f.pixels.data(), f.width * 4);
						  return later >= first + 3;
					  }))
		<< "stuck at " << later << " after " << first;
	/* A picture is made per render, so its number can't run ahead of the render count. */
	EXPECT_LE((uint64_t)later, rig_pattern_render_count(shown.source));

	rig_frame snapshot;
	ASSERT_TRUE(rig_pattern_snapshot(shown.source, snapshot));
	EXPECT_GE(snapshot.index, (uint64_t)later);
	EXPECT_EQ(rig_moving_frame_number(snapshot.pixels.data(), snapshot.width * 4), (int64_t)snapshot.index);
}

TEST(RigPattern, MovingFrameNumberSurvivesStretchingAndRejectsOtherPictures)
{
	/* A 320x180 pattern made into 1280x720 by nearest-neighbour stretching, as a filter could. */
	rig_pattern p;
	p.kind = RIG_PATTERN_MOVING;
	p.width = 320;
	p.height = 180;
	obs_source_t *source = rig_create_pattern(p);
	ASSERT_NE(source, nullptr);
	rig_frame small;
	ASSERT_TRUE(rig_pattern_snapshot(source, small));
	obs_source_release(source);
	obs_wait_for_destroy_queue();

	std::vector<uint8_t> big((size_t)1280 * 720 * 4);
	for (uint32_t y = 0; y < 720; y++)
		for (uint32_t x = 0; x < 1280; x++)
			for (int b = 0; b < 4; b++)
				big[((size_t)y * 1280 + x) * 4 + b] =
					small.pixels[((size_t)(y / 4) * 320 + x / 4) * 4 + b];
	EXPECT_EQ(rig_moving_frame_number(big.data(), 1280 * 4), (int64_t)small.index);

	for (uint32_t color : {0xFF000000u, 0xFFFFFFFFu, 0xFF2040C0u}) {
		std::vector<uint8_t> flat((size_t)1280 * 720 * 4);
		for (size_t i = 0; i < flat.size(); i += 4)
			for (int b = 0; b < 4; b++)
				flat[i + b] = (uint8_t)(color >> (8 * b));
		EXPECT_EQ(rig_moving_frame_number(flat.data(), 1280 * 4), -1) << std::hex << color;
	}
}

TEST(RigPattern, SizeFollowsThePatternIncludingZero)
{
	obs_source_t *source = rig_create_pattern(solid(0, 0, 0xFF2040C0));
	ASSERT_NE(source, nullptr);
	EXPECT_EQ(obs_source_get_width(source), 0u);
	EXPECT_EQ(obs_source_get_height(source), 0u);
	rig_set_pattern(source, solid(320, 200, 0xFF2040C0));
	EXPECT_EQ(obs_source_get_width(source), 320u);
	EXPECT_EQ(obs_source_get_height(source), 200u);
	obs_source_release(source);
	/* Destroyed on libobs's own thread, which logs it: done before the next test. */
	obs_wait_for_destroy_queue();
}

TEST(RigLog, KeepsWhatLibobsLogs)
{
	EXPECT_GT(rig_log_count("video settings reset"), 0u);
	/*
	 * libobs's own threads log whenever they like, so the line is found by
	 * its text, not taken to be the last one; the process id makes the text
	 * one that nothing else logs.
	 */
	std::string marker = "rig smoke marker " + std::to_string(getpid());
	blog(LOG_WARNING, "%s", marker.c_str());
	EXPECT_EQ(rig_log_count(marker.c_str()), 1u);
	std::vector<rig_log_line> entries = rig_log_entries();
	auto found = std::find_if(entries.begin(), entries.end(),
				  [&](const rig_log_line &line) { return line.text == marker; });
	ASSERT_NE(found, entries.end()) << "the line is kept whole, as logged";
	EXPECT_EQ(found->level, LOG_WARNING);
	rig_log_clear();
	EXPECT_EQ(rig_log_count("rig smoke marker"), 0u);
}

TEST(RigPng, ReadsBackInPillowAndImageMagick)
{
	/* 5x3 with a padded stride and partial alpha, to catch channel order, row stride and alpha loss. */
	const uint32_t width = 5, height = 3, stride = width * 4 + 8;
	std::vector<uint8_t> bgra(stride * height, 0xEE);
	std::string expected_rgba;
	char hex[3];
	for (uint32_t y = 0; y < height; y++)
		for (uint32_t x = 0; x < width; x++) {
			uint8_t *px = &bgra[y * stride + x * 4];
			uint8_t r = (uint8_t)(40 * x), g = (uint8_t)(80 * y), b = (uint8_t)(200 - 10 * x),
				a = (uint8_t)(255 - 60 * y);
			px[0] = b, px[1] = g, px[2] = r, px[3] = a;
			for (uint8_t v : {r, g, b, a}) {
				snprintf(hex, sizeof(hex), "%02x", v);
				expected_rgba += hex;
			}
		}
	std::string path = testing::TempDir() + "rig-smoke-" + std::to_string(getpid()) + ".png";
	ASSERT_TRUE(rig_write_png(path.c_str(), bgra.data(), width, height, stride));

	struct reader {
		const char *name, *check, *command;
	} readers[] = {
		{"Pillow", "/usr/bin/python3 -c 'import PIL' 2>/dev/null",
		 "/usr/bin/python3 -c \"import sys; from PIL import Image; "
		 "print(Image.open(sys.argv[1]).convert('RGBA').tobytes().hex(), end='')\" "},
		{"ImageMagick", "command -v convert >/dev/null",
		 "convert -depth 8 %s rgba:- | od -An -v -tx1 | tr -d ' \\n'"},
	};
	int tried = 0;
	for (const reader &r : readers) {
		if (system(r.check) != 0)
			continue;
		tried++;
		std::string command = r.command;
		size_t at = command.find("%s");
		if (at == std::string::npos)
			command += path;
		else
			command.replace(at, 2, path);
		EXPECT_EQ(run(command), expected_rgba) << r.name;
	}
	unlink(path.c_str());
	/* scripts/test.sh installs both (python3-pil, imagemagick). */
	EXPECT_EQ(tried, 2) << "Pillow (/usr/bin/python3) or ImageMagick is missing to read the PNG";
}

int main(int argc, char **argv)
{
	::testing::InitGoogleTest(&argc, argv);
	/* scripts/test.sh (and each test's namespaces) start an X server: without one the set-up is broken. */
	const char *display = getenv("DISPLAY");
	if (!display || !*display) {
		fprintf(stderr, "rig_smoke_test: DISPLAY is not set: the rig needs an X display "
				"(start Xvfb and export DISPLAY)\n");
		return 1;
	}
	::testing::AddGlobalTestEnvironment(new RigEnvironment);
	return RUN_ALL_TESTS();
}
