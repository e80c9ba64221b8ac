/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * The bare baselines of the render figure: two filter types that make the
 * host calls of the filter's render and nothing else.
 *
 *   bare capture            draw the target into a 1280x720 texrender with
 *                           blending off, stage, map, packed copy of the rows
 *   bare capture + display  the same, then upload the picture into a
 *                           texture and draw it at the target's size
 *
 * Like the filter, each captures (and uploads) at the first of its render
 * calls in a host frame and draws at every call: a source shown twice is
 * captured once and drawn twice. Their render calls are timed like the
 * filter's, summed per host frame (filter-seams.cpp).
 */
#include <string.h>

#include "filter-bench.h"

struct bare_capture {
	obs_source_t *source;
	gs_texrender_t *texrender;
	gs_stagesurf_t *stagesurf;
	uint8_t *picture;
	bool display;
	gs_texture_t *texture;
	uint64_t captured_frame_time;
};

static const char *bare_name(void *)
{
	return "bench bare capture";
}

static void *bare_create_with(obs_source_t *source, bool display)
{
	bare_capture *bare = new bare_capture();
	bare->source = source;
	bare->picture = new uint8_t[FRAME_BYTES]();
	bare->display = display;
	obs_enter_graphics();
	bare->texrender = gs_texrender_create(GS_BGRA, GS_ZS_NONE);
	bare->stagesurf = gs_stagesurface_create(FRAME_WIDTH, FRAME_HEIGHT, GS_BGRA);
	if (display)
		bare->texture = gs_texture_create(FRAME_WIDTH, FRAME_HEIGHT, GS_BGRA, 1, nullptr, GS_DYNAMIC);
	obs_leave_graphics();
	return bare;
}

static void *bare_create(obs_data_t *, obs_source_t *source)
{
	return bare_create_with(source, false);
}

static void *bare_display_create(obs_data_t *, obs_source_t *source)
{
	return bare_create_with(source, true);
}

static void bare_destroy(void *data)
{
	bare_capture *bare = static_cast<bare_capture *>(data);
	obs_enter_graphics();
	gs_texrender_destroy(bare->texrender);
	gs_stagesurface_destroy(bare->stagesurf);
	gs_texture_destroy(bare->texture);
	obs_leave_graphics();
	delete[] bare->picture;
	delete bare;
}

static void bare_capture_once(bare_capture *bare, obs_source_t *target, uint32_t width, uint32_t height)
{
	gs_texrender_reset(bare->texrender);
	if (!gs_texrender_begin(bare->texrender, FRAME_WIDTH, FRAME_HEIGHT))
		return;
	struct vec4 clear_color;
	vec4_zero(&clear_color);
	gs_clear(GS_CLEAR_COLOR, &clear_color, 0.0f, 0);
	gs_ortho(0.0f, (float)FRAME_WIDTH, 0.0f, (float)FRAME_HEIGHT, -100.0f, 100.0f);
	gs_blend_state_push();
	gs_blend_function(GS_BLEND_ONE, GS_BLEND_ZERO);
	gs_matrix_push();
	gs_matrix_scale3f((float)FRAME_WIDTH / (float)width, (float)FRAME_HEIGHT / (float)height, 1.0f);
	obs_source_video_render(target);
	gs_matrix_pop();
	gs_blend_state_pop();
	gs_texrender_end(bare->texrender);
	gs_stage_texture(bare->stagesurf, gs_texrender_get_texture(bare->texrender));
	uint8_t *data = nullptr;
	uint32_t pitch = 0;
	if (!gs_stagesurface_map(bare->stagesurf, &data, &pitch))
		return;
	for (uint32_t row = 0; row < FRAME_HEIGHT; row++)
		memcpy(bare->picture + (size_t)row * FRAME_STRIDE, data + (size_t)row * pitch, FRAME_STRIDE);
	gs_stagesurface_unmap(bare->stagesurf);
}

static void bare_draw(bare_capture *bare, uint32_t width, uint32_t height)
{
	gs_effect_t *effect = obs_get_base_effect(OBS_EFFECT_DEFAULT);
	gs_effect_set_texture(gs_effect_get_param_by_name(effect, "image"), bare->texture);
	while (gs_effect_loop(effect, "Draw"))
		gs_draw_sprite(bare->texture, 0, width, height);
}

static void bare_render(void *data, gs_effect_t *)
{
	bare_capture *bare = static_cast<bare_capture *>(data);
	int saved = bench_thread_tag;
	bench_thread_tag = bare->display ? TAG_BARE : TAG_OTHER;
	uint64_t start = bench_now_ns();
	obs_source_t *target = obs_filter_get_target(bare->source);
	uint32_t width = target ? obs_source_get_base_width(target) : 0;
	uint32_t height = target ? obs_source_get_base_height(target) : 0;
	uint64_t frame_time = obs_get_video_frame_time();
	if (width != 0 && height != 0) {
		if (frame_time != bare->captured_frame_time) {
			bare->captured_frame_time = frame_time;
			bare_capture_once(bare, target, width, height);
			if (bare->display)
				gs_texture_set_image(bare->texture, bare->picture, FRAME_STRIDE, false);
		}
		if (bare->display)
			bare_draw(bare, width, height);
	}
	uint64_t end = bench_now_ns();
	bench_thread_tag = saved;
	if (bare->display)
		bare_display_renders.fetch_add(1, std::memory_order_relaxed);
	(bare->display ? bare_display_ns : bare_render_ns).add(frame_time, (double)(end - start), render_timed(start));
}

void register_bare_capture()
{
	static struct obs_source_info info = {};
	info.id = BARE_ID;
	info.type = OBS_SOURCE_TYPE_FILTER;
	info.output_flags = OBS_SOURCE_VIDEO | OBS_SOURCE_CUSTOM_DRAW;
	info.get_name = bare_name;
	info.create = bare_create;
	info.destroy = bare_destroy;
	info.video_render = bare_render;
	obs_register_source(&info);

	static struct obs_source_info display_info = info;
	display_info.id = BARE_DISPLAY_ID;
	display_info.create = bare_display_create;
	obs_register_source(&display_info);
}
