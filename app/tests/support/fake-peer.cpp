/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "fake-peer.h"
#include "child-process.h"
#include "names.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// The buffer is as long as sun_path on Linux, 108 bytes with the terminator; snprintf cuts off a
// longer name.
std::string channel_path(const char *channel)
{
	char path[108];
	snprintf(path, sizeof(path), CHANNEL_PATH_PATTERN, channel, (unsigned)getuid());
	return path;
}

static bool fill_address(struct sockaddr_un &addr, const std::string &path)
{
	memset(&addr, 0, sizeof(addr));
	addr.sun_family = AF_UNIX;
	// The terminator must fit too: a path of 107 characters is accepted, one of 108 is refused
	// rather than cut to another name.
	if (path.size() >= sizeof(addr.sun_path))
		return false;
	memcpy(addr.sun_path, path.c_str(), path.size() + 1);
	return true;
}

// Asks by connecting, since a socket file stays on disk after its listener has gone and its
// presence proves nothing. Any failed connect counts as nobody listening. A live listener sees
// this probe as a connection that closes at once.
static bool someone_listens(const struct sockaddr_un &addr)
{
	int fd = socket(AF_UNIX, SOCK_STREAM, 0);
	if (fd < 0)
		return false;
	bool live = connect(fd, (const struct sockaddr *)&addr, sizeof(addr)) == 0;
	close(fd);
	return live;
}

bool path_has_listener(const std::string &path)
{
	struct sockaddr_un addr;
	return fill_address(addr, path) && someone_listens(addr);
}

/* A dead socket file left by an earlier run of this user may go; anything else stays. */
static bool remove_stale_socket(const std::string &path)
{
	struct stat info;
	// lstat looks at the name itself, so a symbolic link is not taken for the socket it points to.
	// A path that cannot be looked up counts as nothing to remove.
	if (lstat(path.c_str(), &info) != 0)
		return true;
	if (!S_ISSOCK(info.st_mode) || info.st_uid != getuid())
		return false;
	return unlink(path.c_str()) == 0;
}

bool listener_open(fake_listener &listener, const std::string &path)
{
	struct sockaddr_un addr;
	if (!fill_address(addr, path))
		return false;
	// The probe has to come first: unlink would also succeed on the socket file of a live listener
	// and cut it off from new clients.
	if (someone_listens(addr) || !remove_stale_socket(path))
		return false;

	int fd = socket(AF_UNIX, SOCK_STREAM, 0);
	if (fd < 0)
		return false;
	struct stat info;
	if (bind(fd, (const struct sockaddr *)&addr, sizeof(addr)) != 0 || listen(fd, 16) != 0 ||
	    stat(path.c_str(), &info) != 0) {
		close(fd);
		return false;
	}
	listener.fd = fd;
	listener.path = path;
	// Device and inode identify the file that bind made, so that listener_close can tell it from a
	// later file of the same name.
	listener.device = info.st_dev;
	listener.inode = info.st_ino;
	return true;
}

void listener_close(fake_listener &listener)
{
	if (listener.fd < 0)
		return;
	close(listener.fd);
	struct stat info;
	if (stat(listener.path.c_str(), &info) == 0 && info.st_dev == listener.device && info.st_ino == listener.inode)
		unlink(listener.path.c_str());
	listener.fd = -1;
}

int listener_accept(fake_listener &listener, int timeout_ms)
{
	struct pollfd wait = {listener.fd, POLLIN, 0};
	if (poll(&wait, 1, timeout_ms) != 1)
		return -1;
	return accept(listener.fd, nullptr, nullptr);
}

// The time limit starts again with each piece, so a slow peer can take longer than timeout_ms in
// all. On false, the bytes already received are gone from the socket, and the stream may stand in
// the middle of a message.
bool peer_read(int fd, uint8_t *buffer, size_t length, int timeout_ms)
{
	size_t done = 0;
	while (done < length) {
		struct pollfd wait = {fd, POLLIN, 0};
		if (poll(&wait, 1, timeout_ms) != 1)
			return false;
		ssize_t got = recv(fd, buffer + done, length - done, 0);
		if (got <= 0)
			return false;
		done += (size_t)got;
	}
	return true;
}

bool peer_read_frame(int fd, std::vector<uint8_t> &picture, int timeout_ms)
{
	uint8_t header[FRAME_HEADER_BYTES];
	if (!peer_read(fd, header, sizeof(header), timeout_ms))
		return false;
	// On a wrong header the payload is left unread and picture is unchanged.
	if (memcmp(header, FRAME_HEADER, sizeof(header)) != 0)
		return false;
	picture.resize(FRAME_BYTES);
	return peer_read(fd, picture.data(), FRAME_BYTES, timeout_ms);
}

bool peer_write(int fd, const void *data, size_t length)
{
	const uint8_t *bytes = static_cast<const uint8_t *>(data);
	size_t done = 0;
	while (done < length) {
		// MSG_NOSIGNAL turns a write to a closed peer into a false return; SIGPIPE would end the
		// test program. One send may take only part of the data, hence the loop.
		ssize_t sent = send(fd, bytes + done, length - done, MSG_NOSIGNAL);
		if (sent <= 0)
			return false;
		done += (size_t)sent;
	}
	return true;
}

bool peer_send_frame(int fd, const std::vector<uint8_t> &picture)
{
	return peer_write(fd, FRAME_HEADER, FRAME_HEADER_BYTES) && peer_write(fd, picture.data(), picture.size());
}

// Reads and throws away whatever the peer sent, because recv reports the close only after the data
// before it has been taken. Do not use it on a connection whose data is still wanted.
bool peer_closed_within(int fd, int timeout_ms)
{
	/* Looked at once at least, so that a time-out of 0 asks whether it is closed now. */
	double end = now_ms() + timeout_ms;
	uint8_t scratch[4096];
	do {
		struct pollfd wait = {fd, POLLIN, 0};
		int left = (int)(end - now_ms());
		// In a do-while loop, continue goes to the time check below, so a time-out here cannot
		// loop past the end.
		if (poll(&wait, 1, left > 0 ? left : 0) != 1)
			continue;
		ssize_t got = recv(fd, scratch, sizeof(scratch), MSG_DONTWAIT);
		if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR))
			return true;
	} while (now_ms() < end);
	return false;
}

// Writes the lowest byte first, so memory holds blue, green, red, alpha: 0xFF336699 becomes 99 66
// 33 FF.
std::vector<uint8_t> solid_picture(uint32_t color)
{
	std::vector<uint8_t> picture(FRAME_BYTES);
	for (size_t i = 0; i < FRAME_BYTES; i += 4) {
		picture[i] = (uint8_t)(color & 0xFF);
		picture[i + 1] = (uint8_t)((color >> 8) & 0xFF);
		picture[i + 2] = (uint8_t)((color >> 16) & 0xFF);
		picture[i + 3] = (uint8_t)(color >> 24);
	}
	return picture;
}

double now_ms()
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return (double)now.tv_sec * 1000.0 + (double)now.tv_nsec / 1e6;
}

// The child reports over the ready pipe once it listens, so a true return means that clients can
// connect. The counts pipe stays open for foreign_listener_accepted.
bool foreign_listener_start(foreign_listener &listener, const std::string &path, uid_t uid, gid_t gid)
{
	if (gid == (gid_t)-1)
		gid = (gid_t)uid;
	struct sockaddr_un addr;
	if (!fill_address(addr, path) || someone_listens(addr) || !remove_stale_socket(path))
		return false;

	int ready[2], counts[2];
	if (pipe(ready) != 0)
		return false;
	if (pipe(counts) != 0) {
		close(ready[0]);
		close(ready[1]);
		return false;
	}

	pid_t pid = child_fork();
	if (pid == 0) {
		/* Holding none of the test's output. */
		int null_fd = open("/dev/null", O_WRONLY);
		if (null_fd >= 0) {
			dup2(null_fd, STDOUT_FILENO);
			dup2(null_fd, STDERR_FILENO);
		}
		/* The credentials a client sees are the listener's at listen time. */
		close(ready[0]);
		close(counts[0]);
		int fd = socket(AF_UNIX, SOCK_STREAM, 0);
		// The order matters: after setuid gives up root, the process may no longer change its
		// groups. The socket file is bound after the switch and so belongs to the new user.
		if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0 || fd < 0 ||
		    bind(fd, (const struct sockaddr *)&addr, sizeof(addr)) != 0 || listen(fd, 16) != 0)
			_exit(1);
		char ok = 1;
		if (write(ready[1], &ok, 1) != 1)
			_exit(1);
		for (;;) {
			int client = accept(fd, nullptr, nullptr);
			if (client < 0)
				continue;
			close(client);
			if (write(counts[1], &ok, 1) != 1)
				_exit(0);
		}
	}
	// With the parent's copy closed, a child that exits early gives end of file on the ready pipe,
	// and the start fails at once instead of after 2 seconds.
	close(ready[1]);
	close(counts[1]);
	char ok = 0;
	struct pollfd wait = {ready[0], POLLIN, 0};
	bool started = pid > 0 && poll(&wait, 1, 2000) == 1 && read(ready[0], &ok, 1) == 1 && ok == 1;
	close(ready[0]);
	// Filled in before the result is checked, since foreign_listener_stop needs the pid and the
	// pipe to clean up a failed start.
	listener.pid = pid;
	listener.count_pipe = counts[0];
	listener.path = path;
	if (!started)
		foreign_listener_stop(listener);
	return started;
}

// Sleeps for the whole of wait_ms, then empties the pipe. Three connections left three bytes, so
// the total is 3, and the next call counts from zero.
int foreign_listener_accepted(foreign_listener &listener, int wait_ms)
{
	usleep((useconds_t)wait_ms * 1000);
	int total = 0;
	char scratch[64];
	int flags = fcntl(listener.count_pipe, F_GETFL);
	// The child keeps its write end open, so without O_NONBLOCK the read after the last byte would
	// block.
	fcntl(listener.count_pipe, F_SETFL, flags | O_NONBLOCK);
	for (;;) {
		ssize_t got = read(listener.count_pipe, scratch, sizeof(scratch));
		if (got <= 0)
			break;
		total += (int)got;
	}
	return total;
}

void foreign_listener_stop(foreign_listener &listener)
{
	if (listener.pid > 0) {
		kill(listener.pid, SIGKILL);
		waitpid(listener.pid, nullptr, 0);
		// A killed child cannot remove its socket file, so it is done here. With the pid then set
		// to -1, the destructor can call this again without effect.
		unlink(listener.path.c_str());
	}
	if (listener.count_pipe >= 0)
		close(listener.count_pipe);
	listener.pid = -1;
	listener.count_pipe = -1;
}

// With other 65534, the first case keeps this user id with group 65534, and the second has user
// 65534 with this group id. Each differs from the caller in one id, which shows which of the two
// decides.
std::vector<credential_case> credential_cases(uid_t other)
{
	return {
		{"this user in another group", getuid(), (gid_t)other, true},
		{"another user in this group", other, getgid(), false},
	};
}
