/* SPDX-License-Identifier: GPL-2.0-or-later */
/* A fresh HOME for the filter's settings file and reference photos, one per test. */
#pragma once

#include <string>

/* Creates a new directory under /tmp (removable with remove_tree); empty on failure. */
std::string make_temp_dir();
/*
 * Creates a new directory under /tmp and makes it HOME. Call it only while no
 * filter instance exists: the filter reads HOME on the host's threads.
 */
std::string use_temp_home();
/* Removes a directory tree made by use_temp_home. */
void remove_tree(const std::string &path);

/* The filter's config directory and settings file under a HOME. */
std::string config_dir_of(const std::string &home);
std::string settings_file_of(const std::string &home);

/* The whole content of a file, and whether it could be read. */
bool read_file(const std::string &path, std::string &content);
bool write_file(const std::string &path, const std::string &content);
