#include "server-proc.h"

#include <errno.h>
#include <sys/prctl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fake-peer.h"

bool server_spawn(server_proc &proc, const std::vector<std::string> &args)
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
	argv.push_back(const_cast<char *>(STREAM_SERVER));
	for (const std::string &arg : args)
		argv.push_back(const_cast<char *>(arg.c_str()));
	argv.push_back(nullptr);

	pid_t pid = fork();
	if (pid == 0) {
		/* Gone with the test, also when the test dies. */
		prctl(PR_SET_PDEATHSIG, SIGKILL);
		dup2(out[1], 1);
		dup2(err[1], 2);
		execv(STREAM_SERVER, argv.data());
		_exit(127);
	}
	close(out[1]);
	close(err[1]);
	proc.pid = pid;
	proc.out_fd = out[0];
	proc.err_fd = err[0];
	return pid > 0;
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

bool server_next_line(server_proc &proc, const std::string &prefix, int timeout_ms, std::string *line)
{
	double end = now_ms() + timeout_ms;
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
		int left = (int)(end - now_ms());
		if (left <= 0 || !read_some(proc.out_fd, proc.out_text, left))
			return false;
	}
}

int server_wait(server_proc &proc, int timeout_ms)
{
	double end = now_ms() + timeout_ms;
	for (;;) {
		int status;
		pid_t done = waitpid(proc.pid, &status, WNOHANG);
		if (done == proc.pid) {
			proc.pid = -1;
			return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
		}
		if (now_ms() > end)
			return -1;
		usleep(5000);
	}
}

const std::string &server_stderr(server_proc &proc, int timeout_ms)
{
	double end = now_ms() + timeout_ms;
	while (proc.err_fd >= 0) {
		int left = (int)(end - now_ms());
		if (left <= 0 || !read_some(proc.err_fd, proc.err_text, left))
			break;
	}
	return proc.err_text;
}

void server_reap(server_proc &proc)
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

int connect_stream()
{
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -1;
	sockaddr_un addr = {};
	addr.sun_family = AF_UNIX;
	snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", channel_path("morvask").c_str());
	if (connect(fd, (const sockaddr *)&addr, sizeof(addr)) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

int64_t pattern_number(const std::vector<uint8_t> &picture)
{
	if (picture.size() != FRAME_BYTES)
		return -1;
	int64_t number = 0;
	for (int bit = 0; bit < 32; bit++) {
		const uint8_t *p = picture.data() + (size_t)48 * FRAME_STRIDE + (size_t)(32 + bit * 32 + 16) * 4;
		bool white = p[0] == 0xFF && p[1] == 0xFF && p[2] == 0xFF && p[3] == 0xFF;
		bool black = p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0xFF;
		if (!white && !black)
			return -1;
		number = number << 1 | (white ? 1 : 0);
	}
	return number;
}
