/*
 * Runs the built stream server as a child process, reads its stdout and
 * stderr, and reads frame messages from it as a client. Every wait is bounded.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "frame-format.h"

struct server_proc {
	pid_t pid = -1;
	int out_fd = -1;
	int err_fd = -1;
	std::string out_text; /* stdout read so far; out_used bytes of it were consumed */
	size_t out_used = 0;
	std::string err_text;
};

bool server_spawn(server_proc &proc, const std::vector<std::string> &args);
/* The next stdout line starting with prefix (earlier lines are skipped), or false after timeout_ms. */
bool server_next_line(server_proc &proc, const std::string &prefix, int timeout_ms, std::string *line);
/* Waits for the exit: the exit code, 128+signal, or -1 after timeout_ms. */
int server_wait(server_proc &proc, int timeout_ms);
/* stderr so far, waiting at most timeout_ms for more. */
const std::string &server_stderr(server_proc &proc, int timeout_ms);
/* Kills a process that still runs, reaps it and closes the pipes. */
void server_reap(server_proc &proc);

/* A client of /tmp/morvask-<uid>.sock, or -1. */
int connect_stream();
/* The picture number that the test pattern carries, read from its 32 squares; -1 if they are not black or white. */
int64_t pattern_number(const std::vector<uint8_t> &picture);
