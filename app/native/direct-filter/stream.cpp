#include "stream.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "direct-filter.h"
#include "socket-peer.h"

/*
 * A send to a controller that has gone must fail, not raise SIGPIPE in the
 * host: MSG_NOSIGNAL on each send where the platform has it, else (macOS)
 * SO_NOSIGPIPE on the socket.
 */
#ifdef MSG_NOSIGNAL
#define SEND_FLAGS MSG_NOSIGNAL
#else
#define SEND_FLAGS 0
#endif

static const struct timeval io_timeout = {IO_TIMEOUT_MS / 1000, (IO_TIMEOUT_MS % 1000) * 1000};
static const struct timeval no_timeout = {0, 0};
static const int send_buffer_bytes = (int)IO_CHUNK_MAX;

int mv_connect(const char *channel, bool for_send, bool *peer_warned)
{
	int fd = socket(AF_UNIX, SOCK_STREAM, 0);
	if (fd < 0)
		return -1;
#if !defined(MSG_NOSIGNAL) && defined(SO_NOSIGPIPE)
	int no_sigpipe = 1;
	setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &no_sigpipe, sizeof(no_sigpipe));
#endif

	/*
	 * Only the direction that this socket uses keeps a time-out. A connect
	 * waits while the listener's backlog is full, for as long as the send
	 * time-out allows: the receiving socket has one until it is connected,
	 * or a listener that never accepts would hold the worker (and destroy)
	 * for ever.
	 */
	setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &io_timeout, sizeof(io_timeout));
	if (!for_send)
		setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &io_timeout, sizeof(io_timeout));

	/*
	 * Unix stream sockets on macOS may hold only 8 KB in flight, and it is
	 * the sending side's buffer that bounds them: a picture then moves in
	 * hundreds of small steps and arrives a frame late. A buffer of one chunk
	 * lets each send call move a chunk. The result is not tested: the
	 * system's cap or default still works. (The output stream's pace is set
	 * by the controller's sending socket.)
	 */
	if (for_send)
		setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer_bytes, sizeof(send_buffer_bytes));

	struct sockaddr_un addr;
	memset(&addr, 0, sizeof(addr));
	addr.sun_family = AF_UNIX;
	snprintf(addr.sun_path, sizeof(addr.sun_path), "/tmp/%s-%u.sock", channel, (unsigned)getuid());

	if (connect(fd, (const struct sockaddr *)&addr, sizeof(addr)) != 0) {
		close(fd);
		return -1;
	}
	if (!for_send)
		setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &no_timeout, sizeof(no_timeout));

	uid_t peer_uid;
	if (!socket_peer_is_own_user(fd, &peer_uid)) {
		if (!*peer_warned) {
			mv_log(LOG_WARNING, "refusing %s: its listener runs as user %ld, not as user %u", addr.sun_path,
			       peer_uid == (uid_t)-1 ? -1L : (long)peer_uid, (unsigned)getuid());
			*peer_warned = true;
		}
		close(fd);
		return -1;
	}

	*peer_warned = false;
	return fd;
}

void mv_close(int fd)
{
	close(fd);
}

void mv_shutdown(int fd)
{
	shutdown(fd, SHUT_RDWR);
}

void mv_sleep_ms(uint32_t ms)
{
	usleep((useconds_t)ms * 1000);
}

bool read_all(int fd, uint8_t *buffer, size_t length, const std::atomic<bool> *stop)
{
	size_t done = 0;
	while (done < length) {
		if (stop->load())
			return false;
		size_t want = length - done;
		if (want > IO_CHUNK_MAX)
			want = IO_CHUNK_MAX;
		ssize_t got = recv(fd, buffer + done, want, 0);
		if (got <= 0)
			return false;
		done += (size_t)got;
	}
	return true;
}

static bool send_all(int fd, const uint8_t *data, size_t length, const std::atomic<bool> *stop)
{
	size_t done = 0;
	while (done < length) {
		if (stop->load())
			return false;
		size_t want = length - done;
		if (want > IO_CHUNK_MAX)
			want = IO_CHUNK_MAX;
		ssize_t sent = send(fd, data + done, want, SEND_FLAGS);
		if (sent <= 0)
			return false;
		done += (size_t)sent;
	}
	return true;
}

bool send_frame(int fd, const uint8_t *picture, const std::atomic<bool> *stop)
{
	return send_all(fd, FRAME_HEADER, FRAME_HEADER_BYTES, stop) && send_all(fd, picture, FRAME_BYTES, stop);
}

bool frame_header_valid(const frame_header *header)
{
	/* The height is looked at only once the width has matched. */
	if (ntohl(header->width_be) != FRAME_WIDTH)
		return false;
	return ntohl(header->height_be) == FRAME_HEIGHT;
}
