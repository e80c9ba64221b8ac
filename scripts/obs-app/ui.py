#!/usr/bin/python3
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

# Windows appear and take their size through the app's event loop: a human's
# pace, not the modules'.
WINDOW_WITHIN_S = 20


def xdotool(*args):
    result = subprocess.run(["xdotool", *args], capture_output=True, text=True)
    return result.stdout.split() if result.returncode == 0 else []


def find_window(title, within=WINDOW_WITHIN_S):
    """The visible window whose name is exactly title, or None."""
    deadline = time.monotonic() + within
    pattern = "^" + re.escape(title) + "$"
    while True:
        found = xdotool("search", "--onlyvisible", "--name", pattern)
        if found:
            return found[0]
        if time.monotonic() >= deadline:
            return None
        time.sleep(0.1)


def window_size(window):
    for line in subprocess.run(["xdotool", "getwindowgeometry", window], capture_output=True,
                               text=True).stdout.splitlines():
        if "Geometry:" in line:
            width, height = line.split()[-1].split("x")
            return int(width), int(height)
    return None


def resize(window, size, within=WINDOW_WITHIN_S):
    """Moves the window to the screen's top left and sizes it; true once the app has taken the size."""
    xdotool("windowmove", window, "0", "0")
    xdotool("windowsize", window, str(size[0]), str(size[1]))
    deadline = time.monotonic() + within
    while window_size(window) != tuple(size):
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.1)
    return True


def photograph(window, path):
    return subprocess.run(["import", "-window", window, path]).returncode == 0


def filters_dialog_title(input_name):
    return f"Filters for '{input_name}'"


def close(window, within=WINDOW_WITHIN_S):
    """Escape, as a user closes a dialog; true once the window is gone."""
    xdotool("windowfocus", "--sync", window)
    xdotool("key", "--clearmodifiers", "Escape")
    deadline = time.monotonic() + within
    while window in xdotool("search", "--onlyvisible", "--name", "."):
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.1)
    return True


def filters_dialog(client, input_name, path, size=None, settle=1.0):
    """Opens the input's filters dialog, sizes it, waits settle seconds for its preview and
    saves it as path; returns the window, or None when it did not show."""
    client.request("OpenInputFiltersDialog", {"inputName": input_name})
    window = find_window(filters_dialog_title(input_name))
    if window is None:
        return None
    if size is not None and not resize(window, size):
        return None
    time.sleep(settle)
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
        close(window)
        return 0
    finally:
        client.close()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
