/*
 * Preloaded into the stand-in direct controller (LD_PRELOAD) by
 * scripts/bench.sh: every connection it accepts gets the send and receive
 * buffer size in MORVASK_BENCH_SOCKBUF (bytes, as passed to setsockopt), so
 * that the far end of the link can be given the small buffers of the target
 * platform, or large ones, without changing the program.
 */
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/socket.h>

using accept_fn = int (*)(int, struct sockaddr *, socklen_t *);
using accept4_fn = int (*)(int, struct sockaddr *, socklen_t *, int);

static void size_buffers(int fd)
{
	const char *text = getenv("MORVASK_BENCH_SOCKBUF");
	int bytes = text ? atoi(text) : 0;
	if (fd < 0 || bytes <= 0)
		return;
	setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
	setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
}

extern "C" __attribute__((visibility("default"))) int accept(int fd, struct sockaddr *addr, socklen_t *length)
{
	static accept_fn real = reinterpret_cast<accept_fn>(dlsym(RTLD_NEXT, "accept"));
	int client = real(fd, addr, length);
	size_buffers(client);
	return client;
}

extern "C" __attribute__((visibility("default"))) int accept4(int fd, struct sockaddr *addr, socklen_t *length,
							      int flags)
{
	static accept4_fn real = reinterpret_cast<accept4_fn>(dlsym(RTLD_NEXT, "accept4"));
	int client = real(fd, addr, length, flags);
	size_buffers(client);
	return client;
}
