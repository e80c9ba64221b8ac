#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""The OBS app's windows as a user meets them, under an X server without a
window manager: found, sized and photographed with xdotool and ImageMagick.

    ui.py filters-dialog --home HOME --input NAME --out PNG [--size WxH]

opens the filters dialog of input NAME through the app's websocket server
(the dialog shows the first filter's properties), sizes it, saves a picture
of it and closes it again. Exits 1 when the dialog does not show.
"""
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ws_client  # noqa: E402

# Windows appear, take their size and go through the app's event loop: a
# human's pace, not the modules'. The app's user interface waits for its
# drawing (a dialog's preview is made on the graphics thread), and a loaded
# machine holds both up, so the bound is counted in the frames that the app
# renders meanwhile (GetStats): 20 s at its 30 fps, longer while it falls behind.
WINDOW_FRAMES = 600
# The dialog's preview is drawn once a frame: this many frames after the
# dialog shows, its picture has settled.
SETTLE_FRAMES = 30


class Pace:
    """Waits on the app's state for a number of the frames it renders (GetStats) from the start of
    each wait; a host that renders none extends the wait until the caller's own limit (the test's)."""

    def __init__(self, client):
        self.client = client

    def rendered(self):
        stats = self.client.request("GetStats")
        return stats["renderTotalFrames"] - stats["renderSkippedFrames"]

    def until(self, probe, frames, pause=0.1):
        """Calls probe() until it is true; false once the app has rendered frames frames meanwhile."""
        start = self.rendered()
        while True:
            if probe():
                return True
            if self.rendered() - start >= frames:
                return probe()
            time.sleep(pause)


def xdotool(*args):
    result = subprocess.run(["xdotool", *args], capture_output=True, text=True)
    return result.stdout.split() if result.returncode == 0 else []


def find_window(pace, title):
    """The visible window whose name is exactly title, or None."""
    pattern = "^" + re.escape(title) + "$"
    found = []

    def shows():
        found[:] = xdotool("search", "--onlyvisible", "--name", pattern)
        return bool(found)

    return found[0] if pace.until(shows, WINDOW_FRAMES) else None


def shown(window):
    return window in xdotool("search", "--onlyvisible", "--name", ".")


def has_focus(window):
    return xdotool("getwindowfocus") == [window]


def window_size(window):
    for line in subprocess.run(["xdotool", "getwindowgeometry", window], capture_output=True,
                               text=True).stdout.splitlines():
        if "Geometry:" in line:
            width, height = line.split()[-1].split("x")
            return int(width), int(height)
    return None


def resize(pace, window, size):
    """Moves the window to the screen's top left and sizes it; true once the app has taken the size."""
    xdotool("windowmove", window, "0", "0")
    xdotool("windowsize", window, str(size[0]), str(size[1]))
    return pace.until(lambda: window_size(window) == tuple(size), WINDOW_FRAMES)


def photograph(window, path):
    return subprocess.run(["import", "-window", window, path]).returncode == 0


def filters_dialog_title(input_name):
    return f"Filters for '{input_name}'"


def close(pace, window):
    """Escape, as a user closes a dialog, pressed once the dialog has the input focus; true once
    the window is gone. Without a window manager the focus stays where it is put, so it leaves the
    dialog only for a window of the app (the key may then have gone there, and is pressed again on
    the dialog); a dialog that keeps the focus and stays has not closed."""

    def focused():
        if not shown(window) or has_focus(window):
            return True
        xdotool("windowfocus", window)
        return False

    start = pace.rendered()
    while shown(window) and pace.rendered() - start < WINDOW_FRAMES:
        if not pace.until(focused, WINDOW_FRAMES):
            break
        if shown(window):
            xdotool("key", "--clearmodifiers", "Escape")
            pace.until(lambda: not shown(window) or not has_focus(window), WINDOW_FRAMES)
    return not shown(window)


def filters_dialog(client, input_name, path, size=None):
    """Opens the input's filters dialog, sizes it, lets its preview settle and saves it as path;
    returns the window, or None when it did not show."""
    pace = Pace(client)
    client.request("OpenInputFiltersDialog", {"inputName": input_name})
    window = find_window(pace, filters_dialog_title(input_name))
    if window is None:
        return None
    if size is not None and not resize(pace, window, size):
        return None
    pace.until(lambda: False, SETTLE_FRAMES)
    return window if photograph(window, path) else None


def main(argv):
    args = dict(zip(argv[2::2], argv[3::2])) if len(argv) > 2 else {}
    if len(argv) < 2 or argv[1] != "filters-dialog" or not {"--home", "--input", "--out"} <= set(args):
        print(__doc__, file=sys.stderr)
        return 2
    size = tuple(int(v) for v in args["--size"].split("x")) if "--size" in args else None
    client = ws_client.connect(args["--home"])
    try:
        window = filters_dialog(client, args["--input"], args["--out"], size)
        if window is None:
            print(f"ui.py: the filters dialog of '{args['--input']}' did not show", file=sys.stderr)
            return 1
        close(Pace(client), window)
        return 0
    finally:
        client.close()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
