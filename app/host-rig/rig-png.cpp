/* SPDX-License-Identifier: GPL-2.0-or-later */
#include <stdio.h>
#include <zlib.h>

#include "rig-internal.h"

// Packs a BGRA picture into a PNG file. The rows are reordered to RGBA and compressed as one zlib
// stream, then the chunks are put together in memory, with their numbers most significant byte
// first. The disk is touched only once the whole file is ready.
static void put_be32(std::vector<uint8_t> &out, uint32_t value)
{
	out.push_back((uint8_t)(value >> 24));
	out.push_back((uint8_t)(value >> 16));
	out.push_back((uint8_t)(value >> 8));
	out.push_back((uint8_t)value);
}

static void put_chunk(std::vector<uint8_t> &out, const char type[4], const uint8_t *data, size_t size)
{
	put_be32(out, (uint32_t)size);
	size_t start = out.size();
	out.insert(out.end(), type, type + 4);
	// The closing chunk passes null and size 0, an empty range, so its CRC covers the four type
	// bytes alone.
	out.insert(out.end(), data, data + size);
	/* The CRC covers the type and the data, not the length. */
	put_be32(out, (uint32_t)crc32(0, out.data() + start, (uInt)(out.size() - start)));
}

bool rig_write_png(const char *path, const uint8_t *bgra, uint32_t width, uint32_t height, uint32_t stride)
{
	if (!bgra || width == 0 || height == 0)
		return false;

	/* Each row starts with filter type 0 (none), then RGBA. */
	size_t row_bytes = (size_t)width * 4 + 1;
	std::vector<uint8_t> raw(row_bytes * height);
	for (uint32_t y = 0; y < height; y++) {
		// Source rows are a stride apart, which may exceed width * 4; the packed rows have no
		// padding. At width 2 each takes 9 bytes.
		const uint8_t *src = bgra + (size_t)y * stride;
		uint8_t *dst = raw.data() + y * row_bytes;
		*dst++ = 0;
		for (uint32_t x = 0; x < width; x++, src += 4, dst += 4) {
			dst[0] = src[2];
			dst[1] = src[1];
			dst[2] = src[0];
			dst[3] = src[3];
		}
	}

	// Room for the worst case; compress2 then lowers packed_size to the bytes really used, so
	// that, not packed.size(), is the chunk's length.
	uLongf packed_size = compressBound((uLong)raw.size());
	std::vector<uint8_t> packed(packed_size);
	if (compress2(packed.data(), &packed_size, raw.data(), (uLong)raw.size(), Z_BEST_SPEED) != Z_OK)
		return false;

	std::vector<uint8_t> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
	std::vector<uint8_t> header;
	put_be32(header, width);
	put_be32(header, height);
	/* 8 bits a sample, colour type 6 (RGBA), deflate, no filter method, no interlace. */
	header.insert(header.end(), {8, 6, 0, 0, 0});
	put_chunk(file, "IHDR", header.data(), header.size());
	put_chunk(file, "IDAT", packed.data(), packed_size);
	put_chunk(file, "IEND", nullptr, 0);

	FILE *f = fopen(path, "wb");
	if (!f) {
		blog(LOG_WARNING, "rig: can't write '%s'", path);
		return false;
	}
	bool written = fwrite(file.data(), 1, file.size(), f) == file.size();
	// fclose comes first in the condition so that the file is closed even after a short write; it
	// also flushes, so its failure counts too.
	written = fclose(f) == 0 && written;
	return written;
}
