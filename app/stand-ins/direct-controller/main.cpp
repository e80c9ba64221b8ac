/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * morvask-direct-controller: a stand-in for the direct controller that the
 * direct filter talks to, so that the filter can be run and tested.
 *
 * Pairing: a picture received on an input connection goes to every output
 * connection whose peer is the same process (pid from SO_PEERCRED). An output
 * connection is sent its process's latest picture at once if there is one,
 * then each newer one exactly once. Filter instances inside one host process
 * therefore share pictures. A process that has never opened an input
 * connection is a viewer (a stream server, say): its output connections get
 * the newest picture of any process, in the same way.
 *
 * Options come from the filter's settings file (see --help); worker_enabled
 * and fps change what is sent back, the others are only shown.
 *
 * Lines on stdout, each flushed; tests and the demo script parse them:
 *   morvask-direct-controller: listening: mode <name>, input <path>, output <path>
 *   morvask-direct-controller: settings: worker_enabled <true|false>, fps <n>, delay <x>,
 *       face_enabled <b>, qr_enabled <b>, phone_enabled <b>, references <n>, reference "<text>"
 *       at start and whenever the settings file changes what is in force; delay has a
 *       decimal point or exponent, reference escapes " and \ with \ and control bytes as \xNN
 *   morvask-direct-controller: status: connections in <n>, out <n>, frames in <total>, frames out <total>, fps in
 * <x.x>, fps out <x.x> once a second; fps over the last second; frames out counts whole messages only
 *   morvask-direct-controller: stopped: frames in <total>, frames out <total>
 *       once, on SIGINT or SIGTERM, after the socket files are removed
 *   morvask-direct-controller: capture: requested "<value>" in <path>
 *       with --capture, once the settings file holds the request; nothing else is printed then
 * Errors and settings trouble go to stderr. Exit codes: 0 after a signal or a
 * written capture request, 1 when the sockets cannot be taken (another
 * listener holds one) or the capture request cannot be written, 2 on a bad
 * command line.
 */
#include <errno.h>
#include <poll.h>
#include <stdio.h>

#include <util/base.h>

#include "controller.h"
#include "stand-in-common.h"

const char stand_in_name[] = PROGRAM_NAME;

/* libobs reports JSON errors itself; settings.cpp says once what matters, so its log stays quiet. */
static void quiet_log(int, const char *, va_list, void *) {}

static uint64_t now_ms(void)
{
	return monotonic_ns() / 1000000;
}

/* Accepts every connection that waits on l into taken, with its peer's pid. */
static void accept_waiting(const listener *l, std::vector<std::pair<int, pid_t>> *taken)
{
	for (;;) {
		pid_t pid = 0;
		int fd = accept_connection(l, &pid);
		if (fd >= 0)
			taken->push_back({fd, pid});
		else if (errno != ECONNABORTED)
			return;
	}
}

/*
 * A process pairs its output connection with its input connection only if
 * the input is joined first; a client that connects its input and then its
 * output must be paired however late this loop takes the two, and however
 * many connections of other processes wait with them. So the outputs that
 * wait are accepted first, then every input that waits (each input came
 * before its process's output that is already taken), and the inputs are
 * joined before the outputs.
 */
static void take_waiting_connections(hub *h, std::vector<connection *> *connections, const listener *input,
				     const listener *output)
{
	std::vector<std::pair<int, pid_t>> inputs, outputs;
	accept_waiting(output, &outputs);
	accept_waiting(input, &inputs);
	for (const auto &taken : inputs)
		start_connection(h, connections, taken.first, taken.second, false);
	for (const auto &taken : outputs)
		start_connection(h, connections, taken.first, taken.second, true);
}

int main(int argc, char **argv)
{
	controller_config config;
	int exit_code = 0;
	if (!parse_args(argc, argv, &config, &exit_code))
		return exit_code;

	base_set_log_handler(quiet_log, nullptr);
	if (config.capture)
		return request_capture(config.settings_path);
	if (!install_stop_signals())
		return 1;

	listener input, output;
	if (!open_listeners(&input, &output))
		return 1;

	hub h;
	hub_init(&h, &config);
	settings_watch watch;
	settings_init(&watch, config.settings_path);
	settings_poll(&watch);
	hub_set_options(&h, &watch.options);

	printf("%s: listening: mode %s, input %s, output %s\n", PROGRAM_NAME, mode_name(config.mode),
	       input.path.c_str(), output.path.c_str());
	print_settings(&watch.options);

	std::vector<connection *> connections;
	uint64_t next_settings = now_ms() + SETTINGS_POLL_MS;
	uint64_t last_status = now_ms();
	uint64_t last_in = 0, last_out = 0;

	while (!stop_signalled()) {
		pollfd fds[3] = {{input.fd, POLLIN, 0}, {output.fd, POLLIN, 0}, {stop_wake_fd(), POLLIN, 0}};
		poll(fds, 3, IO_WAIT_MS);
		if ((fds[0].revents | fds[1].revents) & POLLIN)
			take_waiting_connections(&h, &connections, &input, &output);
		reap_connections(&connections, false);

		uint64_t now = now_ms();
		if (now >= next_settings) {
			next_settings = now + SETTINGS_POLL_MS;
			if (settings_poll(&watch)) {
				hub_set_options(&h, &watch.options);
				print_settings(&watch.options);
			}
		}
		if (now - last_status >= 1000) {
			print_status(&h, connections, now - last_status, &last_in, &last_out);
			last_status = now;
		}
	}

	close_listener(&input);
	close_listener(&output);
	hub_stop(&h);
	reap_connections(&connections, true);
	printf("%s: stopped: frames in %llu, frames out %llu\n", PROGRAM_NAME, (unsigned long long)h.frames_in.load(),
	       (unsigned long long)h.frames_out.load());
	fflush(stdout);
	hub_free(&h);
	return 0;
}
