/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "stand-in.h"

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>

bool stand_in_start(stand_in &proc, const std::string &program, const std::vector<std::string> &args,
		    const std::string &ready_text, int timeout_ms)
{
	proc.frozen = false;
	return child_start(proc.process, program, args, ready_text, timeout_ms);
}

void stand_in_freeze(stand_in &proc)
{
	if (proc.process.pid > 0 && !proc.frozen) {
		kill(proc.process.pid, SIGSTOP);
		proc.frozen = true;
	}
}

/* A stand-in under a sanitizer may take a while to end its connections and threads. */
void stand_in_end(stand_in &proc)
{
	child_end(proc.process, 3000);
	proc.frozen = false;
}

static int count_entries(const char *path)
{
	int count = 0;
	DIR *dir = opendir(path);
	if (!dir)
		return -1;
	while (dirent *entry = readdir(dir))
		if (entry->d_name[0] != '.')
			count++;
	closedir(dir);
	return count;
}

int open_descriptor_count()
{
	/* The directory stream itself holds one while it is read. */
	return count_entries("/proc/self/fd") - 1;
}

int thread_count()
{
	return count_entries("/proc/self/task");
}

int env_count(const char *name, int fallback)
{
	const char *value = getenv(name);
	int count = value ? atoi(value) : 0;
	return count > 0 ? count : fallback;
}
