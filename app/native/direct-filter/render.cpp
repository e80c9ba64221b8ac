/* SPDX-License-Identifier: GPL-2.0-or-later */
#include <string.h>

#include <utility>

#include <util/platform.h>

#include "direct-filter.h"

#define FRESH_WINDOW_NS ((uint64_t)FRESH_WINDOW_MS * 1000000)

bool frame_fresh(const direct_filter *filter, uint64_t now)
{
	if (!filter->has_output)
		return false;
	if (now < filter->output_time_ns)
		return false;
	return now - filter->output_time_ns < FRESH_WINDOW_NS;
}

/*
 * A source of the host that is neither drawn by itself nor asynchronous
 * (an image source, say) expects to be drawn inside an effect: as the host
 * does for its own filters, the filter's direct parent of that kind goes
 * through the host's default rendering, everything else draws itself.
 */
static void draw_target(direct_filter *filter, obs_source_t *target)
{
	uint32_t flags = obs_source_get_output_flags(target);
	bool draws_itself = (flags & (OBS_SOURCE_CUSTOM_DRAW | OBS_SOURCE_ASYNC)) != 0;
	if (target == obs_filter_get_parent(filter->source) && !draws_itself)
		obs_source_default_render(target);
	else
		obs_source_video_render(target);
}

/*
 * Draws the target stretched to 1280x720 and, for a linked instance,
 * publishes the picture in input_frame. An instance that is not linked has
 * no one to send it to and skips the read-back, but still draws its target:
 * a filter below it on the same source (the linked one, say) is drawn only
 * through it.
 */
static void capture_target(direct_filter *filter, obs_source_t *target, uint32_t width, uint32_t height)
{
	gs_texrender_reset(filter->texrender);
	if (!gs_texrender_begin(filter->texrender, FRAME_WIDTH, FRAME_HEIGHT))
		return;

	struct vec4 clear_color;
	vec4_zero(&clear_color);
	gs_clear(GS_CLEAR_COLOR, &clear_color, 0.0f, 0);
	gs_ortho(0.0f, (float)FRAME_WIDTH, 0.0f, (float)FRAME_HEIGHT, -100.0f, 100.0f);

	/*
	 * The target's pixels are written as they are: blending them into the
	 * cleared, transparent texture would darken every pixel that is not
	 * opaque.
	 */
	gs_blend_state_push();
	gs_blend_function(GS_BLEND_ONE, GS_BLEND_ZERO);
	gs_matrix_push();
	gs_matrix_scale3f((float)FRAME_WIDTH / (float)width, (float)FRAME_HEIGHT / (float)height, 1.0f);
	draw_target(filter, target);
	gs_matrix_pop();
	gs_blend_state_pop();

	gs_texrender_end(filter->texrender);
	if (!link_held(filter))
		return;

	gs_stage_texture(filter->stagesurf, gs_texrender_get_texture(filter->texrender));

	uint8_t *data = nullptr;
	uint32_t pitch = 0;
	if (!gs_stagesurface_map(filter->stagesurf, &data, &pitch))
		return;
	for (uint32_t row = 0; row < FRAME_HEIGHT; row++)
		memcpy(filter->captured_frame + (size_t)row * FRAME_STRIDE, data + (size_t)row * pitch, FRAME_STRIDE);
	gs_stagesurface_unmap(filter->stagesurf);

	/* The whole picture goes in with its number in one step; the old one is render's to overwrite next. */
	mv_mutex_lock(&filter->mutex);
	std::swap(filter->input_frame, filter->captured_frame);
	filter->input_seq++;
	mv_mutex_unlock(&filter->mutex);
}

/*
 * Fills the texture with the newest processed picture while it is fresh,
 * else with black, only when that changes. The picture is taken from
 * output_frame by swapping buffers under the lock and uploaded after it is
 * released, so that neither worker waits behind an upload.
 */
static void update_texture(direct_filter *filter)
{
	mv_mutex_lock(&filter->mutex);
	bool fresh = frame_fresh(filter, os_gettime_ns());
	bool newer = fresh && filter->output_seq != filter->shown_seq;
	if (newer) {
		std::swap(filter->output_frame, filter->shown_frame);
		filter->shown_seq = filter->output_seq;
	}
	mv_mutex_unlock(&filter->mutex);

	if (fresh && (newer || filter->texture_black)) {
		gs_texture_set_image(filter->texture, filter->shown_frame, FRAME_STRIDE, false);
		filter->texture_black = false;
	} else if (!fresh && !filter->texture_black) {
		gs_texture_set_image(filter->texture, filter->black_frame, FRAME_STRIDE, false);
		filter->texture_black = true;
	}
}

void direct_filter_render(void *data, gs_effect_t *effect)
{
	/* Custom drawing is declared: the host passes no effect, the filter draws with its own. */
	UNUSED_PARAMETER(effect);
	direct_filter *filter = static_cast<direct_filter *>(data);

	obs_source_t *target = obs_filter_get_target(filter->source);
	uint32_t width = target ? obs_source_get_base_width(target) : 0;
	uint32_t height = target ? obs_source_get_base_height(target) : 0;
	/*
	 * The host draws the filter once for every view that shows its source
	 * (preview and program, a projector, two scene items): the target is
	 * captured at the first of them in each video frame, and every one of
	 * them draws.
	 */
	uint64_t frame_time = obs_get_video_frame_time();
	if (width != 0 && height != 0 && frame_time != filter->captured_frame_time) {
		capture_target(filter, target, width, height);
		filter->captured_frame_time = frame_time;
	}
	update_texture(filter);

	/*
	 * The filter takes its target's size, so the picture is stretched back
	 * over the box that the source had without the filter. Without a size
	 * to match it keeps its own.
	 */
	if (width == 0 || height == 0) {
		width = FRAME_WIDTH;
		height = FRAME_HEIGHT;
	}
	gs_effect_set_texture(gs_effect_get_param_by_name(filter->effect, "image"), filter->texture);
	while (gs_effect_loop(filter->effect, "Draw"))
		gs_draw_sprite(filter->texture, 0, width, height);
}
