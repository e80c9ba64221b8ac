#include <stdio.h>

#include "controller-fixture.h"

namespace {

#define SETTINGS_LINE "morvask-direct-controller: settings: worker_enabled "

size_t count(const std::string &text, const std::string &word)
{
	size_t n = 0;
	for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
		n++;
	return n;
}

TEST_F(ControllerTest, WorkerDisabledPassesPicturesThroughAndAChangeIsPickedUp)
{
	write_settings("{\"worker_enabled\": false}");
	start({"--mode", "invert"});
	ASSERT_TRUE(controller_next_line(&proc, SETTINGS_LINE "false", 500, nullptr)) << proc.out_text;
	int input, output;
	open_both(&input, &output);
	bytes picture = test_picture(1);
	EXPECT_EQ(round_trip(input, output, picture), picture);

	/* Rewritten in place, as a writer without a rename would. */
	write_settings("{\"other\": 3, \"worker_enabled\": true}");
	ASSERT_TRUE(controller_next_line(&proc, SETTINGS_LINE "true", 1500, nullptr)) << proc.out_text;
	EXPECT_EQ(round_trip(input, output, picture), inverted(picture));
}

TEST_F(ControllerTest, MissingFileMeansTheDefaults)
{
	start({"--mode", "invert"});
	EXPECT_TRUE(controller_next_line(&proc, SETTINGS_LINE "true", 500, nullptr)) << proc.out_text;
	int input, output;
	open_both(&input, &output);
	bytes picture = test_picture(2);
	EXPECT_EQ(round_trip(input, output, picture), inverted(picture));
	EXPECT_EQ(controller_stderr(&proc, 0), "");
}

class BadSettingsTest : public ControllerTest, public testing::WithParamInterface<const char *> {};

TEST_P(BadSettingsTest, AreReportedAndTheDefaultsApply)
{
	write_settings(GetParam());
	start({"--mode", "invert"});
	EXPECT_TRUE(controller_next_line(&proc, SETTINGS_LINE "true", 500, nullptr)) << proc.out_text;
	int input, output;
	open_both(&input, &output);
	bytes picture = test_picture(4);
	EXPECT_EQ(round_trip(input, output, picture), inverted(picture));
	EXPECT_EQ(count(controller_stderr(&proc, 100), "settings:"), 1u) << proc.err_text;
}

INSTANTIATE_TEST_SUITE_P(Files, BadSettingsTest,
			 testing::Values("", "{\"worker_enabled\": fal", "[{\"worker_enabled\": false}]",
					 "{\"worker_enabled\": \"false\"}", "{\"worker_enabled\": 0}", "false"));

TEST_F(ControllerTest, BadVersionKeepsTheLastGoodOptionsAndIsReportedOnce)
{
	/* Given by --settings here: any path will do, not only the one under HOME. */
	std::string path = home + "/elsewhere.json";
	ASSERT_TRUE(write_file(path, "{\"worker_enabled\": false}"));
	start({"--mode", "invert", "--settings", path});
	ASSERT_TRUE(controller_next_line(&proc, SETTINGS_LINE "false", 500, nullptr));
	int input, output;
	open_both(&input, &output);
	bytes picture = test_picture(6);

	ASSERT_TRUE(write_file(path, "{\"worker_enabled\": tr"));
	/* Several polls go by while the broken file stays. */
	usleep(700 * 1000);
	EXPECT_EQ(round_trip(input, output, picture), picture);
	EXPECT_EQ(count(controller_stderr(&proc, 0), "settings:"), 1u) << proc.err_text;

	/* Removing the file goes back to the defaults. */
	ASSERT_EQ(unlink(path.c_str()), 0);
	ASSERT_TRUE(controller_next_line(&proc, SETTINGS_LINE "true", 1500, nullptr)) << proc.out_text;
	EXPECT_EQ(round_trip(input, output, picture), inverted(picture));
}

} // namespace
