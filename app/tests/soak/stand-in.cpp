#include "stand-in.h"

#include <dirent.h>
#include <sys/prctl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double monotonic_ms()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (double)ts.tv_sec * 1000.0 + (double)ts.tv_nsec / 1e6;
}

bool stand_in_start(stand_in &proc, const std::string &program, const std::vector<std::string> &args,
		    const std::string &ready_prefix, int timeout_ms)
{
	int out[2];
	if (pipe2(out, O_CLOEXEC) != 0)
		return false;
	std::vector<char *> argv;
	argv.push_back(const_cast<char *>(program.c_str()));
	for (const std::string &arg : args)
		argv.push_back(const_cast<char *>(arg.c_str()));
	argv.push_back(nullptr);

	pid_t pid = fork();
	if (pid < 0) {
		close(out[0]);
		close(out[1]);
		return false;
	}
	if (pid == 0) {
		/* Gone with the test, also when the test dies. */
		prctl(PR_SET_PDEATHSIG, SIGKILL);
		dup2(out[1], STDOUT_FILENO);
		int null_fd = open("/dev/null", O_WRONLY);
		if (null_fd >= 0)
			dup2(null_fd, STDERR_FILENO);
		execv(program.c_str(), argv.data());
		_exit(127);
	}
	close(out[1]);
	proc.pid = pid;
	proc.out_fd = out[0];
	proc.frozen = false;
	proc.out_text.clear();

	double end = monotonic_ms() + timeout_ms;
	while (monotonic_ms() < end) {
		size_t at = proc.out_text.find(ready_prefix);
		if (at != std::string::npos && (at == 0 || proc.out_text[at - 1] == '\n'))
			return true;
		pollfd p = {proc.out_fd, POLLIN, 0};
		if (poll(&p, 1, 50) <= 0)
			continue;
		char chunk[4096];
		ssize_t got = read(proc.out_fd, chunk, sizeof(chunk));
		if (got <= 0)
			break;
		proc.out_text.append(chunk, (size_t)got);
	}
	stand_in_end(proc);
	return false;
}

void stand_in_freeze(stand_in &proc)
{
	if (proc.pid > 0 && !proc.frozen) {
		kill(proc.pid, SIGSTOP);
		proc.frozen = true;
	}
}

void stand_in_end(stand_in &proc)
{
	if (proc.pid > 0) {
		kill(proc.pid, SIGTERM);
		if (proc.frozen)
			kill(proc.pid, SIGCONT);
		double end = monotonic_ms() + 3000;
		int status;
		pid_t done = 0;
		while ((done = waitpid(proc.pid, &status, WNOHANG)) == 0 && monotonic_ms() < end)
			usleep(5000);
		if (done == 0) {
			kill(proc.pid, SIGKILL);
			waitpid(proc.pid, &status, 0);
		}
	}
	if (proc.out_fd >= 0)
		close(proc.out_fd);
	proc.pid = -1;
	proc.out_fd = -1;
	proc.frozen = false;
}

static int count_entries(const char *path)
{
	int count = 0;
	DIR *dir = opendir(path);
	if (!dir)
		return -1;
	while (dirent *entry = readdir(dir))
		if (entry->d_name[0] != '.')
			count++;
	closedir(dir);
	return count;
}

int open_descriptor_count()
{
	/* The directory stream itself holds one while it is read. */
	return count_entries("/proc/self/fd") - 1;
}

int thread_count()
{
	return count_entries("/proc/self/task");
}

int env_count(const char *name, int fallback)
{
	const char *value = getenv(name);
	int count = value ? atoi(value) : 0;
	return count > 0 ? count : fallback;
}
