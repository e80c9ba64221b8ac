/*
 * A built program run by a test as a child process with its stdout and
 * stderr captured: its lines read as they come, its exit waited for, and
 * what it wrote to stderr. Every wait is bounded. The child dies with the
 * test program.
 */
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include <string>
#include <vector>

struct child_process {
	pid_t pid = -1;
	int out_fd = -1;
	int err_fd = -1;
	std::string out_text; /* stdout read so far; out_used bytes of it were consumed */
	size_t out_used = 0;
	std::string err_text;
};

/* Starts program with args; env: "NAME=value" entries set for it on top of this process's environment. */
bool child_spawn(child_process &proc, const char *program, const std::vector<std::string> &args,
		 const std::vector<std::string> &env = {});
/* The next stdout line starting with prefix (earlier lines are skipped), or false after timeout_ms. */
bool child_next_line(child_process &proc, const std::string &prefix, int timeout_ms, std::string *line);
/* Waits for the exit: the exit code, 128+signal, or -1 after timeout_ms (it still runs) or with no process. */
int child_wait(child_process &proc, int timeout_ms);
/* stderr so far: what it holds now, and more for at most timeout_ms (to its end after an exit). */
const std::string &child_stderr(child_process &proc, int timeout_ms);
/* Kills a process that still runs, reaps it and closes the pipes. */
void child_reap(child_process &proc);
