/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * A built program run by a test as a child process: the stand-ins, a second
 * host. Its stdout lines are read as they come, its stderr captured (or
 * discarded), its exit waited for; every wait is bounded. The child dies with
 * the test program, and is ended when its record goes out of scope, so that
 * no failed assertion leaves it running.
 */
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include <string>
#include <vector>

struct child_process;
void child_end(child_process &proc, int term_wait_ms);

struct child_process {
	pid_t pid = -1;
	int out_fd = -1;
	int err_fd = -1;      /* -1 when its stderr is discarded */
	std::string out_text; /* stdout read so far; out_used bytes of it were consumed */
	size_t out_used = 0;
	std::string err_text;

	child_process() = default;
	child_process(const child_process &) = delete;
	/* Ends the one held and takes other's (a fresh record: a reset). */
	child_process &operator=(child_process &&other);
	~child_process() { child_end(*this, 2000); }
};

/* fork() whose child dies with the test program, also when the test dies: 0 in the child, its pid in the
 * test, -1 when there is none. */
pid_t child_fork();

/*
 * Starts program with args; env: "NAME=value" entries set for it on top of this process's environment.
 * Its stderr is captured for child_stderr, or with capture_stderr false goes to /dev/null (a program whose
 * stderr nobody reads, which could fill the pipe).
 */
bool child_spawn(child_process &proc, const std::string &program, const std::vector<std::string> &args,
		 const std::vector<std::string> &env = {}, bool capture_stderr = true);
/* child_spawn with stderr discarded, then a stdout line that contains ready_text within timeout_ms; a
 * program that does not get there is ended. */
bool child_start(child_process &proc, const std::string &program, const std::vector<std::string> &args,
		 const std::string &ready_text, int timeout_ms, const std::vector<std::string> &env = {});
/* The next stdout line starting with prefix (earlier lines are skipped), or false after timeout_ms. */
bool child_next_line(child_process &proc, const std::string &prefix, int timeout_ms, std::string *line);
/* The same for the next line that contains text anywhere. */
bool child_wait_line(child_process &proc, const std::string &text, int timeout_ms, std::string *line = nullptr);
/* Waits for the exit: the exit code, 128+signal, or -1 after timeout_ms (it still runs) or with no process. */
int child_wait(child_process &proc, int timeout_ms);
/* The same, but a process still running after timeout_ms is killed (child_reap). */
int child_wait_or_kill(child_process &proc, int timeout_ms);
/* stderr so far: what it holds now, and more for at most timeout_ms (to its end after an exit). */
const std::string &child_stderr(child_process &proc, int timeout_ms);
/* Kills a process that still runs, reaps it and closes the pipes. */
void child_reap(child_process &proc);
/*
 * Ends it as a stop would: SIGTERM (and SIGCONT, for a process the test stopped), a wait of at most
 * term_wait_ms, then SIGKILL; reaps it and closes the pipes. Safe to call twice.
 */
void child_end(child_process &proc, int term_wait_ms = 2000);
