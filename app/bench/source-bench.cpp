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
#include "redacted-source.h"

#define SOURCE_ID "morvask_redacted_video"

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
	if (entry != receive_frames)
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

static std::string socket_path()
{
	return "/tmp/morvask-" + std::to_string((unsigned)getuid()) + ".sock";
}

static bool start_host()
{
	if (!rig_start()) {
		fprintf(stderr, "morvask-bench-source: the host did not start (is DISPLAY set?)\n");
		return false;
	}
	if (!obs_module_load()) {
		fprintf(stderr, "morvask-bench-source: the source did not register\n");
		return false;
	}
	rig_finish_loading();
	return true;
}

/* The source's own waits: its receive time-out and its pause before a new connection. */
#define SOURCE_RECEIVE_TIMEOUT_MS 2000
#define SOURCE_RECONNECT_PAUSE_MS 250

/* How long the first picture may take: a failed connect, its pause and a receive time-out, plus a slack. */
static int first_picture_ms()
{
	return SOURCE_RECEIVE_TIMEOUT_MS + SOURCE_RECONNECT_PAUSE_MS + (int)rig_slack_ms(90);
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

static void serve(bare_server *server)
{
	std::vector<uint8_t> message(FRAME_HEADER_BYTES + FRAME_BYTES, 0x40);
	memcpy(message.data(), FRAME_HEADER, FRAME_HEADER_BYTES);
	timeval wait = {0, 200000};
	setsockopt(server->fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
	while (!server->stop.load()) {
		int client = accept(server->fd, nullptr, nullptr);
		if (client < 0)
			continue;
		timeval send_wait = {1, 0};
		setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &send_wait, sizeof(send_wait));
		while (!server->stop.load() && send_message(client, message.data(), message.size())) {
			server->sent.fetch_add(1, std::memory_order_relaxed);
			for (int waited = 0; !server->flat_out.load() && !server->stop.load() && waited < KEEP_ALIVE_US;
			     waited += 5000)
				usleep(5000);
		}
		close(client);
	}
}

/* Refuses a path where someone listens (a stream server or the tests); replaces only a dead socket file. */
static bool server_start(bare_server &server)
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
	server.thread = std::thread(serve, &server);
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
		printf("Median (IQR) over %d rounds of %.0f ms turns:\n\n", rounds, turn_s * 1000);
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
			    text_printf("source / one-hop ceiling (%.0f / %.0f pictures/s)", rate,
					summarize_rounds(hop).median),
			    text_printf("%.2f", ratio.median), spread_text(ratio, 2), "≥ 0.8",
			    ratio.median >= 0.8 ? "met" : "missed");
		summary_row(summary, 7.1, "7",
			    text_printf("source / one hop with one copy at the receiving end, as the host's into its "
					"frame cache (%.0f / %.0f pictures/s)",
					rate, summarize_rounds(hop_copy).median),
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

int main(int argc, char **argv)
{
	const char *mode = argc > 1 ? argv[1] : "";
	if (strcmp(mode, "throughput") == 0)
		return run_throughput(argc, argv);
	if (strcmp(mode, "memory") == 0)
		return run_memory(argc, argv);
	fprintf(stderr,
		"usage: morvask-bench-source throughput [--rounds N] [--turn-ms MS] [--settle-ms MS] [--summary FILE]\n"
		"       morvask-bench-source memory [--seconds S] [--settle-seconds S] [--offered-fps N] [--summary "
		"FILE]\n"
		"Needs DISPLAY. throughput listens on /tmp/morvask-<uid>.sock itself (no stream server may run);\n"
		"memory needs the stand-in stream server. Not while the test suite runs.\n");
	return 2;
}
