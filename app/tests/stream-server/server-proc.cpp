/* SPDX-License-Identifier: GPL-2.0-or-later */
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

// Returns a connected descriptor that the caller must close, or -1 with nothing left open.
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
		// Samples row 48 every 32 pixels, from x = 48 for bit 0 to x = 1040 for bit 31.
		const uint8_t *p = picture.data() + (size_t)48 * FRAME_STRIDE + (size_t)(32 + bit * 32 + 16) * 4;
		bool white = p[0] == 0xFF && p[1] == 0xFF && p[2] == 0xFF && p[3] == 0xFF;
		bool black = p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0xFF;
		if (!white && !black)
			return -1;
		// The leftmost sample is the highest bit: a row ending white, black, white gives 5. All
		// white gives 4294967295, which 64 bits keep distinct from -1.
		number = number << 1 | (white ? 1 : 0);
	}
	return number;
}
