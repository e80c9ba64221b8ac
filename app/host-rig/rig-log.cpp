/* SPDX-License-Identifier: GPL-2.0-or-later */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "rig-internal.h"

/*
 * Lines can arrive from any libobs thread, and still after obs_shutdown while
 * the process exits, so the store is never destroyed.
 */
struct log_store {
	// Held for each read or write of the two fields below, the flag as well as the lines.
	std::mutex mutex;
	std::vector<rig_log_line> lines;
	bool verbose = false;
};

static log_store *store()
{
	static log_store *instance = new log_store;
	return instance;
}

static const char *level_name(int level)
{
	switch (level) {
	case LOG_ERROR:
		return "error";
	case LOG_WARNING:
		return "warning";
	case LOG_INFO:
		return "info";
	default:
		return "debug";
	}
}

// The text is formatted before the lock is taken, so threads wait on each other only for the echo
// and the append.
__attribute__((format(printf, 2, 0))) static void on_log(int level, const char *format, va_list args, void *param)
{
	UNUSED_PARAMETER(param);
	char small[1024];
	va_list copy;
	// The first vsnprintf uses up the list it is given, so it gets the copy and args stays whole
	// for a second pass.
	va_copy(copy, args);
	int length = vsnprintf(small, sizeof(small), format, copy);
	va_end(copy);
	if (length < 0)
		return;

	std::string text;
	// The length leaves out the closing null: 1023 characters still fit, 1024 were cut short and
	// are formatted again at full size.
	if ((size_t)length < sizeof(small)) {
		text.assign(small, (size_t)length);
	} else {
		// One byte more for the null that vsnprintf writes, cut off again afterwards.
		text.resize((size_t)length + 1);
		vsnprintf(text.data(), text.size(), format, args);
		text.resize((size_t)length);
	}

	log_store *s = store();
	std::lock_guard<std::mutex> lock(s->mutex);
	if (s->verbose)
		fprintf(stderr, "[%s] %s\n", level_name(level), text.c_str());
	// The text is moved away here, so the echo has to come first.
	s->lines.push_back({level, std::move(text)});
}

void rig_log_install(void)
{
	const char *verbose = getenv("MORVASK_RIG_VERBOSE");
	{
		std::lock_guard<std::mutex> lock(store()->mutex);
		// An unset variable gives null, which must not reach strcmp.
		store()->verbose = verbose && strcmp(verbose, "1") == 0;
	}
	base_set_log_handler(on_log, nullptr);
}

// Returns a copy, which the caller can walk while other threads go on logging.
std::vector<rig_log_line> rig_log_entries()
{
	std::lock_guard<std::mutex> lock(store()->mutex);
	return store()->lines;
}

std::vector<std::string> rig_log_lines()
{
	std::lock_guard<std::mutex> lock(store()->mutex);
	std::vector<std::string> lines;
	lines.reserve(store()->lines.size());
	for (const rig_log_line &line : store()->lines)
		lines.push_back(line.text);
	return lines;
}

void rig_log_clear()
{
	std::lock_guard<std::mutex> lock(store()->mutex);
	store()->lines.clear();
}

// Counts lines, not occurrences: a line that holds the text twice adds one.
size_t rig_log_count(const char *text)
{
	std::lock_guard<std::mutex> lock(store()->mutex);
	size_t count = 0;
	for (const rig_log_line &line : store()->lines)
		if (line.text.find(text) != std::string::npos)
			count++;
	return count;
}
