/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * Capture-to-display latency in the real host: a moving pattern whose every
 * picture carries its number, the filter on it, the stand-in controller in
 * echo mode. The seams log when render captured each number and when it
 * first uploaded the processed picture of that number to draw it
 * (filter-seams.cpp), each with the host's video frame time. The figure is
 * the time between the two, in host frame intervals (by the video frame
 * times: a frame the host skipped counts) and in ms. Its budget is one frame
 * interval plus the sender's 10 ms poll.
 */
#include <math.h>
#include <stdio.h>

#include <unordered_map>

#include "bench-rounds.h"
#include "filter-bench.h"
#include "host-rig.h"

/* The sender's idle poll, which a new picture may wait for. */
#define SENDER_POLL_MS 10.0

int run_latency(int argc, char **argv)
{
	uint32_t fps = (uint32_t)bench_arg_double(argc, argv, "--fps", 30);
	double seconds = bench_arg_double(argc, argv, "--seconds", 5.0);
	filter_sockbuf = (int)bench_arg_double(argc, argv, "--sockbuf", 0);
	int peer_sockbuf = (int)bench_arg_double(argc, argv, "--peer-sockbuf", 0);
	const char *label = bench_arg_text(argc, argv, "--label", "default buffers");
	const char *summary = bench_arg_text(argc, argv, "--summary", nullptr);
	double order = bench_arg_double(argc, argv, "--order", 3.0);
	if (bench_arg_flag(argc, argv, "--header")) {
		printf("| socket buffers | host fps | budget (1 frame + 10 ms) | host frame intervals later, median / "
		       "p95 / max | ms later, median / p95 | median / budget | p95 / budget | target | | pictures "
		       "never drawn |\n");
		printf("|---|---|---|---|---|---|---|---|---|---|\n");
		return 0;
	}
	if (!bench_set_peer_sockbuf(peer_sockbuf)) {
		fprintf(stderr,
			"morvask-bench-filter: cannot size the controller's buffers (MORVASK_BENCH_SOCKBUF_FILE)\n");
		return 1;
	}
	if (fps == 0 || !start_host(host_at(fps)))
		return 1;

	size_t capacity = (size_t)(seconds * fps * 2) + 64;
	latency_captures.marks.assign(capacity, latency_mark{});
	latency_draws.marks.assign(capacity, latency_mark{});
	rig_pattern pattern;
	pattern.kind = RIG_PATTERN_MOVING;
	obs_source_t *source = rig_create_pattern(pattern);
	obs_data_t *settings = uncapped_settings();
	obs_source_t *filter_source = obs_source_create(FILTER_ID, "bench direct", settings, nullptr);
	obs_data_release(settings);
	obs_source_filter_add(source, filter_source);
	rig_show(source);

	int status = 0;
	if (!wait_for(reader_publishes, 0, first_picture_ms())) {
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
	bench_set_peer_sockbuf(0);

	if (status == 0) {
		size_t captured = latency_captures.used.load(), drawn = latency_draws.used.load();
		std::unordered_map<int64_t, const latency_mark *> captures;
		for (size_t i = 0; i < captured; i++)
			captures[latency_captures.marks[i].number] = &latency_captures.marks[i];
		double interval_ns = 1e9 / fps;
		std::vector<double> frames, ms;
		for (size_t i = 0; i < drawn; i++) {
			const latency_mark &draw = latency_draws.marks[i];
			auto capture = captures.find(draw.number);
			if (capture == captures.end())
				continue;
			double apart = (double)draw.frame_time - (double)capture->second->frame_time;
			frames.push_back(round(apart / interval_ns));
			ms.push_back((double)(draw.when_ns - capture->second->when_ns) / 1e6);
		}
		double budget = 1000.0 / fps + SENDER_POLL_MS;
		double median = bench_percentile(ms, 0.5), p95 = bench_percentile(ms, 0.95);
		double frames_median = bench_percentile(frames, 0.5), frames_p95 = bench_percentile(frames, 0.95);
		const char *verdict = p95 <= budget ? "met" : median <= budget ? "median met, p95 MISSED" : "MISSED";
		double never = captured ? 100.0 * (double)(captured - frames.size()) / (double)captured : 0.0;
		printf("| %s | %u | %.1f ms | %.0f / %.0f / %.0f | %.1f / %.1f | %.2f | %.2f | <= 1.00 | %s | %.0f%% "
		       "|\n",
		       label, fps, budget, frames_median, frames_p95, bench_percentile(frames, 1.0), median, p95,
		       median / budget, p95 / budget, verdict, never);
		summary_row(summary, order, "3",
			    text_printf("latency / budget, %u fps, %s: %.0f host frame interval%s (p95 %.0f), median "
					"%.1f ms (p95 %.1f) of %.1f ms %s",
					fps, label, frames_median, frames_median == 1 ? "" : "s", frames_p95, median,
					p95, budget, bench_cores_text().c_str()),
			    text_printf("%.2f", median / budget),
			    text_printf("p95 %.2f over %zu pictures", p95 / budget, ms.size()), "≤ 1.0",
			    median <= budget ? "met" : "missed");
	}
	rig_stop();
	return status;
}
