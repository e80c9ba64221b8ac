/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * scripts/install.sh into a private HOME from this build tree: both module
 * files with their metadata and text files, and nothing else, where the OBS
 * app on Linux loads a user's plug-ins, and a real host loads them from there,
 * logs each module's version once and shows their names, descriptions and
 * versions, and the types' names from the installed texts.
 */
#include <gtest/gtest.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <obs-module.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "host-rig.h"
#include "names.h"

namespace {

std::set<std::string> found_files;
std::string walk_root;

int note_file(const char *path, const struct stat *, int type, struct FTW *)
{
	if (type == FTW_F || type == FTW_SL)
		found_files.insert(std::string(path).substr(walk_root.size()));
	return 0;
}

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
	for (size_t i = 0; obs_enum_source_types(i, &id); i++)
		if (std::string(id) == wanted)
			return true;
	return false;
}

/* The loaded module of the file name given ("morvask.so"), or null. */
obs_module_t *loaded_module(const char *file)
{
	struct search {
		const char *file;
		obs_module_t *found;
	} wanted = {file, nullptr};
	obs_enum_modules(
		[](void *param, obs_module_t *module) {
			search *s = static_cast<search *>(param);
			const char *name = obs_get_module_file_name(module);
			if (name && strcmp(name, s->file) == 0)
				s->found = module;
		},
		&wanted);
	return wanted.found;
}

} // namespace

TEST(install, puts_both_modules_where_the_app_loads_them_and_they_load)
{
	char home_template[] = "/tmp/morvask-install-XXXXXX";
	ASSERT_NE(mkdtemp(home_template), nullptr);
	std::string home = home_template;
	std::string command =
		std::string(INSTALL_SCRIPT) + " --home " + home + " --build-dir " BUILD_TREE " >/dev/null";
	ASSERT_EQ(system(command.c_str()), 0) << command;

	walk_root = home;
	nftw(home.c_str(), note_file, 16, FTW_PHYS);
	const std::string plugins = "/.config/obs-studio/plugins/";
	std::set<std::string> expected = {plugins + "morvask-direct/bin/64bit/morvask-direct.so",
					  plugins + "morvask-direct/data/manifest.json",
					  plugins + "morvask-direct/data/locale/en-US.ini",
					  plugins + "morvask/bin/64bit/morvask.so",
					  plugins + "morvask/data/manifest.json",
					  plugins + "morvask/data/locale/en-US.ini"};
	EXPECT_EQ(found_files, expected);
	EXPECT_EQ(contents(home + plugins + "morvask-direct/bin/64bit/morvask-direct.so"),
		  contents(DIRECT_FILTER_MODULE));
	EXPECT_EQ(contents(home + plugins + "morvask/bin/64bit/morvask.so"), contents(REDACTED_SOURCE_MODULE));

	/* As the app loads a user's plug-in: NAME/bin/64bit/NAME.so with the data folder NAME/data. */
	struct installed {
		const char *module, *type, *id, *name, *description, *type_name;
	} modules[] = {
		{"morvask-direct", FILTER_ID, "com.morvask.direct-filter", "Morvask direct filter",
		 "A video filter for a webcam: sends its picture to the local direct controller and shows the "
		 "redacted picture that comes back, or black while there is none.",
		 "Morvask direct filter (experimental)"},
		{"morvask", SOURCE_ID, "com.morvask.redacted-video", "Morvask Redacted Video",
		 "A video source that shows the pictures of the local redacted stream server as live video.",
		 "Morvask Redacted Video"},
	};
	ASSERT_TRUE(rig_start()) << "libobs did not start (is DISPLAY set?)";
	for (const installed &m : modules) {
		std::string dir = home + plugins + m.module;
		std::string file = dir + "/bin/64bit/" + m.module + ".so";
		EXPECT_TRUE(rig_load_module(file.c_str(), nullptr, (dir + "/data").c_str())) << file;
	}
	rig_finish_loading();
	for (const installed &m : modules) {
		SCOPED_TRACE(m.module);
		EXPECT_TRUE(has_type(m.type));
		/* From data/locale/en-US.ini: without it the host would show the text's key. */
		EXPECT_STREQ(obs_source_get_display_name(m.type), m.type_name);
		std::string no_texts = std::string("Failed to load 'en-US' text for module: '") + m.module + ".so'";
		EXPECT_EQ(rig_log_count(no_texts.c_str()), 0u) << no_texts;
		/* One line at load with the module's version. */
		std::string loaded = std::string("Morvask: ") + m.module + " " MORVASK_VERSION " loaded";
		EXPECT_EQ(rig_log_count(loaded.c_str()), 1u) << loaded;
		obs_module_t *module = loaded_module((std::string(m.module) + ".so").c_str());
		ASSERT_NE(module, nullptr);
		EXPECT_STREQ(obs_get_module_name(module), m.name);
		EXPECT_STREQ(obs_get_module_description(module), m.description);
#if LIBOBS_API_MAJOR_VER >= 32
		/* The plug-in list of OBS 32 takes the version and the id from the module's metadata file. */
		EXPECT_STREQ(obs_get_module_version(module), MORVASK_VERSION);
		EXPECT_STREQ(obs_get_module_id(module), m.id);
#endif
	}
	rig_stop();

	nftw(home.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}
