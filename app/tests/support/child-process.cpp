#include "child-process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* Its own clock: the controller's tests, which have their own helpers, link this file alone. */
static double clock_ms()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (double)ts.tv_sec * 1000.0 + (double)ts.tv_nsec / 1e6;
}

bool child_spawn(child_process &proc, const char *program, const std::vector<std::string> &args,
		 const std::vector<std::string> &env)
{
	int out[2], err[2];
	if (pipe2(out, O_CLOEXEC) != 0)
		return false;
	if (pipe2(err, O_CLOEXEC) != 0) {
		close(out[0]);
		close(out[1]);
		return false;
	}
	std::vector<char *> argv;
	argv.push_back(const_cast<char *>(program));
	for (const std::string &arg : args)
		argv.push_back(const_cast<char *>(arg.c_str()));
	argv.push_back(nullptr);

	pid_t parent = getpid();
	pid_t pid = fork();
	if (pid == 0) {
		/* Gone with the test, also when the test dies. */
		prctl(PR_SET_PDEATHSIG, SIGKILL);
		if (getppid() != parent)
			_exit(1);
		dup2(out[1], STDOUT_FILENO);
		dup2(err[1], STDERR_FILENO);
		for (const std::string &entry : env)
			putenv(const_cast<char *>(entry.c_str()));
		execv(program, argv.data());
		_exit(127);
	}
	close(out[1]);
	close(err[1]);
	if (pid < 0) {
		close(out[0]);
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

static int left_ms(double end)
{
	double left = end - clock_ms();
	return left > 0 ? (int)left : 0;
}

/* Appends what fd has, waiting up to timeout_ms for the first bytes; false at end of file. */
static bool read_some(int fd, std::string &text, int timeout_ms)
{
	pollfd wait = {fd, POLLIN, 0};
	if (poll(&wait, 1, timeout_ms) != 1)
		return true;
	char buffer[4096];
	ssize_t got = read(fd, buffer, sizeof(buffer));
	if (got <= 0)
		return false;
	text.append(buffer, (size_t)got);
	return true;
}

bool child_next_line(child_process &proc, const std::string &prefix, int timeout_ms, std::string *line)
{
	double end = clock_ms() + timeout_ms;
	for (;;) {
		size_t newline;
		while ((newline = proc.out_text.find('\n', proc.out_used)) != std::string::npos) {
			std::string found = proc.out_text.substr(proc.out_used, newline - proc.out_used);
			proc.out_used = newline + 1;
			if (found.rfind(prefix, 0) == 0) {
				if (line)
					*line = found;
				return true;
			}
		}
		int left = left_ms(end);
		if (left == 0 || proc.out_fd < 0 || !read_some(proc.out_fd, proc.out_text, left))
			return false;
	}
}

int child_wait(child_process &proc, int timeout_ms)
{
	if (proc.pid <= 0)
		return -1;
	double end = clock_ms() + timeout_ms;
	for (;;) {
		int status;
		if (waitpid(proc.pid, &status, WNOHANG) == proc.pid) {
			proc.pid = -1;
			return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
		}
		if (clock_ms() > end)
			return -1;
		usleep(5000);
	}
}

const std::string &child_stderr(child_process &proc, int timeout_ms)
{
	/* What is there now is read even with no time to wait. */
	double end = clock_ms() + timeout_ms;
	while (proc.err_fd >= 0 && read_some(proc.err_fd, proc.err_text, left_ms(end)) && left_ms(end) > 0)
		;
	return proc.err_text;
}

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
