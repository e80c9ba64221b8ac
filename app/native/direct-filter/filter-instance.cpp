/* SPDX-License-Identifier: GPL-2.0-or-later */
#include <stdlib.h>

#include <new>

#include "direct-filter.h"

const char *direct_filter_name(void *type_data)
{
	UNUSED_PARAMETER(type_data);
	return obs_module_text("DirectFilter");
}

/*
 * Used by create once the lock exists, with no worker running: the link to
 * the controller (the next instance may take it now), the graphics objects,
 * the lock, the buffers, the record.
 */
static void release_instance(direct_filter *filter)
{
	link_leave(filter);

	obs_enter_graphics();
	gs_texrender_destroy(filter->texrender);
	gs_stagesurface_destroy(filter->stagesurf);
	gs_texture_destroy(filter->texture);
	obs_leave_graphics();

	mv_cond_destroy(&filter->wake);
	mv_mutex_destroy(&filter->mutex);

	free(filter->output_frame);
	free(filter->black_frame);
	free(filter->input_frame);
	free(filter->captured_frame);
	free(filter->shown_frame);
	delete filter;
}

void *direct_filter_create(obs_data_t *settings, obs_source_t *source)
{
	/* Constructed, not only zeroed: stop is an atomic object, and the published descriptors start at -1. */
	direct_filter *filter = new (std::nothrow) direct_filter();
	if (!filter)
		return nullptr;
	filter->source = source;

	/*
	 * All are allocated before any is tested, so one release path frees
	 * whichever exist. The last two are render's own, swapped with
	 * input_frame and output_frame under the lock so that render neither
	 * copies nor uploads a picture while it holds the lock.
	 */
	filter->output_frame = static_cast<uint8_t *>(malloc(FRAME_BYTES));
	filter->black_frame = static_cast<uint8_t *>(calloc(1, FRAME_BYTES));
	filter->input_frame = static_cast<uint8_t *>(malloc(FRAME_BYTES));
	filter->captured_frame = static_cast<uint8_t *>(malloc(FRAME_BYTES));
	filter->shown_frame = static_cast<uint8_t *>(malloc(FRAME_BYTES));

	if (filter->black_frame) {
		for (size_t alpha = 3; alpha < FRAME_BYTES; alpha += 4)
			filter->black_frame[alpha] = 255;
	}

	if (!filter->output_frame || !filter->black_frame || !filter->input_frame || !filter->captured_frame ||
	    !filter->shown_frame) {
		free(filter->output_frame);
		free(filter->black_frame);
		free(filter->input_frame);
		free(filter->captured_frame);
		free(filter->shown_frame);
		delete filter;
		return nullptr;
	}

	mv_mutex_init(&filter->mutex);
	mv_cond_init(&filter->wake);

	obs_enter_graphics();
	filter->effect = obs_get_base_effect(OBS_EFFECT_DEFAULT);
	filter->texrender = gs_texrender_create(GS_BGRA, GS_ZS_NONE);
	filter->stagesurf = gs_stagesurface_create(FRAME_WIDTH, FRAME_HEIGHT, GS_BGRA);
	filter->texture = gs_texture_create(FRAME_WIDTH, FRAME_HEIGHT, GS_BGRA, 1, nullptr, GS_DYNAMIC);
	obs_leave_graphics();

	if (!filter->effect || !filter->texture || !filter->texrender || !filter->stagesurf) {
		release_instance(filter);
		return nullptr;
	}

	link_join(filter);
	if (mv_thread_create(&filter->receive_thread, direct_filter_receive_thread, filter) != 0) {
		release_instance(filter);
		return nullptr;
	}

	if (mv_thread_create(&filter->send_thread, direct_filter_send_thread, filter) != 0) {
		stop_workers(filter);
		mv_thread_join(filter->receive_thread);
		release_instance(filter);
		return nullptr;
	}

	direct_filter_update(filter, settings);
	return filter;
}

void direct_filter_destroy(void *data)
{
	direct_filter *filter = static_cast<direct_filter *>(data);

	/* Wakes the workers from whatever call they are in: each ends within a reconnect pause. */
	stop_workers(filter);
	mv_thread_join(filter->receive_thread);
	mv_thread_join(filter->send_thread);

	release_instance(filter);
}
