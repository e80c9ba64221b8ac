/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * The render path over a long run in the real host, with the stand-in
 * controller in echo mode: the cost of render per host frame against the
 * bare capture + upload + draw and the bare capture alone, the host's CPU
 * time per frame (the workers' included, which the render figure does not
 * see) against the bare capture + upload + draw's, the lock waits of every
 * thread while both workers run, heap allocations per frame and resident
 * memory.
 *
 * Three sources with the same still picture, one with the filter and one
 * with each bare capture, are shown in turns, never in the same frame, so
 * that none pays for another's deferred work. A cycle shows each once, in an
 * order that rotates from cycle to cycle; a round is a few cycles, and each
 * round gives a ratio of the medians of its frames and of the CPU time per
 * frame of its turns. Turns are short: a filter hidden for a second would
 * see its output stream time out.
 *
 * --target WxH sets the size of the sources and of the host's canvas: at
 * 1920x1080 the filter (and the bare captures) scale the target to 1280x720
 * for the capture and draw back at the target's size. Only the first
 * target's run writes the rows of the lock waits and allocations.
 */
#include <math.h>
#include <stdio.h>

#include <algorithm>

#include "bench-rounds.h"
#include "filter-bench.h"
#include "host-rig.h"

struct alloc_snapshot {
	uint64_t all[TAG_COUNT];
	uint64_t own[TAG_COUNT];
	uint64_t rss;
	uint64_t when_ns;
	uint64_t pictures;
	uint64_t renders;
	uint64_t bare_renders;
	uint64_t host_frames; /* frames the host has rendered */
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
	s.host_frames = obs_get_total_frames();
	return s;
}

/* The CPU time of this process and of the controller, and the frames each kind has drawn, at one moment. */
struct cpu_mark {
	double host_ms;
	double controller_ms;
	uint64_t frames[3];
};

static frame_costs *const kinds[3] = {&direct_render_ns, &bare_display_ns, &bare_render_ns};

static cpu_mark cpu_now()
{
	bench_process_usage controller = bench_process_usage_of(controller_pid.load());
	cpu_mark mark = {bench_own_process_cpu_ms(), controller.valid ? controller.cpu_ms : 0.0, {0, 0, 0}};
	for (int i = 0; i < 3; i++)
		mark.frames[i] = kinds[i]->frames.load();
	return mark;
}

/* CPU ms and host frames of one kind over its timed turns. */
struct cpu_span {
	double host_ms = 0.0;
	double controller_ms = 0.0;
	uint64_t frames = 0;
	void add(int kind, const cpu_mark &from, const cpu_mark &to)
	{
		host_ms += to.host_ms - from.host_ms;
		controller_ms += to.controller_ms - from.controller_ms;
		frames += to.frames[kind] - from.frames[kind];
	}
	double host_per_frame() const { return frames ? host_ms / (double)frames : 0.0; }
	double both_per_frame() const { return frames ? (host_ms + controller_ms) / (double)frames : 0.0; }
};

/* Per round: the median frame of each kind and their ratios, and the CPU time per frame of each kind. */
struct render_rounds {
	std::vector<double> filter_ms, display_ms, capture_ms;
	std::vector<double> filter_display, filter_capture, display_capture;
	std::vector<double> filter_cpu_ms, display_cpu_ms, cpu_ratio;
	size_t marks[3] = {0, 0, 0};
	cpu_span round_cpu[3];
	cpu_span run_cpu[3];
};

static void close_round(render_rounds *rounds)
{
	double median[3];
	bool complete = true;
	for (int i = 0; i < 3; i++) {
		std::vector<double> frames = kinds[i]->since(rounds->marks[i]);
		rounds->marks[i] = kinds[i]->used.load();
		if (frames.empty())
			complete = false;
		else
			median[i] = bench_percentile(frames, 0.5) / 1e6;
	}
	const cpu_span &filter_cpu = rounds->round_cpu[0], &display_cpu = rounds->round_cpu[1];
	if (complete && filter_cpu.frames && display_cpu.frames) {
		rounds->filter_ms.push_back(median[0]);
		rounds->display_ms.push_back(median[1]);
		rounds->capture_ms.push_back(median[2]);
		rounds->filter_display.push_back(median[0] / median[1]);
		rounds->filter_capture.push_back(median[0] / median[2]);
		rounds->display_capture.push_back(median[1] / median[2]);
		rounds->filter_cpu_ms.push_back(filter_cpu.host_per_frame());
		rounds->display_cpu_ms.push_back(display_cpu.host_per_frame());
		rounds->cpu_ratio.push_back(filter_cpu.host_per_frame() / display_cpu.host_per_frame());
	}
	for (int i = 0; i < 3; i++)
		rounds->round_cpu[i] = cpu_span();
}

static std::string median_iqr(const std::vector<double> &values, int decimals)
{
	round_summary s = summarize_rounds(values);
	return text_printf("%.*f (%.*f-%.*f)", decimals, s.median, decimals, s.p25, decimals, s.p75);
}

/* How a target size reads in the figures: "1920×1080". */
static std::string size_text(uint32_t width, uint32_t height)
{
	return text_printf("%u×%u", width, height);
}

static void print_render(const render_rounds &r, double turn_ms, int cycles_per_round, uint32_t width, uint32_t height,
			 double order, const char *summary)
{
	std::vector<double> direct_ns = direct_render_ns.since(0), display_ns = bare_display_ns.since(0);
	std::vector<double> capture_ns = bare_render_ns.since(0);
	std::string target = size_text(width, height), cores = bench_cores_text();
	printf("\n### Render path cost per host frame, %s target and canvas, %s (%zu rounds of %d cycles of %.0f "
	       "ms turns; %zu / %zu / %zu timed frames)\n\n",
	       target.c_str(), cores.c_str(), r.filter_ms.size(), cycles_per_round, turn_ms, direct_ns.size(),
	       display_ns.size(), capture_ns.size());
	printf("| per host frame, ms | filter render | bare capture + upload + draw | bare capture | filter / "
	       "capture + upload + draw | target | | filter / capture | capture + upload + draw / capture |\n");
	printf("|---|---|---|---|---|---|---|---|---|\n");
	round_summary main_ratio = summarize_rounds(r.filter_display);
	printf("| median over rounds (IQR) | %s | %s | %s | %s | <= 1.30 | %s | %s | %s |\n",
	       median_iqr(r.filter_ms, 2).c_str(), median_iqr(r.display_ms, 2).c_str(),
	       median_iqr(r.capture_ms, 2).c_str(), median_iqr(r.filter_display, 2).c_str(),
	       bench_verdict(main_ratio.median <= 1.3), median_iqr(r.filter_capture, 2).c_str(),
	       median_iqr(r.display_capture, 2).c_str());
	printf("| 90th percentile of all frames | %.2f | %.2f | %.2f | %.2f | | | %.2f | %.2f |\n",
	       bench_percentile(direct_ns, 0.9) / 1e6, bench_percentile(display_ns, 0.9) / 1e6,
	       bench_percentile(capture_ns, 0.9) / 1e6,
	       bench_percentile(direct_ns, 0.9) / bench_percentile(display_ns, 0.9),
	       bench_percentile(direct_ns, 0.9) / bench_percentile(capture_ns, 0.9),
	       bench_percentile(display_ns, 0.9) / bench_percentile(capture_ns, 0.9));

	round_summary cpu_ratio = summarize_rounds(r.cpu_ratio);
	const cpu_span &filter_cpu = r.run_cpu[0], &display_cpu = r.run_cpu[1];
	double both_ratio =
		display_cpu.both_per_frame() > 0 ? filter_cpu.both_per_frame() / display_cpu.both_per_frame() : 0.0;
	printf("\nCPU time per host frame over the same turns (the filter's turns include its workers; the "
	       "controller is idle in the bare turns):\n\n");
	printf("| per host frame, ms | with the filter | with the bare capture + upload + draw | ratio |\n");
	printf("|---|---|---|---|\n");
	printf("| this process, median over rounds (IQR) | %s | %s | %s |\n", median_iqr(r.filter_cpu_ms, 2).c_str(),
	       median_iqr(r.display_cpu_ms, 2).c_str(), median_iqr(r.cpu_ratio, 2).c_str());
	printf("| this process and the stand-in controller, over all turns | %.2f | %.2f | %.2f |\n",
	       filter_cpu.both_per_frame(), display_cpu.both_per_frame(), both_ratio);

	double filter_ms = summarize_rounds(r.filter_ms).median, display_ms = summarize_rounds(r.display_ms).median;
	double capture_ms = summarize_rounds(r.capture_ms).median;
	round_summary filter_capture = summarize_rounds(r.filter_capture);
	round_summary display_capture = summarize_rounds(r.display_capture);
	summary_row(summary, order, "2",
		    text_printf("filter render / bare capture + upload + draw, per host frame, %s target (%.2f / "
				"%.2f ms %s)",
				target.c_str(), filter_ms, display_ms, cores.c_str()),
		    text_printf("%.2f", main_ratio.median), spread_text(main_ratio, 2), "≤ 1.3",
		    main_ratio.median <= 1.3 ? "met" : "missed");
	summary_row(summary, order + 0.1, "2",
		    text_printf("filter render / bare capture alone, %s target (%.2f / %.2f ms %s)", target.c_str(),
				filter_ms, capture_ms, cores.c_str()),
		    text_printf("%.2f", filter_capture.median), spread_text(filter_capture, 2), "", "");
	summary_row(summary, order + 0.2, "2",
		    text_printf("bare capture + upload + draw / bare capture alone, %s target", target.c_str()),
		    text_printf("%.2f", display_capture.median), spread_text(display_capture, 2), "", "");
	summary_row(summary, order + 0.3, "2",
		    text_printf("host CPU per host frame with the filter / with the bare capture + upload + draw, %s "
				"target, the filter's workers included (%.2f / %.2f ms %s)",
				target.c_str(), summarize_rounds(r.filter_cpu_ms).median,
				summarize_rounds(r.display_cpu_ms).median, cores.c_str()),
		    text_printf("%.2f", cpu_ratio.median), spread_text(cpu_ratio, 2), "", "");
	summary_row(summary, order + 0.35, "2",
		    text_printf("the same with the stand-in controller's CPU added, %s target (%.2f / %.2f ms %s)",
				target.c_str(), filter_cpu.both_per_frame(), display_cpu.both_per_frame(),
				cores.c_str()),
		    text_printf("%.2f", both_ratio), "over all turns", "", "");
}

static void print_lock_waits(double copy_warm_ns, double copy_rotating_ns, double pictures_per_s,
			     double pictures_per_render, double frame_ns, const char *summary)
{
	double unit = copy_rotating_ns;
	printf("\n### Lock waits for mutex while both workers run, %s (%.0f pictures/s through the link, %.2f "
	       "per filter render)\n\n",
	       bench_cores_text().c_str(), pictures_per_s, pictures_per_render);
	printf("One picture copy, the unit: %.3f ms along a ring of buffers larger than the last-level cache (used "
	       "here), %.3f ms between the same two buffers, warm in the caches.\n\n",
	       copy_rotating_ns / 1e6, copy_warm_ns / 1e6);
	printf("| thread | locks | p99 wait | p99 / picture copy | longest wait | longest / picture copy | longest "
	       "/ frame interval | target | |\n");
	printf("|---|---|---|---|---|---|---|---|---|\n");
	const struct {
		int tag;
		const char *name;
	} lockers[] = {{TAG_GRAPHICS, "render (graphics thread)"},
		       {TAG_SENDER, "direct_filter_send_thread"},
		       {TAG_READER, "direct_filter_receive_thread"}};
	for (const auto &locker : lockers) {
		const bench_wait_histogram &h = lock_waits[locker.tag];
		double p99 = h.percentile_ns(0.99), longest = (double)h.max_ns.load();
		bool render_row = locker.tag == TAG_GRAPHICS;
		bool met = p99 <= unit && longest <= 2 * unit;
		printf("| %s | %llu | %.0f us | %.2f | %.0f us | %.2f | %.3f | %s | %s |\n", locker.name,
		       (unsigned long long)h.count.load(), p99 / 1e3, p99 / unit, longest / 1e3, longest / unit,
		       longest / frame_ns, render_row ? "p99 <= 1 copy, longest <= 2 copies" : "",
		       render_row ? bench_verdict(met) : "");
		if (locker.tag == TAG_READER)
			continue;
		std::string waits = text_printf("longest %.2f ms, p99 %.3f ms %s", longest / 1e6, p99 / 1e6,
						bench_cores_text().c_str());
		summary_row(summary, render_row ? 4.0 : 4.1, "4",
			    render_row
				    ? text_printf("render's longest wait for `mutex` / picture copy (%s; the copy %.3f "
						  "ms along rotating buffers, %.3f ms warm)",
						  waits.c_str(), unit / 1e6, copy_warm_ns / 1e6)
				    : text_printf("%s's longest wait for `mutex` / picture copy (%s)", locker.name,
						  waits.c_str()),
			    text_printf("%.2f (p99 %.2f)", longest / unit, p99 / unit),
			    text_printf("over %llu locks", (unsigned long long)h.count.load()),
			    render_row ? "≤ 2 (p99 ≤ 1)" : "", render_row ? (met ? "met" : "missed") : "");
	}
}

/* Per host frame means per frame the host rendered: a loaded host renders fewer than its rate gives. */
static void print_allocations(const alloc_snapshot &at_settle, const alloc_snapshot &at_end, double settle_s,
			      double start_ns, const char *summary)
{
	double window_s = (double)(at_end.when_ns - at_settle.when_ns) / 1e9;
	uint64_t renders = at_end.renders - at_settle.renders;
	uint64_t pictures = at_end.pictures - at_settle.pictures;
	double host_frames = (double)std::max<uint64_t>(at_end.host_frames - at_settle.host_frames, 1);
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
		      {TAG_SENDER, "direct_filter_send_thread", (double)pictures, "picture"},
		      {TAG_READER, "direct_filter_receive_thread", (double)pictures, "picture"}};
	/*
	 * Inside render libobs and the driver allocate in the host calls that
	 * the design makes: those are held to the bare capture + upload +
	 * draw's count per call, not to 0.
	 */
	uint64_t bare_renders = at_end.bare_renders - at_settle.bare_renders;
	uint64_t bare_all = at_end.all[TAG_BARE] - at_settle.all[TAG_BARE];
	double bare_per = bare_renders ? (double)bare_all / (double)bare_renders : 0.0;
	uint64_t own_total = 0, all_total = 0;
	double render_all = 0, tick_all = 0;
	bool all_met = true;
	for (const auto &place : places) {
		uint64_t own = at_end.own[place.tag] - at_settle.own[place.tag];
		uint64_t all = at_end.all[place.tag] - at_settle.all[place.tag];
		own_total += own;
		all_total += all;
		bool in_render = place.tag == TAG_GRAPHICS;
		if (in_render)
			render_all = (double)all / place.per;
		if (place.tag == TAG_TICK)
			tick_all = (double)all / place.per;
		bool met = in_render ? round(render_all) <= round(bare_per) : all == 0;
		all_met = all_met && met;
		std::string target = in_render ? text_printf("0 own; all as the bare's, %.0f", bare_per) : "0";
		printf("| %s | %llu | %.3f per %s | %llu | %.3f per %s | %s | %s |\n", place.name,
		       (unsigned long long)own, (double)own / place.per, place.unit, (unsigned long long)all,
		       (double)all / place.per, place.unit, target.c_str(), bench_verdict(own == 0 && met));
	}
	printf("| all of the filter | %llu | %.3f per host frame | %llu | %.3f per host frame | 0 own | %s |\n",
	       (unsigned long long)own_total, (double)own_total / host_frames, (unsigned long long)all_total,
	       (double)all_total / host_frames, bench_verdict(own_total == 0 && all_met));
	printf("| for comparison: bare capture + upload + draw, the same host calls without the module | | | %llu | "
	       "%.3f per render | | |\n",
	       (unsigned long long)bare_all, bare_per);
	double growth = (double)at_end.rss / (double)at_settle.rss;
	double run_s = ((double)at_end.when_ns - start_ns) / 1e9;
	printf("\n| resident memory | after %.0f s | after %.0f s | end / %.0f s | target | |\n", settle_s, run_s,
	       settle_s);
	printf("|---|---|---|---|---|---|\n");
	printf("| host with the filter | %.1f MiB | %.1f MiB | %.3f | <= 1.02 (no growth) | %s |\n",
	       (double)at_settle.rss / 1048576.0, (double)at_end.rss / 1048576.0, growth,
	       bench_verdict(growth <= 1.02));

	summary_row(summary, 5.0, "5", "filter: the module's own allocations per frame (render, tick, both workers)",
		    text_printf("%.3g", (double)own_total / host_frames), text_printf("%.0f host frames", host_frames),
		    "0", own_total == 0 ? "met" : "missed");
	summary_row(summary, 5.1, "5",
		    "filter: all allocations inside `render` per call / the bare capture + upload + draw's",
		    text_printf("%.0f / %.0f", render_all, bare_per), "", "", "");
	summary_row(
		summary, 5.2, "5",
		"filter: all allocations inside `tick` per host frame (libobs reading the settings file every 0.5 s)",
		text_printf("%.2f", tick_all), "", "0", tick_all == 0 ? "met" : "missed");
	summary_row(summary, 5.3, "5",
		    text_printf("filter: resident memory after %.0f s / after %.0f s (%.1f MiB)", run_s, settle_s,
				(double)at_end.rss / 1048576.0),
		    text_printf("%.3f", growth), "", "≤ 1.02", growth <= 1.02 ? "met" : "missed");
}

int run_render(int argc, char **argv)
{
	double seconds = bench_arg_double(argc, argv, "--seconds", 60.0);
	double turn_ms = bench_arg_double(argc, argv, "--turn-ms", 300.0);
	int cycles_per_round = (int)bench_arg_double(argc, argv, "--cycles-per-round", 2);
	const char *summary = bench_arg_text(argc, argv, "--summary", nullptr);
	double settle_s = bench_arg_double(argc, argv, "--settle-seconds", 5.0);
	uint32_t width = FRAME_WIDTH, height = FRAME_HEIGHT;
	const char *target = bench_arg_text(argc, argv, "--target", nullptr);
	if (target && (sscanf(target, "%ux%u", &width, &height) != 2 || width < 16 || height < 16)) {
		fprintf(stderr, "morvask-bench-filter: --target WIDTHxHEIGHT, such as 1920x1080\n");
		return 2;
	}
	/* The first target's run is the long one, with the lock waits and allocations; another adds its render rows. */
	bool first_target = width == FRAME_WIDTH && height == FRAME_HEIGHT;
	if (seconds < settle_s + 2.0)
		seconds = settle_s + 2.0;
	const uint32_t fps = 30;
	rig_options options;
	options.fps = fps;
	options.width = width;
	options.height = height;
	if (!start_host(options))
		return 1;

	size_t capacity = (size_t)(seconds * fps) + 64;
	for (frame_costs *kind : kinds)
		kind->reserve(capacity);
	double copy_warm = bench_picture_copy_ns(false), copy_rotating = bench_picture_copy_ns(true);

	rig_pattern pattern;
	pattern.kind = RIG_PATTERN_GRID;
	pattern.width = width;
	pattern.height = height;
	obs_source_t *sources[3];
	obs_source_t *filters[3];
	obs_data_t *settings = uncapped_settings();
	const char *ids[3] = {FILTER_ID, BARE_DISPLAY_ID, BARE_ID};
	for (int i = 0; i < 3; i++) {
		sources[i] = rig_create_pattern(pattern);
		filters[i] = obs_source_create(ids[i], ids[i], i == 0 ? settings : nullptr, nullptr);
		obs_source_filter_add(sources[i], filters[i]);
	}
	obs_data_release(settings);

	uint64_t start = bench_now_ns();
	uint64_t end = start + (uint64_t)(seconds * 1e9);
	alloc_snapshot at_settle = {};
	bool settled = false;
	render_rounds rounds;
	int cycles_measured = 0;
	for (int cycle = 0; bench_now_ns() < end; cycle++) {
		for (int turn = 0; turn < 3 && bench_now_ns() < end; turn++) {
			int kind = (cycle + turn) % 3;
			uint64_t turn_start = bench_now_ns();
			phase_started_ns.store(turn_start);
			rig_show(sources[kind]);
			uint64_t turn_end = turn_start + (uint64_t)(turn_ms * 1e6);
			/* The CPU time of a turn is taken over its timed part, as its frames are. */
			bool timing = false;
			cpu_mark from = {};
			while (bench_now_ns() < std::min(turn_end, end)) {
				bench_sleep_ms(10);
				if (!settled && bench_now_ns() >= start + (uint64_t)(settle_s * 1e9)) {
					settled = true;
					at_settle = snapshot();
					measuring.store(true);
				}
				if (settled && !timing && bench_now_ns() > turn_start + PHASE_SETTLE_NS) {
					timing = true;
					from = cpu_now();
				}
			}
			if (timing && bench_now_ns() < end) {
				cpu_mark to = cpu_now();
				rounds.round_cpu[kind].add(kind, from, to);
				rounds.run_cpu[kind].add(kind, from, to);
			}
		}
		/* The frames of a cycle cut short by the end of the run belong to no round. */
		if (settled && bench_now_ns() < end && ++cycles_measured % cycles_per_round == 0)
			close_round(&rounds);
	}
	measuring.store(false);
	alloc_snapshot at_end = snapshot();
	copy_warm = (copy_warm + bench_picture_copy_ns(false)) / 2;
	copy_rotating = (copy_rotating + bench_picture_copy_ns(true)) / 2;

	rig_show(nullptr);
	for (int i = 0; i < 3; i++) {
		obs_source_filter_remove(sources[i], filters[i]);
		obs_source_release(filters[i]);
		obs_source_release(sources[i]);
	}
	obs_wait_for_destroy_queue();
	instance.store(nullptr);

	uint64_t renders = at_end.renders - at_settle.renders;
	uint64_t pictures = at_end.pictures - at_settle.pictures;
	double window_s = (double)(at_end.when_ns - at_settle.when_ns) / 1e9;
	if (renders == 0 || pictures == 0 || rounds.filter_ms.empty()) {
		if (renders == 0 || pictures == 0)
			fprintf(stderr, "%s", no_controller);
		else
			fprintf(stderr,
				"morvask-bench-filter: no round had a timed frame of each kind (%llu filter renders, "
				"%zu timed frames): run longer (--seconds)\n",
				(unsigned long long)renders, direct_render_ns.used.load());
		rig_stop();
		return 1;
	}
	print_render(rounds, turn_ms, cycles_per_round, width, height, first_target ? 2.0 : 2.5, summary);
	print_lock_waits(copy_warm, copy_rotating, (double)pictures / window_s, (double)pictures / (double)renders,
			 1e9 / fps, first_target ? summary : nullptr);
	print_allocations(at_settle, at_end, settle_s, (double)start, first_target ? summary : nullptr);
	rig_stop();
	return 0;
}
