/* SPDX-License-Identifier: GPL-2.0-or-later */
#include <stdlib.h>

#include <new>

#include "frame-format.h"
#include "stand-in-common.h"

/*
 * A picture is written once, by the thread that made it, before it is
 * published; after that every holder only reads it, without a lock.
 */

picture *picture_create(void)
{
	picture *pic = new (std::nothrow) picture();
	if (!pic)
		return nullptr;
	pic->refs = 1;
	pic->data = static_cast<uint8_t *>(malloc(FRAME_BYTES));
	if (!pic->data) {
		delete pic;
		return nullptr;
	}
	return pic;
}

picture *picture_addref(picture *pic)
{
	pic->refs.fetch_add(1);
	return pic;
}

void picture_release(picture *pic)
{
	if (!pic || pic->refs.fetch_sub(1) != 1)
		return;
	free(pic->data);
	delete pic;
}
