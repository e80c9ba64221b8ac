/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * Preloaded into the stand-in direct controller and the bare echo
 * (LD_PRELOAD) by scripts/bench.sh: every connection they accept gets the
 * send and receive buffer size (bytes, as passed to setsockopt) written in
 * the file that MORVASK_BENCH_SOCKBUF_FILE names, read again at each accept;
 * no file or 0 leaves the system's default. So the far ends of the link and
 * of its bare round trip can be given the small buffers of the target
 * platform, or large ones, without changing or restarting them: the
 * benchmark writes the file (bench_set_peer_sockbuf) before it connects.
 */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>

using accept_fn = int (*)(int, struct sockaddr *, socklen_t *);
using accept4_fn = int (*)(int, struct sockaddr *, socklen_t *, int);

static int asked_bytes()
{
	const char *path = getenv("MORVASK_BENCH_SOCKBUF_FILE");
	FILE *file = path ? fopen(path, "r") : nullptr;
	if (!file)
		return 0;
	int bytes = 0;
	if (fscanf(file, "%d", &bytes) != 1)
		bytes = 0;
	fclose(file);
	return bytes;
}

static void size_buffers(int fd)
{
	int bytes = fd < 0 ? 0 : asked_bytes();
	if (bytes <= 0)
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
