/*
 * scripts/install.sh into a private HOME from this build tree: both module
 * files, and nothing else, where the OBS app on Linux loads a user's plug-ins,
 * and a real host loads them from there.
 */
#include <gtest/gtest.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "host-rig.h"

namespace {

// These live at file scope because nftw gives its callback no user pointer. The paths are stored
// relative to walk_root.
std::set<std::string> found_files;
std::string walk_root;

int note_file(const char *path, const struct stat *, int type, struct FTW *)
{
	// Directories are left out, so the comparison covers files and symbolic links only. Returning
	// 0 keeps nftw walking.
	if (type == FTW_F || type == FTW_SL)
		found_files.insert(std::string(path).substr(walk_root.size()));
	return 0;
}

// A failed removal returns non-zero, which ends the walk.
int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
	return remove(path);
}

std::string contents(const std::string &path)
{
	std::ifstream file(path, std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

bool has_type(const char *wanted)
{
	const char *id;
	// The index runs from 0 until obs_enum_source_types returns false past the last registered
	// type.
	for (size_t i = 0; obs_enum_source_types(i, &id); i++)
		if (std::string(id) == wanted)
			return true;
	return false;
}

} // namespace

TEST(install, puts_both_modules_where_the_app_loads_them_and_they_load)
{
	char home_template[] = "/tmp/morvask-install-XXXXXX";
	// mkdtemp rewrites the X's in place, so home may only be copied from the buffer afterwards.
	ASSERT_NE(mkdtemp(home_template), nullptr);
	std::string home = home_template;
	std::string command =
		std::string(INSTALL_SCRIPT) + " --home " + home + " --build-dir " BUILD_TREE " >/dev/null";
	ASSERT_EQ(system(command.c_str()), 0) << command;

	// Must be set before the walk, since note_file cuts off this many characters:
	// "/tmp/morvask-install-abc123/.config/x" is kept as "/.config/x".
	walk_root = home;
	nftw(home.c_str(), note_file, 16, FTW_PHYS);
	const std::string plugins = "/.config/obs-studio/plugins/";
	std::set<std::string> expected = {plugins + "morvask-direct/bin/64bit/morvask-direct.so",
					  plugins + "morvask/bin/64bit/morvask.so"};
	// Comparing whole sets fails on an extra file just as on a missing one.
	EXPECT_EQ(found_files, expected);
	EXPECT_EQ(contents(home + plugins + "morvask-direct/bin/64bit/morvask-direct.so"),
		  contents(DIRECT_FILTER_MODULE));
	EXPECT_EQ(contents(home + plugins + "morvask/bin/64bit/morvask.so"), contents(REDACTED_SOURCE_MODULE));

	ASSERT_TRUE(rig_start()) << "libobs did not start (is DISPLAY set?)";
	EXPECT_TRUE(rig_load_module((home + plugins + "morvask-direct/bin/64bit/morvask-direct.so").c_str()));
	EXPECT_TRUE(rig_load_module((home + plugins + "morvask/bin/64bit/morvask.so").c_str()));
	rig_finish_loading();
	EXPECT_TRUE(has_type("morvask_direct_filter_experiment"));
	EXPECT_TRUE(has_type("morvask_redacted_video"));
	rig_stop();

	// FTW_DEPTH visits a directory after its contents, so remove finds it empty. FTW_PHYS keeps
	// the walk from following links out of the directory.
	nftw(home.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}
