/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * morvask-bench-source: the redacted source's objects linked into a headless
 * host, with link-time seams that count the pictures it hands to the host's
 * asynchronous video path and the allocations its code makes.
 *
 *   throughput  pictures per second from a bare sender in this process (on
 *               the source's socket path) to the host, in rounds against the
 *               one-hop ceiling and the one hop with one copy at the
 *               receiving end (the host copies each picture into its frame
 *               cache); no stream server may be running
 *   memory      allocations per picture and resident memory over a long run
 *               against the stand-in stream server (started by the caller)
 *   latency     the time from a picture's send to the host frame that draws
 *               it, through the source against the host's own in-process
 *               asynchronous source given the same pictures; no stream
 *               server may be running
 *
 * --summary FILE appends the rows of the table of figures that
 * scripts/bench.sh prints at the end.
 */
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <util/platform.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "bare-link.h"
#include "bench-common.h"
#include "bench-rounds.h"
#include "frame-format.h"
#include "host-rig.h"
#include "names.h"
#include "redacted-source.h"

extern "C" {
int __real_pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*entry)(void *), void *arg);
void __real_obs_source_output_video(obs_source_t *source, const struct obs_source_frame *frame);
void *__real_malloc(size_t size);
void *__real_calloc(size_t count, size_t size);
}

static std::atomic<uint64_t> pictures_out; /* non-null frames handed to the host */
static bench_arrivals pictures_arrived;    /* the same, with the time of the last */
static std::atomic<uint64_t> own_allocs;   /* the source's own calls, on its receiver thread */

struct start_record {
	void *(*entry)(void *);
	void *arg;
};
static start_record starts[64];
static std::atomic<unsigned> next_start;

static void *tagged_start(void *data)
{
	start_record *record = static_cast<start_record *>(data);
	bench_thread_tag = TAG_SOURCE;
	return record->entry(record->arg);
}

extern "C" int __wrap_pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*entry)(void *), void *arg)
{
	if (entry != redacted_source_receive_thread)
		return __real_pthread_create(thread, attr, entry, arg);
	start_record *record = &starts[next_start.fetch_add(1) % 64];
	*record = {entry, arg};
	return __real_pthread_create(thread, attr, tagged_start, record);
}

extern "C" void __wrap_obs_source_output_video(obs_source_t *source, const struct obs_source_frame *frame)
{
	__real_obs_source_output_video(source, frame);
	if (frame) {
		pictures_out.fetch_add(1, std::memory_order_relaxed);
		pictures_arrived.arrive();
	}
}

extern "C" void *__wrap_malloc(size_t size)
{
	if (bench_thread_tag == TAG_SOURCE)
		own_allocs.fetch_add(1, std::memory_order_relaxed);
	return __real_malloc(size);
}

extern "C" void *__wrap_calloc(size_t count, size_t size)
{
	if (bench_thread_tag == TAG_SOURCE)
		own_allocs.fetch_add(1, std::memory_order_relaxed);
	return __real_calloc(count, size);
}

static void register_latency_types();

static std::string socket_path()
{
	char path[108];
	snprintf(path, sizeof(path), CHANNEL_PATH_PATTERN, REDACTED_CHANNEL, (unsigned)getuid());
	return path;
}

static bool start_host(const rig_options &options = rig_options())
{
	if (!rig_start(options)) {
		fprintf(stderr, "morvask-bench-source: the host did not start (is DISPLAY set?)\n");
		return false;
	}
	if (!obs_module_load()) {
		fprintf(stderr, "morvask-bench-source: the source did not register\n");
		return false;
	}
	register_latency_types();
	rig_finish_loading();
	return true;
}

/* How long the first picture may take: a failed connect, its pause and a receive time-out, plus a slack. */
static int first_picture_ms()
{
	return RECEIVE_TIMEOUT_MS + RECONNECT_PAUSE_MS + (int)rig_slack_ms(90);
}

static bool wait_for_pictures(uint64_t above, int timeout_ms)
{
	uint64_t end = bench_now_ns() + (uint64_t)timeout_ms * 1000000ULL;
	while (pictures_out.load() <= above) {
		if (bench_now_ns() > end)
			return false;
		bench_sleep_ms(5);
	}
	return true;
}

/*
 * ---- the bare sender: frame messages as fast as the socket takes them, 1 MiB a call ----
 *
 * While another subject has its turn it sends one picture every 200 ms, so
 * that the source's 2 s receive time-out never ends the connection.
 */

#define KEEP_ALIVE_US 200000

struct bare_server {
	int fd = -1;
	ino_t inode = 0;
	std::atomic<bool> stop{false};
	std::atomic<bool> flat_out{true};
	std::atomic<uint64_t> sent{0};
	std::thread thread;
};

static bool send_message(int fd, const uint8_t *message, size_t length)
{
	size_t done = 0;
	while (done < length) {
		ssize_t moved = send(fd, message + done, std::min(length - done, (size_t)1048576), MSG_NOSIGNAL);
		if (moved <= 0)
			return false;
		done += (size_t)moved;
	}
	return true;
}

/*
 * The next client of a bare server, with a send time-out, or -1 when none
 * came within 200 ms (the caller looks at its stop flag and asks again).
 */
static int accept_client(bare_server *server)
{
	int client = accept(server->fd, nullptr, nullptr);
	if (client < 0)
		return -1;
	timeval send_wait = {1, 0};
	setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &send_wait, sizeof(send_wait));
	return client;
}

static void serve(bare_server *server)
{
	std::vector<uint8_t> message(FRAME_HEADER_BYTES + FRAME_BYTES, 0x40);
	memcpy(message.data(), FRAME_HEADER, FRAME_HEADER_BYTES);
	timeval wait = {0, 200000};
	setsockopt(server->fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
	while (!server->stop.load()) {
		int client = accept_client(server);
		if (client < 0)
			continue;
		while (!server->stop.load() && send_message(client, message.data(), message.size())) {
			server->sent.fetch_add(1, std::memory_order_relaxed);
			for (int waited = 0; !server->flat_out.load() && !server->stop.load() && waited < KEEP_ALIVE_US;
			     waited += 5000)
				usleep(5000);
		}
		close(client);
	}
}

/*
 * Refuses a path where someone listens (a stream server or the tests); replaces only a dead socket file.
 * The server's thread runs entry.
 */
static bool server_start(bare_server &server, void (*entry)(bare_server *) = serve)
{
	std::string path = socket_path();
	sockaddr_un addr = {};
	addr.sun_family = AF_UNIX;
	snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());

	int probe = socket(AF_UNIX, SOCK_STREAM, 0);
	bool live = connect(probe, (const sockaddr *)&addr, sizeof(addr)) == 0;
	close(probe);
	if (live) {
		fprintf(stderr,
			"morvask-bench-source: %s has a listener (a stream server or the tests): stop it first\n",
			path.c_str());
		return false;
	}
	struct stat st;
	if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == getuid())
		unlink(path.c_str());

	server.fd = socket(AF_UNIX, SOCK_STREAM, 0);
	if (bind(server.fd, (const sockaddr *)&addr, sizeof(addr)) != 0 || listen(server.fd, 4) != 0) {
		fprintf(stderr, "morvask-bench-source: cannot listen on %s: %s\n", path.c_str(), strerror(errno));
		close(server.fd);
		return false;
	}
	if (stat(path.c_str(), &st) == 0)
		server.inode = st.st_ino;
	server.thread = std::thread(entry, &server);
	return true;
}

static void server_stop(bare_server &server)
{
	server.stop.store(true);
	server.thread.join();
	close(server.fd);
	struct stat st;
	std::string path = socket_path();
	if (stat(path.c_str(), &st) == 0 && st.st_ino == server.inode)
		unlink(path.c_str());
}

static void release_source(obs_source_t *source)
{
	rig_show(nullptr);
	obs_source_release(source);
	obs_wait_for_destroy_queue();
}

/* ---- throughput: rounds of the source, the one-hop ceiling and the one hop with a copy ---- */

static std::string median_iqr(const std::vector<double> &values, int decimals)
{
	round_summary s = summarize_rounds(values);
	return text_printf("%.*f (%.*f-%.*f)", decimals, s.median, decimals, s.p25, decimals, s.p75);
}

static int run_throughput(int argc, char **argv)
{
	int rounds = (int)bench_arg_double(argc, argv, "--rounds", 30);
	double turn_s = bench_arg_double(argc, argv, "--turn-ms", 250) / 1000.0;
	double settle_s = bench_arg_double(argc, argv, "--settle-ms", 50) / 1000.0;
	const char *summary = bench_arg_text(argc, argv, "--summary", nullptr);
	if (!start_host())
		return 1;

	bare_server server;
	if (!server_start(server)) {
		rig_stop();
		return 1;
	}
	obs_source_t *source = obs_source_create(SOURCE_ID, "bench redacted", nullptr, nullptr);
	rig_show(source);
	int status = 0;
	std::vector<double> source_rate, hop, hop_copy, source_hop, source_hop_copy, sent_rate;
	if (!wait_for_pictures(0, first_picture_ms())) {
		fprintf(stderr, "morvask-bench-source: the source showed no picture from the bare sender\n");
		status = 1;
	}
	for (int round = 0; round < rounds && status == 0; round++) {
		double rate[3] = {0, 0, 0};
		for (int turn = 0; turn < 3; turn++) {
			int subject = (round + turn) % 3;
			if (subject == 0) {
				server.flat_out.store(true);
				bench_sleep_ms((uint32_t)(settle_s * 1000));
				/* The rate runs from an arrival of this turn, as the link's does (filter-link.cpp). */
				pictures_arrived.wait_since(bench_now_ns(), 1000);
				uint64_t start = bench_now_ns(), out0, out0_ns, out1, out1_ns;
				uint64_t sent0 = server.sent.load();
				pictures_arrived.read(&out0, &out0_ns);
				bench_sleep_ms((uint32_t)(turn_s * 1000));
				pictures_arrived.read(&out1, &out1_ns);
				double elapsed = (double)(bench_now_ns() - start) / 1e9;
				rate[0] = bench_arrival_rate(out0, out0_ns, out1, out1_ns);
				sent_rate.push_back((double)(server.sent.load() - sent0) / elapsed);
				server.flat_out.store(false);
			} else {
				rate[subject] = bench_one_hop(turn_s, settle_s, 0, subject == 2, nullptr);
			}
		}
		source_rate.push_back(rate[0]);
		hop.push_back(rate[1]);
		hop_copy.push_back(rate[2]);
		source_hop.push_back(rate[1] > 0 ? rate[0] / rate[1] : 0);
		source_hop_copy.push_back(rate[2] > 0 ? rate[0] / rate[2] : 0);
	}
	release_source(source);
	server_stop(server);

	if (status == 0) {
		round_summary ratio = summarize_rounds(source_hop), fair = summarize_rounds(source_hop_copy);
		printf("Median (IQR) over %d rounds of %.0f ms turns, %s:\n\n", rounds, turn_s * 1000,
		       bench_cores_text().c_str());
		printf("| figure | pictures/s | one hop pictures/s | one hop + copy pictures/s | / one hop | target | "
		       "| / one hop + copy |\n");
		printf("|---|---|---|---|---|---|---|---|\n");
		printf("| bare sender -> source -> obs_source_output_video | %s (sent %s) | %s | %s | %s | >= 0.80 | "
		       "%s | "
		       "%s |\n",
		       median_iqr(source_rate, 0).c_str(), median_iqr(sent_rate, 0).c_str(), median_iqr(hop, 0).c_str(),
		       median_iqr(hop_copy, 0).c_str(), median_iqr(source_hop, 2).c_str(),
		       bench_verdict(ratio.median >= 0.8), median_iqr(source_hop_copy, 2).c_str());
		double rate = summarize_rounds(source_rate).median;
		summary_row(summary, 7.0, "7",
			    text_printf("source / one-hop ceiling (%.0f / %.0f pictures/s %s)", rate,
					summarize_rounds(hop).median, bench_cores_text().c_str()),
			    text_printf("%.2f", ratio.median), spread_text(ratio, 2), "≥ 0.8",
			    ratio.median >= 0.8 ? "met" : "missed");
		summary_row(summary, 7.1, "7",
			    text_printf("source / one hop with one copy at the receiving end, as the host's into its "
					"frame cache (%.0f / %.0f pictures/s %s)",
					rate, summarize_rounds(hop_copy).median, bench_cores_text().c_str()),
			    text_printf("%.2f", fair.median), spread_text(fair, 2), "", "");
	}
	rig_stop();
	return status;
}

/* ---- memory: allocations and resident memory against the stand-in stream server ---- */

static int run_memory(int argc, char **argv)
{
	double seconds = bench_arg_double(argc, argv, "--seconds", 60.0);
	double offered = bench_arg_double(argc, argv, "--offered-fps", 120.0);
	const char *summary = bench_arg_text(argc, argv, "--summary", nullptr);
	double settle_s = bench_arg_double(argc, argv, "--settle-seconds", 5.0);
	if (seconds < settle_s + 2.0)
		seconds = settle_s + 2.0;
	if (!start_host())
		return 1;
	uint64_t start = bench_now_ns();
	obs_source_t *source = obs_source_create(SOURCE_ID, "bench redacted", nullptr, nullptr);
	rig_show(source);
	if (!wait_for_pictures(0, first_picture_ms())) {
		fprintf(stderr, "morvask-bench-source: no picture: is the stand-in stream server running?\n");
		release_source(source);
		rig_stop();
		return 1;
	}
	uint64_t settle_at = start + (uint64_t)(settle_s * 1e9);
	while (bench_now_ns() < settle_at)
		bench_sleep_ms(10);
	uint64_t rss0 = bench_rss_bytes(), pics0 = pictures_out.load(), own0 = own_allocs.load();
	uint64_t all0 = bench_allocs[TAG_SOURCE].load(), t0 = bench_now_ns();
	uint64_t end_at = start + (uint64_t)(seconds * 1e9);
	while (bench_now_ns() < end_at)
		bench_sleep_ms(10);
	uint64_t rss1 = bench_rss_bytes(), pics1 = pictures_out.load(), own1 = own_allocs.load();
	uint64_t all1 = bench_allocs[TAG_SOURCE].load(), t1 = bench_now_ns();
	release_source(source);

	double window = (double)(t1 - t0) / 1e9;
	double pictures = (double)(pics1 - pics0);
	double own_per = (double)(own1 - own0) / pictures, all_per = (double)(all1 - all0) / pictures;
	double growth = (double)rss1 / (double)rss0;
	printf("| figure | value | target | |\n");
	printf("|---|---|---|---|\n");
	printf("| pictures/s from the stand-in server / its --fps %.0f | %.0f / %.0f = %.2f | >= 0.95 | %s |\n",
	       offered, pictures / window, offered, pictures / window / offered,
	       bench_verdict(pictures / window / offered >= 0.95));
	printf("| the source's own allocations per picture (%.0f pictures) | %.3f | 1 | %s |\n", pictures, own_per,
	       bench_verdict(own_per > 0.99 && own_per < 1.01));
	printf("| all allocations on its receiver thread per picture (incl. libobs) | %.3f | 1 | %s |\n", all_per,
	       bench_verdict(all_per > 0.99 && all_per < 1.01));
	printf("| resident memory after %.0f s / after %.0f s | %.1f / %.1f MiB = %.3f | <= 1.02 (no growth) | %s |\n",
	       (double)(t1 - start) / 1e9, settle_s, (double)rss1 / 1048576.0, (double)rss0 / 1048576.0, growth,
	       bench_verdict(growth <= 1.02));
	double delivered = pictures / window / offered;
	summary_row(summary, 5.4, "5",
		    text_printf("source: own allocations per picture (%.0f pictures), all on its thread %.3f", pictures,
				all_per),
		    text_printf("%.3f", own_per), "", "1", own_per > 0.99 && own_per < 1.01 ? "met" : "missed");
	summary_row(summary, 5.5, "5",
		    text_printf("source: resident memory after %.0f s / after %.0f s (%.1f MiB)",
				(double)(t1 - start) / 1e9, settle_s, (double)rss1 / 1048576.0),
		    text_printf("%.3f", growth), "", "≤ 1.02", growth <= 1.02 ? "met" : "missed");
	summary_row(summary, 7.2, "7", text_printf("source / the stand-in server's %.0f pictures/s", offered),
		    text_printf("%.2f", delivered), "", "≥ 0.95", delivered >= 0.95 ? "met" : "missed");
	rig_stop();
	return 0;
}

/*
 * ---- latency: from a picture's send to the host frame that draws it ----
 *
 * One sender thread makes numbered pictures and gives each, in turns, to one
 * of three subjects. It sends a little slower than the host makes frames (29
 * pictures a second to 30 frames with 1 s turns), so that the pictures' phase
 * against the host's frames, which sets how long each waits for a frame,
 * goes once through a whole frame interval in every turn, whatever the
 * subject:
 *
 *   the source      sent as a frame message on the source's socket, which the
 *                   source receives and hands to obs_source_output_video
 *   in-process      a bare asynchronous source of this program, which gets
 *                   the same picture straight from obs_source_output_video,
 *                   stamped with the time, unbuffered: the host's own path,
 *                   the baseline
 *   buffered        the same bare source with the host's default buffering
 *                   of asynchronous frames by their stamps
 *
 * Every subject gets every picture, as a live stream would, the one shown in
 * the turn first: only that one is drawn, and measured. A picture is one
 * colour that carries its number. A probe filter on each subject draws it
 * into a small texture at every frame and reads the colour back: the first
 * frame that shows a number is when that picture was drawn. A picture that
 * the host replaced by a newer one in the same frame is never drawn, and not
 * counted.
 */

#define BARE_ASYNC_ID "morvask_bench_bare_async"
#define PROBE_ID      "morvask_bench_probe"
#define PROBE_SIZE    8
/* Numbers are 16 bits (blue and green); red marks a numbered picture. */
#define NUMBER_LIMIT 65536
#define NUMBER_MARK  0xA0

enum latency_subject { SUBJECT_SOURCE, SUBJECT_IN_PROCESS, SUBJECT_BUFFERED, SUBJECT_COUNT };

static std::atomic<uint64_t> sent_at[SUBJECT_COUNT][NUMBER_LIMIT];
static std::atomic<uint64_t> drawn_at[SUBJECT_COUNT][NUMBER_LIMIT];

static void fill_numbered(uint8_t *picture, uint32_t number)
{
	uint32_t pixel = 0xFF000000u | (uint32_t)NUMBER_MARK << 16 | (number & 0xFFFFu);
	uint32_t *pixels = reinterpret_cast<uint32_t *>(picture);
	for (size_t i = 0; i < FRAME_BYTES / 4; i++)
		pixels[i] = pixel;
}

/* ---- the probe: a filter that reads back the colour its target shows ---- */

struct probe {
	obs_source_t *context;
	int subject;
	gs_texrender_t *texrender;
	gs_stagesurf_t *stagesurf;
};

static const char *probe_name(void *)
{
	return "bench probe";
}

static void *probe_create(obs_data_t *settings, obs_source_t *context)
{
	probe *p = new probe();
	p->context = context;
	p->subject = (int)obs_data_get_int(settings, "subject");
	obs_enter_graphics();
	p->texrender = gs_texrender_create(GS_BGRA, GS_ZS_NONE);
	p->stagesurf = gs_stagesurface_create(PROBE_SIZE, PROBE_SIZE, GS_BGRA);
	obs_leave_graphics();
	return p;
}

static void probe_destroy(void *data)
{
	probe *p = static_cast<probe *>(data);
	obs_enter_graphics();
	gs_texrender_destroy(p->texrender);
	gs_stagesurface_destroy(p->stagesurf);
	obs_leave_graphics();
	delete p;
}

static void probe_render(void *data, gs_effect_t *)
{
	probe *p = static_cast<probe *>(data);
	obs_source_t *target = obs_filter_get_target(p->context);
	uint32_t width = target ? obs_source_get_base_width(target) : 0;
	uint32_t height = target ? obs_source_get_base_height(target) : 0;
	if (width == 0 || height == 0)
		return;
	gs_texrender_reset(p->texrender);
	if (!gs_texrender_begin(p->texrender, PROBE_SIZE, PROBE_SIZE))
		return;
	struct vec4 clear_color;
	vec4_zero(&clear_color);
	gs_clear(GS_CLEAR_COLOR, &clear_color, 0.0f, 0);
	gs_ortho(0.0f, (float)width, 0.0f, (float)height, -100.0f, 100.0f);
	gs_blend_state_push();
	gs_blend_function(GS_BLEND_ONE, GS_BLEND_ZERO);
	obs_source_video_render(target);
	gs_blend_state_pop();
	gs_texrender_end(p->texrender);
	gs_stage_texture(p->stagesurf, gs_texrender_get_texture(p->texrender));
	uint8_t *pixels = nullptr;
	uint32_t pitch = 0;
	if (!gs_stagesurface_map(p->stagesurf, &pixels, &pitch))
		return;
	const uint8_t *px = pixels + (size_t)(PROBE_SIZE / 2) * pitch + (PROBE_SIZE / 2) * 4;
	uint32_t number = (uint32_t)px[0] | (uint32_t)px[1] << 8;
	bool numbered = px[2] == NUMBER_MARK;
	gs_stagesurface_unmap(p->stagesurf);
	uint64_t expected = 0;
	if (numbered)
		drawn_at[p->subject][number].compare_exchange_strong(expected, bench_now_ns());
}

/* The bare asynchronous source: the host's own path for pictures handed to obs_source_output_video. */
static const char *bare_async_name(void *)
{
	return "bench in-process async source";
}

static void *bare_async_create(obs_data_t *, obs_source_t *source)
{
	return source;
}

static void bare_async_destroy(void *) {}

static void register_latency_types()
{
	static struct obs_source_info probe_info = {};
	probe_info.id = PROBE_ID;
	probe_info.type = OBS_SOURCE_TYPE_FILTER;
	probe_info.output_flags = OBS_SOURCE_VIDEO | OBS_SOURCE_CUSTOM_DRAW;
	probe_info.get_name = probe_name;
	probe_info.create = probe_create;
	probe_info.destroy = probe_destroy;
	probe_info.video_render = probe_render;
	obs_register_source(&probe_info);

	static struct obs_source_info bare_info = {};
	bare_info.id = BARE_ASYNC_ID;
	bare_info.type = OBS_SOURCE_TYPE_INPUT;
	bare_info.output_flags = OBS_SOURCE_ASYNC_VIDEO;
	bare_info.get_name = bare_async_name;
	bare_info.create = bare_async_create;
	bare_info.destroy = bare_async_destroy;
	obs_register_source(&bare_info);
}

/* What the sender gives its pictures to, set by the turns. */
static std::atomic<int> latency_turn{SUBJECT_SOURCE};
/* The subjects, for the sender. */
static obs_source_t *latency_subjects[SUBJECT_COUNT];
static std::atomic<uint32_t> last_number{0};
/* The sender's pace, pictures a second. */
static double latency_pace = 29.0;

/* The next number, skipping 0 (never drawn: a blank texture reads as 0) and wrapping at NUMBER_LIMIT. */
static uint32_t next_number()
{
	uint32_t number = last_number.load() % (NUMBER_LIMIT - 1) + 1;
	for (int subject = 0; subject < SUBJECT_COUNT; subject++) {
		sent_at[subject][number].store(0);
		drawn_at[subject][number].store(0);
	}
	last_number.store(number);
	return number;
}

static void serve_numbered(bare_server *server)
{
	std::vector<uint8_t> message(FRAME_HEADER_BYTES + FRAME_BYTES);
	memcpy(message.data(), FRAME_HEADER, FRAME_HEADER_BYTES);
	uint8_t *picture = message.data() + FRAME_HEADER_BYTES;
	struct obs_source_frame frame;
	memset(&frame, 0, sizeof(frame));
	frame.data[0] = picture;
	frame.linesize[0] = FRAME_STRIDE;
	frame.width = FRAME_WIDTH;
	frame.height = FRAME_HEIGHT;
	frame.format = VIDEO_FORMAT_BGRA;
	timeval wait = {0, 200000};
	setsockopt(server->fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
	while (!server->stop.load()) {
		int client = accept_client(server);
		if (client < 0)
			continue;
		uint64_t epoch = bench_now_ns(), index = 0;
		bool connected = true;
		while (!server->stop.load() && connected) {
			uint64_t due = pace_due_ns(epoch, latency_pace, &index);
			if (bench_now_ns() < due) {
				bench_sleep_until_ns(std::min(due, bench_now_ns() + 2000000));
				continue;
			}
			index++;
			uint32_t number = next_number();
			fill_numbered(picture, number);
			int shown = latency_turn.load();
			for (int k = 0; k < SUBJECT_COUNT; k++) {
				int subject = (shown + k) % SUBJECT_COUNT;
				sent_at[subject][number].store(bench_now_ns());
				if (subject == SUBJECT_SOURCE) {
					connected = send_message(client, message.data(), message.size());
					server->sent.fetch_add(1, std::memory_order_relaxed);
				} else {
					frame.timestamp = os_gettime_ns();
					obs_source_output_video(latency_subjects[subject], &frame);
				}
			}
		}
		close(client);
	}
}

/* The times of the pictures numbered first .. end - 1 (ms, in order of number) that a frame drew. */
static std::vector<double> drawn_latencies(int subject, uint32_t first, uint32_t end, size_t *offered)
{
	std::vector<double> ms;
	*offered = 0;
	for (uint32_t number = first; number != end; number = number % (NUMBER_LIMIT - 1) + 1) {
		uint64_t sent = sent_at[subject][number].load(), drawn = drawn_at[subject][number].load();
		if (sent == 0)
			continue;
		(*offered)++;
		if (drawn > sent)
			ms.push_back((double)(drawn - sent) / 1e6);
	}
	return ms;
}

struct subject_figures {
	const char *name;
	std::vector<double> round_median_ms;
	std::vector<double> samples_ms;
	size_t offered = 0;
};

static std::string percentiles_text(const std::vector<double> &samples, double scale, int decimals)
{
	return text_printf("%.*f (%.*f-%.*f)", decimals, bench_percentile(samples, 0.5) * scale, decimals,
			   bench_percentile(samples, 0.25) * scale, decimals, bench_percentile(samples, 0.75) * scale);
}

static int run_latency(int argc, char **argv)
{
	int rounds = (int)bench_arg_double(argc, argv, "--rounds", 12);
	double turn_s = bench_arg_double(argc, argv, "--turn-ms", 1000) / 1000.0;
	double settle_s = bench_arg_double(argc, argv, "--settle-ms", 400) / 1000.0;
	uint32_t fps = (uint32_t)bench_arg_double(argc, argv, "--fps", 30);
	const char *summary = bench_arg_text(argc, argv, "--summary", nullptr);
	/* One frame interval of drift a turn. */
	double turn_frames = std::max(turn_s * fps, 1.0);
	latency_pace = fps * turn_frames / (turn_frames + 1.0);
	rig_options options;
	options.fps = fps;
	if (fps == 0 || !start_host(options))
		return 1;

	obs_source_t *subjects[SUBJECT_COUNT];
	obs_source_t *probes[SUBJECT_COUNT];
	subjects[SUBJECT_SOURCE] = obs_source_create(SOURCE_ID, "bench redacted", nullptr, nullptr);
	subjects[SUBJECT_IN_PROCESS] = obs_source_create(BARE_ASYNC_ID, "bench in-process", nullptr, nullptr);
	subjects[SUBJECT_BUFFERED] = obs_source_create(BARE_ASYNC_ID, "bench buffered", nullptr, nullptr);
	obs_source_set_async_unbuffered(subjects[SUBJECT_IN_PROCESS], true);
	for (int i = 0; i < SUBJECT_COUNT; i++) {
		latency_subjects[i] = subjects[i];
		obs_data_t *settings = obs_data_create();
		obs_data_set_int(settings, "subject", i);
		probes[i] = obs_source_create(PROBE_ID, "bench probe", settings, nullptr);
		obs_data_release(settings);
		obs_source_filter_add(subjects[i], probes[i]);
	}
	bool source_unbuffered = obs_source_async_unbuffered(subjects[SUBJECT_SOURCE]);

	bare_server server;
	int status = server_start(server, serve_numbered) ? 0 : 1;
	subject_figures figures[SUBJECT_COUNT];
	figures[SUBJECT_SOURCE].name =
		source_unbuffered ? "the source (unbuffered)" : "the source (buffered by the host)";
	figures[SUBJECT_IN_PROCESS].name = "in-process async source, unbuffered (baseline)";
	figures[SUBJECT_BUFFERED].name = "in-process async source, the host's buffering";
	std::vector<double> source_ratio, buffered_ratio;
	latency_turn.store(SUBJECT_SOURCE);
	rig_show(subjects[SUBJECT_SOURCE]);
	if (status == 0 && !wait_for_pictures(0, first_picture_ms())) {
		fprintf(stderr, "morvask-bench-source: the source showed no picture from the bare sender\n");
		status = 1;
	}
	for (int round = 0; round < rounds && status == 0; round++) {
		double median[SUBJECT_COUNT] = {0, 0, 0};
		for (int turn = 0; turn < SUBJECT_COUNT; turn++) {
			int subject = (round + turn) % SUBJECT_COUNT;
			latency_turn.store(subject);
			rig_show(subjects[subject]);
			bench_sleep_ms((uint32_t)(settle_s * 1000));
			uint32_t first = last_number.load() % (NUMBER_LIMIT - 1) + 1;
			bench_sleep_ms((uint32_t)(turn_s * 1000));
			uint32_t end = last_number.load() % (NUMBER_LIMIT - 1) + 1;
			/* The last pictures of the turn get their frames; the host holds a buffered one longest. */
			bench_sleep_ms(400);
			size_t offered = 0;
			std::vector<double> ms = drawn_latencies(subject, first, end, &offered);
			figures[subject].offered += offered;
			figures[subject].samples_ms.insert(figures[subject].samples_ms.end(), ms.begin(), ms.end());
			median[subject] = bench_percentile(ms, 0.5);
			figures[subject].round_median_ms.push_back(median[subject]);
		}
		double baseline = median[SUBJECT_IN_PROCESS];
		if (baseline > 0) {
			source_ratio.push_back(median[SUBJECT_SOURCE] / baseline);
			buffered_ratio.push_back(median[SUBJECT_BUFFERED] / baseline);
		}
	}
	rig_show(nullptr);
	for (int i = 0; i < SUBJECT_COUNT; i++) {
		obs_source_filter_remove(subjects[i], probes[i]);
		obs_source_release(probes[i]);
	}
	/* The sender hands pictures to the bare sources until it stops. */
	if (server.fd != -1)
		server_stop(server);
	for (int i = 0; i < SUBJECT_COUNT; i++)
		obs_source_release(subjects[i]);
	obs_wait_for_destroy_queue();

	if (status == 0 && source_ratio.empty()) {
		fprintf(stderr, "morvask-bench-source: no round had a drawn picture of the baseline\n");
		status = 1;
	}
	if (status == 0) {
		double interval_ms = 1000.0 / fps;
		std::string cores = bench_cores_text();
		printf("Send -> drawn, %.1f pictures/s to a host at %u fps, %s: over all timed pictures, median "
		       "(IQR); ratios over %zu rounds of %.0f ms turns\n\n",
		       latency_pace, fps, cores.c_str(), source_ratio.size(), turn_s * 1000);
		printf("| subject | pictures drawn / sent | send -> drawn, ms | in host frame intervals | / baseline, "
		       "median (IQR) over rounds |\n");
		printf("|---|---|---|---|---|\n");
		for (int i = 0; i < SUBJECT_COUNT; i++) {
			const subject_figures &f = figures[i];
			std::string ratio = i == SUBJECT_SOURCE     ? median_iqr(source_ratio, 2)
					    : i == SUBJECT_BUFFERED ? median_iqr(buffered_ratio, 2)
								    : std::string("1");
			printf("| %s | %zu / %zu | %s | %s | %s |\n", f.name, f.samples_ms.size(), f.offered,
			       percentiles_text(f.samples_ms, 1.0, 1).c_str(),
			       percentiles_text(f.samples_ms, 1.0 / interval_ms, 2).c_str(), ratio.c_str());
		}
		round_summary ratio = summarize_rounds(source_ratio), buffered = summarize_rounds(buffered_ratio);
		const std::vector<double> &source_ms = figures[SUBJECT_SOURCE].samples_ms;
		const std::vector<double> &base_ms = figures[SUBJECT_IN_PROCESS].samples_ms;
		const std::vector<double> &buffered_ms = figures[SUBJECT_BUFFERED].samples_ms;
		summary_row(summary, 8.0, "8",
			    text_printf("redacted stream, send → drawn: %s / the host's in-process async source, "
					"unbuffered (median %s / %s ms, IQR over pictures; %s / %s host frame "
					"intervals at %u fps; %s)",
					figures[SUBJECT_SOURCE].name, percentiles_text(source_ms, 1.0, 1).c_str(),
					percentiles_text(base_ms, 1.0, 1).c_str(),
					percentiles_text(source_ms, 1.0 / interval_ms, 2).c_str(),
					percentiles_text(base_ms, 1.0 / interval_ms, 2).c_str(), fps, cores.c_str()),
			    text_printf("%.2f", ratio.median), spread_text(ratio, 2), "", "");
		summary_row(summary, 8.1, "8",
			    text_printf("the in-process async source with the host's buffering / unbuffered (median %s "
					"ms, %s host frame intervals; %s)",
					percentiles_text(buffered_ms, 1.0, 1).c_str(),
					percentiles_text(buffered_ms, 1.0 / interval_ms, 2).c_str(), cores.c_str()),
			    text_printf("%.2f", buffered.median), spread_text(buffered, 2), "", "");
	}
	rig_stop();
	return status;
}

int main(int argc, char **argv)
{
	const char *mode = argc > 1 ? argv[1] : "";
	if (strcmp(mode, "throughput") == 0)
		return run_throughput(argc, argv);
	if (strcmp(mode, "memory") == 0)
		return run_memory(argc, argv);
	if (strcmp(mode, "latency") == 0)
		return run_latency(argc, argv);
	fprintf(stderr,
		"usage: morvask-bench-source throughput [--rounds N] [--turn-ms MS] [--settle-ms MS] [--summary FILE]\n"
		"       morvask-bench-source memory [--seconds S] [--settle-seconds S] [--offered-fps N] [--summary "
		"FILE]\n"
		"       morvask-bench-source latency [--rounds N] [--turn-ms MS] [--settle-ms MS] [--fps N] [--summary "
		"FILE]\n"
		"Needs DISPLAY. throughput and latency listen on /tmp/morvask-<uid>.sock themselves (no stream server\n"
		"may run);\n"
		"memory needs the stand-in stream server. Not while the test suite runs.\n");
	return 2;
}
