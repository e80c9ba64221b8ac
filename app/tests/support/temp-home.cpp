/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "temp-home.h"
#include "names.h"

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

std::string make_temp_dir()
{
	// A writable array, because mkdtemp fills in the X characters in place.
	char dir[] = "/tmp/morvask-home-XXXXXX";
	return mkdtemp(dir) ? dir : std::string();
}

std::string use_temp_home()
{
	std::string dir = make_temp_dir();
	if (!dir.empty())
		setenv("HOME", dir.c_str(), 1);
	return dir;
}

static int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
	// A nonzero result stops the walk at the first entry that cannot be removed.
	return remove(path);
}

void remove_tree(const std::string &path)
{
	// A path without this prefix, such as an empty one, is left alone. FTW_DEPTH visits contents
	// before their directory, which must be empty to be removed; FTW_PHYS removes symbolic links
	// without following them.
	if (path.rfind("/tmp/morvask-home-", 0) == 0)
		nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string config_dir_of(const std::string &home)
{
	char dir[4096];
	snprintf(dir, sizeof(dir), CONFIG_DIR_PATTERN, home.c_str());
	return dir;
}

std::string settings_file_of(const std::string &home)
{
	return config_dir_of(home) + "/" SETTINGS_FILE_NAME;
}

bool read_file(const std::string &path, std::string &content)
{
	FILE *file = fopen(path.c_str(), "rb");
	if (!file)
		return false;
	content.clear();
	char chunk[65536];
	size_t got;
	while ((got = fread(chunk, 1, sizeof(chunk), file)) > 0)
		content.append(chunk, got);
	fclose(file);
	return true;
}

bool write_file(const std::string &path, const std::string &content)
{
	FILE *file = fopen(path.c_str(), "wb");
	if (!file)
		return false;
	bool ok = fwrite(content.data(), 1, content.size(), file) == content.size();
	// Closing comes first so that it happens even after a short write; buffered data that fails to
	// flush also counts as failure.
	return fclose(file) == 0 && ok;
}
