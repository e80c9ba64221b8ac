/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * A filtered source shown twice in each frame: two scene items of one
 * source, as with studio mode's preview and program, or a projector. The
 * host then calls the filter's render twice a frame. Measured per host
 * frame, in rounds of turns against the bare capture + upload + draw shown
 * the same way (it captures and uploads at the first call of a frame and
 * draws at each):
 *
 *   the pictures that the sender sends to the controller, the target's
 *   captures (draws of the pattern) and render calls, counted over all the
 *   filter's turns, and the cost of the filter's render calls summed over
 *   the frame. The counts are totals, not medians of the turns: a turn's
 *   first send may be of a picture captured before it, which in a turn of a
 *   few frames (a slow host) would weigh as much as all its other sends.
 *
 * Needs the stand-in controller (or the bare echo on the controller's
 * sockets), as the other modes.
 */
#include <stdio.h>

#include "bench-rounds.h"
#include "filter-bench.h"
#include "host-rig.h"

/* A scene with the source in it twice, each item at half size, side by side on the diagonal. */
static obs_scene_t *scene_twice(obs_source_t *source, const char *name)
{
	obs_scene_t *scene = obs_scene_create_private(name);
	const float places[2][2] = {{0.0f, 0.0f}, {FRAME_WIDTH / 2.0f, FRAME_HEIGHT / 2.0f}};
	for (const auto &place : places) {
		obs_sceneitem_t *item = obs_scene_add(scene, source);
		struct vec2 position = {{{place[0], place[1]}}};
		struct vec2 scale = {{{0.5f, 0.5f}}};
		obs_sceneitem_set_pos(item, &position);
		obs_sceneitem_set_scale(item, &scale);
	}
	return scene;
}

struct twice_mark {
	uint64_t frames;
	uint64_t takes;
	uint64_t captures;
	uint64_t renders;
};

static std::string median_iqr(const std::vector<double> &values, int decimals)
{
	round_summary s = summarize_rounds(values);
	return text_printf("%.*f (%.*f-%.*f)", decimals, s.median, decimals, s.p25, decimals, s.p75);
}

int run_twice(int argc, char **argv)
{
	int rounds = (int)bench_arg_double(argc, argv, "--rounds", 12);
	double turn_ms = bench_arg_double(argc, argv, "--turn-ms", 1000.0);
	const char *summary = bench_arg_text(argc, argv, "--summary", nullptr);
	const uint32_t fps = 30;
	if (!start_host(host_at(fps)))
		return 1;
	size_t capacity = (size_t)(rounds * turn_ms / 1000.0 * fps) + 64;
	direct_render_ns.reserve(capacity);
	bare_display_ns.reserve(capacity);

	rig_pattern pattern;
	pattern.kind = RIG_PATTERN_GRID;
	obs_source_t *sources[2];
	obs_source_t *filters[2];
	obs_scene_t *scenes[2];
	obs_data_t *settings = uncapped_settings();
	const char *ids[2] = {FILTER_ID, BARE_DISPLAY_ID};
	for (int i = 0; i < 2; i++) {
		sources[i] = rig_create_pattern(pattern);
		filters[i] = obs_source_create(ids[i], ids[i], i == 0 ? settings : nullptr, nullptr);
		obs_source_filter_add(sources[i], filters[i]);
		scenes[i] = scene_twice(sources[i], ids[i]);
	}
	obs_data_release(settings);

	rig_show(obs_scene_get_source(scenes[0]));
	int status = 0;
	twice_mark counted = {0, 0, 0, 0};
	std::vector<double> filter_ms, bare_ms, ratio;
	if (!wait_for(reader_publishes, 0, first_picture_ms())) {
		fprintf(stderr, "%s", no_controller);
		status = 1;
	}
	measuring.store(true);
	frame_costs *kinds[2] = {&direct_render_ns, &bare_display_ns};
	for (int round = 0; round < rounds && status == 0; round++) {
		size_t marks[2] = {direct_render_ns.used.load(), bare_display_ns.used.load()};
		for (int turn = 0; turn < 2; turn++) {
			int kind = (round + turn) % 2;
			uint64_t turn_start = bench_now_ns();
			phase_started_ns.store(turn_start);
			rig_show(obs_scene_get_source(scenes[kind]));
			bench_sleep_until_ns(turn_start + PHASE_SETTLE_NS);
			twice_mark from = {kinds[kind]->frames.load(), sender_takes.load(),
					   rig_pattern_render_count(sources[kind]), direct_renders.load()};
			bench_sleep_until_ns(turn_start + (uint64_t)(turn_ms * 1e6));
			twice_mark to = {kinds[kind]->frames.load(), sender_takes.load(),
					 rig_pattern_render_count(sources[kind]), direct_renders.load()};
			if (kind == 0) {
				counted.frames += to.frames - from.frames;
				counted.takes += to.takes - from.takes;
				counted.captures += to.captures - from.captures;
				counted.renders += to.renders - from.renders;
			}
		}
		std::vector<double> filter_frames = direct_render_ns.since(marks[0]);
		std::vector<double> bare_frames = bare_display_ns.since(marks[1]);
		if (filter_frames.empty() || bare_frames.empty())
			continue;
		double f = bench_percentile(filter_frames, 0.5) / 1e6, b = bench_percentile(bare_frames, 0.5) / 1e6;
		filter_ms.push_back(f);
		bare_ms.push_back(b);
		ratio.push_back(f / b);
	}
	measuring.store(false);

	rig_show(nullptr);
	for (int i = 0; i < 2; i++) {
		obs_scene_release(scenes[i]);
		obs_source_filter_remove(sources[i], filters[i]);
		obs_source_release(filters[i]);
		obs_source_release(sources[i]);
	}
	obs_wait_for_destroy_queue();
	instance.store(nullptr);
	rig_stop();
	if (status != 0)
		return status;
	if (ratio.empty() || counted.frames == 0) {
		fprintf(stderr, "morvask-bench-filter: no round had a timed frame of each kind: longer turns "
				"(--turn-ms)\n");
		return 1;
	}

	std::string cores = bench_cores_text();
	double frames = (double)counted.frames;
	double takes = (double)counted.takes / frames, captures = (double)counted.captures / frames;
	double renders = (double)counted.renders / frames;
	printf("### A source in a scene twice, %s: counts per host frame over the filter's %llu timed frames; render "
	       "cost per host frame, median (IQR) over %zu rounds of %.0f ms turns\n\n",
	       cores.c_str(), (unsigned long long)counted.frames, ratio.size(), turn_ms);
	printf("| per host frame | filter | bare capture + upload + draw, captured once a frame | filter / bare | "
	       "target | |\n");
	printf("|---|---|---|---|---|---|\n");
	round_summary cost = summarize_rounds(ratio);
	/* One a frame, and at most one more a turn: its first may be of a picture captured before it. */
	uint64_t allowed = counted.frames + (uint64_t)rounds;
	bool captured_once = counted.captures <= allowed, sent_once = counted.takes <= allowed;
	printf("| render calls | %.2f | | | 2 | |\n", renders);
	printf("| captures of the target | %.2f | 1 | | 1 | %s |\n", captures, bench_verdict(captured_once));
	printf("| pictures sent to the controller | %.2f | | | <= 1 | %s |\n", takes, bench_verdict(sent_once));
	printf("| render cost, ms | %s | %s | %s | | |\n", median_iqr(filter_ms, 2).c_str(),
	       median_iqr(bare_ms, 2).c_str(), median_iqr(ratio, 2).c_str());
	summary_row(summary, 9.0, "9",
		    text_printf("pictures sent to the controller per host frame, the source in a scene twice (render "
				"called %.2f times a frame, the target captured %.2f times)",
				renders, captures),
		    text_printf("%.2f", takes),
		    text_printf("over %llu host frames", (unsigned long long)counted.frames), "≤ 1",
		    sent_once ? "met" : "missed");
	summary_row(summary, 9.1, "9",
		    text_printf("filter render per host frame / bare capture + upload + draw, the source in a scene "
				"twice, each captured once a frame and drawn twice (%.2f / %.2f ms %s)",
				summarize_rounds(filter_ms).median, summarize_rounds(bare_ms).median, cores.c_str()),
		    text_printf("%.2f", cost.median), spread_text(cost, 2), "", "");
	return 0;
}
