/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * The real host that a test program's tests share: libobs started once
 * before the first test, with the modules the program loads, and stopped
 * after the last. For programs that link the rig (host-rig.h).
 */
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <set>
#include <string>

#include "host-rig.h"
#include "temp-home.h"

struct host_setup {
	/* A HOME of its own under /tmp, removed at the end: the filter writes its settings file under HOME. */
	bool temp_home = true;
	rig_options rig;
	/* Loads the program's modules once the host runs; may stop the set-up with ASSERT_*. */
	void (*load)() = nullptr;
	/* Ends the loading (the host's post-load step), after load. */
	bool finish_loading = true;
};

class host_environment : public ::testing::Environment {
public:
	explicit host_environment(const host_setup &wanted) : setup(wanted) {}
	void SetUp() override
	{
		if (setup.temp_home) {
			home = use_temp_home();
			ASSERT_FALSE(home.empty());
		}
		ASSERT_TRUE(rig_start(setup.rig)) << "libobs did not start (is DISPLAY set?)";
		if (setup.load) {
			setup.load();
			if (::testing::Test::HasFatalFailure())
				return;
		}
		if (setup.finish_loading)
			rig_finish_loading();
	}
	void TearDown() override
	{
		rig_stop();
		if (!home.empty())
			remove_tree(home);
	}
	/* The HOME made for the program, empty without temp_home. */
	std::string home;

private:
	host_setup setup;
};

inline host_environment *add_host_environment(const host_setup &setup)
{
	host_environment *environment = new host_environment(setup);
	::testing::AddGlobalTestEnvironment(environment);
	return environment;
}

/* The source types the host has registered now. */
inline std::set<std::string> registered_types()
{
	std::set<std::string> types;
	const char *id;
	for (size_t i = 0; obs_enum_source_types(i, &id); i++)
		types.insert(id);
	return types;
}

/* The types in after that were not in before. */
inline std::set<std::string> types_added(const std::set<std::string> &before, const std::set<std::string> &after)
{
	std::set<std::string> added;
	for (const std::string &id : after)
		if (!before.count(id))
			added.insert(id);
	return added;
}

/* Whether an enumeration of the host's (obs_enum_filter_types, obs_enum_input_types) lists id. */
inline bool type_listed(bool (*enumerate)(size_t, const char **), const char *id)
{
	bool listed = false;
	const char *each;
	for (size_t i = 0; enumerate(i, &each); i++)
		listed |= strcmp(each, id) == 0;
	return listed;
}
