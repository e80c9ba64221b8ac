/* SPDX-License-Identifier: GPL-2.0-or-later */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "stand-in-common.h"

/*
 * The handler only sets a flag and writes a byte into a pipe: the main loop
 * polls the pipe beside its listeners, so a signal ends its wait at once
 * rather than after the poll's time-out.
 */

static int wake_pipe[2] = {-1, -1};
static volatile sig_atomic_t stop_requested = 0;

static void on_stop_signal(int)
{
	int saved = errno;
	stop_requested = 1;
	ssize_t ignored = write(wake_pipe[1], "x", 1);
	(void)ignored;
	errno = saved;
}

bool install_stop_signals(void)
{
	if (pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
		return false;
	struct sigaction action = {};
	action.sa_handler = on_stop_signal;
	sigemptyset(&action.sa_mask);
	sigaction(SIGINT, &action, nullptr);
	sigaction(SIGTERM, &action, nullptr);
	signal(SIGPIPE, SIG_IGN);
	return true;
}

bool stop_signalled(void)
{
	return stop_requested != 0;
}

int stop_wake_fd(void)
{
	return wake_pipe[0];
}
