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

#include "child-process.h"
#include "frame-format.h"

typedef child_process server_proc;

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
