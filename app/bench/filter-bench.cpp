/*
 * morvask-bench-filter: the direct filter's objects linked into a headless
 * host, with link-time seams (ld --wrap) that time, tag and count what the
 * filter's code does without changing it:
 *
 *   link     pictures per second through send_input -> controller -> reader,
 *            against the bare socket ceiling (and with other socket buffers)
 *   latency  host frames between a picture's capture and its processed
 *            version being drawn (moving pattern, controller in echo mode)
 *   render   time per render call against a bare capture in the same host,
 *            the lock waits of render while both workers run, heap
 *            allocations per frame and resident memory over a long run
 *
 * Every mode needs DISPLAY (Xvfb) and, except where noted, the stand-in
 * direct controller in echo mode with an uncapped settings file under HOME.
 */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <util/platform.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "bench-common.h"
#include "direct-filter.h"
#include "frame-format.h"
#include "host-rig.h"

#define FILTER_ID       "morvask_direct_filter_experiment"
#define BARE_ID         "morvask_bench_bare_capture"
#define BARE_DISPLAY_ID "morvask_bench_bare_capture_display"

extern "C" {
void *__real_create(obs_data_t *settings, obs_source_t *source);
void __real_render(void *data, gs_effect_t *effect);
void __real_tick(void *data, float seconds);
int __real_pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*entry)(void *), void *arg);
int __real_pthread_mutex_lock(pthread_mutex_t *mutex);
uint64_t __real_os_gettime_ns(void);
ssize_t __real_send(int fd, const void *buffer, size_t length, int flags);
int __real_connect(int fd, const struct sockaddr *addr, socklen_t length);
void __real_gs_texture_set_image(gs_texture_t *tex, const uint8_t *data, uint32_t linesize, bool invert);
void *__real_malloc(size_t size);
void *__real_calloc(size_t count, size_t size);
void *__real_realloc(void *ptr, size_t size);
}

/* ---- what the seams record ---- */

static std::atomic<direct_filter *> instance{nullptr};
static std::atomic<bool> measuring{false};
static std::atomic<bool> latency_recording{false};
static int filter_sockbuf; /* bytes asked for the filter's sockets; 0 = default */
static std::atomic<int> filter_sndbuf_granted{-1};
static std::atomic<uint64_t> reader_publishes; /* the reader stamps each picture it stores */
static std::atomic<uint64_t> sender_takes;     /* the sender sends a header for each picture it took */
static std::atomic<uint64_t> own_allocs[TAG_COUNT];
static bench_wait_histogram lock_waits[TAG_COUNT];

/* Render call times (graphics thread only), kept in buffers sized before the run. */
struct sample_log {
	std::vector<double> ns;
	size_t used = 0;
	void reserve(size_t n) { ns.assign(n, 0.0); }
	void add(double value)
	{
		if (used < ns.size())
			ns[used++] = value;
	}
	std::vector<double> values() const { return std::vector<double>(ns.begin(), ns.begin() + (long)used); }
};
static sample_log direct_render_ns, bare_render_ns, bare_display_ns;
static std::atomic<uint64_t> phase_started_ns;
static std::atomic<uint64_t> direct_renders;
static std::atomic<uint64_t> bare_display_renders;
#define PHASE_SETTLE_NS 100000000ULL /* the first 100 ms after a switch are not timed */

/* One render call of the latency run: the number it captured, the one it drew (-1 black), when. */
struct latency_record {
	int64_t captured;
	int64_t shown;
	uint64_t when_ns;
};
static std::vector<latency_record> latency_log;
static std::atomic<size_t> latency_used;

/* ---- seams ---- */

struct start_record {
	void *(*entry)(void *);
	void *arg;
	int tag;
};
static start_record starts[64];
static std::atomic<unsigned> next_start;

static void *tagged_start(void *data)
{
	start_record *record = static_cast<start_record *>(data);
	bench_thread_tag = record->tag;
	return record->entry(record->arg);
}

extern "C" int __wrap_pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*entry)(void *), void *arg)
{
	int tag = entry == reader ? TAG_READER : entry == send_input ? TAG_SENDER : TAG_OTHER;
	if (tag == TAG_OTHER)
		return __real_pthread_create(thread, attr, entry, arg);
	start_record *record = &starts[next_start.fetch_add(1) % 64];
	*record = {entry, arg, tag};
	return __real_pthread_create(thread, attr, tagged_start, record);
}

extern "C" int __wrap_pthread_mutex_lock(pthread_mutex_t *mutex)
{
	direct_filter *filter = instance.load(std::memory_order_relaxed);
	if (!filter || mutex != &filter->mutex || !measuring.load(std::memory_order_relaxed))
		return __real_pthread_mutex_lock(mutex);
	uint64_t start = bench_now_ns();
	int result = __real_pthread_mutex_lock(mutex);
	lock_waits[bench_thread_tag].add(bench_now_ns() - start);
	return result;
}

extern "C" uint64_t __wrap_os_gettime_ns(void)
{
	if (bench_thread_tag == TAG_READER)
		reader_publishes.fetch_add(1, std::memory_order_relaxed);
	return __real_os_gettime_ns();
}

extern "C" ssize_t __wrap_send(int fd, const void *buffer, size_t length, int flags)
{
	if (bench_thread_tag == TAG_SENDER && length == FRAME_HEADER_BYTES)
		sender_takes.fetch_add(1, std::memory_order_relaxed);
	return __real_send(fd, buffer, length, flags);
}

extern "C" int __wrap_connect(int fd, const struct sockaddr *addr, socklen_t length)
{
	if (bench_thread_tag == TAG_READER || bench_thread_tag == TAG_SENDER) {
		int granted = bench_apply_sockbuf(fd, filter_sockbuf);
		if (bench_thread_tag == TAG_SENDER)
			filter_sndbuf_granted.store(granted);
	}
	return __real_connect(fd, addr, length);
}

extern "C" void *__wrap_create(obs_data_t *settings, obs_source_t *source)
{
	direct_filter *filter = static_cast<direct_filter *>(__real_create(settings, source));
	instance.store(filter);
	return filter;
}

extern "C" void __wrap_render(void *data, gs_effect_t *effect)
{
	int saved = bench_thread_tag;
	bench_thread_tag = TAG_GRAPHICS;
	uint64_t start = bench_now_ns();
	__real_render(data, effect);
	uint64_t end = bench_now_ns();
	bench_thread_tag = saved;
	direct_renders.fetch_add(1, std::memory_order_relaxed);
	if (measuring.load() && start > phase_started_ns.load() + PHASE_SETTLE_NS)
		direct_render_ns.add((double)(end - start));
}

extern "C" void __wrap_tick(void *data, float seconds)
{
	int saved = bench_thread_tag;
	bench_thread_tag = TAG_TICK;
	__real_tick(data, seconds);
	bench_thread_tag = saved;
}

/* render uploads either output_frame or black_frame into its texture under the lock: read both numbers there. */
extern "C" void __wrap_gs_texture_set_image(gs_texture_t *tex, const uint8_t *data, uint32_t linesize, bool invert)
{
	direct_filter *filter = instance.load();
	if (latency_recording.load() && filter && tex == filter->texture) {
		size_t slot = latency_used.load();
		if (slot < latency_log.size()) {
			latency_log[slot].captured = rig_moving_frame_number(filter->input_frame, FRAME_STRIDE);
			latency_log[slot].shown =
				data == filter->black_frame ? -1 : rig_moving_frame_number(data, FRAME_STRIDE);
			latency_log[slot].when_ns = bench_now_ns();
			latency_used.store(slot + 1);
		}
	}
	__real_gs_texture_set_image(tex, data, linesize, invert);
}

extern "C" void *__wrap_malloc(size_t size)
{
	own_allocs[bench_thread_tag].fetch_add(1, std::memory_order_relaxed);
	return __real_malloc(size);
}

extern "C" void *__wrap_calloc(size_t count, size_t size)
{
	own_allocs[bench_thread_tag].fetch_add(1, std::memory_order_relaxed);
	return __real_calloc(count, size);
}

extern "C" void *__wrap_realloc(void *ptr, size_t size)
{
	own_allocs[bench_thread_tag].fetch_add(1, std::memory_order_relaxed);
	return __real_realloc(ptr, size);
}

/* ---- the bare capture: the same draw, stage, map and packed copy, nothing else ---- */

struct bare_capture {
	obs_source_t *source;
	gs_texrender_t *texrender;
	gs_stagesurf_t *stagesurf;
	uint8_t *picture;
	/* With display: the picture uploaded and drawn as well, which the filter's design does on every frame. */
	bool display;
	gs_texture_t *texture;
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

static void bare_capture_once(bare_capture *bare)
{
	obs_source_t *target = obs_filter_get_target(bare->source);
	uint32_t width = target ? obs_source_get_base_width(target) : 0;
	uint32_t height = target ? obs_source_get_base_height(target) : 0;
	if (width == 0 || height == 0)
		return;
	gs_texrender_reset(bare->texrender);
	if (!gs_texrender_begin(bare->texrender, FRAME_WIDTH, FRAME_HEIGHT))
		return;
	struct vec4 clear_color;
	vec4_zero(&clear_color);
	gs_clear(GS_CLEAR_COLOR, &clear_color, 0.0f, 0);
	gs_ortho(0.0f, (float)FRAME_WIDTH, 0.0f, (float)FRAME_HEIGHT, -100.0f, 100.0f);
	gs_matrix_push();
	gs_matrix_scale3f((float)FRAME_WIDTH / (float)width, (float)FRAME_HEIGHT / (float)height, 1.0f);
	obs_source_video_render(target);
	gs_matrix_pop();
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

static void bare_display(bare_capture *bare)
{
	gs_texture_set_image(bare->texture, bare->picture, FRAME_STRIDE, false);
	gs_effect_t *effect = obs_get_base_effect(OBS_EFFECT_DEFAULT);
	gs_effect_set_texture(gs_effect_get_param_by_name(effect, "image"), bare->texture);
	while (gs_effect_loop(effect, "Draw"))
		gs_draw_sprite(bare->texture, 0, FRAME_WIDTH, FRAME_HEIGHT);
}

static void bare_render(void *data, gs_effect_t *)
{
	bare_capture *bare = static_cast<bare_capture *>(data);
	int saved = bench_thread_tag;
	bench_thread_tag = bare->display ? TAG_BARE : TAG_OTHER;
	uint64_t start = bench_now_ns();
	bare_capture_once(bare);
	if (bare->display)
		bare_display(bare);
	uint64_t end = bench_now_ns();
	bench_thread_tag = saved;
	if (bare->display)
		bare_display_renders.fetch_add(1, std::memory_order_relaxed);
	if (measuring.load() && start > phase_started_ns.load() + PHASE_SETTLE_NS)
		(bare->display ? bare_display_ns : bare_render_ns).add((double)(end - start));
}

static void register_bare_capture()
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

/* ---- helpers ---- */

/* The filter's settings with the controller's rate cap off, so the link runs at its own pace. */
static obs_data_t *uncapped_settings()
{
	obs_data_t *settings = obs_data_create();
	obs_data_set_int(settings, "fps", 0);
	return settings;
}

static bool wait_for(const std::atomic<uint64_t> &counter, uint64_t above, int timeout_ms)
{
	uint64_t end = bench_now_ns() + (uint64_t)timeout_ms * 1000000ULL;
	while (counter.load() <= above) {
		if (bench_now_ns() > end)
			return false;
		bench_sleep_ms(5);
	}
	return true;
}

static bool start_host(uint32_t fps)
{
	rig_options options;
	options.fps = fps;
	if (!rig_start(options)) {
		fprintf(stderr, "morvask-bench-filter: the host did not start (is DISPLAY set?)\n");
		return false;
	}
	if (!obs_module_load()) {
		fprintf(stderr, "morvask-bench-filter: the filter did not register\n");
		return false;
	}
	register_bare_capture();
	rig_finish_loading();
	return true;
}

static const char *no_controller =
	"morvask-bench-filter: no processed picture came back: is the stand-in controller running in echo mode?\n";

static std::string size_text(int bytes)
{
	char text[32];
	if (bytes < 0)
		snprintf(text, sizeof(text), "?");
	else if (bytes >= 1048576 && bytes % 1048576 == 0)
		snprintf(text, sizeof(text), "%d MiB", bytes / 1048576);
	else if (bytes >= 1024)
		snprintf(text, sizeof(text), "%d KiB", bytes / 1024);
	else
		snprintf(text, sizeof(text), "%d B", bytes);
	return text;
}

/* ---- link: items 1 and 6 ---- */

static int run_link(int argc, char **argv)
{
	double seconds = bench_arg_double(argc, argv, "--seconds", 3.0);
	filter_sockbuf = (int)bench_arg_double(argc, argv, "--sockbuf", 0);
	const char *label = "default";
	const char *peer = "default";
	for (int i = 1; i + 1 < argc; i++) {
		if (strcmp(argv[i], "--label") == 0)
			label = argv[i + 1];
		if (strcmp(argv[i], "--peer") == 0)
			peer = argv[i + 1];
	}
	if (bench_arg_flag(argc, argv, "--header")) {
		printf("| buffers | filter's SO_SNDBUF granted | controller's buffers | link pictures/s | ceiling "
		       "pictures/s (default buffers) | link / ceiling | target | | bare pair with these buffers / "
		       "ceiling |\n");
		printf("|---|---|---|---|---|---|---|---|---|\n");
		return 0;
	}
	if (!start_host(30))
		return 1;

	int default_granted = 0, row_granted = 0;
	double ceiling_before = bench_socket_ceiling(seconds / 2, 0, &default_granted);
	double bare_row =
		filter_sockbuf > 0 ? bench_socket_ceiling(seconds / 2, filter_sockbuf, &row_granted) : ceiling_before;

	obs_data_t *settings = uncapped_settings();
	direct_filter *filter = static_cast<direct_filter *>(create(settings, nullptr));
	obs_data_release(settings);
	if (!filter) {
		fprintf(stderr, "morvask-bench-filter: create failed\n");
		return 1;
	}

	/* A new picture is published as soon as the sender has taken the last one, the way render would. */
	std::atomic<bool> stop{false};
	std::thread publisher([&] {
		std::vector<uint8_t> picture(FRAME_BYTES, 0x80);
		uint64_t number = 0;
		uint64_t taken = sender_takes.load();
		bool due = true;
		while (!stop.load()) {
			if (!due) {
				uint64_t now_taken = sender_takes.load();
				due = now_taken != taken;
				taken = now_taken;
				if (!due) {
					usleep(50);
					continue;
				}
			}
			memcpy(picture.data(), &++number, sizeof(number));
			mv_mutex_lock(&filter->mutex);
			memcpy(filter->input_frame, picture.data(), FRAME_BYTES);
			filter->input_seq++;
			mv_mutex_unlock(&filter->mutex);
			due = false;
		}
	});

	int status = 0;
	if (!wait_for(reader_publishes, 0, 5000)) {
		fprintf(stderr, "%s", no_controller);
		status = 1;
	}
	double link = 0.0, sent = 0.0;
	if (status == 0) {
		bench_sleep_ms(500);
		uint64_t start = bench_now_ns();
		uint64_t received0 = reader_publishes.load(), sent0 = sender_takes.load();
		bench_sleep_ms((uint32_t)(seconds * 1000));
		double elapsed = (double)(bench_now_ns() - start) / 1e9;
		link = (double)(reader_publishes.load() - received0) / elapsed;
		sent = (double)(sender_takes.load() - sent0) / elapsed;
	}
	stop.store(true);
	publisher.join();
	destroy(filter);
	instance.store(nullptr);

	double ceiling_after = bench_socket_ceiling(seconds / 2, 0, nullptr);
	double ceiling = (ceiling_before + ceiling_after) / 2;
	if (status == 0) {
		double ratio = link / ceiling;
		printf("| %s | %s | %s | %.0f (sent %.0f) | %.0f (%.0f before, %.0f after) | %.2f | >= 0.80 | %s | "
		       "%.2f (%s granted) |\n",
		       label, size_text(filter_sndbuf_granted.load()).c_str(), peer, link, sent, ceiling,
		       ceiling_before, ceiling_after, ratio, bench_verdict(ratio >= 0.8), bare_row / ceiling,
		       size_text(filter_sockbuf > 0 ? row_granted : default_granted).c_str());
	}
	rig_stop();
	return status;
}

/* ---- latency: item 3 ---- */

static int run_latency(int argc, char **argv)
{
	uint32_t fps = (uint32_t)bench_arg_double(argc, argv, "--fps", 30);
	double seconds = bench_arg_double(argc, argv, "--seconds", 5.0);
	filter_sockbuf = (int)bench_arg_double(argc, argv, "--sockbuf", 0);
	const char *label = "platform default";
	for (int i = 1; i + 1 < argc; i++) {
		if (strcmp(argv[i], "--label") == 0)
			label = argv[i + 1];
	}
	if (bench_arg_flag(argc, argv, "--header")) {
		printf("| socket buffers | host fps | budget (1 frame + 10 ms) | frames later, median / p95 / max | ms "
		       "later, median / "
		       "p95 | median / budget | p95 / budget | target | | pictures never drawn | black draws |\n");
		printf("|---|---|---|---|---|---|---|---|---|---|---|\n");
		return 0;
	}
	if (fps == 0 || !start_host(fps))
		return 1;

	latency_log.assign((size_t)(seconds * fps * 2) + 64, latency_record{});
	rig_pattern pattern;
	pattern.kind = RIG_PATTERN_MOVING;
	obs_source_t *source = rig_create_pattern(pattern);
	obs_data_t *settings = uncapped_settings();
	obs_source_t *filter_source = obs_source_create(FILTER_ID, "bench direct", settings, nullptr);
	obs_data_release(settings);
	obs_source_filter_add(source, filter_source);
	rig_show(source);

	int status = 0;
	if (!wait_for(reader_publishes, 0, 5000)) {
		fprintf(stderr, "%s", no_controller);
		status = 1;
	} else {
		bench_sleep_ms(1000);
		latency_recording.store(true);
		bench_sleep_ms((uint32_t)(seconds * 1000));
		latency_recording.store(false);
	}

	rig_show(nullptr);
	obs_source_filter_remove(source, filter_source);
	obs_source_release(filter_source);
	obs_source_release(source);
	obs_wait_for_destroy_queue();
	instance.store(nullptr);

	if (status == 0) {
		size_t used = latency_used.load();
		std::vector<double> frames, ms;
		int64_t last_shown = -1;
		uint64_t black = 0;
		int64_t first_captured = used ? latency_log[0].captured : 0;
		for (size_t i = 0; i < used; i++) {
			const latency_record &r = latency_log[i];
			if (r.shown < 0) {
				black++;
				continue;
			}
			if (r.shown <= last_shown)
				continue;
			last_shown = r.shown;
			/* The render call that captured this picture, if it lies in the window. */
			int64_t at = r.shown - first_captured;
			if (at < 0 || (size_t)at >= used || latency_log[(size_t)at].captured != r.shown)
				continue;
			frames.push_back((double)(r.captured - r.shown));
			ms.push_back((double)(r.when_ns - latency_log[(size_t)at].when_ns) / 1e6);
		}
		int64_t captured_count = used ? latency_log[used - 1].captured - first_captured + 1 : 0;
		double budget = 1000.0 / fps + 10.0;
		double median = bench_percentile(ms, 0.5), p95 = bench_percentile(ms, 0.95);
		const char *verdict = p95 <= budget ? "met" : median <= budget ? "median met, p95 MISSED" : "MISSED";
		printf("| %s | %u | %.1f ms | %.0f / %.0f / %.0f | %.1f / %.1f | %.2f | %.2f | <= 1.00 | %s | %.0f%% | "
		       "%llu "
		       "|\n",
		       label, fps, budget, bench_percentile(frames, 0.5), bench_percentile(frames, 0.95),
		       bench_percentile(frames, 1.0), median, p95, median / budget, p95 / budget, verdict,
		       captured_count > 0
			       ? 100.0 * (double)(captured_count - (int64_t)frames.size()) / (double)captured_count
			       : 0.0,
		       (unsigned long long)black);
	}
	rig_stop();
	return status;
}

/* ---- render: items 2, 4 and 5 ---- */

struct alloc_snapshot {
	uint64_t all[TAG_COUNT];
	uint64_t own[TAG_COUNT];
	uint64_t rss;
	uint64_t when_ns;
	uint64_t pictures;
	uint64_t renders;
	uint64_t bare_renders;
};

static alloc_snapshot snapshot()
{
	alloc_snapshot s = {};
	for (int t = 0; t < TAG_COUNT; t++) {
		s.all[t] = bench_allocs[t].load();
		s.own[t] = own_allocs[t].load();
	}
	s.rss = bench_rss_bytes();
	s.when_ns = bench_now_ns();
	s.pictures = reader_publishes.load();
	s.renders = direct_renders.load();
	s.bare_renders = bare_display_renders.load();
	return s;
}

static int run_render(int argc, char **argv)
{
	double seconds = bench_arg_double(argc, argv, "--seconds", 60.0);
	/* Short turns: a filter hidden for a second would see its output stream time out. */
	double phase_ms = bench_arg_double(argc, argv, "--phase-ms", 300.0);
	const double settle_s = 5.0;
	if (seconds < settle_s + 2.0)
		seconds = settle_s + 2.0;
	const uint32_t fps = 30;
	if (!start_host(fps))
		return 1;

	size_t capacity = (size_t)(seconds * fps) + 64;
	direct_render_ns.reserve(capacity);
	bare_render_ns.reserve(capacity);
	bare_display_ns.reserve(capacity);
	double copy_before = bench_picture_copy_ns();

	/* Three sources with the same still picture: the filter, the bare capture, the bare capture with display. */
	rig_pattern pattern;
	pattern.kind = RIG_PATTERN_GRID;
	obs_source_t *sources[3];
	obs_source_t *filters[3];
	obs_data_t *settings = uncapped_settings();
	const char *ids[3] = {FILTER_ID, BARE_ID, BARE_DISPLAY_ID};
	for (int i = 0; i < 3; i++) {
		sources[i] = rig_create_pattern(pattern);
		filters[i] = obs_source_create(ids[i], ids[i], i == 0 ? settings : nullptr, nullptr);
		obs_source_filter_add(sources[i], filters[i]);
	}
	obs_data_release(settings);

	/* Shown in turns, never in the same frame, so none pays for another's deferred work. */
	uint64_t start = bench_now_ns();
	uint64_t end = start + (uint64_t)(seconds * 1e9);
	alloc_snapshot at_settle = {};
	bool settled = false;
	for (int turn = 0; bench_now_ns() < end; turn++) {
		phase_started_ns.store(bench_now_ns());
		rig_show(sources[turn % 3]);
		uint64_t phase_end = bench_now_ns() + (uint64_t)(phase_ms * 1e6);
		while (bench_now_ns() < std::min(phase_end, end)) {
			bench_sleep_ms(10);
			if (!settled && bench_now_ns() >= start + (uint64_t)(settle_s * 1e9)) {
				settled = true;
				at_settle = snapshot();
				measuring.store(true);
			}
		}
	}
	measuring.store(false);
	alloc_snapshot at_end = snapshot();
	double copy_after = bench_picture_copy_ns();

	rig_show(nullptr);
	for (int i = 0; i < 3; i++) {
		obs_source_filter_remove(sources[i], filters[i]);
		obs_source_release(filters[i]);
		obs_source_release(sources[i]);
	}
	obs_wait_for_destroy_queue();
	instance.store(nullptr);

	double window_s = (double)(at_end.when_ns - at_settle.when_ns) / 1e9;
	uint64_t renders = at_end.renders - at_settle.renders;
	uint64_t pictures = at_end.pictures - at_settle.pictures;
	double host_frames = window_s * fps;
	if (renders == 0 || pictures == 0) {
		fprintf(stderr, "%s", no_controller);
		rig_stop();
		return 1;
	}

	/* Item 2 */
	std::vector<double> direct_ns = direct_render_ns.values(), bare_ns = bare_render_ns.values();
	std::vector<double> display_ns = bare_display_ns.values();
	double direct_median = bench_percentile(direct_ns, 0.5), bare_median = bench_percentile(bare_ns, 0.5);
	double display_median = bench_percentile(display_ns, 0.5);
	double direct_p90 = bench_percentile(direct_ns, 0.9), bare_p90 = bench_percentile(bare_ns, 0.9);
	double display_p90 = bench_percentile(display_ns, 0.9);
	double ratio = direct_median / bare_median;
	printf("\n### Render path cost (%zu / %zu / %zu timed calls, %.0f s, shown in turns of %.0f ms)\n\n",
	       direct_ns.size(), bare_ns.size(), display_ns.size(), window_s, phase_ms);
	printf("| per render call | filter render | bare capture (texrender + stage + map + packed copy) | filter / "
	       "bare | target | | bare capture + upload + draw | that / bare |\n");
	printf("|---|---|---|---|---|---|---|---|\n");
	printf("| median | %.2f ms | %.2f ms | %.2f | <= 1.30 | %s | %.2f ms | %.2f |\n", direct_median / 1e6,
	       bare_median / 1e6, ratio, bench_verdict(ratio <= 1.3), display_median / 1e6,
	       display_median / bare_median);
	printf("| 90th percentile | %.2f ms | %.2f ms | %.2f | | | %.2f ms | %.2f |\n", direct_p90 / 1e6,
	       bare_p90 / 1e6, direct_p90 / bare_p90, display_p90 / 1e6, display_p90 / bare_p90);

	/* Item 4 */
	double copy_ns = (copy_before + copy_after) / 2;
	double frame_ns = 1e9 / fps;
	printf("\n### Lock waits for mutex while both workers run (%.0f pictures/s through the link, %.2f per "
	       "filter render; one picture copy = %.3f ms in this run)\n\n",
	       (double)pictures / window_s, (double)pictures / (double)renders, copy_ns / 1e6);
	printf("| thread | locks | p99 wait | p99 / picture copy | longest wait | longest / picture copy | longest "
	       "/ frame interval | target | |\n");
	printf("|---|---|---|---|---|---|---|---|---|\n");
	const struct {
		int tag;
		const char *name;
	} lockers[] = {{TAG_GRAPHICS, "render (graphics thread)"}, {TAG_SENDER, "send_input"}, {TAG_READER, "reader"}};
	for (const auto &locker : lockers) {
		const bench_wait_histogram &h = lock_waits[locker.tag];
		double p99 = h.percentile_ns(0.99), longest = (double)h.max_ns.load();
		bool render_row = locker.tag == TAG_GRAPHICS;
		bool met = p99 <= copy_ns && longest <= 2 * copy_ns;
		printf("| %s | %llu | %.0f us | %.2f | %.0f us | %.2f | %.3f | %s | %s |\n", locker.name,
		       (unsigned long long)h.count.load(), p99 / 1e3, p99 / copy_ns, longest / 1e3, longest / copy_ns,
		       longest / frame_ns, render_row ? "p99 <= 1 copy, longest <= 2 copies" : "",
		       render_row ? bench_verdict(met) : "");
	}

	/* Item 5 (filter) */
	printf("\n### Filter heap allocations in steady state (after %.0f s, over %.0f s: %.0f host frames, %llu "
	       "filter renders, %llu pictures back)\n\n",
	       settle_s, window_s, host_frames, (unsigned long long)renders, (unsigned long long)pictures);
	printf("| where | module's own calls | per frame | all allocations (incl. libobs, driver) | per frame | "
	       "target | |\n");
	printf("|---|---|---|---|---|---|---|\n");
	const struct {
		int tag;
		const char *name;
		double per;
		const char *unit;
	} places[] = {{TAG_GRAPHICS, "render", (double)renders, "render"},
		      {TAG_TICK, "tick (settings file poll every 0.5 s)", host_frames, "host frame"},
		      {TAG_SENDER, "send_input", (double)pictures, "picture"},
		      {TAG_READER, "reader", (double)pictures, "picture"}};
	uint64_t own_total = 0, all_total = 0;
	for (const auto &place : places) {
		uint64_t own = at_end.own[place.tag] - at_settle.own[place.tag];
		uint64_t all = at_end.all[place.tag] - at_settle.all[place.tag];
		own_total += own;
		all_total += all;
		printf("| %s | %llu | %.3f per %s | %llu | %.3f per %s | 0 | %s |\n", place.name,
		       (unsigned long long)own, (double)own / place.per, place.unit, (unsigned long long)all,
		       (double)all / place.per, place.unit, bench_verdict(all == 0));
	}
	printf("| all of the filter | %llu | %.3f per host frame | %llu | %.3f per host frame | 0 | %s |\n",
	       (unsigned long long)own_total, (double)own_total / host_frames, (unsigned long long)all_total,
	       (double)all_total / host_frames, bench_verdict(own_total == 0 && all_total == 0));
	uint64_t bare_renders = at_end.bare_renders - at_settle.bare_renders;
	uint64_t bare_all = at_end.all[TAG_BARE] - at_settle.all[TAG_BARE];
	printf("| for comparison: bare capture + upload + draw, the same host calls without the module | | | %llu | "
	       "%.3f per render | | |\n",
	       (unsigned long long)bare_all, bare_renders ? (double)bare_all / (double)bare_renders : 0.0);
	double growth = (double)at_end.rss / (double)at_settle.rss;
	printf("\n| resident memory | after %.0f s | after %.0f s | end / %.0f s | target | |\n", settle_s,
	       (double)(at_end.when_ns - start) / 1e9, settle_s);
	printf("|---|---|---|---|---|---|\n");
	printf("| host with the filter | %.1f MiB | %.1f MiB | %.3f | <= 1.02 (no growth) | %s |\n",
	       (double)at_settle.rss / 1048576.0, (double)at_end.rss / 1048576.0, growth,
	       bench_verdict(growth <= 1.02));

	rig_stop();
	return 0;
}

int main(int argc, char **argv)
{
	const char *mode = argc > 1 ? argv[1] : "";
	if (strcmp(mode, "link") == 0)
		return run_link(argc, argv);
	if (strcmp(mode, "latency") == 0)
		return run_latency(argc, argv);
	if (strcmp(mode, "render") == 0)
		return run_render(argc, argv);
	fprintf(stderr, "usage: morvask-bench-filter link [--seconds S] [--sockbuf BYTES] [--label TEXT] [--peer TEXT] "
			"[--header]\n"
			"       morvask-bench-filter latency [--fps N] [--seconds S] [--sockbuf BYTES] [--label TEXT] "
			"[--header]\n"
			"       morvask-bench-filter render [--seconds S] [--phase-ms MS]\n"
			"Needs DISPLAY and the stand-in direct controller (--mode echo, uncapped settings file).\n"
			"Uses the fixed socket paths in /tmp: not while the test suite runs.\n");
	return 2;
}
