/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * The link figures: pictures through the filter's own
 * direct_filter_send_thread -> a far end -> direct_filter_receive_thread,
 * fed by a publisher thread that stands in for render (it swaps a picture of
 * its own with input_frame and raises input_seq under mutex, as render does;
 * render's copy of the staged picture is in the render figure, not here),
 * measured in rounds against
 *
 *   the bare round trip   the same two hops through the bare echo process,
 *                         with the copies at both ends (bare-link.h)
 *   the one-hop ceiling   one socket pair inside this process
 *
 * The far end is a second bare echo on the controller's sockets
 * (morvask-bench-echo --controller), so that the link and its baseline go
 * through the same far end, one that answers every picture; with
 * --far-end stand-in it is the stand-in controller in echo mode, which keeps
 * only the newest picture for its output connection, measured as a line of
 * its own.
 *
 * As fast as the sender takes pictures (throughput), the next picture is put
 * in place as soon as the sender has taken the last one, so that the
 * sender's 10 ms idle sleep stays out of the figure; the sleeps it still
 * takes are counted. At the host's pace (30 and 60 pictures a second)
 * the latency of each picture is taken from the numbers the pictures carry.
 *
 * Rounds go A B C, B C A, ...: each subject runs alone for one turn while the
 * others wait. A waiting filter is sent a picture every 200 ms, which keeps
 * its receiver's 1 s time-out from ending the output connection.
 */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>

#include "bench-rounds.h"
#include "filter-bench.h"
#include "host-rig.h"

#define KEEP_ALIVE_NS 200000000ULL

enum publisher_mode { PUBLISH_KEEP_ALIVE, PUBLISH_FLAT_OUT, PUBLISH_PACED };

struct link_publisher {
	direct_filter *filter;
	uint8_t *picture;   /* the publisher's picture to swap in next, under the filter's mutex */
	uint64_t published; /* under the filter's mutex */
	std::atomic<uint64_t> published_seen;
	std::atomic<int> mode;
	std::atomic<double> fps;
	std::atomic<uint64_t> epoch_ns;
	std::atomic<bool> stop;
	std::thread thread;
};

/*
 * One picture into input_frame, numbered, the way render publishes it: the
 * publisher's own buffer is swapped with input_frame under the lock, and the
 * old input_frame is the publisher's to number next. Everything a publish
 * touches is under the lock, so the publisher's thread and the sender's seam
 * (flat out) may both call it.
 */
static void publish(link_publisher *publisher)
{
	direct_filter *filter = publisher->filter;
	mv_mutex_lock(&filter->mutex);
	uint64_t number = ++publisher->published;
	set_picture_number(publisher->picture, number);
	std::swap(filter->input_frame, publisher->picture);
	/* Logged before the raise: the sender cannot take it before it is known. */
	picture_times *times = link_times.load();
	if (times)
		times->made(number, bench_now_ns());
	filter->input_seq++;
	publisher->published_seen.store(number);
	mv_mutex_unlock(&filter->mutex);
}

static bool mode_is(link_publisher *publisher, int mode)
{
	return !publisher->stop.load() && publisher->mode.load() == mode;
}

/*
 * As fast as the sender takes pictures, the next one is published by the
 * sender's own thread, in its seam, the moment it has taken one (on_take):
 * a new picture is always there when it looks again, and its 10 ms idle
 * sleep stays out of the figure. A publisher thread woken at each take was
 * late for 1-5 % of them on a loaded machine, each costing a sleep of about
 * five pictures' time.
 */
static std::atomic<link_publisher *> flat_out_publisher{nullptr};

static void publish_on_take()
{
	link_publisher *publisher = flat_out_publisher.load();
	if (publisher)
		publish(publisher);
}

static void publish_flat_out(link_publisher *publisher)
{
	flat_out_publisher.store(publisher);
	publish(publisher);
	while (mode_is(publisher, PUBLISH_FLAT_OUT))
		bench_sleep_ms(2);
	flat_out_publisher.store(nullptr);
}

static void publish_paced(link_publisher *publisher)
{
	uint64_t epoch = publisher->epoch_ns.load(), index = 0;
	double fps = publisher->fps.load();
	while (mode_is(publisher, PUBLISH_PACED)) {
		uint64_t due = pace_due_ns(epoch, fps, &index);
		if (bench_now_ns() < due) {
			bench_sleep_until_ns(std::min(due, bench_now_ns() + 2000000));
			continue;
		}
		index++;
		publish(publisher);
	}
}

/* Waits one keep-alive interval before each picture, so that a picture still on its way is not replaced. */
static void publish_keep_alive(link_publisher *publisher)
{
	uint64_t due = bench_now_ns() + KEEP_ALIVE_NS;
	while (mode_is(publisher, PUBLISH_KEEP_ALIVE)) {
		if (bench_now_ns() >= due) {
			publish(publisher);
			due += KEEP_ALIVE_NS;
		}
		bench_sleep_ms(5);
	}
}

static void run_publisher(link_publisher *publisher)
{
	/*
	 * On a machine with more runnable threads than cores a paced publisher
	 * can wait for a core past its picture's time; a raised priority (root
	 * only: otherwise this fails and changes nothing) gets it one at once.
	 */
	setpriority(PRIO_PROCESS, (id_t)gettid(), -10);
	while (!publisher->stop.load()) {
		switch (publisher->mode.load()) {
		case PUBLISH_FLAT_OUT:
			publish_flat_out(publisher);
			break;
		case PUBLISH_PACED:
			publish_paced(publisher);
			break;
		default:
			publish_keep_alive(publisher);
			break;
		}
	}
}

/* The publisher's thread sees a new mode within a few ms: every mode sleeps in steps of at most 5 ms. */
static void set_publisher(link_publisher *publisher, int mode, double fps)
{
	publisher->fps.store(fps);
	publisher->epoch_ns.store(bench_now_ns());
	publisher->mode.store(mode);
}

/* ---- one configuration of socket buffers ---- */

struct link_config {
	int filter_bytes; /* both of the filter's sockets and both of the bare client's; 0: their own */
	int peer_bytes;   /* the controller's and the echo's accepted sockets; 0: default */
	const char *label;
};

static const link_config configs[] = {
	{0, 0, "default buffers"},
	{4096, 4096, "8 KiB both ends (the target platform's default)"},
	{1048576, 4096, "filter 1 MiB asked, controller 8 KiB"},
	{1048576, 1048576, "1 MiB asked both ends"},
};
#define CONFIG_COUNT (sizeof(configs) / sizeof(configs[0]))

/* What one subject used over all its turns. */
struct usage_total {
	double seconds;
	uint64_t pictures;
	double sender_cpu_ms;
	double receiver_cpu_ms;
	double far_cpu_ms;
	uint64_t far_faults;
	uint64_t idle_polls;
	uint64_t takes;
};

struct usage_mark {
	uint64_t when_ns;
	uint64_t pictures;
	uint64_t last_picture_ns;
	double sender_cpu_ms;
	double receiver_cpu_ms;
	bench_process_usage far;
	uint64_t idle_polls;
	uint64_t takes;
};

static usage_mark link_mark()
{
	uint64_t pictures, last_ns;
	reader_arrivals.read(&pictures, &last_ns);
	return {bench_now_ns(),
		pictures,
		last_ns,
		bench_thread_cpu_ms(sender_clock.load()),
		bench_thread_cpu_ms(reader_clock.load()),
		bench_process_usage_of(controller_pid.load()),
		sender_idle_polls.load(),
		sender_takes.load()};
}

static usage_mark bare_mark(bare_round_trip *trip)
{
	uint64_t pictures, last_ns;
	trip->arrivals.read(&pictures, &last_ns);
	return {bench_now_ns(),
		pictures,
		last_ns,
		bench_thread_cpu_ms(trip->sender_clock.load()),
		bench_thread_cpu_ms(trip->receiver_clock.load()),
		bench_process_usage_of(trip->peer),
		0,
		trip->sent.load()};
}

/* Adds the span between two marks; returns its pictures per second. */
static double add_span(usage_total *total, const usage_mark &from, const usage_mark &to)
{
	double seconds = (double)(to.when_ns - from.when_ns) / 1e9;
	total->seconds += seconds;
	total->pictures += to.pictures - from.pictures;
	total->sender_cpu_ms += to.sender_cpu_ms - from.sender_cpu_ms;
	total->receiver_cpu_ms += to.receiver_cpu_ms - from.receiver_cpu_ms;
	if (from.far.valid && to.far.valid) {
		total->far_cpu_ms += to.far.cpu_ms - from.far.cpu_ms;
		total->far_faults += to.far.minor_faults - from.far.minor_faults;
	}
	total->idle_polls += to.idle_polls - from.idle_polls;
	total->takes += to.takes - from.takes;
	return bench_arrival_rate(from.pictures, from.last_picture_ns, to.pictures, to.last_picture_ns);
}

struct throughput_result {
	std::vector<double> link, bare, hop;               /* pictures/s per round */
	std::vector<double> link_bare, link_hop, bare_hop; /* ratios per round */
	usage_total link_usage, bare_usage;
	int filter_sndbuf, bare_sndbuf;
};

struct pace_result {
	double fps;
	std::vector<double> link_ms, link_pickup_ms, link_transfer_ms, bare_ms, bare_transfer_ms;
	std::vector<double> whole_ratio, transfer_ratio;
	std::vector<double> link_samples, bare_samples;
	size_t link_lost, bare_lost, link_pictures, bare_pictures;
};

struct link_run {
	link_publisher *publisher;
	bare_round_trip *trip;
	double turn_s;
	double settle_s;
};

/*
 * A turn's rate runs from its first arrival after the settling time to its
 * last: at the low rates of small buffers no picture may have arrived in the
 * settling time, and a rate from the last arrival before it would take in
 * the pause since the subject's previous turn.
 */
#define FIRST_ARRIVAL_WAIT_MS 1000

static void throughput_rounds(link_run *run, int rounds, throughput_result *result)
{
	for (int round = 0; round < rounds; round++) {
		double rate[3] = {0, 0, 0};
		for (int turn = 0; turn < 3; turn++) {
			int subject = (round + turn) % 3;
			if (subject == 0) {
				set_publisher(run->publisher, PUBLISH_FLAT_OUT, 0);
				bench_sleep_ms((uint32_t)(run->settle_s * 1000));
				reader_arrivals.wait_since(bench_now_ns(), FIRST_ARRIVAL_WAIT_MS);
				usage_mark from = link_mark();
				bench_sleep_ms((uint32_t)(run->turn_s * 1000));
				rate[0] = add_span(&result->link_usage, from, link_mark());
				set_publisher(run->publisher, PUBLISH_KEEP_ALIVE, 0);
			} else if (subject == 1) {
				bare_round_trip_pace(run->trip, 0);
				bench_sleep_ms((uint32_t)(run->settle_s * 1000));
				run->trip->arrivals.wait_since(bench_now_ns(), FIRST_ARRIVAL_WAIT_MS);
				usage_mark from = bare_mark(run->trip);
				bench_sleep_ms((uint32_t)(run->turn_s * 1000));
				rate[1] = add_span(&result->bare_usage, from, bare_mark(run->trip));
				bare_round_trip_pace(run->trip, -1);
			} else {
				rate[2] = bench_one_hop(run->turn_s, run->settle_s, 0, false, nullptr);
			}
		}
		result->link.push_back(rate[0]);
		result->bare.push_back(rate[1]);
		result->hop.push_back(rate[2]);
		result->link_bare.push_back(rate[1] > 0 ? rate[0] / rate[1] : 0);
		result->link_hop.push_back(rate[2] > 0 ? rate[0] / rate[2] : 0);
		result->bare_hop.push_back(rate[2] > 0 ? rate[1] / rate[2] : 0);
	}
}

static void pace_rounds(link_run *run, double fps, int rounds, double turn_s, picture_times *link_log,
			picture_times *bare_log, pace_result *result)
{
	result->fps = fps;
	const uint32_t drain_ms = 150;
	link_times.store(link_log);
	for (int round = 0; round < rounds; round++) {
		latency_stats stats[2];
		for (int turn = 0; turn < 2; turn++) {
			int subject = (round + turn) % 2;
			uint64_t first, end;
			if (subject == 0) {
				set_publisher(run->publisher, PUBLISH_PACED, fps);
				bench_sleep_ms((uint32_t)(run->settle_s * 1000));
				first = run->publisher->published_seen.load() + 1;
				bench_sleep_ms((uint32_t)(turn_s * 1000));
				end = run->publisher->published_seen.load() + 1;
				set_publisher(run->publisher, PUBLISH_KEEP_ALIVE, 0);
				bench_sleep_ms(drain_ms);
				stats[0] = picture_latencies(link_log, first, end);
			} else {
				bare_round_trip_pace(run->trip, fps);
				bench_sleep_ms((uint32_t)(run->settle_s * 1000));
				first = run->trip->made.load() + 1;
				bench_sleep_ms((uint32_t)(turn_s * 1000));
				end = run->trip->made.load() + 1;
				bare_round_trip_pace(run->trip, -1);
				bench_sleep_ms(drain_ms);
				stats[1] = picture_latencies(bare_log, first, end);
			}
		}
		result->link_ms.push_back(stats[0].whole_ms);
		result->link_pickup_ms.push_back(stats[0].pickup_ms);
		result->link_transfer_ms.push_back(stats[0].transfer_ms);
		result->bare_ms.push_back(stats[1].whole_ms);
		result->bare_transfer_ms.push_back(stats[1].transfer_ms);
		result->whole_ratio.push_back(stats[1].whole_ms > 0 ? stats[0].whole_ms / stats[1].whole_ms : 0);
		result->transfer_ratio.push_back(stats[1].transfer_ms > 0 ? stats[0].transfer_ms / stats[1].transfer_ms
									  : 0);
		result->link_samples.insert(result->link_samples.end(), stats[0].whole_samples.begin(),
					    stats[0].whole_samples.end());
		result->bare_samples.insert(result->bare_samples.end(), stats[1].whole_samples.begin(),
					    stats[1].whole_samples.end());
		result->link_lost += stats[0].lost;
		result->bare_lost += stats[1].lost;
		result->link_pictures += stats[0].pictures;
		result->bare_pictures += stats[1].pictures;
	}
	link_times.store(nullptr);
}

/* ---- printing ---- */

static std::string median_iqr(const std::vector<double> &values, int decimals)
{
	round_summary s = summarize_rounds(values);
	return text_printf("%.*f (%.*f-%.*f)", decimals, s.median, decimals, s.p25, decimals, s.p75);
}

static void print_throughput_head()
{
	printf("| buffers | filter's SO_SNDBUF granted | bare client's | link pictures/s | bare round trip "
	       "pictures/s | one hop pictures/s | link / round trip | link / one hop | round trip / one hop | "
	       "target | |\n");
	printf("|---|---|---|---|---|---|---|---|---|---|---|\n");
}

static void print_throughput_row(const link_config &config, const throughput_result &r)
{
	round_summary ratio = summarize_rounds(r.link_bare);
	printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s | >= 0.80 | %s |\n", config.label,
	       bench_size_text(r.filter_sndbuf).c_str(), bench_size_text(r.bare_sndbuf).c_str(),
	       median_iqr(r.link, 0).c_str(), median_iqr(r.bare, 0).c_str(), median_iqr(r.hop, 0).c_str(),
	       median_iqr(r.link_bare, 2).c_str(), median_iqr(r.link_hop, 2).c_str(), median_iqr(r.bare_hop, 2).c_str(),
	       bench_verdict(ratio.median >= 0.8));
}

static void print_usage_head()
{
	printf("| buffers | subject | pictures sent / back | sending thread, CPU ms per picture sent | receiving "
	       "thread, per picture back | far process (controller / echo), per picture back | far process, minor "
	       "page faults per picture back | sender's idle polls per picture sent |\n");
	printf("|---|---|---|---|---|---|---|---|\n");
}

static void print_usage_row(const char *label, const char *subject, const usage_total &u, bool idle)
{
	double back = (double)std::max<uint64_t>(u.pictures, 1), sent = (double)std::max<uint64_t>(u.takes, 1);
	std::string polls =
		idle ? text_printf("%.3f (%llu)", (double)u.idle_polls / sent, (unsigned long long)u.idle_polls)
		     : std::string();
	printf("| %s | %s | %llu / %llu | %.3f | %.3f | %.3f | %.2f | %s |\n", label, subject,
	       (unsigned long long)u.takes, (unsigned long long)u.pictures, u.sender_cpu_ms / sent,
	       u.receiver_cpu_ms / back, u.far_cpu_ms / back, (double)u.far_faults / back, polls.c_str());
}

static void print_pace(const std::vector<pace_result> &paces)
{
	printf("\n| pace | link: made -> stored, ms | of which the sender's pickup | taken -> stored | bare round "
	       "trip: made -> stored | taken -> stored | link / bare | link's taken -> stored / bare's | link p95 "
	       "/ bare p95 (all pictures) | lost, link / bare |\n");
	printf("|---|---|---|---|---|---|---|---|---|---|\n");
	for (const pace_result &p : paces) {
		printf("| %.0f pictures/s | %s | %s | %s | %s | %s | %s | %s | %.2f / %.2f ms | %zu / %zu |\n", p.fps,
		       median_iqr(p.link_ms, 2).c_str(), median_iqr(p.link_pickup_ms, 2).c_str(),
		       median_iqr(p.link_transfer_ms, 2).c_str(), median_iqr(p.bare_ms, 2).c_str(),
		       median_iqr(p.bare_transfer_ms, 2).c_str(), median_iqr(p.whole_ratio, 2).c_str(),
		       median_iqr(p.transfer_ratio, 2).c_str(), bench_percentile(p.link_samples, 0.95),
		       bench_percentile(p.bare_samples, 0.95), p.link_lost, p.bare_lost);
	}
}

static void summarize_throughput(const char *file, size_t index, const link_config &config, const throughput_result &r,
				 bool stand_in)
{
	round_summary link_bare = summarize_rounds(r.link_bare), link_hop = summarize_rounds(r.link_hop);
	round_summary bare_hop = summarize_rounds(r.bare_hop);
	double link = summarize_rounds(r.link).median, bare = summarize_rounds(r.bare).median;
	double hop = summarize_rounds(r.hop).median;
	std::string cores = bench_cores_text();
	const usage_total &u = r.link_usage;
	if (stand_in) {
		summary_row(file, 1.05, "1",
			    text_printf("link through the stand-in controller (echo mode, which keeps only the newest "
					"picture for its output) / bare round trip (%.0f / %.0f pictures/s back %s; of "
					"%llu pictures sent %llu came back)",
					link, bare, cores.c_str(), (unsigned long long)u.takes,
					(unsigned long long)u.pictures),
			    text_printf("%.2f", link_bare.median), spread_text(link_bare, 2), "", "");
		return;
	}
	if (index == 0) {
		double sent = u.seconds > 0 ? (double)u.takes / u.seconds : 0.0;
		double idle = u.takes > 0 ? 100.0 * (double)u.idle_polls / (double)u.takes : 0.0;
		summary_row(file, 1.0, "1",
			    text_printf("link / bare two-socket round trip, as fast as the sender takes pictures, both "
					"through a bare echo (%.0f / %.0f pictures/s back %s; the filter sent %.0f/s "
					"and idled after %.1f %% of them)",
					link, bare, cores.c_str(), sent, idle),
			    text_printf("%.2f", link_bare.median), spread_text(link_bare, 2), "≥ 0.8",
			    link_bare.median >= 0.8 ? "met" : "missed");
		summary_row(file, 1.1, "1",
			    text_printf("link / one-hop ceiling (%.0f / %.0f pictures/s %s)", link, hop, cores.c_str()),
			    text_printf("%.2f", link_hop.median), spread_text(link_hop, 2), "", "");
		summary_row(file, 1.2, "1",
			    text_printf("bare round trip / one-hop ceiling (%.0f / %.0f pictures/s %s)", bare, hop,
					cores.c_str()),
			    text_printf("%.2f", bare_hop.median), spread_text(bare_hop, 2), "", "");
		return;
	}
	summary_row(file, 6.0 + 0.1 * (double)index, "6",
		    text_printf("link / bare round trip, %s (%.0f / %.0f pictures/s %s; link / one hop %.2f)",
				config.label, link, bare, cores.c_str(), link_hop.median),
		    text_printf("%.2f", link_bare.median), spread_text(link_bare, 2), "", "");
}

static void summarize_pace(const char *file, size_t index, const pace_result &p)
{
	round_summary whole = summarize_rounds(p.whole_ratio), transfer = summarize_rounds(p.transfer_ratio);
	std::string cores = bench_cores_text();
	summary_row(file, 1.3 + 0.01 * (double)index, "1",
		    text_printf("link latency at %.0f pictures/s / bare round trip's: made → stored %.2f / %.2f ms %s "
				"(%.2f ms of it the sender's pickup, its 10 ms poll)",
				p.fps, summarize_rounds(p.link_ms).median, summarize_rounds(p.bare_ms).median,
				cores.c_str(), summarize_rounds(p.link_pickup_ms).median),
		    text_printf("%.2f", whole.median), spread_text(whole, 2), "", "");
	summary_row(file, 1.35 + 0.01 * (double)index, "1",
		    text_printf("the same at %.0f pictures/s from the sender's take on: taken → stored %.2f / %.2f ms "
				"%s",
				p.fps, summarize_rounds(p.link_transfer_ms).median,
				summarize_rounds(p.bare_transfer_ms).median, cores.c_str()),
		    text_printf("%.2f", transfer.median), spread_text(transfer, 2), "", "");
}

/* ---- the mode ---- */

static std::vector<double> parse_paces(const char *text)
{
	std::vector<double> paces;
	for (const char *at = text; at && *at;) {
		char *end = nullptr;
		double fps = strtod(at, &end);
		if (end == at)
			break;
		if (fps > 0)
			paces.push_back(fps);
		at = *end == ',' ? end + 1 : end;
	}
	return paces;
}

int run_link(int argc, char **argv)
{
	int rounds = (int)bench_arg_double(argc, argv, "--rounds", 40);
	int variant_rounds = (int)bench_arg_double(argc, argv, "--variant-rounds", 20);
	size_t variants = (size_t)bench_arg_double(argc, argv, "--variants", CONFIG_COUNT - 1);
	std::vector<double> paces = parse_paces(bench_arg_text(argc, argv, "--pace", "30,60"));
	int pace_rounds_count = (int)bench_arg_double(argc, argv, "--pace-rounds", 20);
	double turn_s = bench_arg_double(argc, argv, "--turn-ms", 250) / 1000.0;
	double pace_turn_s = bench_arg_double(argc, argv, "--pace-turn-ms", 500) / 1000.0;
	double settle_s = bench_arg_double(argc, argv, "--settle-ms", 50) / 1000.0;
	const char *summary = bench_arg_text(argc, argv, "--summary", nullptr);
	const char *far_end = bench_arg_text(argc, argv, "--far-end", "echo");
	bool stand_in = strcmp(far_end, "stand-in") == 0;
	if (!stand_in && strcmp(far_end, "echo") != 0) {
		fprintf(stderr, "morvask-bench-filter: --far-end is echo or stand-in\n");
		return 2;
	}
	if (stand_in)
		variants = 0;
	if (!start_host(host_at(30)))
		return 1;
	on_take.store(publish_on_take);

	std::vector<throughput_result> throughputs;
	std::vector<pace_result> pace_results;
	picture_times *link_log = new picture_times(), *bare_log = new picture_times();
	int status = 0;
	for (size_t c = 0; c < std::min(CONFIG_COUNT, variants + 1) && status == 0; c++) {
		const link_config &config = configs[c];
		filter_sockbuf = config.filter_bytes;
		if (!bench_set_peer_sockbuf(config.peer_bytes)) {
			fprintf(stderr, "morvask-bench-filter: cannot size the far ends' buffers "
					"(MORVASK_BENCH_SOCKBUF_FILE)\n");
			status = 1;
			break;
		}
		bare_round_trip trip;
		if (!bare_round_trip_open(&trip, config.filter_bytes, bare_log)) {
			fprintf(stderr, "morvask-bench-filter: no bare echo: is morvask-bench-echo running?\n");
			status = 1;
			break;
		}
		obs_data_t *settings = uncapped_settings();
		uint64_t stored_before = reader_publishes.load();
		direct_filter *filter = static_cast<direct_filter *>(direct_filter_create(settings, nullptr));
		obs_data_release(settings);
		if (!filter) {
			fprintf(stderr, "morvask-bench-filter: create failed\n");
			bare_round_trip_close(&trip);
			status = 1;
			break;
		}
		link_publisher publisher;
		publisher.filter = filter;
		/* Both of the pictures that the publisher swaps, touched before the first is sent. */
		publisher.picture = static_cast<uint8_t *>(malloc(FRAME_BYTES));
		memset(publisher.picture, 0x80, FRAME_BYTES);
		mv_mutex_lock(&filter->mutex);
		memset(filter->input_frame, 0x80, FRAME_BYTES);
		mv_mutex_unlock(&filter->mutex);
		publisher.mode.store(PUBLISH_FLAT_OUT);
		publisher.published = 0;
		publisher.published_seen.store(0);
		publisher.stop.store(false);
		publisher.thread = std::thread(run_publisher, &publisher);

		if (!wait_for(reader_publishes, stored_before, first_picture_ms())) {
			fprintf(stderr, "%s", stand_in ? no_controller : no_controller_echo);
			status = 1;
		} else {
			set_publisher(&publisher, PUBLISH_KEEP_ALIVE, 0);
			link_run run = {&publisher, &trip, turn_s, settle_s};
			throughput_result result = {};
			throughput_rounds(&run, c == 0 ? rounds : variant_rounds, &result);
			result.filter_sndbuf = filter_sndbuf_granted.load();
			result.bare_sndbuf = trip.granted_sndbuf;
			throughputs.push_back(result);
			if (c == 0 && !stand_in) {
				run.settle_s = std::max(settle_s, 0.2);
				for (double fps : paces) {
					pace_result pace = {};
					pace_rounds(&run, fps, pace_rounds_count, pace_turn_s, link_log, bare_log,
						    &pace);
					pace_results.push_back(pace);
				}
			}
		}
		publisher.stop.store(true);
		publisher.thread.join();
		direct_filter_destroy(filter);
		instance.store(nullptr);
		free(publisher.picture);
		bare_round_trip_close(&trip);
	}
	on_take.store(nullptr);
	bench_set_peer_sockbuf(0);
	rig_stop();
	if (status != 0)
		return status;

	std::string other_buffers =
		throughputs.size() > 1 ? text_printf(" (%d for other buffers)", variant_rounds) : "";
	printf("### As fast as the sender takes pictures, %s: median (IQR) over rounds of %.0f ms turns, %d "
	       "rounds%s, %s\n\n",
	       stand_in ? "the filter through the stand-in controller" : "the filter through a bare echo",
	       turn_s * 1000, rounds, other_buffers.c_str(), bench_cores_text().c_str());
	print_throughput_head();
	for (size_t c = 0; c < throughputs.size(); c++)
		print_throughput_row(configs[c], throughputs[c]);
	printf("\nWhere the time goes, over all turns (the stages run at once, on different cores):\n\n");
	print_usage_head();
	for (size_t c = 0; c < throughputs.size(); c++) {
		print_usage_row(configs[c].label, "link", throughputs[c].link_usage, true);
		print_usage_row(configs[c].label, "bare round trip", throughputs[c].bare_usage, false);
	}
	if (!pace_results.empty()) {
		printf("\n### At the host's pace, default buffers: ms per picture, median (IQR) over %d rounds of %.0f "
		       "ms turns\n",
		       pace_rounds_count, pace_turn_s * 1000);
		print_pace(pace_results);
	}
	for (size_t c = 0; c < throughputs.size(); c++)
		summarize_throughput(summary, c, configs[c], throughputs[c], stand_in);
	for (size_t p = 0; p < pace_results.size(); p++)
		summarize_pace(summary, p, pace_results[p]);
	delete link_log;
	delete bare_log;
	return 0;
}
