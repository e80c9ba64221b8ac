#include <string.h>
#include <util/platform.h>

#include <atomic>
#include <mutex>

#include "rig-internal.h"

/*
 * The frame number of a moving picture sits in a block of cells at the top
 * left: the picture is divided into CODE_SPLIT_X x CODE_SPLIT_Y cells
 * (40x40 at 1280x720), the first row of the block alternates white and black
 * so that a reader can tell a real block from any other picture, the next
 * four carry the 32 bits, most significant first. Cells are placed in
 * proportion to the picture size, so stretching keeps them where the reader
 * looks.
 */
#define CODE_SPLIT_X 32
#define CODE_SPLIT_Y 18
#define CODE_COLUMNS 8
#define CODE_ROWS    5

#define WHITE 0xFFFFFFFFu
#define BLACK 0xFF000000u

struct pattern_source {
	std::mutex mutex; /* guards pattern down to picture_changed */
	rig_pattern pattern;
	uint64_t frame_number = 0;
	std::vector<uint8_t> picture;
	uint64_t picture_time = 0;
	bool picture_changed = false;

	std::atomic<uint64_t> renders{0};

	/* An asynchronous pattern's source, which its pictures are output to. */
	obs_source_t *async_source = nullptr;

	/* Graphics thread only. */
	gs_texture_t *texture = nullptr;
	uint32_t texture_width = 0;
	uint32_t texture_height = 0;
};

static void put(uint8_t *pixel, uint32_t color)
{
	pixel[0] = (uint8_t)color;
	pixel[1] = (uint8_t)(color >> 8);
	pixel[2] = (uint8_t)(color >> 16);
	pixel[3] = (uint8_t)(color >> 24);
}

/* The first row pixel by pixel, the others copied from it: a pixel loop over a whole picture is slow under TSan. */
static void fill_rect(uint8_t *bgra, uint32_t width, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, uint32_t color)
{
	if (y0 >= y1 || x0 >= x1)
		return;
	uint8_t *first = bgra + ((size_t)y0 * width + x0) * 4;
	for (uint32_t x = x0; x < x1; x++)
		put(bgra + ((size_t)y0 * width + x) * 4, color);
	for (uint32_t y = y0 + 1; y < y1; y++)
		memcpy(bgra + ((size_t)y * width + x0) * 4, first, (size_t)(x1 - x0) * 4);
}

uint32_t rig_grid_color(uint32_t column, uint32_t row)
{
	/* Four levels a channel, 0x48 apart: red follows the column, green the row, blue which 4x4 quarter. */
	static const uint32_t levels[4] = {0x18, 0x60, 0xA8, 0xF0};
	uint32_t red = levels[column % 4];
	uint32_t green = levels[row % 4];
	uint32_t blue = levels[(column / 4) % 2 + 2 * ((row / 4) % 2)];
	return 0xFF000000u | red << 16 | green << 8 | blue;
}

static void fill_grid(uint8_t *bgra, const rig_pattern &p)
{
	uint32_t columns = p.grid_columns ? p.grid_columns : 1;
	uint32_t rows = p.grid_rows ? p.grid_rows : 1;
	uint32_t cell_width = p.width / columns;
	uint32_t cell_height = p.height / rows;
	for (uint32_t row = 0; row < rows; row++) {
		uint32_t y0 = row * cell_height;
		uint32_t y1 = row + 1 == rows ? p.height : y0 + cell_height;
		for (uint32_t column = 0; column < columns; column++) {
			uint32_t x0 = column * cell_width;
			uint32_t x1 = column + 1 == columns ? p.width : x0 + cell_width;
			fill_rect(bgra, p.width, x0, y0, x1, y1, rig_grid_color(column, row));
		}
	}
}

static bool code_bit(uint64_t frame_number, uint32_t column, uint32_t row)
{
	if (row == 0)
		return column % 2 == 0;
	uint32_t bit = (row - 1) * CODE_COLUMNS + column;
	return ((uint32_t)frame_number >> (31 - bit)) & 1;
}

static void fill_moving(uint8_t *bgra, const rig_pattern &p, uint64_t frame_number)
{
	static const uint32_t bars[8] = {0xFFC0C0C0, 0xFFC0C000, 0xFF00C0C0, 0xFF00C000,
					 0xFFC000C0, 0xFFC00000, 0xFF0000C0, 0xFF404040};
	uint32_t step = p.width / 160 ? p.width / 160 : 1;
	uint64_t shift = frame_number * step;
	for (uint32_t x = 0; x < p.width; x++)
		put(bgra + (size_t)x * 4, bars[(uint32_t)(((x + shift) % p.width) * 8 / p.width)]);
	for (uint32_t y = 1; y < p.height; y++)
		memcpy(bgra + (size_t)y * p.width * 4, bgra, (size_t)p.width * 4);

	/* A fine moving checkerboard in the bottom third: detail that any processing visibly changes. */
	uint32_t square = p.width / 80 ? p.width / 80 : 1;
	for (uint32_t y = p.height * 2 / 3; y < p.height; y++)
		for (uint32_t x = 0; x < p.width; x++)
			put(bgra + ((size_t)y * p.width + x) * 4,
			    (((x + shift) / square + y / square) % 2) ? WHITE : BLACK);

	for (uint32_t row = 0; row < CODE_ROWS; row++) {
		uint32_t y0 = row * p.height / CODE_SPLIT_Y;
		uint32_t y1 = (row + 1) * p.height / CODE_SPLIT_Y;
		for (uint32_t column = 0; column < CODE_COLUMNS; column++) {
			uint32_t x0 = column * p.width / CODE_SPLIT_X;
			uint32_t x1 = (column + 1) * p.width / CODE_SPLIT_X;
			uint32_t color = code_bit(frame_number, column, row) ? WHITE : BLACK;
			fill_rect(bgra, p.width, x0, y0, x1, y1, color);
		}
	}
}

/* Called with the mutex held. */
static void make_picture(pattern_source *ps)
{
	const rig_pattern &p = ps->pattern;
	ps->picture.assign((size_t)p.width * p.height * 4, 0);
	if (p.width && p.height) {
		uint8_t *bgra = ps->picture.data();
		if (p.kind == RIG_PATTERN_GRID)
			fill_grid(bgra, p);
		else if (p.kind == RIG_PATTERN_MOVING)
			fill_moving(bgra, p, ps->frame_number);
		else if (p.kind == RIG_PATTERN_CODE)
			fill_moving(bgra, p, p.number);
		else
			fill_rect(bgra, p.width, 0, 0, p.width, p.height, p.color);
	}
	ps->picture_time = os_gettime_ns();
	ps->picture_changed = true;
}

int64_t rig_moving_frame_number(const uint8_t *bgra, uint32_t stride)
{
	const uint32_t cell = 1280 / CODE_SPLIT_X;
	uint32_t value = 0;
	for (uint32_t row = 0; row < CODE_ROWS; row++) {
		for (uint32_t column = 0; column < CODE_COLUMNS; column++) {
			const uint8_t *px = bgra + (size_t)(row * cell + cell / 2) * stride +
					    (size_t)(column * cell + cell / 2) * 4;
			bool white = px[0] >= 192 && px[1] >= 192 && px[2] >= 192;
			bool black = px[0] < 64 && px[1] < 64 && px[2] < 64;
			if (white == black)
				return -1;
			if (row == 0) {
				if (white != (column % 2 == 0))
					return -1;
				continue;
			}
			value = value << 1 | (white ? 1u : 0u);
		}
	}
	return value;
}

static const char *pattern_name(void *type_data)
{
	UNUSED_PARAMETER(type_data);
	return "Rig test pattern";
}

static void *pattern_create(obs_data_t *settings, obs_source_t *source)
{
	UNUSED_PARAMETER(settings);
	UNUSED_PARAMETER(source);
	pattern_source *ps = new pattern_source;
	std::lock_guard<std::mutex> lock(ps->mutex);
	make_picture(ps);
	return ps;
}

/* An asynchronous pattern hands each new picture to the host, which draws it (the mutex held). */
static void output_picture(pattern_source *ps)
{
	if (!ps->async_source || ps->picture.empty())
		return;
	struct obs_source_frame frame = {};
	frame.data[0] = ps->picture.data();
	frame.linesize[0] = ps->pattern.width * 4;
	frame.width = ps->pattern.width;
	frame.height = ps->pattern.height;
	frame.format = VIDEO_FORMAT_BGRA;
	frame.full_range = true;
	frame.timestamp = os_gettime_ns();
	obs_source_output_video(ps->async_source, &frame);
}

static void *async_pattern_create(obs_data_t *settings, obs_source_t *source)
{
	pattern_source *ps = static_cast<pattern_source *>(pattern_create(settings, source));
	std::lock_guard<std::mutex> lock(ps->mutex);
	ps->async_source = source;
	obs_source_set_async_unbuffered(source, true);
	output_picture(ps);
	return ps;
}

/*
 * And again on every tick, as a camera sends picture after picture: a host
 * may let a frame go that came before the source was shown (libobs 32 under
 * ThreadSanitizer never drew the one from create).
 */
static void async_pattern_tick(void *data, float seconds)
{
	UNUSED_PARAMETER(seconds);
	pattern_source *ps = static_cast<pattern_source *>(data);
	std::lock_guard<std::mutex> lock(ps->mutex);
	output_picture(ps);
}

static void pattern_destroy(void *data)
{
	pattern_source *ps = static_cast<pattern_source *>(data);
	if (ps->texture) {
		obs_enter_graphics();
		gs_texture_destroy(ps->texture);
		obs_leave_graphics();
	}
	delete ps;
}

static uint32_t pattern_width(void *data)
{
	pattern_source *ps = static_cast<pattern_source *>(data);
	std::lock_guard<std::mutex> lock(ps->mutex);
	return ps->pattern.width;
}

static uint32_t pattern_height(void *data)
{
	pattern_source *ps = static_cast<pattern_source *>(data);
	std::lock_guard<std::mutex> lock(ps->mutex);
	return ps->pattern.height;
}

/* Called in the graphics context with the mutex held. */
static void upload_picture(pattern_source *ps)
{
	uint32_t width = ps->pattern.width;
	uint32_t height = ps->pattern.height;
	ps->picture_changed = false;
	if (ps->texture && ps->texture_width == width && ps->texture_height == height) {
		gs_texture_set_image(ps->texture, ps->picture.data(), width * 4, false);
		return;
	}
	if (ps->texture)
		gs_texture_destroy(ps->texture);
	ps->texture = nullptr;
	ps->texture_width = width;
	ps->texture_height = height;
	if (width && height) {
		const uint8_t *levels[1] = {ps->picture.data()};
		ps->texture = gs_texture_create(width, height, GS_BGRA, 1, levels, GS_DYNAMIC);
	}
}

static void pattern_render(void *data, gs_effect_t *effect)
{
	/* Custom drawing: the host passes no effect, the pattern draws with the default one. */
	UNUSED_PARAMETER(effect);
	pattern_source *ps = static_cast<pattern_source *>(data);
	ps->renders++;

	uint32_t width, height;
	{
		std::lock_guard<std::mutex> lock(ps->mutex);
		if (ps->pattern.kind == RIG_PATTERN_MOVING) {
			ps->frame_number++;
			make_picture(ps);
		}
		if (ps->picture_changed)
			upload_picture(ps);
		width = ps->texture_width;
		height = ps->texture_height;
	}
	if (!ps->texture)
		return;

	gs_effect_t *draw = obs_get_base_effect(OBS_EFFECT_DEFAULT);
	gs_effect_set_texture(gs_effect_get_param_by_name(draw, "image"), ps->texture);
	while (gs_effect_loop(draw, "Draw"))
		gs_draw_sprite(ps->texture, 0, width, height);
}

void rig_pattern_register(void)
{
	static struct obs_source_info info = {
		.id = RIG_PATTERN_ID,
		.type = OBS_SOURCE_TYPE_INPUT,
		.output_flags = OBS_SOURCE_VIDEO | OBS_SOURCE_CUSTOM_DRAW,
		.get_name = pattern_name,
		.create = pattern_create,
		.destroy = pattern_destroy,
		.get_width = pattern_width,
		.get_height = pattern_height,
		.video_render = pattern_render,
	};
	obs_register_source(&info);

	/* The same pictures as asynchronous video, drawn by the host as it draws a camera's or a media file's. */
	static struct obs_source_info async_info = {
		.id = RIG_ASYNC_PATTERN_ID,
		.type = OBS_SOURCE_TYPE_INPUT,
		.output_flags = OBS_SOURCE_ASYNC_VIDEO,
		.get_name = pattern_name,
		.create = async_pattern_create,
		.destroy = pattern_destroy,
		.video_tick = async_pattern_tick,
	};
	obs_register_source(&async_info);
}

static pattern_source *pattern_of(obs_source_t *source)
{
	if (!source || (strcmp(obs_source_get_id(source), RIG_PATTERN_ID) != 0 &&
			strcmp(obs_source_get_id(source), RIG_ASYNC_PATTERN_ID) != 0))
		return nullptr;
	return static_cast<pattern_source *>(obs_obj_get_data(source));
}

obs_source_t *rig_create_pattern(const rig_pattern &pattern)
{
	obs_source_t *source = obs_source_create_private(RIG_PATTERN_ID, "rig pattern", nullptr);
	if (source)
		rig_set_pattern(source, pattern);
	return source;
}

void rig_set_pattern(obs_source_t *source, const rig_pattern &pattern)
{
	pattern_source *ps = pattern_of(source);
	if (!ps)
		return;
	std::lock_guard<std::mutex> lock(ps->mutex);
	ps->pattern = pattern;
	make_picture(ps);
	output_picture(ps);
}

obs_source_t *rig_create_async_pattern(const rig_pattern &pattern)
{
	obs_source_t *source = obs_source_create_private(RIG_ASYNC_PATTERN_ID, "rig async pattern", nullptr);
	if (source)
		rig_set_pattern(source, pattern);
	return source;
}

uint64_t rig_pattern_render_count(obs_source_t *source)
{
	pattern_source *ps = pattern_of(source);
	return ps ? ps->renders.load() : 0;
}

bool rig_pattern_snapshot(obs_source_t *source, rig_frame &frame)
{
	pattern_source *ps = pattern_of(source);
	if (!ps)
		return false;
	std::lock_guard<std::mutex> lock(ps->mutex);
	frame.index = ps->pattern.kind == RIG_PATTERN_MOVING ? ps->frame_number : 0;
	frame.timestamp = ps->picture_time;
	frame.width = ps->pattern.width;
	frame.height = ps->pattern.height;
	frame.pixels = ps->picture;
	return true;
}
