/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * The names, ids, paths and waits that the two modules, the stand-ins, the
 * tests, the benchmarks and the scripts share: each written here once. The
 * scripts read the #define lines of this file (scripts/common.sh and
 * scripts/obs-app/facts.py), so every value is a plain string or number.
 */
#pragma once

/* The registered source types. */
#define FILTER_ID "morvask_direct_filter_experiment"
#define SOURCE_ID "morvask_redacted_video"

/*
 * The channels: one Unix-domain socket each, /tmp/<channel>-<uid>.sock with
 * the real user id of the process (CHANNEL_PATH_PATTERN). The direct
 * controller listens on the filter's input and output; the redacted stream
 * server on the source's.
 */
#define CHANNEL_PATH_PATTERN "/tmp/%s-%u.sock"
#define INPUT_CHANNEL        "morvask-filter-input"
#define OUTPUT_CHANNEL       "morvask-direct-output"
#define REDACTED_CHANNEL     "morvask"

/* The modules' waits. Both pause this long before connecting again after any failure. */
#define RECONNECT_PAUSE_MS 250
/* The filter: the time-out of each socket call, and the idle sender's look for a new picture. */
#define IO_TIMEOUT_MS 1000
#define IDLE_POLL_MS  10
/* The source: the time-out of a connect and of a receive, and of a whole message from its first byte. */
#define RECEIVE_TIMEOUT_MS 2000

/* The filter's settings file and reference photos, under HOME (the same path on Linux and macOS). */
#define CONFIG_DIR_PATTERN "%s/Library/Application Support/obs-studio/plugin_config/morvask-direct"
#define SETTINGS_FILE_NAME "settings.json"
#define FACES_DIR_NAME     "faces"
