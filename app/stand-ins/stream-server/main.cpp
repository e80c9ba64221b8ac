/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * morvask-stream-server: a stand-in for the redacted stream server that the
 * redacted video source connects to, so that the source can be run and tested.
 *
 * It listens on /tmp/morvask-<uid>.sock and sends every client 1280x720 BGRA
 * frame messages at --fps pictures a second (default 30). All clients are sent
 * the same newest picture; a client that reads slowly skips pictures and holds
 * up nobody else.
 *
 * Pictures: with --source auto (default), the direct controller's newest
 * processed picture while one younger than 0.5 s is at hand, read as a client
 * of /tmp/morvask-direct-output-<uid>.sock (a listener of another user is
 * refused); otherwise the test pattern. --source pattern sends only the
 * pattern, --source controller only processed pictures (nothing while none is
 * fresh).
 *
 * The test pattern, picture number n counting from 0 for each run:
 *   - eight vertical colour bars, 160 pixels wide, moved left by 8 pixels per picture;
 *   - the low 32 bits of n as 32 squares of 32x32 pixels in a row, the top-left one at
 *     (32, 32), most significant bit first: white (FF FF FF FF in B G R A) for 1,
 *     opaque black for 0;
 *   - n modulo 1000000 as six seven-segment digits in white on a black box in the middle.
 *
 * Lines on stdout, each flushed; tests and the demo script parse them:
 *   morvask-stream-server: listening: mode <name>, source <auto|pattern|controller>, fps <n>, socket <path>
 *       once, when the socket is ready
 *   morvask-stream-server: status: clients <n>, frames out <total>, fps out <x.x>, picture <what>, processed in <total>
 *       once a second: clients connected now; frames out counts whole 1280x720 messages sent to all clients; fps over
 *       the last second; what the last tick served: pattern, controller or none; pictures read from the controller
 *   morvask-stream-server: stopped: frames out <total>, clients <total accepted>, processed in <total>
 *       once, on SIGINT or SIGTERM, after the socket file is removed
 * Errors go to stderr. Exit codes: 0 after a signal, 1 when the socket cannot
 * be taken (another listener holds it) or a thread cannot start, 2 on a bad command line.
 */
#include <poll.h>
#include <stdio.h>

#include "server.h"
#include "stand-in-common.h"

const char stand_in_name[] = PROGRAM_NAME;

static bool open_stream_listener(listener *l)
{
	l->path = socket_path(STREAM_NAME);
	l->fd = -1;
	return claim_socket_path(l->path) && bind_listener(l);
}

static const char *serving(const server *s)
{
	if (s->config.source == SOURCE_PATTERN)
		return "pattern";
	if (s->serving_processed.load())
		return "controller";
	return s->config.source == SOURCE_AUTO ? "pattern" : "none";
}

static void print_status(server *s, size_t clients, uint64_t elapsed_ms, uint64_t *last_out)
{
	uint64_t out = s->frames_out.load();
	printf("%s: status: clients %zu, frames out %llu, fps out %.1f, picture %s, processed in %llu\n", PROGRAM_NAME,
	       clients, (unsigned long long)out, (double)(out - *last_out) * 1000.0 / (double)elapsed_ms, serving(s),
	       (unsigned long long)s->processed_in.load());
	fflush(stdout);
	*last_out = out;
}

/* The producer, and the controller link unless only the pattern is wanted; false if one cannot start. */
static bool start_threads(server *s, pthread_t *producer, pthread_t *link, bool *has_link)
{
	*has_link = false;
	if (pthread_create(producer, nullptr, producer_thread, s) != 0)
		return false;
	if (s->config.source == SOURCE_PATTERN)
		return true;
	if (pthread_create(link, nullptr, controller_link_thread, s) != 0) {
		server_stop(s);
		pthread_join(*producer, nullptr);
		return false;
	}
	*has_link = true;
	return true;
}

int main(int argc, char **argv)
{
	server_config config;
	int exit_code = 0;
	if (!parse_args(argc, argv, &config, &exit_code))
		return exit_code;
	if (!install_stop_signals())
		return 1;

	listener l;
	if (!open_stream_listener(&l))
		return 1;

	server s;
	server_init(&s, &config);
	pthread_t producer, link;
	bool has_link;
	if (!start_threads(&s, &producer, &link, &has_link)) {
		fprintf(stderr, "%s: cannot start its threads\n", PROGRAM_NAME);
		close_listener(&l);
		server_free(&s);
		return 1;
	}

	printf("%s: listening: mode %s, source %s, fps %u, socket %s\n", PROGRAM_NAME, mode_name(config.mode),
	       source_name(config.source), config.fps, l.path.c_str());
	fflush(stdout);

	std::vector<client *> clients;
	uint64_t last_status = monotonic_ns() / 1000000;
	uint64_t last_out = 0;
	while (!stop_signalled()) {
		pollfd fds[2] = {{l.fd, POLLIN, 0}, {stop_wake_fd(), POLLIN, 0}};
		poll(fds, 2, IO_WAIT_MS);
		if (fds[0].revents & POLLIN) {
			int fd = accept_peer(&l);
			if (fd >= 0)
				start_client(&s, &clients, fd);
		}
		reap_clients(&clients, false);

		uint64_t now = monotonic_ns() / 1000000;
		if (now - last_status >= 1000) {
			print_status(&s, clients.size(), now - last_status, &last_out);
			last_status = now;
		}
	}

	close_listener(&l);
	server_stop(&s);
	reap_clients(&clients, true);
	pthread_join(producer, nullptr);
	if (has_link)
		pthread_join(link, nullptr);
	printf("%s: stopped: frames out %llu, clients %llu, processed in %llu\n", PROGRAM_NAME,
	       (unsigned long long)s.frames_out.load(), (unsigned long long)s.clients_served.load(),
	       (unsigned long long)s.processed_in.load());
	fflush(stdout);
	server_free(&s);
	return 0;
}
