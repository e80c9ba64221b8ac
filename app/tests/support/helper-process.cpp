/*
 * Runs a child program with its stdout on a pipe and scans that pipe for expected lines. Starting
 * forks, records the pid and the pipe's read end, then waits for the ready line; if none comes,
 * the child is ended again. Waiting and ending both work from that record, where -1 means nothing
 * is held.
 */
#include "helper-process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fake-peer.h"

bool helper_start(helper_process &proc, const std::string &program, const std::vector<std::string> &args,
		  const std::string &ready_text, int timeout_ms, const std::vector<std::string> &env)
{
	int out[2];
	// Close-on-exec keeps the pipe's own descriptors out of the new program; the dup2 copy on
	// stdout does not inherit the flag.
	if (pipe2(out, O_CLOEXEC) != 0)
		return false;
	std::vector<char *> argv;
	argv.push_back(const_cast<char *>(program.c_str()));
	for (const std::string &arg : args)
		argv.push_back(const_cast<char *>(arg.c_str()));
	argv.push_back(nullptr);

	pid_t parent = getpid();
	pid_t pid = fork();
	if (pid < 0) {
		close(out[0]);
		close(out[1]);
		return false;
	}
	if (pid == 0) {
		prctl(PR_SET_PDEATHSIG, SIGKILL);
		// A parent that died before the prctl call sends no death signal, but the changed parent
		// pid shows it.
		if (getppid() != parent)
			_exit(1);
		dup2(out[1], STDOUT_FILENO);
		int null_fd = open("/dev/null", O_WRONLY);
		if (null_fd >= 0)
			dup2(null_fd, STDERR_FILENO);
		for (const std::string &entry : env)
			putenv(const_cast<char *>(entry.c_str()));
		execv(program.c_str(), argv.data());
		_exit(127);
	}
	close(out[1]);
	proc.pid = pid;
	proc.out_fd = out[0];

	if (helper_wait_line(proc, ready_text, timeout_ms))
		return true;
	helper_end(proc);
	return false;
}

bool helper_wait_line(helper_process &proc, const std::string &text, int timeout_ms, std::string *line)
{
	// Holds a partial line between reads; whatever follows a matching line is dropped on return.
	std::string pending;
	double end = now_ms() + timeout_ms;
	while (proc.out_fd >= 0 && now_ms() < end) {
		struct pollfd wait = {proc.out_fd, POLLIN, 0};
		if (poll(&wait, 1, 50) <= 0)
			continue;
		char chunk[4096];
		ssize_t got = read(proc.out_fd, chunk, sizeof(chunk));
		if (got <= 0)
			return false;
		pending.append(chunk, (size_t)got);
		for (size_t newline; (newline = pending.find('\n')) != std::string::npos;) {
			if (pending.substr(0, newline).find(text) != std::string::npos) {
				if (line)
					*line = pending.substr(0, newline);
				return true;
			}
			pending.erase(0, newline + 1);
		}
	}
	return false;
}

void helper_end(helper_process &proc, int term_wait_ms)
{
	if (proc.pid > 0) {
		kill(proc.pid, SIGTERM);
		// A stopped process acts on the pending SIGTERM only once continued.
		kill(proc.pid, SIGCONT);
		bool ended = false;
		double end = now_ms() + term_wait_ms;
		while (!(ended = waitpid(proc.pid, nullptr, WNOHANG) == proc.pid) && now_ms() < end)
			usleep(5000);
		if (!ended) {
			kill(proc.pid, SIGKILL);
			waitpid(proc.pid, nullptr, 0);
		}
	}
	if (proc.out_fd >= 0)
		close(proc.out_fd);
	// Makes a second call do nothing.
	proc.pid = -1;
	proc.out_fd = -1;
}
