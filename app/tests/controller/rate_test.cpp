/* SPDX-License-Identifier: GPL-2.0-or-later */
#include <math.h>
#include <stdio.h>
#include <time.h>

#include <algorithm>

#include "controller-fixture.h"

namespace {

/*
 * The fps cap is seen from outside by which picture each answer was made
 * from: a picture answered with its own processed form was processed, one
 * answered with an earlier picture's was not. The pictures are one base
 * picture with a number stamped into its first pixel, so that a loop can
 * outpace the cap even in a sanitizer build.
 */
struct paced_result {
	int answers = 0;
	int fresh = 0;
	bool first_fresh = false;
	uint64_t span_ms = 0; /* from the first picture sent to the last */
	std::string fault;
	/* For each picture: when its send began and when its answer had been read (ms, monotonic). */
	std::vector<double> sent, answered;
};

/*
 * What the cap allows, judged from the test's own clock. The controller takes
 * a picture's time when the picture has come, which is after its send began
 * and before its answer is read; and a picture is sent only once the
 * previous answer is read, so those times are in order.
 *
 * At most: processing is due a whole interval after the last due time, from
 * the first picture on, so no more pictures are processed than intervals
 * fit between the first picture's arrival and the last one's, plus one.
 *
 * At least: a picture is processed once an interval has passed since the
 * last due time, which is never later than the last processed picture. So
 * each picture that surely came an interval after the last one surely
 * processed is processed, or one before it is; counting those gives a floor
 * however slowly the pictures went (a slow build cannot outpace the cap, and
 * a stall longer than an interval starts the steps again).
 */
struct cap_bounds {
	int most = 0, least = 0;
};

cap_bounds bounds_of(const paced_result &result, int cap)
{
	cap_bounds bounds;
	size_t n = result.answered.size();
	if (n == 0 || cap <= 0)
		return bounds;
	/* The controller's interval, to the nanosecond as it counts it. */
	double interval = (double)(1000000000 / (uint64_t)cap) / 1e6;
	bounds.most = (int)std::floor((result.answered[n - 1] - result.sent[0]) / interval) + 1;
	bounds.least = 1;
	size_t last = 0;
	for (size_t i = 1; i < n; i++) {
		if (result.sent[i] - result.answered[last] >= interval) {
			bounds.least++;
			last = i;
		}
	}
	bounds.most = std::min(bounds.most, (int)n);
	return bounds;
}

double precise_now_ms()
{
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return (double)now.tv_sec * 1000.0 + (double)now.tv_nsec / 1e6;
}

struct stamped_pictures {
	bytes base = test_picture(0);
	bytes processed; /* base as the mode answers it */

	explicit stamped_pictures(bool inverted_form) : processed(inverted_form ? inverted(base) : base) {}

	void stamp(bytes *picture, int number) const
	{
		(*picture)[0] = (uint8_t)number;
		(*picture)[1] = (uint8_t)(number >> 8);
	}

	/* The number of the picture that answer was made from, or -1 when it is no processed stamped picture. */
	int number_of(const bytes &answer) const
	{
		if (answer.size() != FRAME_BYTES || memcmp(&answer[2], &processed[2], FRAME_BYTES - 2) != 0)
			return -1;
		bool flipped = processed[2] != base[2];
		return flipped ? (uint8_t)~answer[0] | (uint8_t)~answer[1] << 8 : answer[0] | answer[1] << 8;
	}
};

/*
 * Sends count pictures, numbered first on, one each pace_ms (or as fast as
 * the answers allow), and reads the answer to each before the next is sent.
 */
paced_result run_paced(int input, int output, const stamped_pictures &pictures, int first, int count, int pace_ms)
{
	paced_result result;
	uint64_t began = now_ms(), last_sent = began;
	bytes picture = pictures.base, answer;
	int previous = -1;
	for (int i = 0; i < count && result.fault.empty(); i++) {
		uint64_t slot = began + (uint64_t)(i * pace_ms);
		if (now_ms() < slot)
			usleep((useconds_t)(slot - now_ms()) * 1000);
		int number = first + i;
		pictures.stamp(&picture, number);
		last_sent = now_ms();
		double sent = precise_now_ms();
		if (!send_picture(input, picture, 1000) || !read_picture(output, &answer, 1000)) {
			result.fault = "no answer to picture " + std::to_string(number);
			break;
		}
		result.sent.push_back(sent);
		result.answered.push_back(precise_now_ms());
		result.answers++;
		int from = pictures.number_of(answer);
		if (from == number)
			result.fresh++;
		else if (from < 0 || from > number || (previous >= 0 && from != previous))
			result.fault = "picture " + std::to_string(number) + " answered with " + std::to_string(from) +
				       " after " + std::to_string(previous);
		if (i == 0)
			result.first_fresh = from == number;
		previous = from;
	}
	result.span_ms = last_sent - began;
	return result;
}

struct cap_case {
	const char *name;
	const char *settings; /* nullptr: no settings file */
	const char *mode;
	bool inverted_form; /* whether answers come inverted */
	int pace_ms;
	int count;
	int cap; /* the rate expected to hold; 0: every picture processed */
};

class RateCapTest : public ControllerTest, public testing::WithParamInterface<cap_case> {};

TEST_P(RateCapTest, EveryPictureIsAnsweredAndOnlyTheCapIsProcessed)
{
	const cap_case &c = GetParam();
	if (c.settings)
		write_settings(c.settings);
	start({"--mode", c.mode});
	int input, output;
	open_both(&input, &output);

	stamped_pictures pictures(c.inverted_form);
	paced_result result = run_paced(input, output, pictures, 0, c.count, c.pace_ms);
	ASSERT_EQ(result.fault, "");
	EXPECT_EQ(result.answers, c.count);
	EXPECT_TRUE(result.first_fresh);
	if (c.cap == 0) {
		EXPECT_EQ(result.fresh, c.count);
		return;
	}
	/* Due times step by whole intervals from the first picture, which is always processed. */
	cap_bounds bounds = bounds_of(result, c.cap);
	EXPECT_LE(result.fresh, bounds.most) << "over " << result.span_ms << " ms";
	EXPECT_GE(result.fresh, bounds.least) << "over " << result.span_ms << " ms";
	/* Pictures sent faster than the cap: some were answered with an earlier one. */
	if (bounds.most < c.count) {
		EXPECT_LT(result.fresh, c.count);
	}
	printf("%d of %d pictures processed over %llu ms; the cap allows %d to %d\n", result.fresh, c.count,
	       (unsigned long long)result.span_ms, bounds.least, bounds.most);
}

INSTANTIATE_TEST_SUITE_P(
	Settings, RateCapTest,
	testing::Values(cap_case{"Two", "{\"fps\": 2}", "invert", true, 50, 40, 2},
			cap_case{"AbsentMeansFifteen", nullptr, "echo", false, 10, 80, 15},
			cap_case{"Zero", "{\"fps\": 0}", "invert", true, 20, 20, 0},
			cap_case{"Negative", "{\"fps\": -5}", "invert", true, 20, 20, 0},
			cap_case{"WorkerDisabledIsNeverCapped", "{\"fps\": 2, \"worker_enabled\": false}", "invert",
				 false, 20, 20, 0}),
	[](const testing::TestParamInfo<cap_case> &param_info) { return std::string(param_info.param.name); });

TEST_F(ControllerTest, AChangedFpsInTheFileTakesEffectWhileRunning)
{
	write_settings("{\"fps\": 0}");
	start({"--mode", "invert"});
	int input, output;
	open_both(&input, &output);
	stamped_pictures pictures(true);
	paced_result uncapped = run_paced(input, output, pictures, 0, 10, 20);
	ASSERT_EQ(uncapped.fault, "");
	EXPECT_EQ(uncapped.fresh, 10);

	write_settings("{\"fps\": 2}");
	ASSERT_TRUE(child_next_line(proc, "morvask-direct-controller: settings: worker_enabled true, fps 2,",
				    settings_change_wait_ms(), nullptr))
		<< proc.out_text;
	/* The first may be processed or answered with the last picture from before the change. */
	paced_result capped = run_paced(input, output, pictures, 10, 10, 20);
	ASSERT_EQ(capped.fault, "");
	EXPECT_EQ(capped.answers, 10);
	cap_bounds bounds = bounds_of(capped, 2);
	EXPECT_LE(capped.fresh, bounds.most) << "over " << capped.span_ms << " ms";
	if (bounds.most < 10) {
		EXPECT_LT(capped.fresh, 10);
	}
}

} // namespace
