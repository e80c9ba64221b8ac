/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * The stand-in programs run as child processes by the soak and the bad-input
 * tests: started until they say they listen, frozen (SIGSTOP: connections
 * stay open while nothing is read or sent), and ended. Every wait is bounded.
 */
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "child-process.h"

struct stand_in;
void stand_in_end(stand_in &proc);

/* Ended when it goes out of scope, so that a failed assertion leaves no stand-in running. */
struct stand_in {
	child_process process;
	bool frozen = false;
	~stand_in() { stand_in_end(*this); }
};

/* Starts program with args (stderr discarded) and waits until a stdout line holds ready_text. */
bool stand_in_start(stand_in &proc, const std::string &program, const std::vector<std::string> &args,
		    const std::string &ready_text, int timeout_ms);
/* Stops the process where it is: its sockets stay connected, and nothing more is read or written. */
void stand_in_freeze(stand_in &proc);
/* SIGTERM (and SIGCONT) and a wait of up to 3 s; SIGKILL if it does not exit. Safe to call twice. */
void stand_in_end(stand_in &proc);

/* Open descriptors and threads of this process, for leak checks across many cycles. */
int open_descriptor_count();
int thread_count();

/* An environment variable as a positive count, or the fallback. */
int env_count(const char *name, int fallback);
