/* SPDX-License-Identifier: GPL-2.0-or-later */
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "controller-fixture.h"

namespace {

/* Every 40x40 block is one colour within rounding of the block's average, with alpha 255. */
testing::AssertionResult is_pixelated(const bytes &input, const bytes &output)
{
	for (size_t top = 0; top < FRAME_HEIGHT; top += 40) {
		for (size_t left = 0; left < FRAME_WIDTH; left += 40) {
			double sums[3] = {0, 0, 0};
			const uint8_t *first = &output[top * FRAME_STRIDE + left * 4];
			for (size_t y = top; y < top + 40; y++) {
				for (size_t x = left; x < left + 40; x++) {
					size_t at = y * FRAME_STRIDE + x * 4;
					for (int c = 0; c < 3; c++)
						sums[c] += input[at + (size_t)c];
					if (memcmp(&output[at], first, 4) != 0)
						return testing::AssertionFailure()
						       << "block at " << left << "," << top << " is not uniform";
				}
			}
			for (int c = 0; c < 3; c++) {
				double mean = sums[c] / 1600.0;
				if (fabs(first[c] - mean) >= 1.0)
					return testing::AssertionFailure()
					       << "block at " << left << "," << top << " channel " << c << " is "
					       << (int)first[c] << ", average " << mean;
			}
			if (first[3] != 255)
				return testing::AssertionFailure() << "alpha " << (int)first[3];
		}
	}
	return testing::AssertionSuccess();
}

struct mode_case {
	const char *mode;
	testing::AssertionResult (*check)(const bytes &input, const bytes &output);
};

testing::AssertionResult is_same(const bytes &input, const bytes &output)
{
	if (output == input)
		return testing::AssertionSuccess();
	return testing::AssertionFailure() << "the answer differs from the picture sent";
}

testing::AssertionResult is_inverted(const bytes &input, const bytes &output)
{
	if (output == inverted(input))
		return testing::AssertionSuccess();
	return testing::AssertionFailure() << "the answer is not the inverted picture";
}

class ModeTest : public ControllerTest, public testing::WithParamInterface<mode_case> {};

TEST_P(ModeTest, AnswersEachPictureWithItsProcessedForm)
{
	start_uncapped({"--mode", GetParam().mode});
	int input, output;
	open_both(&input, &output);

	/* Two different pictures: an answer that was only a stale copy of the first would fail the second. */
	for (int seed : {0, 91}) {
		bytes picture = test_picture(seed);
		bytes answer = round_trip(input, output, picture);
		ASSERT_EQ(answer.size(), FRAME_BYTES) << "seed " << seed;
		EXPECT_TRUE(GetParam().check(picture, answer)) << "seed " << seed;
	}
}

INSTANTIATE_TEST_SUITE_P(Modes, ModeTest,
			 testing::Values(mode_case{"echo", is_same}, mode_case{"invert", is_inverted},
					 mode_case{"pixelate", is_pixelated}),
			 [](const testing::TestParamInfo<mode_case> &param_info) {
				 return std::string(param_info.param.mode);
			 });

/* The colour of a picture that is one colour all over, alpha included, or -1. */
int64_t uniform_colour(const bytes &picture)
{
	if (picture.size() != FRAME_BYTES)
		return -1;
	for (size_t i = 4; i < picture.size(); i += 4)
		if (memcmp(&picture[i], &picture[0], 4) != 0)
			return -1;
	return (int64_t)picture[0] | (int64_t)picture[1] << 8 | (int64_t)picture[2] << 16 | (int64_t)picture[3] << 24;
}

TEST_F(ControllerTest, UniformModeAnswersEachPictureWithAColourOfItsOwnThatCarriesItsTime)
{
	start_uncapped({"--mode", "uniform"});
	int input, output;
	open_both(&input, &output);

	/* The same picture twice as well: the colour is the answer's own, not taken from the picture. */
	std::vector<int64_t> colours;
	for (int seed : {5, 5, 200, 17}) {
		uint64_t before = now_ms();
		bytes answer = round_trip(input, output, test_picture(seed));
		uint64_t after = now_ms();
		int64_t colour = uniform_colour(answer);
		ASSERT_GE(colour, 0) << "seed " << seed << ": not one colour";
		EXPECT_EQ(colour >> 24, 255) << "opaque";
		EXPECT_NE(colour & 0xFFFFFF, 0) << "never black";
		uint64_t made = (uint64_t)(colour & 0xFFFFFF) >> 4;
		EXPECT_LE((made - (before & 0xFFFFF)) & 0xFFFFF, after - before) << "made between send and answer";
		for (int64_t earlier : colours)
			EXPECT_NE(colour, earlier) << "seed " << seed << ": a colour came twice";
		colours.push_back(colour);
	}
}

TEST_F(ControllerTest, DefaultModeIsPixelate)
{
	start({});
	int input, output;
	open_both(&input, &output);
	bytes picture = test_picture(3);
	EXPECT_TRUE(is_pixelated(picture, round_trip(input, output, picture)));
}

TEST_F(ControllerTest, SendsEachPictureOncePerOutputConnection)
{
	start_uncapped({"--mode", "echo"});
	int input, output;
	open_both(&input, &output);
	bytes last;
	for (int seed = 0; seed < 3; seed++) {
		last = test_picture(seed);
		ASSERT_EQ(round_trip(input, output, last), last);
	}
	bool closed;
	EXPECT_EQ(read_until_quiet(output, 300, 300, &closed), 0u) << "a picture went out twice";

	/*
	 * A connection that comes later from this sending process gets no older
	 * picture (it may be another camera's filter of the same host, which
	 * took over), only the next one, once.
	 */
	int late = open_channel(OUTPUT_CHANNEL);
	ASSERT_GE(late, 0);
	EXPECT_EQ(read_until_quiet(late, 300, 300, &closed), 0u) << "an older picture went out";
	EXPECT_FALSE(closed);
	bytes next = test_picture(7);
	ASSERT_EQ(round_trip(input, output, next), next);
	bytes answer;
	ASSERT_TRUE(read_picture(late, &answer, 1000));
	EXPECT_EQ(answer, next);
	EXPECT_EQ(read_until_quiet(late, 300, 300, &closed), 0u);
}

TEST_F(ControllerTest, ClosesAnInputConnectionWithAWrongHeader)
{
	start({"--mode", "echo"});
	int input, output;
	open_both(&input, &output);
	static const uint8_t small_header[8] = {0x00, 0x00, 0x02, 0x80, 0x00, 0x00, 0x01, 0xE0};
	ASSERT_TRUE(send_all(input, small_header, sizeof(small_header), 1000));
	bool closed;
	read_until_quiet(input, 1000, 1000, &closed);
	EXPECT_TRUE(closed);
	EXPECT_EQ(read_until_quiet(output, 100, 100, &closed), 0u);
}

TEST_F(ControllerTest, ReportsConnectionsAndFramesInTheDocumentedLines)
{
	/*
	 * The counts are the whole controller's, and a filter that another
	 * engineer runs now may join in: a run that sees connections other than
	 * its own is done again with a fresh controller.
	 */
	std::string line;
	int in_connections = -1, out_connections = -1;
	unsigned long long frames_in = 0, frames_out = 0;
	double fps_in = -1, fps_out = -1;
	for (int run = 0; run < 3; run++) {
		if (run > 0) {
			ASSERT_EQ(stop(SIGTERM), 0);
			child_reap(proc);
			for (int fd : fds)
				close(fd);
			fds.clear();
			usleep(500 * 1000);
		}
		start({"--mode", "echo"});
		int input, output;
		open_both(&input, &output);
		for (int seed = 0; seed < 2; seed++)
			ASSERT_EQ(round_trip(input, output, test_picture(seed)).size(), FRAME_BYTES);

		frames_out = 0;
		/* The line of the second in which the pictures came may count only part of them: take the next. */
		for (int i = 0; i < 3 && frames_out < 2; i++) {
			ASSERT_TRUE(child_next_line(proc, "morvask-direct-controller: status: ", 1500, &line));
			ASSERT_EQ(
				sscanf(line.c_str(),
				       "morvask-direct-controller: status: connections in %d, out %d, frames in %llu, "
				       "frames out %llu, fps in %lf, fps out %lf",
				       &in_connections, &out_connections, &frames_in, &frames_out, &fps_in, &fps_out),
				6)
				<< line;
		}
		if (in_connections == 1 && out_connections == 1)
			break;
	}
	EXPECT_EQ(in_connections, 1) << "other connections came in every run";
	EXPECT_EQ(out_connections, 1);
	EXPECT_EQ(frames_in, 2u);
	EXPECT_EQ(frames_out, 2u);
	EXPECT_GE(fps_in, 0.0);
	EXPECT_LE(fps_in, 2.5);

	ASSERT_EQ(stop(SIGTERM), 0);
	EXPECT_TRUE(
		child_next_line(proc, "morvask-direct-controller: stopped: frames in 2, frames out 2", 500, nullptr))
		<< proc.out_text;
}

} // namespace
