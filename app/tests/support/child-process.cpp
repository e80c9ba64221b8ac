/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "child-process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <utility>

// Ends the process held here before taking over the other one, so an assignment never drops a
// running child. The source is left with -1 in its pid and descriptors, so its destructor ends
// nothing and closes nothing that now belongs to this record.
child_process &child_process::operator=(child_process &&other)
{
	if (this != &other) {
		child_end(*this);
		pid = other.pid;
		out_fd = other.out_fd;
		err_fd = other.err_fd;
		out_text = std::move(other.out_text);
		out_used = other.out_used;
		err_text = std::move(other.err_text);
		other.pid = other.out_fd = other.err_fd = -1;
		other.out_used = 0;
	}
	return *this;
}

static double clock_ms()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (double)ts.tv_sec * 1000.0 + (double)ts.tv_nsec / 1e6;
}

pid_t child_fork()
{
	// Taken before the fork, so that the child can compare it with getppid(). The death signal
	// covers only a parent that dies after prctl, and a child orphaned earlier sees another parent
	// id.
	pid_t parent = getpid();
	pid_t pid = fork();
	if (pid == 0) {
		prctl(PR_SET_PDEATHSIG, SIGKILL);
		/* The test ended before the line above. */
		if (getppid() != parent)
			_exit(1);
	}
	return pid;
}

bool child_spawn(child_process &proc, const std::string &program, const std::vector<std::string> &args,
		 const std::vector<std::string> &env, bool capture_stderr)
{
	int out[2], err[2] = {-1, -1};
	// Close-on-exec keeps these descriptors out of the new program, and out of other children
	// started later. The copies that dup2 makes do not carry the flag, so stdout and stderr stay
	// open across execv.
	if (pipe2(out, O_CLOEXEC) != 0)
		return false;
	if (capture_stderr && pipe2(err, O_CLOEXEC) != 0) {
		close(out[0]);
		close(out[1]);
		return false;
	}
	std::vector<char *> argv;
	argv.push_back(const_cast<char *>(program.c_str()));
	for (const std::string &arg : args)
		argv.push_back(const_cast<char *>(arg.c_str()));
	argv.push_back(nullptr);

	pid_t pid = child_fork();
	if (pid == 0) {
		dup2(out[1], STDOUT_FILENO);
		int err_fd = capture_stderr ? err[1] : open("/dev/null", O_WRONLY);
		if (err_fd >= 0)
			dup2(err_fd, STDERR_FILENO);
		for (const std::string &entry : env)
			putenv(const_cast<char *>(entry.c_str()));
		execv(program.c_str(), argv.data());
		// Reached only when execv failed. The parent has already been told that the spawn worked,
		// so a program that cannot be run shows up as exit code 127 from child_wait.
		_exit(127);
	}
	// The parent must not keep a write end, or reading would never reach end of file after the
	// child exits.
	close(out[1]);
	if (capture_stderr)
		close(err[1]);
	if (pid < 0) {
		close(out[0]);
		if (capture_stderr)
			close(err[0]);
		return false;
	}
	proc.pid = pid;
	proc.out_fd = out[0];
	proc.err_fd = err[0];
	proc.out_text.clear();
	proc.out_used = 0;
	proc.err_text.clear();
	return true;
}

// Whole milliseconds, rounded down: 0.7 ms left gives 0, which the callers take as no time left.
static int left_ms(double end)
{
	double left = end - clock_ms();
	return left > 0 ? (int)left : 0;
}

/* Appends what fd has, waiting up to timeout_ms for the first bytes; false at end of file. */
static bool read_some(int fd, std::string &text, int timeout_ms)
{
	pollfd wait = {fd, POLLIN, 0};
	// A time-out or an interrupted poll is not the end of the stream, so it gives true with
	// nothing appended; the callers check their own deadline.
	if (poll(&wait, 1, timeout_ms) != 1)
		return true;
	char buffer[4096];
	ssize_t got = read(fd, buffer, sizeof(buffer));
	if (got <= 0)
		return false;
	text.append(buffer, (size_t)got);
	return true;
}

bool child_start(child_process &proc, const std::string &program, const std::vector<std::string> &args,
		 const std::string &ready_text, int timeout_ms, const std::vector<std::string> &env)
{
	if (!child_spawn(proc, program, args, env, false))
		return false;
	if (child_wait_line(proc, ready_text, timeout_ms))
		return true;
	child_end(proc);
	return false;
}

/* The next stdout line that starts with text, or with anywhere that contains it. */
static bool next_line(child_process &proc, const std::string &text, bool anywhere, int timeout_ms, std::string *line)
{
	double end = clock_ms() + timeout_ms;
	for (;;) {
		size_t newline;
		// Complete lines are consumed whether they match or not, so a later call cannot find a
		// skipped one. With "a\nready\n" and the prefix "ready", out_used goes to 2 past the first
		// line and to 8 past the match. A last line without its newline stays until the rest
		// arrives.
		while ((newline = proc.out_text.find('\n', proc.out_used)) != std::string::npos) {
			std::string found = proc.out_text.substr(proc.out_used, newline - proc.out_used);
			proc.out_used = newline + 1;
			if (anywhere ? found.find(text) != std::string::npos : found.rfind(text, 0) == 0) {
				if (line)
					*line = found;
				return true;
			}
		}
		int left = left_ms(end);
		// Checked only after the buffered lines, so a time-out of 0 still finds a line that was
		// read earlier.
		if (left == 0 || proc.out_fd < 0 || !read_some(proc.out_fd, proc.out_text, left))
			return false;
	}
}

bool child_next_line(child_process &proc, const std::string &prefix, int timeout_ms, std::string *line)
{
	return next_line(proc, prefix, false, timeout_ms, line);
}

bool child_wait_line(child_process &proc, const std::string &text, int timeout_ms, std::string *line)
{
	return next_line(proc, text, true, timeout_ms, line);
}

int child_wait(child_process &proc, int timeout_ms)
{
	if (proc.pid <= 0)
		return -1;
	double end = clock_ms() + timeout_ms;
	for (;;) {
		int status;
		if (waitpid(proc.pid, &status, WNOHANG) == proc.pid) {
			// Once reaped, the pid may be given to another process, so it is forgotten here and no
			// later kill can reach a stranger. An end by SIGTERM (15) returns 143. After a
			// time-out the pid is kept, and the caller can wait again or kill.
			proc.pid = -1;
			return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
		}
		if (clock_ms() > end)
			return -1;
		usleep(5000);
	}
}

int child_wait_or_kill(child_process &proc, int timeout_ms)
{
	if (proc.pid <= 0)
		return -1;
	int code = child_wait(proc, timeout_ms);
	// Only the time-out closes the pipes. After a normal exit they stay open, so child_stderr can
	// still read what was left in them.
	if (code < 0)
		child_reap(proc);
	return code;
}

const std::string &child_stderr(child_process &proc, int timeout_ms)
{
	/* What is there now is read even with no time to wait. */
	double end = clock_ms() + timeout_ms;
	// The read comes before the check of the time, which gives one look at the pipe even with a
	// time-out of 0. End of file stops the loop early.
	while (proc.err_fd >= 0 && read_some(proc.err_fd, proc.err_text, left_ms(end)) && left_ms(end) > 0)
		;
	return proc.err_text;
}

// SIGKILL cannot be caught or ignored, so waitpid needs no time limit of its own. The text read so
// far is kept, and a second call finds only -1 and does nothing.
void child_reap(child_process &proc)
{
	if (proc.pid > 0) {
		kill(proc.pid, SIGKILL);
		waitpid(proc.pid, nullptr, 0);
		proc.pid = -1;
	}
	if (proc.out_fd >= 0)
		close(proc.out_fd);
	if (proc.err_fd >= 0)
		close(proc.err_fd);
	proc.out_fd = proc.err_fd = -1;
}

void child_end(child_process &proc, int term_wait_ms)
{
	if (proc.pid > 0) {
		kill(proc.pid, SIGTERM);
		// A stopped process does not act on SIGTERM until it is continued.
		kill(proc.pid, SIGCONT);
		bool ended = false;
		double end = clock_ms() + term_wait_ms;
		while (!(ended = waitpid(proc.pid, nullptr, WNOHANG) == proc.pid) && clock_ms() < end)
			usleep(5000);
		if (!ended) {
			kill(proc.pid, SIGKILL);
			waitpid(proc.pid, nullptr, 0);
		}
		proc.pid = -1;
	}
	// The pid is -1 by now, so this only closes the pipes.
	child_reap(proc);
}
