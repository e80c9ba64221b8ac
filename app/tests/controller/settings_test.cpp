/* SPDX-License-Identifier: GPL-2.0-or-later */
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
	ASSERT_TRUE(child_next_line(proc, SETTINGS_LINE "false", 500, nullptr)) << proc.out_text;
	int input, output;
	open_both(&input, &output);
	bytes picture = test_picture(1);
	EXPECT_EQ(round_trip(input, output, picture), picture);

	/* Rewritten in place, as a writer without a rename would. */
	write_settings("{\"other\": 3, \"worker_enabled\": true}");
	ASSERT_TRUE(child_next_line(proc, SETTINGS_LINE "true", settings_change_wait_ms(), nullptr)) << proc.out_text;
	EXPECT_EQ(round_trip(input, output, picture), inverted(picture));
}

TEST_F(ControllerTest, MissingFileMeansTheDefaults)
{
	start({"--mode", "invert"});
	EXPECT_TRUE(child_next_line(proc, SETTINGS_LINE "true", 500, nullptr)) << proc.out_text;
	int input, output;
	open_both(&input, &output);
	bytes picture = test_picture(2);
	EXPECT_EQ(round_trip(input, output, picture), inverted(picture));
	EXPECT_EQ(child_stderr(proc, 0), "");
}

class BadSettingsTest : public ControllerTest, public testing::WithParamInterface<const char *> {};

TEST_P(BadSettingsTest, AreReportedAndTheDefaultsApply)
{
	write_settings(GetParam());
	start({"--mode", "invert"});
	EXPECT_TRUE(child_next_line(proc, SETTINGS_LINE "true", 500, nullptr)) << proc.out_text;
	int input, output;
	open_both(&input, &output);
	bytes picture = test_picture(4);
	EXPECT_EQ(round_trip(input, output, picture), inverted(picture));
	EXPECT_EQ(count(child_stderr(proc, 100), "settings:"), 1u) << proc.err_text;
}

INSTANTIATE_TEST_SUITE_P(Files, BadSettingsTest,
			 testing::Values("", "{\"worker_enabled\": fal", "[{\"worker_enabled\": false}]",
					 "{\"worker_enabled\": \"false\"}", "{\"worker_enabled\": 0}", "false"));

/* One member of a wrong type spoils the whole file, whatever the good members in it say. */
INSTANTIATE_TEST_SUITE_P(WrongTypes, BadSettingsTest,
			 testing::Values("{\"worker_enabled\": false, \"fps\": \"15\"}",
					 "{\"worker_enabled\": false, \"fps\": 1.5}",
					 "{\"worker_enabled\": false, \"delay\": true}",
					 "{\"worker_enabled\": false, \"face_enabled\": 1}",
					 "{\"worker_enabled\": false, \"references\": {\"value\": \"/a.png\"}}",
					 "{\"worker_enabled\": false, \"reference\": 3}"));

struct line_case {
	const char *settings; /* nullptr: no settings file */
	const char *line;     /* after "morvask-direct-controller: settings: " */
};

class SettingsLineTest : public ControllerTest, public testing::WithParamInterface<line_case> {};

TEST_P(SettingsLineTest, ShowsEveryOptionInForce)
{
	if (GetParam().settings)
		write_settings(GetParam().settings);
	start({"--mode", "echo"});
	std::string line;
	ASSERT_TRUE(child_next_line(proc, "morvask-direct-controller: settings: ", 500, &line)) << proc.out_text;
	EXPECT_EQ(line, std::string("morvask-direct-controller: settings: ") + GetParam().line);
	EXPECT_EQ(child_stderr(proc, 0), "");
}

INSTANTIATE_TEST_SUITE_P(
	Files, SettingsLineTest,
	testing::Values(
		line_case{nullptr, "worker_enabled true, fps 15, delay 5.0, face_enabled true, qr_enabled true, "
				   "phone_enabled true, references 0, reference \"\""},
		/* Everything off its default and out of the dialog's ranges, as another writer may leave it. */
		line_case{"{\"worker_enabled\": false, \"fps\": 120, \"delay\": 0.5, \"face_enabled\": false, "
			  "\"qr_enabled\": false, \"phone_enabled\": false, \"references\": [{\"value\": "
			  "\"/p/a.png\", \"selected\": false, \"hidden\": false}, {\"value\": \"/p/b.bmp\"}, "
			  "{\"selected\": true}], \"reference\": \"/nowhere/me.jpg\", \"capture_request\": \"x\", "
			  "\"other\": [1, null]}",
			  "worker_enabled false, fps 120, delay 0.5, face_enabled false, qr_enabled false, "
			  "phone_enabled false, references 2, reference \"/nowhere/me.jpg\""},
		/* Numbers in the other JSON form; a whole fps written with a point is still whole. */
		line_case{"{\"fps\": 30.0, \"delay\": 90, \"references\": []}",
			  "worker_enabled true, fps 30, delay 90.0, face_enabled true, qr_enabled true, "
			  "phone_enabled true, references 0, reference \"\""},
		line_case{"{\"fps\": -1, \"delay\": 0, \"reference\": \"say \\\"hi\\\"\\n\\\\\"}",
			  "worker_enabled true, fps -1, delay 0.0, face_enabled true, qr_enabled true, "
			  "phone_enabled true, references 0, reference \"say \\\"hi\\\"\\x0a\\\\\""}));

TEST_F(ControllerTest, AChangeOfAnOptionThatLeavesPicturesAloneIsShownToo)
{
	write_settings("{\"delay\": 5}");
	start({"--mode", "echo"});
	ASSERT_TRUE(child_next_line(proc, SETTINGS_LINE "true, fps 15, delay 5.0,", 500, nullptr)) << proc.out_text;
	write_settings("{\"delay\": 7.5, \"qr_enabled\": false}");
	EXPECT_TRUE(child_next_line(proc, SETTINGS_LINE "true, fps 15, delay 7.5, face_enabled true, qr_enabled false,",
				    settings_change_wait_ms(), nullptr))
		<< proc.out_text;
	/* Another member changing is no change of the options: no new line, however many polls go by. */
	write_settings("{\"delay\": 7.5, \"qr_enabled\": false, \"capture_request\": \"a\"}");
	EXPECT_FALSE(child_next_line(proc, "morvask-direct-controller: settings: ", 4 * SETTINGS_POLL_MS, nullptr))
		<< proc.out_text;
}

TEST_F(ControllerTest, BadVersionKeepsTheLastGoodOptionsAndIsReportedOnce)
{
	/* Given by --settings here: any path will do, not only the one under HOME. */
	std::string path = home + "/elsewhere.json";
	ASSERT_TRUE(write_file(path, "{\"worker_enabled\": false}"));
	start({"--mode", "invert", "--settings", path});
	ASSERT_TRUE(child_next_line(proc, SETTINGS_LINE "false", 500, nullptr));
	int input, output;
	open_both(&input, &output);
	bytes picture = test_picture(6);

	ASSERT_TRUE(write_file(path, "{\"worker_enabled\": tr"));
	/* Several polls go by while the broken file stays. */
	usleep(3 * SETTINGS_POLL_MS * 1000);
	EXPECT_EQ(round_trip(input, output, picture), picture);
	EXPECT_EQ(count(child_stderr(proc, 0), "settings:"), 1u) << proc.err_text;

	/* Removing the file goes back to the defaults. */
	ASSERT_EQ(unlink(path.c_str()), 0);
	ASSERT_TRUE(child_next_line(proc, SETTINGS_LINE "true", settings_change_wait_ms(), nullptr)) << proc.out_text;
	EXPECT_EQ(round_trip(input, output, picture), inverted(picture));
}

} // namespace
