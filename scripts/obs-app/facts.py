# SPDX-License-Identifier: GPL-2.0-or-later
"""The names, ids, paths and waits that the scripts and the app check share with
the modules, read from the modules' own headers so that each is written once:
app/native/common/names.h (ids, channels, socket path, waits, settings paths)
and, for the filter's own waits, app/native/direct-filter/direct-filter.h;
the stand-in controller's look at its settings file comes from
app/stand-ins/direct-controller/controller-waits.h.

Only #define lines whose value is one string literal or one whole number are
read; a name asked for that is not there fails at import, not later in a check."""

import os
import re

REPO = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

_DEFINE = re.compile(r'^#define\s+([A-Z][A-Z0-9_]*)\s+("(?:[^"\\]|\\.)*"|-?[0-9]+)\s*(?:/\*.*)?$')


def defines(path):
    """{name: value} of the string and number #defines of one header (str or int)."""
    found = {}
    with open(os.path.join(REPO, path), encoding="utf-8") as header:
        for line in header:
            match = _DEFINE.match(line.strip())
            if match:
                name, value = match.groups()
                found[name] = value[1:-1] if value.startswith('"') else int(value)
    return found


def _need(table, path, *names):
    missing = [name for name in names if name not in table]
    if missing:
        raise ImportError(f"facts: {path} defines no {', '.join(missing)}")
    return [table[name] for name in names]


NAMES_H = "app/native/common/names.h"
FILTER_H = "app/native/direct-filter/direct-filter.h"
CONTROLLER_WAITS_H = "app/stand-ins/direct-controller/controller-waits.h"

names = defines(NAMES_H)
(FILTER_ID, SOURCE_ID, CHANNEL_PATH_PATTERN, INPUT_CHANNEL, OUTPUT_CHANNEL, REDACTED_CHANNEL, RECONNECT_PAUSE_MS,
 IO_TIMEOUT_MS, IDLE_POLL_MS, RECEIVE_TIMEOUT_MS, CONFIG_DIR_PATTERN, SETTINGS_FILE_NAME, FACES_DIR_NAME) = _need(
    names, NAMES_H, "FILTER_ID", "SOURCE_ID", "CHANNEL_PATH_PATTERN", "INPUT_CHANNEL", "OUTPUT_CHANNEL",
    "REDACTED_CHANNEL", "RECONNECT_PAUSE_MS", "IO_TIMEOUT_MS", "IDLE_POLL_MS", "RECEIVE_TIMEOUT_MS",
    "CONFIG_DIR_PATTERN", "SETTINGS_FILE_NAME", "FACES_DIR_NAME")
FRESH_WINDOW_MS, FILTER_SETTINGS_POLL_MS = _need(defines(FILTER_H), FILTER_H, "FRESH_WINDOW_MS", "SETTINGS_POLL_MS")
(CONTROLLER_SETTINGS_POLL_MS,) = _need(defines(CONTROLLER_WAITS_H), CONTROLLER_WAITS_H, "SETTINGS_POLL_MS")


def c_format(pattern, *values):
    """A printf pattern of the headers (%s and %u only) filled in."""
    return pattern.replace("%u", "%s") % values


def channel_path(channel, uid=None):
    """The socket path of a channel for uid (default: this process's real user id)."""
    return c_format(CHANNEL_PATH_PATTERN, channel, os.getuid() if uid is None else uid)


def config_dir(home):
    """The filter's settings directory under home."""
    return c_format(CONFIG_DIR_PATTERN, home)


def settings_path(home):
    return os.path.join(config_dir(home), SETTINGS_FILE_NAME)


def faces_dir(home):
    return os.path.join(config_dir(home), FACES_DIR_NAME)
