#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Reads what the app check sees: the pictures that the app's websocket server
takes of one source or of the whole scene (RGBA, the source's own size), and
the app's log.

A picture is judged against "layouts": four quadrant colours (top left, top
right, bottom left, bottom right; a flat colour is four times the same). It
shows a layout when, in each quadrant, nearly every pixel is opaque and of the
quadrant's colour, and so are the outermost pixels along its edges: a picture
drawn a few pixels short of its box, or beyond it, or at the wrong size fails.
Near the quadrants' borders, where scaling mixes two colours, pixels are left
out.

    screens.py verdict SHOT     prints the verdict of a picture of a camera
    screens.py log LOG VERSION  exit 0 when the app's log file shows both modules loaded, each
                                saying so once with VERSION, and both types in the scene it
                                loaded at its start
    screens.py modules LOG VERSION      the same without the scene
    screens.py plugins LOG VERSION MANIFEST...
                                exit 0 when the app's plug-in list (OBS 32 and later; the file
                                plugin_manager/modules.json beside the log's folder) names each
                                module as its metadata file MANIFEST does, with VERSION
    screens.py shutdown LOG     exit 0 when it ends with a clean shutdown
    screens.py output FILE [N]  exit 0 when the app's output has no error or warning (apart
                                from the environment's own, for the app's version) and no line
                                of the modules but their line at load and the filter's lines
                                about its link to the controller; with N, when N filters logged
                                that another one used the controller
"""
import json
import math
import os
import re
import sys

from PIL import Image, ImageChops

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import layout  # noqa: E402

TOLERANCE = 20  # largest difference in any channel from the expected colour
OPAQUE = 250
SHARE = 0.98
SEAM = 0.04  # of a picture's size, left out on each side of the quadrants' borders
EDGE = 1  # pixels along each edge that must hold the colour of their quadrant
BOX_INSET = 2  # pixels inside a scene item's box left out: scaling blurs its edge
RING = (3, 9)  # the band outside an item's box, in pixels from its edge, that must show the background

BLACK = (0, 0, 0)


def inverse(colours):
    return tuple(tuple(255 - channel for channel in colour) for colour in colours)


def flat(colour):
    return (colour,) * 4


# What the filter can show on a camera: the controller's processed picture (mode
# invert) of either palette, the camera itself, or black.
CAMERA_LAYOUTS = {
    "processed A": inverse(layout.PALETTE_A),
    "processed B": inverse(layout.PALETTE_B),
    "raw A": layout.PALETTE_A,
    "raw B": layout.PALETTE_B,
    "black": flat(BLACK),
}
COLOUR_LAYOUTS = {
    "processed": flat(tuple(255 - c for c in layout.COLOUR_RGB)),
    "raw": flat(layout.COLOUR_RGB),
    "black": flat(BLACK),
}

# The stand-in stream server's bars (app/stand-ins/stream-server/pattern.cpp),
# and the white and black of its digits and number block.
PATTERN_BARS = [(192, 192, 192), (192, 192, 0), (0, 192, 192), (0, 192, 0), (192, 0, 192), (192, 0, 0),
                (0, 0, 192), (32, 32, 32)]
PATTERN_OTHER = [(255, 255, 255), (0, 0, 0)]
PATTERN_TOLERANCE = 60
PATTERN_BARS_SEEN = 5
BAR_SHARE = 0.015
PATTERN_SHARE = 0.90


def mask_near(region, colour):
    """A mask (255 where true) of the opaque pixels of region within TOLERANCE of colour."""
    rgba = region.convert("RGBA")
    difference = ImageChops.difference(rgba.convert("RGB"), Image.new("RGB", rgba.size, colour))
    red, green, blue = difference.split()
    largest = ImageChops.lighter(ImageChops.lighter(red, green), blue)
    near = largest.point(lambda value: 255 if value <= TOLERANCE else 0)
    opaque = rgba.getchannel("A").point(lambda value: 255 if value >= OPAQUE else 0)
    return ImageChops.multiply(near, opaque)


def share_near(region, colour):
    if region.width <= 0 or region.height <= 0:
        return 0.0
    return mask_near(region, colour).histogram()[255] / (region.width * region.height)


def quadrant_boxes(size):
    """The four quadrants (left, top, right, bottom), without the seams between them."""
    width, height = size
    mx, my = max(1, round(width * SEAM)), max(1, round(height * SEAM))
    cx, cy = width // 2, height // 2
    return [(0, 0, cx - mx, cy - my), (cx + mx, 0, width, cy - my),
            (0, cy + my, cx - mx, height), (cx + mx, cy + my, width, height)]


def edge_boxes(box, size):
    """The strips of a quadrant box that lie on the picture's outer edges."""
    left, top, right, bottom = box
    width, height = size
    strips = []
    if left == 0:
        strips.append((0, top, EDGE, bottom))
    if right == width:
        strips.append((width - EDGE, top, width, bottom))
    if top == 0:
        strips.append((left, 0, right, EDGE))
    if bottom == height:
        strips.append((left, height - EDGE, right, height))
    return strips


def layout_shares(picture, colours):
    """(lowest share of a quadrant, lowest share of an edge strip) in the layout's colours."""
    inner, edges = 1.0, 1.0
    for box, colour in zip(quadrant_boxes(picture.size), colours):
        inner = min(inner, share_near(picture.crop(box), colour))
        for strip in edge_boxes(box, picture.size):
            edges = min(edges, share_near(picture.crop(strip), colour))
    return inner, edges


def verdict(picture, layouts):
    """(name, details): the layout the picture shows, else "mixed" with the best candidate's shares."""
    best = None
    for name, colours in layouts.items():
        inner, edges = layout_shares(picture, colours)
        if inner >= SHARE and edges >= SHARE:
            return name, f"{name}: quadrants {inner:.3f}, edges {edges:.3f}"
        if best is None or inner + edges > best[0]:
            best = (inner + edges, f"nearest {name}: quadrants {inner:.3f}, edges {edges:.3f}")
    return "mixed", best[1]


def box_pixels(box, inset=0):
    """The whole pixels of an item's box (x, y, width, height in canvas pixels), inset pixels inside it."""
    x, y, width, height = box
    return (math.ceil(x) + inset, math.ceil(y) + inset, math.floor(x + width) - inset,
            math.floor(y + height) - inset)


def ring_share(shot, box, colour):
    """Share of the band around an item's box, RING pixels out, that shows colour."""
    x, y, width, height = box
    near, total = 0.0, 0
    for distance in range(*RING):
        left, top = math.floor(x) - distance, math.floor(y) - distance
        right, bottom = math.ceil(x + width) + distance, math.ceil(y + height) + distance
        sides = [(left, top, right, top + 1), (left, bottom - 1, right, bottom),
                 (left, top + 1, left + 1, bottom - 1), (right - 1, top + 1, right, bottom - 1)]
        for side in sides:
            clipped = (max(side[0], 0), max(side[1], 0), min(side[2], shot.width), min(side[3], shot.height))
            if clipped[0] >= clipped[2] or clipped[1] >= clipped[3]:
                continue
            count = (clipped[2] - clipped[0]) * (clipped[3] - clipped[1])
            near += share_near(shot.crop(clipped), colour) * count
            total += count
    return near / total if total else 1.0


def item_verdict(shot, box, layouts, background=layout.BACKGROUND_RGB):
    """An item in a picture of the scene: what its box shows, and "spills" when the band around it
    is not the background (the picture reaches beyond its box, or the box is not where it belongs)."""
    name, details = verdict(shot.crop(box_pixels(box, BOX_INSET)), layouts)
    around = ring_share(shot, box, background)
    if around < SHARE:
        return "spills", f"{details}; background around the box {around:.3f}"
    return name, details


def pattern_verdict(region):
    """"pattern" when the region shows the stand-in stream server's bars, else "none"."""
    region = region.convert("RGB")
    classes = [[colour] for colour in PATTERN_BARS] + [PATTERN_OTHER]
    counts = [0] * (len(classes) + 1)
    total = 0
    for count, colour in region.getcolors(region.width * region.height):
        best, best_distance = len(classes), PATTERN_TOLERANCE + 1
        for index, known in enumerate(classes):
            for candidate in known:
                distance = max(abs(a - b) for a, b in zip(colour, candidate))
                if distance < best_distance:
                    best, best_distance = index, distance
        counts[best] += count
        total += count
    bars = sum(1 for count in counts[:len(PATTERN_BARS)] if count / total >= BAR_SHARE)
    in_pattern = 1.0 - counts[-1] / total
    name = "pattern" if bars >= PATTERN_BARS_SEEN and in_pattern >= PATTERN_SHARE else "none"
    return name, f"{bars} bar colours, {in_pattern:.3f} in the pattern's colours"


# The app's own lines that the environment here brings about (no D-Bus, no window manager, no network, no GPU),
# none of them the modules', by the app's major version: the list of the newest version up to the app's holds.
NOISE_EVERYWHERE = (
    "error: Could not create dbus connection",
    "error: window manager does not support Extended Window Manager Hints",
    "warning: v4l2loopback not installed",
    "warning: [rtmp-services plugin] Remote update of URL",
    # While it records the app keeps the screen saver off through xdg-screensaver, which is not installed.
    "warning: Failed to create xdg-screensaver",
)
KNOWN_NOISE = {
    29: NOISE_EVERYWHERE,
    32: NOISE_EVERYWHERE + (
        "warning: Get on org.freedesktop.portal.Settings returned an invalid reply",
        "warning: Unable to open DRM render node.",
        # The NVIDIA encoder's module, without NVIDIA's library.
        "error: os_dlopen(libnvidia-encode.so.1->libnvidia-encode.so.1): ",
        "warning: Failed to initialize module 'obs-nvenc.so'",
        # The app's own modules at their unload, after the app has dropped every frontend callback.
        "error: Tried to call obs_frontend_remove_event_callback with no callbacks!",
        # Studio mode: the app makes its preview's scene without naming a canvas, and libobs says so.
        "warning: Attempted to add Scene without specifying a canvas! Using default canvas instead.",
        # A lossless recording: the app listens for a file change on its FFmpeg output, which has no such signal.
        "warning: signal_handler_connect: signal 'file_changed' not found",
    ),
}
# Debian's OBS 29.0.2 and 32.2.2 report this many themselves at exit, without the modules loaded.
APP_OWN_LEAKS = 1
MODULES = ("morvask-direct", "morvask")
# The app names its version near the start of its log and its output: "OBS 32.2.2+ds-1+b2 (linux)".
APP_VERSION = re.compile(r"^(?:[a-z]+: |[0-9:.]+: )OBS (\d+)\.\S* \([a-z]+\)$")
# The one line each module logs at load.
LOAD_LINE = re.compile(r"Morvask: (" + "|".join(MODULES) + r") (\S+) loaded$")


def app_major(text):
    """The app's major version as its log or its output states it, or None."""
    for line in text.splitlines():
        match = APP_VERSION.match(line)
        if match:
            return int(match.group(1))
    return None


def known_noise(major):
    versions = [version for version in KNOWN_NOISE if major is not None and version <= major]
    return KNOWN_NOISE[max(versions) if versions else min(KNOWN_NOISE)]


def log_problems(text, version, scene_types=True):
    """What the app's log file lacks to show both modules loaded, each saying so once with version, and,
    with scene_types, both types in the scene it loaded at its start (the demo's); and lines that say a
    type is unknown or that a module's texts could not be read."""
    lines = [line.split(": ", 1)[-1] for line in text.splitlines()]

    def block(title):
        if title not in lines:
            return []
        rest = lines[lines.index(title) + 1:]
        end = next((i for i, line in enumerate(rest) if line.startswith("-----")), len(rest))
        return [line.strip() for line in rest[:end]]

    problems = []
    modules = block("  Loaded Modules:")
    for module in MODULES:
        if module + ".so" not in modules:
            problems.append(f"{module}.so is not among the loaded modules")
        said = [line for line in lines if (load := LOAD_LINE.search(line)) and load.group(1) == module]
        if said != [f"Morvask: {module} {version} loaded"]:
            problems.append(f"{module} said at load {said}, not once \"Morvask: {module} {version} loaded\"")
    if scene_types:
        scenes = block("Loaded scenes:")
        for line in ("- filter: 'Morvask direct filter (experimental)' (morvask_direct_filter_experiment)",
                     "- source: 'Morvask Redacted Video' (morvask_redacted_video)"):
            if line not in scenes:
                problems.append(f"the scene list lacks \"{line}\"")
    for line in lines:
        # libobs logs this for a source or filter whose type no module registered, and the other when a
        # module's texts (its data folder's locale/<locale>.ini) cannot be read: its dialog would show keys.
        if line.startswith("Source ID 'morvask") or (line.startswith("Failed to load '") and any(
                line.endswith(f"text for module: '{module}.so'") for module in MODULES)):
            problems.append(f"the log says \"{line}\"")
    return problems


# The filter's lines about its link to the controller, at their levels: one filter in the app uses the
# controller; every other logs once, as it is created, that it shows black; one that takes over logs it.
LINK_WAITING = re.compile(r"warning: Morvask: another direct filter in this OBS uses the controller; '(.*)' shows "
                          r"black until that one is removed")
LINK_TAKEN = re.compile(r"info: Morvask: '(.*)' now uses the controller")


def link_lines(text):
    """(the names of the filters that logged that another one uses the controller, the names of those
    that logged taking it over), in the order of the app's output."""
    waiting, taken = [], []
    for line in text.splitlines():
        for pattern, names in ((LINK_WAITING, waiting), (LINK_TAKEN, taken)):
            found = pattern.fullmatch(line)
            if found:
                names.append(found.group(1))
    return waiting, taken


def output_problems(text, waiting=None):
    """Errors and warnings in the app's own output (its lines start with the level) apart from the known
    noise of the app's version, and every line of the modules but their line at load and the filter's
    link lines; with waiting, a count of link warnings other than waiting."""
    problems = []
    noise = known_noise(app_major(text))
    for line in text.splitlines():
        if LINK_WAITING.fullmatch(line) or LINK_TAKEN.fullmatch(line):
            continue
        if line.startswith(("error:", "warning:")) or "Morvask: " in line:
            if not line.startswith(noise) and not (line.startswith("info: ") and LOAD_LINE.search(line)):
                problems.append(line)
    found = len(link_lines(text)[0])
    if waiting is not None and found != waiting:
        problems.append(f"{found} filters logged that another filter uses the controller, not {waiting}")
    return problems


def plugin_list_problems(log_text, plugin_list, version, manifests):
    """What the app's plug-in list (the text of its plugin_manager/modules.json, None when there is none)
    lacks to name each module as its metadata file does (manifests: the files' texts), with version. An app
    before 32 has no such list."""
    major = app_major(log_text)
    if major is None:
        return ["the log does not say the app's version"]
    if major < 32:
        return []
    if plugin_list is None:
        return [f"OBS {major} wrote no plug-in list"]
    entries = {entry.get("module_name"): entry for entry in json.loads(plugin_list)}
    problems = []
    for text in manifests:
        manifest = json.loads(text)
        entry = entries.get(manifest.get("name"), {})
        name = manifest.get("name")
        if manifest.get("version") != version:
            problems.append(f"{name}'s metadata has version {manifest.get('version')}, not {version}")
        for key in ("display_name", "id", "version"):
            if not manifest.get(key) or entry.get(key) != manifest.get(key):
                problems.append(f"the plug-in list has {key} {entry.get(key)!r} for {name}, "
                                f"its metadata {manifest.get(key)!r}")
    return problems


def shutdown_problems(text):
    """What the log file lacks to show a whole, clean shutdown."""
    lines = [line.split(": ", 1)[-1] for line in text.splitlines()]
    if not any(line.startswith("==== Shutting down") for line in lines):
        return ["the log has no \"==== Shutting down\" line"]
    leaks = [line for line in lines if line.startswith("Number of memory leaks: ")]
    if not leaks:
        return ["the log does not end with the number of memory leaks"]
    count = int(leaks[-1].rsplit(" ", 1)[-1])
    if count > APP_OWN_LEAKS:
        return [f"{count} memory leaks at exit; the app alone has {APP_OWN_LEAKS}"]
    return []


def load(path):
    return Image.open(path).convert("RGBA")


def read(path):
    with open(path, errors="replace") as file:
        return file.read()


def plugin_list_of(log):
    """The app's plug-in list beside the folder of its log file, or None."""
    path = os.path.join(os.path.dirname(os.path.dirname(log)), "plugin_manager", "modules.json")
    return read(path) if os.path.exists(path) else None


def main(argv):
    readers = {"shutdown": shutdown_problems, "output": output_problems}
    problems = None
    if len(argv) == 3 and argv[1] == "verdict":
        name, details = verdict(load(argv[2]), CAMERA_LAYOUTS)
        print(f"{name} ({details})")
        return 0
    if len(argv) == 4 and argv[1] == "output" and argv[3].isdigit():
        waiting = int(argv[3])
        readers["output"] = lambda text: output_problems(text, waiting)
        argv = argv[:3]
    if len(argv) == 3 and argv[1] in readers:
        problems = readers[argv[1]](read(argv[2]))
    elif len(argv) == 4 and argv[1] in ("log", "modules"):
        problems = log_problems(read(argv[2]), argv[3], scene_types=argv[1] == "log")
    elif len(argv) >= 5 and argv[1] == "plugins":
        problems = plugin_list_problems(read(argv[2]), plugin_list_of(argv[2]), argv[3], [read(m) for m in argv[4:]])
    if problems is None:
        print(__doc__, file=sys.stderr)
        return 2
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
