/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * The picture and the frame message that both plug-in modules exchange with
 * their local peers over Unix-domain stream sockets.
 *
 * A picture is 1280x720 pixels of 4 bytes (blue, green, red, alpha), rows from
 * top to bottom, packed without padding. A frame message is an 8-byte header
 * (width, then height, each unsigned 32-bit big-endian) followed by one
 * picture. Streams are messages back to back with no other framing.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#define FRAME_WIDTH  1280
#define FRAME_HEIGHT 720
#define FRAME_STRIDE (FRAME_WIDTH * 4)
#define FRAME_BYTES  ((size_t)FRAME_STRIDE * FRAME_HEIGHT)

#define FRAME_HEADER_BYTES 8

/* The only header ever sent: 1280 and 720 in network byte order. */
static const unsigned char FRAME_HEADER[FRAME_HEADER_BYTES] = {0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x02, 0xD0};

/* The header as read from the socket: two words still in network order. */
struct frame_header {
	uint32_t width_be;
	uint32_t height_be;
};
