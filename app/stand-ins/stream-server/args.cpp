/* SPDX-License-Identifier: GPL-2.0-or-later */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "server.h"

// Turns the stream server's command line into a server_config and holds the help text. The two
// tables tie option words to enum values: parse_args looks words up in them with value_of, and
// mode_name and source_name go the other way with name_of, so a mode or source is spelled in one
// place for both directions. Errors pass through usage_error, which sets the exit code that
// parse_args hands back along with false.
static const named<server_mode> modes[] = {
	{"normal", MODE_NORMAL},           {"silent", MODE_SILENT},
	{"bad-width", MODE_BAD_WIDTH},     {"bad-height", MODE_BAD_HEIGHT},
	{"close-after", MODE_CLOSE_AFTER}, {"stall-mid-payload", MODE_STALL_MID_PAYLOAD},
};

static const named<picture_source> sources[] = {
	{"auto", SOURCE_AUTO},
	{"pattern", SOURCE_PATTERN},
	{"controller", SOURCE_CONTROLLER},
};

// The ranges and defaults are written out by hand here, so a change to the limits or defaults in
// parse_args has to be repeated in this text.
static const char help_text[] =
	"Usage: " PROGRAM_NAME " [--mode NAME [N]] [--source NAME] [--fps N]\n"
	"\n"
	"Stands in for the redacted stream server: listens on /tmp/" STREAM_NAME "-<uid>.sock and\n"
	"sends every client 1280x720 BGRA frame messages at a steady rate. A client\n"
	"that reads slowly skips to the newest picture and holds up nobody else.\n"
	"\n"
	"Picture sources:\n"
	"  auto        the direct controller's newest processed picture while one younger\n"
	"              than 0.5 s is at hand, else the test pattern (default)\n"
	"  pattern     the test pattern only: moving colour bars, the picture number in\n"
	"              big digits and as a 32-bit block at the top left\n"
	"  controller  the controller's processed pictures only; nothing while none is fresh\n"
	"The controller's pictures are read as a client of /tmp/" CONTROLLER_OUTPUT "-<uid>.sock\n"
	"(reconnecting every 250 ms); a listener there of another user is refused.\n"
	"\n"
	"Modes:\n"
	"  normal              whole frame messages (default)\n"
	"Fault modes:\n"
	"  silent              accepts clients and never sends anything\n"
	"  bad-width           headers announce 1281x720, followed by a 1281x720x4 payload\n"
	"  bad-height          headers announce 1280x721, followed by a 1280x721x4 payload\n"
	"  close-after N       closes each client after N whole pictures\n"
	"  stall-mid-payload   sends a header and a third of the payload, then nothing until\n"
	"                      the client closes\n"
	"\n"
	"Options:\n"
	"  --mode NAME [N]   one of the modes above (close-after takes N, 1 or more)\n"
	"  --source NAME     auto, pattern or controller\n"
	"  --fps N           pictures per second, 1 to 120 (default 30)\n"
	"  --help            this text\n"
	"\n"
	"Prints a status line each second and a totals line on exit; SIGINT or SIGTERM stops it.\n";

const char *mode_name(server_mode mode)
{
	return name_of(modes, mode);
}

const char *source_name(picture_source source)
{
	return name_of(sources, source);
}

// The result is false in every case, so that parse_args can report and give up in one return
// statement. A null value leaves out the colon and the value.
static bool usage_error(const char *message, const char *value, int *exit_code)
{
	fprintf(stderr, "%s: %s%s%s (see --help)\n", PROGRAM_NAME, message, value ? ": " : "", value ? value : "");
	*exit_code = 2;
	return false;
}

/* A whole decimal number in [low, high]. */
static bool parse_count(const char *text, unsigned long long low, unsigned long long high, unsigned long long *value)
{
	char *end = nullptr;
	// strtoull takes a minus sign and wraps the result: "-18446744073709551615" would come out as
	// 1 and pass the range check.
	if (!*text || *text == '-')
		return false;
	*value = strtoull(text, &end, 10);
	// Text after the digits, as in "30x", leaves *end non-zero and fails. A number too big for the
	// type comes back as ULLONG_MAX, which is above both upper limits used below.
	return !*end && *value >= low && *value <= high;
}

// False means that the program should end with *exit_code: 0 after --help, 2 after a bad argument.
// On true *exit_code is left untouched. Arguments are handled from left to right, so a repeated
// option overrides the earlier one, and a bad argument before --help is reported instead of the
// help.
bool parse_args(int argc, char **argv, server_config *config, int *exit_code)
{
	config->mode = MODE_NORMAL;
	config->source = SOURCE_AUTO;
	config->fps = 30;
	config->close_after = 0;

	for (int i = 1; i < argc; i++) {
		const char *arg = argv[i];
		if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
			fputs(help_text, stdout);
			*exit_code = 0;
			return false;
		}

		bool takes_value =
			strcmp(arg, "--mode") == 0 || strcmp(arg, "--source") == 0 || strcmp(arg, "--fps") == 0;
		// Tested before the missing value, so an unknown word at the end of the line is reported
		// as unknown.
		if (!takes_value)
			return usage_error("unknown argument", arg, exit_code);
		if (i + 1 >= argc)
			return usage_error("missing value for", arg, exit_code);
		const char *value = argv[++i];
		unsigned long long number = 0;

		if (strcmp(arg, "--mode") == 0) {
			if (!value_of(modes, value, &config->mode))
				return usage_error("unknown mode", value, exit_code);
			if (config->mode != MODE_CLOSE_AFTER)
				continue;
			// i already stands on the mode name, so the count is the argument after it. With
			// "--mode close-after 3 --fps 60", i is 2 here, the 3 is read from argv[3], and the
			// loop goes on at argv[4].
			if (i + 1 >= argc || !parse_count(argv[i + 1], 1, 1000000000, &number))
				return usage_error("close-after wants a count of 1 or more",
						   i + 1 < argc ? argv[i + 1] : nullptr, exit_code);
			config->close_after = number;
			i++;
		} else if (strcmp(arg, "--source") == 0) {
			if (!value_of(sources, value, &config->source))
				return usage_error("unknown picture source", value, exit_code);
		} else {
			// Only --fps is left here, since takes_value let through just three options.
			if (!parse_count(value, 1, 120, &number))
				return usage_error("--fps wants 1 to 120", value, exit_code);
			config->fps = (uint32_t)number;
		}
	}
	return true;
}
