#include <stdio.h>

#include "controller-fixture.h"

namespace {

/*
 * The fps cap is seen from outside by which picture each answer was made
 * from: a picture answered with its own processed form was processed, one
 * answered with an earlier picture's was not.
 */
struct paced_result {
	int answers = 0;
	int fresh = 0;
	bool first_fresh = false;
	uint64_t span_ms = 0; /* from the first picture sent to the last */
	std::string fault;
};

/* The seed of the picture that answer was made from, in invert mode's form or as it was sent; -1 if none. */
int source_seed(const bytes &answer, bool inverted_form)
{
	if (answer.size() != FRAME_BYTES)
		return -1;
	int seed = inverted_form ? 255 - answer[0] : answer[0];
	bytes expected = inverted_form ? inverted(test_picture(seed)) : test_picture(seed);
	return answer == expected ? seed : -1;
}

/*
 * Sends count pictures, seeds first_seed on, one each pace_ms (or as fast as
 * the answers allow), and reads the answer to each before the next is sent.
 */
paced_result run_paced(int input, int output, int first_seed, int count, int pace_ms, bool inverted_form)
{
	paced_result result;
	uint64_t began = now_ms(), last_sent = began;
	int previous = -1;
	for (int i = 0; i < count && result.fault.empty(); i++) {
		uint64_t slot = began + (uint64_t)(i * pace_ms);
		if (now_ms() < slot)
			usleep((useconds_t)(slot - now_ms()) * 1000);
		int seed = first_seed + i;
		bytes answer;
		last_sent = now_ms();
		if (!send_picture(input, test_picture(seed), 1000) || !read_picture(output, &answer, 1000)) {
			result.fault = "no answer to picture " + std::to_string(seed);
			break;
		}
		result.answers++;
		int from = source_seed(answer, inverted_form);
		if (from == seed)
			result.fresh++;
		else if (from < 0 || from > seed || (previous >= 0 && from != previous))
			result.fault = "picture " + std::to_string(seed) + " answered with " + std::to_string(from) +
				       " after " + std::to_string(previous);
		if (i == 0)
			result.first_fresh = from == seed;
		previous = from;
	}
	result.span_ms = last_sent - began;
	return result;
}

struct cap_case {
	const char *name;
	const char *settings; /* nullptr: no settings file */
	bool inverted_form;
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
	start({"--mode", "invert"});
	int input, output;
	open_both(&input, &output);

	paced_result result = run_paced(input, output, 0, c.count, c.pace_ms, c.inverted_form);
	ASSERT_EQ(result.fault, "");
	EXPECT_EQ(result.answers, c.count);
	EXPECT_TRUE(result.first_fresh);
	if (c.cap == 0) {
		EXPECT_EQ(result.fresh, c.count);
		return;
	}
	/* Due times step by whole intervals from the first picture, which is always processed. */
	double intervals = (double)result.span_ms * c.cap / 1000.0;
	EXPECT_LE(result.fresh, (int)intervals + 1) << "over " << result.span_ms << " ms";
	EXPECT_GE(result.fresh, (int)intervals - 1) << "over " << result.span_ms << " ms";
	EXPECT_LT(result.fresh, c.count) << "the cap was never reached: the test ran too slowly";
}

INSTANTIATE_TEST_SUITE_P(Settings, RateCapTest,
			 testing::Values(cap_case{"Two", "{\"fps\": 2}", true, 50, 40, 2},
					 cap_case{"AbsentMeansFifteen", nullptr, true, 20, 45, 15},
					 cap_case{"Zero", "{\"fps\": 0}", true, 20, 20, 0},
					 cap_case{"Negative", "{\"fps\": -5}", true, 20, 20, 0},
					 cap_case{"WorkerDisabledIsNeverCapped",
						  "{\"fps\": 2, \"worker_enabled\": false}", false, 20, 20, 0}),
			 [](const testing::TestParamInfo<cap_case> &param_info) {
				 return std::string(param_info.param.name);
			 });

TEST_F(ControllerTest, AChangedFpsInTheFileTakesEffectWhileRunning)
{
	write_settings("{\"fps\": 0}");
	start({"--mode", "invert"});
	int input, output;
	open_both(&input, &output);
	paced_result uncapped = run_paced(input, output, 0, 10, 20, true);
	ASSERT_EQ(uncapped.fault, "");
	EXPECT_EQ(uncapped.fresh, 10);

	write_settings("{\"fps\": 2}");
	ASSERT_TRUE(controller_next_line(&proc, "morvask-direct-controller: settings: worker_enabled true, fps 2,",
					 1500, nullptr))
		<< proc.out_text;
	/* 10 pictures in under half a second: at most one is processed, perhaps none of them. */
	paced_result capped = run_paced(input, output, 10, 10, 20, true);
	ASSERT_EQ(capped.fault, "");
	EXPECT_EQ(capped.answers, 10);
	EXPECT_LE(capped.fresh, 1) << "over " << capped.span_ms << " ms";
}

} // namespace
