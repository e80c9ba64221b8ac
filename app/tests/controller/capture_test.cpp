/* SPDX-License-Identifier: GPL-2.0-or-later */
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>

#include <algorithm>

#include "controller-fixture.h"

namespace {

#define REQUESTED "morvask-direct-controller: capture: requested \""

class CaptureTest : public ControllerTest {
protected:
	std::string out, err, request;

	/* Runs --capture with the extra arguments; the exit code, and the request value when one was printed. */
	int capture(const std::vector<std::string> &extra = {})
	{
		child_process run;
		std::vector<std::string> args = {"--capture"};
		args.insert(args.end(), extra.begin(), extra.end());
		if (!child_spawn(run, CONTROLLER_PATH, args, {"HOME=" + home}))
			return -1;
		int code = child_wait_or_kill(run, 3000);
		std::string line;
		request.clear();
		if (child_next_line(run, REQUESTED, 500, &line)) {
			size_t begin = strlen(REQUESTED);
			request = line.substr(begin, line.find('"', begin) - begin);
		}
		out = run.out_text;
		err = child_stderr(run, 500);
		child_reap(run);
		return code;
	}

	static std::string read_text(const std::string &path)
	{
		std::string text;
		FILE *file = fopen(path.c_str(), "r");
		if (!file)
			return "<missing>";
		char buffer[4096];
		size_t got;
		while ((got = fread(buffer, 1, sizeof(buffer), file)) > 0)
			text.append(buffer, got);
		fclose(file);
		return text;
	}

	static std::vector<std::string> names_in(const std::string &dir)
	{
		std::vector<std::string> names;
		DIR *d = opendir(dir.c_str());
		for (dirent *entry; d && (entry = readdir(d));) {
			if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
				names.push_back(entry->d_name);
		}
		if (d)
			closedir(d);
		std::sort(names.begin(), names.end());
		return names;
	}

	static mode_t mode_of(const std::string &path)
	{
		struct stat st;
		return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
	}

	void make_settings_dir()
	{
		write_settings("");
		unlink(settings_file().c_str());
	}
};

TEST_F(CaptureTest, StartsAMissingFileWithOnlyTheRequestAndListensOnNothing)
{
	make_settings_dir();
	ASSERT_EQ(capture(), 0) << err;
	EXPECT_EQ(request.rfind("controller-", 0), 0u) << out;
	EXPECT_EQ(read_text(settings_file()), "{\"capture_request\": \"" + request + "\"}\n");
	EXPECT_EQ(mode_of(settings_file()), 0600u);
	/* Beside it only the lock that the filter and the controller take for their edits. */
	EXPECT_EQ(names_in(settings_dir()), std::vector<std::string>({"settings.json", "settings.json.lock"}));
	EXPECT_EQ(out.find("listening:"), std::string::npos) << out;
	EXPECT_EQ(err, "");
}

struct edit_case {
	const char *before;
	const char *after; /* @ stands for the request, quotes included */
};

class CaptureEditTest : public CaptureTest, public testing::WithParamInterface<edit_case> {};

TEST_P(CaptureEditTest, SetsTheRequestAndLeavesTheRestOfTheTextAsItWas)
{
	write_settings(GetParam().before);
	chmod(settings_file().c_str(), 0644);
	ASSERT_EQ(capture(), 0) << err;
	ASSERT_FALSE(request.empty()) << out;

	std::string expected = GetParam().after;
	expected.replace(expected.find('@'), 1, "\"" + request + "\"");
	EXPECT_EQ(read_text(settings_file()), expected);
	EXPECT_EQ(mode_of(settings_file()), 0600u);
	/* Beside it only the lock that the filter and the controller take for their edits. */
	EXPECT_EQ(names_in(settings_dir()), std::vector<std::string>({"settings.json", "settings.json.lock"}));

	/* A second request is told apart from the first. */
	std::string first = request;
	ASSERT_EQ(capture(), 0) << err;
	EXPECT_NE(request, first);
}

INSTANTIATE_TEST_SUITE_P(
	Files, CaptureEditTest,
	testing::Values(
		/* As the filter leaves it after a handled request; null and a nested namesake survive. */
		edit_case{"{\n    \"capture_request\": \"\",\n    \"fps\": 30,\n    \"n\": null,\n    \"o\": "
			  "{\"capture_request\": [1, \"}\"]}\n}\n",
			  "{\n    \"capture_request\": @,\n    \"fps\": 30,\n    \"n\": null,\n    \"o\": "
			  "{\"capture_request\": [1, \"}\"]}\n}\n"},
		edit_case{
			"{\"delay\":2.50,\"references\":[{\"value\":\"/a.bmp\"}],\"list\":[1,\"x\"],\"s\":\"a\\\"}\"}",
			"{\"delay\":2.50,\"references\":[{\"value\":\"/a.bmp\"}],\"list\":[1,\"x\"],\"s\":\"a\\\"}\", "
			"\"capture_request\": @}\n"},
		edit_case{"  {  }  \n", "  {  \"capture_request\": @}  \n"},
		/* A request that is no string is replaced by one that is. */
		edit_case{"{\"capture_request\": {\"a\": 7}, \"a\": true}",
			  "{\"capture_request\": @, \"a\": true}\n"}));

struct refusal_case {
	const char *name;
	const char *text; /* the settings file's text, or nullptr to leave the path to the test */
};

class CaptureRefusalTest : public CaptureTest, public testing::WithParamInterface<refusal_case> {};

TEST_P(CaptureRefusalTest, FailsAndLeavesTheFileUntouched)
{
	write_settings(GetParam().text);
	chmod(settings_file().c_str(), 0644);
	struct stat before;
	ASSERT_EQ(stat(settings_file().c_str(), &before), 0);

	EXPECT_EQ(capture(), 1);
	EXPECT_NE(err.find(settings_file()), std::string::npos) << err;
	EXPECT_EQ(out, "");
	struct stat after;
	ASSERT_EQ(stat(settings_file().c_str(), &after), 0);
	EXPECT_EQ(after.st_ino, before.st_ino);
	EXPECT_EQ(after.st_mode & 07777, 0644u);
	EXPECT_EQ(read_text(settings_file()), GetParam().text);
	/* Beside it only the lock that the filter and the controller take for their edits. */
	EXPECT_EQ(names_in(settings_dir()), std::vector<std::string>({"settings.json", "settings.json.lock"}));
}

INSTANTIATE_TEST_SUITE_P(Malformed, CaptureRefusalTest,
			 testing::Values(refusal_case{"Empty", ""},
					 refusal_case{"Cut", "{\"fps\": 3, \"capture_request\": \""},
					 refusal_case{"Array", "[{\"capture_request\": \"\"}]"},
					 refusal_case{"Null", "null"}, refusal_case{"TrailingText", "{\"fps\": 3} {"}),
			 [](const testing::TestParamInfo<refusal_case> &param_info) {
				 return std::string(param_info.param.name);
			 });

TEST_F(CaptureTest, FailsWhenTheFileCannotBeReadOrItsDirectoryIsMissing)
{
	/* The directory is not made: it is the filter's, with a mode of its own. */
	std::string missing = home + "/no-such-dir/settings.json";
	EXPECT_EQ(capture({"--settings", missing}), 1);
	EXPECT_NE(err.find(home + "/no-such-dir"), std::string::npos) << err;
	struct stat st;
	EXPECT_NE(stat((home + "/no-such-dir").c_str(), &st), 0);

	std::string under_a_file = home + "/plain/settings.json";
	ASSERT_TRUE(write_file(home + "/plain", "x"));
	EXPECT_EQ(capture({"--settings", under_a_file}), 1);
	EXPECT_EQ(read_text(home + "/plain"), "x");

	std::string a_directory = home + "/dir.json";
	ASSERT_EQ(mkdir(a_directory.c_str(), 0700), 0);
	EXPECT_EQ(capture({"--settings", a_directory}), 1);
	EXPECT_NE(err.find(a_directory), std::string::npos) << err;
	EXPECT_EQ(names_in(home), std::vector<std::string>({"dir.json", "dir.json.lock", "plain"}));
}

TEST_F(CaptureTest, WorksBesideARunningControllerWhoseOptionsItLeavesAlone)
{
	write_settings("{\"worker_enabled\": false}");
	start({"--mode", "invert"});
	ASSERT_TRUE(child_next_line(proc, "morvask-direct-controller: settings: worker_enabled false", 500, nullptr));

	ASSERT_EQ(capture(), 0) << err;
	EXPECT_EQ(read_text(settings_file()),
		  "{\"worker_enabled\": false, \"capture_request\": \"" + request + "\"}\n");
	EXPECT_FALSE(child_next_line(proc, "morvask-direct-controller: settings: ", 3 * SETTINGS_POLL_MS, nullptr))
		<< proc.out_text;
	int input, output;
	open_both(&input, &output);
	bytes picture = test_picture(12);
	EXPECT_EQ(round_trip(input, output, picture), picture);
}

} // namespace
