/* SPDX-License-Identifier: GPL-2.0-or-later */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "controller.h"

// Turns the command line into a controller_config, and answers --help and bad arguments by itself.
// parse_args fills in the defaults first and then lets the arguments overwrite them from left to
// right, so the last of a repeated option wins. It returns false when the program should end, with
// exit code 0 after the help and 2 after an error, which usage_error prints. This table serves
// both directions: parsing looks up a name in it, and mode_name looks up a value.
static const named<controller_mode> modes[] = {
	{"pixelate", MODE_PIXELATE},
	{"invert", MODE_INVERT},
	{"echo", MODE_ECHO},
	{"uniform", MODE_UNIFORM},
	{"silent", MODE_SILENT},
	{"bad-header", MODE_BAD_HEADER},
	{"close-mid-payload", MODE_CLOSE_MID_PAYLOAD},
	{"slow-reader", MODE_SLOW_READER},
	{"stall-mid-payload", MODE_STALL_MID_PAYLOAD},
};

// The mode names and the numbers are written out by hand here, so a change to the table above,
// SLOW_READ_DEFAULT_BYTES or SLOW_READ_PERIOD_MS has to be repeated in this text. The program and
// channel names are joined in as adjacent string literals, which works only while those macros are
// literals.
static const char help_text[] =
	"Usage: " PROGRAM_NAME " [--mode NAME] [--settings PATH] [--slow-read-bytes N]\n"
	"       " PROGRAM_NAME " --capture [--settings PATH]\n"
	"\n"
	"Stands in for the direct controller: takes the filter's pictures on\n"
	"  /tmp/" INPUT_CHANNEL "-<uid>.sock and sends processed pictures on\n"
	"  /tmp/" OUTPUT_CHANNEL "-<uid>.sock\n"
	"\n"
	"Pairing: a picture received from a peer process goes to every output\n"
	"connection of that same process (peer pid). An output connection gets the\n"
	"latest picture of its process at once when there is one, then each newer one\n"
	"once. A process that has never opened an input connection is a viewer: its\n"
	"output connections get the newest picture of any process in the same way.\n"
	"\n"
	"Modes:\n"
	"  pixelate           40x40-pixel blocks filled with their average colour (default)\n"
	"  invert             blue, green and red inverted\n"
	"  echo               pictures back unchanged\n"
	"  uniform            every processed picture one colour of its own, so that a\n"
	"                     picture made of two shows; red, green and blue hold\n"
	"                     (monotonic clock in ms, low 20 bits) << 4 | (count mod 15 + 1)\n"
	"Fault modes (pictures that are answered at all go back unchanged):\n"
	"  silent             reads and discards the input, never sends anything\n"
	"  bad-header         answers with a 640x480 header and a 640x480x4 payload\n"
	"  close-mid-payload  sends a header and half the payload, then closes that connection\n"
	"  slow-reader        reads the input slowly (--slow-read-bytes per 100 ms)\n"
	"  stall-mid-payload  sends a header and a third of the payload, then nothing until the peer closes\n"
	"Processing modes put alpha to 255.\n"
	"\n"
	"Options:\n"
	"  --mode NAME           one of the modes above\n"
	"  --settings PATH       the filter's settings file (default:\n"
	"                        $HOME/Library/Application "
	"Support/obs-studio/plugin_config/morvask-direct/settings.json);\n"
	"                        re-read when it changes (see below)\n"
	"  --slow-read-bytes N   bytes read per 100 ms in slow-reader mode (default 65536)\n"
	"  --capture             write a capture request into the settings file and exit\n"
	"                        (0 on success, 1 on failure); listens on nothing\n"
	"  --help                this text\n"
	"\n"
	"Settings file members (absent ones take the default; values are taken as they are):\n"
	"  worker_enabled  (true)  false sends pictures back unchanged and uncapped\n"
	"  fps             (15)    pictures processed per second per input connection at most;\n"
	"                          one that comes sooner is answered with the last processed\n"
	"                          picture, so every picture still gets an answer; the first is\n"
	"                          always processed; 0 or below: no cap\n"
	"  delay (5.0), face_enabled, qr_enabled, phone_enabled (true), references (array of\n"
	"  objects with a string \"value\"), reference (string): read and shown only\n"
	"A file that is not a JSON object, or has one of these of another type, leaves the\n"
	"previous options in force and is reported once.\n"
	"\n"
	"--capture sets \"capture_request\" to a new non-empty string and keeps every other\n"
	"member; a missing file is started empty, an unreadable or malformed one is left\n"
	"alone, and the file's directory must exist. The file is replaced in one step,\n"
	"mode 0600.\n"
	"\n"
	"Prints a status line each second and a totals line on exit; SIGINT or SIGTERM stops it.\n";

// A mode without a row in the table comes back as "?" and cannot be chosen with --mode either.
const char *mode_name(controller_mode mode)
{
	return name_of(modes, mode);
}

// The result is false on every call, so that parse_args can report, set the code and leave in one
// return statement. A null value drops the colon and what follows it.
static bool usage_error(const char *message, const char *value, int *exit_code)
{
	fprintf(stderr, "%s: %s%s%s (see --help)\n", PROGRAM_NAME, message, value ? ": " : "", value ? value : "");
	*exit_code = 2;
	return false;
}

bool parse_args(int argc, char **argv, controller_config *config, int *exit_code)
{
	config->mode = MODE_PIXELATE;
	config->settings_path = default_settings_path();
	config->slow_read_bytes = SLOW_READ_DEFAULT_BYTES;
	config->capture = false;

	for (int i = 1; i < argc; i++) {
		const char *arg = argv[i];
		if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
			// Acts as soon as it is reached: "--help --bogus" prints the help and exits with 0,
			// while "--bogus --help" has already failed on its first argument.
			fputs(help_text, stdout);
			*exit_code = 0;
			return false;
		}
		if (strcmp(arg, "--capture") == 0) {
			// Only noted, and parsing goes on, so --settings may stand before or after it.
			config->capture = true;
			continue;
		}

		// Settled before a value is fetched, so that an unknown last argument is reported as
		// unknown and not as lacking a value.
		bool takes_value = strcmp(arg, "--mode") == 0 || strcmp(arg, "--settings") == 0 ||
				   strcmp(arg, "--slow-read-bytes") == 0;
		if (!takes_value)
			return usage_error("unknown argument", arg, exit_code);
		if (i + 1 >= argc)
			return usage_error("missing value for", arg, exit_code);
		// Steps over the value so that the loop does not read it as an option. It is taken
		// whatever it looks like: "--mode --capture" fails with --capture as an unknown mode.
		const char *value = argv[++i];

		if (strcmp(arg, "--mode") == 0) {
			if (!value_of(modes, value, &config->mode))
				return usage_error("unknown mode", value, exit_code);
		} else if (strcmp(arg, "--settings") == 0) {
			config->settings_path = value;
		} else {
			char *end = nullptr;
			unsigned long long bytes = strtoull(value, &end, 10);
			// The whole value must be a number: "64k" stops at the k and is refused. One too large
			// for strtoull comes back as the type's maximum and fails the upper bound. The message
			// spells that bound out, so it has to follow FRAME_BYTES.
			if (!*value || *end || bytes == 0 || bytes > FRAME_BYTES)
				return usage_error("--slow-read-bytes wants 1 to 3686400", value, exit_code);
			config->slow_read_bytes = (size_t)bytes;
		}
	}
	return true;
}
