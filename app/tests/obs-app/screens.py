#!/usr/bin/python3
"""Reads screenshots of the OBS app running the demo scene and the app's log.

    screens.py classify SHOT        prints "FILTER REDACTED" verdicts and the counts
    screens.py differ SHOT SHOT     exit 0 when the filter's areas differ
    screens.py log LOG              exit 0 when the log shows both modules and types

The scene (scripts/obs-app/scene.py) lays a background colour over the
canvas, the clip with the direct filter in the left half and the redacted
video in the right half. The canvas is found on screen by the background
colour; the two areas are cut out of it, a margin inside their edges.

The filter's area is one of:
  processed  the clip's colours inverted (the stand-in controller in mode invert)
  raw        the clip's own colours: the filter let the source through
  black      opaque black: no fresh processed picture
  mixed      none of these covers 90 % of the area
The redacted video's area is "pattern" when it shows the stand-in stream
server's colour bars (at least 5 bar colours, 90 % of the area in the
pattern's colours), else "none".
"""
import os
import sys

from PIL import Image, ImageChops

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "scripts", "obs-app"))
import scene  # noqa: E402  (scripts/obs-app/scene.py)

CLIP = scene.CLIP_COLORS
INVERTED = [tuple(255 - c for c in color) for color in CLIP]
BLACK = (0, 0, 0)
# The stand-in stream server's bars (app/stand-ins/stream-server/pattern.cpp),
# and the white and black of its digits and number block.
PATTERN_BARS = [(192, 192, 192), (192, 192, 0), (0, 192, 192), (0, 192, 0), (192, 0, 192), (192, 0, 0),
                (0, 0, 192), (32, 32, 32)]
PATTERN_OTHER = [(255, 255, 255), (0, 0, 0)]

BACKGROUND_TOLERANCE = 6
COLOR_TOLERANCE = 60  # a pixel farther than this from every known colour is "other"
MARGIN = 0.06  # of an area's size, left out at each edge (scaling blurs edges)
DOMINANT = 0.90
PATTERN_BARS_SEEN = 5
BAR_SHARE = 0.015


def distance(a, b):
    return max(abs(x - y) for x, y in zip(a, b))


def canvas_box(shot):
    """The canvas on screen, (left, top, right, bottom), found by the background colour."""
    solid = Image.new("RGB", shot.size, scene.BACKGROUND_RGB)
    difference = ImageChops.difference(shot, solid).convert("L")  # not exact, but 0 stays 0
    mask = difference.point(lambda value: 255 if value <= BACKGROUND_TOLERANCE else 0)
    return mask.getbbox()


def area(shot, rect):
    """The part of the screenshot where canvas rectangle rect is drawn, a margin inside."""
    box = canvas_box(shot)
    if box is None:
        return None
    left, top, right, bottom = box
    sx = (right - left) / scene.CANVAS[0]
    sy = (bottom - top) / scene.CANVAS[1]
    x, y, w, h = rect
    mx, my = w * MARGIN, h * MARGIN
    return shot.crop((round(left + (x + mx) * sx), round(top + (y + my) * sy),
                      round(left + (x + w - mx) * sx), round(top + (y + h - my) * sy)))


def shares(region, classes):
    """For each named class of colours, the share of the region's pixels nearest to it."""
    counts = dict.fromkeys(classes, 0)
    counts["other"] = 0
    total = 0
    for count, color in region.getcolors(region.width * region.height):
        best, best_distance = "other", COLOR_TOLERANCE + 1
        for name, colors in classes.items():
            for known in colors:
                d = distance(color, known)
                if d < best_distance:
                    best, best_distance = name, d
        counts[best] += count
        total += count
    return {name: count / total for name, count in counts.items()}


def filter_verdict(shot):
    region = area(shot, scene.CLIP_RECT)
    if region is None:
        return "nocanvas", {}
    found = shares(region, {"processed": INVERTED, "raw": CLIP, "black": [BLACK]})
    for name in ("processed", "raw", "black"):
        if found[name] >= DOMINANT:
            return name, found
    return "mixed", found


def redacted_verdict(shot):
    region = area(shot, scene.REDACTED_RECT)
    if region is None:
        return "nocanvas", {}
    classes = {f"bar{i}": [color] for i, color in enumerate(PATTERN_BARS)}
    classes["digits"] = PATTERN_OTHER
    found = shares(region, classes)
    bars = sum(1 for i in range(len(PATTERN_BARS)) if found[f"bar{i}"] >= BAR_SHARE)
    in_pattern = 1.0 - found["other"]
    verdict = "pattern" if bars >= PATTERN_BARS_SEEN and in_pattern >= DOMINANT else "none"
    return verdict, {"bars": bars, "in_pattern": in_pattern}


def load(path):
    return Image.open(path).convert("RGB")


def areas_differ(first, second):
    """True when the filter's areas of two screenshots differ visibly (the picture moves)."""
    a, b = area(first, scene.CLIP_RECT), area(second, scene.CLIP_RECT)
    if a is None or b is None or a.size != b.size:
        return False
    histogram = ImageChops.difference(a, b).convert("L").histogram()
    changed = sum(histogram[48:])
    return changed / (a.width * a.height) >= 0.05


def log_problems(text):
    """What the app's log lacks to show both modules loaded and both types registered."""
    lines = [line.split(": ", 1)[-1] for line in text.splitlines()]

    def block(title):
        if title not in lines:
            return []
        rest = lines[lines.index(title) + 1:]
        end = next((i for i, line in enumerate(rest) if line.startswith("-----")), len(rest))
        return [line.strip() for line in rest[:end]]

    problems = []
    modules = block("  Loaded Modules:")
    for module in ("morvask-direct.so", "morvask.so"):
        if module not in modules:
            problems.append(f"{module} is not among the loaded modules")
    scenes = block("Loaded scenes:")
    expected = ["- filter: 'Morvask direct filter (experimental)' (morvask_direct_filter_experiment)",
                "- source: 'Morvask Redacted Video' (morvask_redacted_video)"]
    for line in expected:
        if line not in scenes:
            problems.append(f"the scene list lacks \"{line}\"")
    for line in lines:
        # libobs logs this for a source or filter whose type no module registered.
        if line.startswith("Source ID 'morvask"):
            problems.append(f"the log says \"{line}\"")
    return problems


def main(argv):
    if len(argv) == 3 and argv[1] == "classify":
        shot = load(argv[2])
        filter_name, filter_found = filter_verdict(shot)
        redacted_name, redacted_found = redacted_verdict(shot)
        details = " ".join(f"{k}={v:.2f}" for k, v in {**filter_found, **redacted_found}.items())
        print(f"{filter_name} {redacted_name} {details}")
        return 0
    if len(argv) == 4 and argv[1] == "differ":
        return 0 if areas_differ(load(argv[2]), load(argv[3])) else 1
    if len(argv) == 3 and argv[1] == "log":
        with open(argv[2], errors="replace") as file:
            problems = log_problems(file.read())
        for problem in problems:
            print(problem)
        return 1 if problems else 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
