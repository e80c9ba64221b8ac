/*
 * Capture-to-display latency in the real host: a moving pattern whose every
 * picture carries its number, the filter on it, the stand-in controller in
 * echo mode. At each upload render's seam reads, under the lock, the number
 * it captured last and the number of the processed picture it draws; the
 * figure is how many host frames (and ms) lie between the render that
 * captured a picture and the first render that draws it back. Its budget is
 * one frame interval plus the sender's 10 ms poll.
 */
#include <stdio.h>

#include "bench-rounds.h"
#include "filter-bench.h"
#include "host-rig.h"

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
		printf("| socket buffers | host fps | budget (1 frame + 10 ms) | frames later, median / p95 / max | ms "
		       "later, median / p95 | median / budget | p95 / budget | target | | pictures never drawn | "
		       "black draws |\n");
		printf("|---|---|---|---|---|---|---|---|---|---|---|\n");
		return 0;
	}
	if (!bench_set_peer_sockbuf(peer_sockbuf)) {
		fprintf(stderr,
			"morvask-bench-filter: cannot size the controller's buffers (MORVASK_BENCH_SOCKBUF_FILE)\n");
		return 1;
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
		double frames_median = bench_percentile(frames, 0.5);
		const char *verdict = p95 <= budget ? "met" : median <= budget ? "median met, p95 MISSED" : "MISSED";
		printf("| %s | %u | %.1f ms | %.0f / %.0f / %.0f | %.1f / %.1f | %.2f | %.2f | <= 1.00 | %s | %.0f%% | "
		       "%llu |\n",
		       label, fps, budget, frames_median, bench_percentile(frames, 0.95), bench_percentile(frames, 1.0),
		       median, p95, median / budget, p95 / budget, verdict,
		       captured_count > 0
			       ? 100.0 * (double)(captured_count - (int64_t)frames.size()) / (double)captured_count
			       : 0.0,
		       (unsigned long long)black);
		summary_row(summary, order, "3",
			    text_printf("latency / budget, %u fps, %s: %.0f frame%s, median %.1f ms of %.1f ms", fps,
					label, frames_median, frames_median == 1 ? "" : "s", median, budget),
			    text_printf("%.2f", median / budget),
			    text_printf("p95 %.2f over %zu pictures", p95 / budget, ms.size()), "≤ 1.0",
			    median <= budget ? "met" : "missed");
	}
	rig_stop();
	return status;
}
