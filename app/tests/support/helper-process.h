/*
 * A program run by a test as a child process (a stand-in peer): started until
 * it prints the line that says it is ready, and ended when its record goes out
 * of scope, so that no failed assertion leaves it running. It also dies with
 * the test program.
 */
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct helper_process;
void helper_end(helper_process &proc, int term_wait_ms);

struct helper_process {
	pid_t pid = -1;
	int out_fd = -1; /* its stdout; kept open so that its status lines have somewhere to go */
	~helper_process() { helper_end(*this, 2000); }
};

/*
 * Starts program with args (stderr discarded) and waits until a line of its stdout contains ready_text.
 * env: "NAME=value" entries set for it on top of this process's environment.
 */
bool helper_start(helper_process &proc, const std::string &program, const std::vector<std::string> &args,
		  const std::string &ready_text, int timeout_ms, const std::vector<std::string> &env = {});
/* Reads its stdout until a line contains text, at most timeout_ms; false if none did. The line goes to *line. */
bool helper_wait_line(helper_process &proc, const std::string &text, int timeout_ms, std::string *line = nullptr);
/*
 * SIGTERM (and SIGCONT, for a process the test stopped), a wait of at most term_wait_ms, then SIGKILL.
 * Safe to call twice.
 */
void helper_end(helper_process &proc, int term_wait_ms = 2000);
