#!/usr/bin/python3
"""The screenshot and log reader of the app check, on small made-up fixtures:
it must tell processed from raw from black, find the pattern only where it
is, and miss nothing in a log that lacks a module or a type."""
import os
import sys
import unittest

from PIL import Image, ImageDraw

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import screens  # noqa: E402
from screens import scene  # noqa: E402

UI_GREY = (42, 43, 54)
CANVAS_AT = (120, 40)
CANVAS_SCALE = 0.5  # the canvas shown at 640x360, as in a small preview


def bars(size, colors, shift=0, diagonal=True):
    """Bars of the given colours, 20 px wide: diagonal like the clip, or upright like the pattern."""
    picture = Image.new("RGB", size)
    pixels = picture.load()
    for y in range(size[1]):
        for x in range(size[0]):
            pixels[x, y] = colors[((x - (y if diagonal else 0) + shift) // 20) % len(colors)]
    return picture


def screen(filter_fill, redacted_fill):
    """A screenshot: UI grey around the canvas, the background colour on it, the two areas filled."""
    shot = Image.new("RGB", (900, 500), UI_GREY)
    width, height = (round(v * CANVAS_SCALE) for v in scene.CANVAS)
    shot.paste(Image.new("RGB", (width, height), scene.BACKGROUND_RGB), CANVAS_AT)
    for rect, fill in ((scene.CLIP_RECT, filter_fill), (scene.REDACTED_RECT, redacted_fill)):
        if fill is None:
            continue
        x, y, w, h = (round(v * CANVAS_SCALE) for v in rect)
        shot.paste(fill((w, h)), (CANVAS_AT[0] + x, CANVAS_AT[1] + y))
    return shot


def solid(color):
    return lambda size: Image.new("RGB", size, color)


def clip_bars(colors, shift=0):
    return lambda size: bars(size, colors, shift)


def half_and_half(left, right):
    def fill(size):
        picture = left(size)
        picture.paste(right((size[0] - size[0] // 2, size[1])), (size[0] // 2, 0))
        return picture
    return fill


PATTERN = lambda size: bars(size, screens.PATTERN_BARS, diagonal=False)  # noqa: E731


class FilterArea(unittest.TestCase):
    def test_verdicts(self):
        cases = [
            ("inverted clip", clip_bars(screens.INVERTED), "processed"),
            ("clip as it is", clip_bars(scene.CLIP_COLORS), "raw"),
            ("opaque black", solid((0, 0, 0)), "black"),
            ("near black after scaling", solid((6, 4, 8)), "black"),
            ("half processed, half black", half_and_half(clip_bars(screens.INVERTED), solid((0, 0, 0))), "mixed"),
            ("half raw, half processed", half_and_half(clip_bars(scene.CLIP_COLORS), clip_bars(screens.INVERTED)),
             "mixed"),
            ("nothing drawn: the background", None, "mixed"),
            ("the pattern where the clip belongs", PATTERN, "mixed"),
        ]
        for name, fill, expected in cases:
            with self.subTest(name):
                self.assertEqual(screens.filter_verdict(screen(fill, PATTERN))[0], expected)

    def test_no_canvas_on_screen(self):
        self.assertEqual(screens.filter_verdict(Image.new("RGB", (300, 200), UI_GREY))[0], "nocanvas")

    def test_area_is_found_wherever_the_preview_is(self):
        # The same scene moved on screen: the verdict follows the canvas, not fixed screen places.
        shot = screen(clip_bars(screens.INVERTED), PATTERN)
        moved = Image.new("RGB", (1100, 700), UI_GREY)
        moved.paste(shot, (150, 160))
        self.assertEqual(screens.filter_verdict(moved)[0], "processed")


class RedactedArea(unittest.TestCase):
    def test_verdicts(self):
        cases = [
            ("the stream server's bars", PATTERN, "pattern"),
            ("the controller's picture instead", clip_bars(screens.INVERTED), "none"),
            ("two bar colours only", lambda size: bars(size, screens.PATTERN_BARS[:2], diagonal=False), "none"),
            ("no picture: the background shows", None, "none"),
            ("black", solid((0, 0, 0)), "none"),
        ]
        for name, fill, expected in cases:
            with self.subTest(name):
                self.assertEqual(screens.redacted_verdict(screen(clip_bars(screens.INVERTED), fill))[0], expected)

    def test_pattern_in_the_filter_area_does_not_count(self):
        self.assertEqual(screens.redacted_verdict(screen(PATTERN, None))[0], "none")


class Moving(unittest.TestCase):
    def test_differ(self):
        first = screen(clip_bars(screens.INVERTED), PATTERN)
        self.assertFalse(screens.areas_differ(first, first.copy()))
        self.assertTrue(screens.areas_differ(first, screen(clip_bars(screens.INVERTED, shift=10), PATTERN)))
        # A change in the redacted video's area alone is not the filter's picture moving.
        self.assertFalse(screens.areas_differ(first, screen(clip_bars(screens.INVERTED), solid((0, 0, 0)))))


GOOD_LOG = """\
20:54:42.446: ---------------------------------
20:54:42.446:   Loaded Modules:
20:54:42.446:     morvask-direct.so
20:54:42.446:     morvask.so
20:54:42.446:     image-source.so
20:54:42.446: ---------------------------------
20:54:42.447: ==== Startup complete ===============================================
20:54:42.662: Loaded scenes:
20:54:42.662: - scene 'Morvask demo':
20:54:42.744:     - source: 'Background' (color_source_v3)
20:54:42.744:     - source: 'Moving test clip' (ffmpeg_source)
20:54:42.744:         - filter: 'Morvask direct filter (experimental)' (morvask_direct_filter_experiment)
20:54:42.744:     - source: 'Morvask Redacted Video' (morvask_redacted_video)
20:54:42.744: ------------------------------------------------
"""


class Log(unittest.TestCase):
    def test_good_log(self):
        self.assertEqual(screens.log_problems(GOOD_LOG), [])

    def test_faults(self):
        cases = [
            ("filter module not loaded", GOOD_LOG.replace("20:54:42.446:     morvask-direct.so\n", ""),
             "morvask-direct.so is not among the loaded modules"),
            ("source module not loaded", GOOD_LOG.replace("20:54:42.446:     morvask.so\n", ""),
             "morvask.so is not among the loaded modules"),
            ("a module named only outside the list",
             GOOD_LOG.replace("20:54:42.446:     morvask.so\n", "") + "20:55:00.000: morvask.so\n",
             "morvask.so is not among the loaded modules"),
            ("the source's type not registered",
             GOOD_LOG.replace("20:54:42.662: Loaded scenes:",
                              "20:54:42.600: Source ID 'morvask_redacted_video' not found\n"
                              "20:54:42.662: Loaded scenes:"),
             "the log says \"Source ID 'morvask_redacted_video' not found\""),
            ("the filter missing from the scene",
             GOOD_LOG.replace("        - filter: 'Morvask direct filter (experimental)' "
                              "(morvask_direct_filter_experiment)\n", ""),
             "the scene list lacks"),
            ("no scene loaded", GOOD_LOG.split("20:54:42.662: Loaded scenes:")[0], "the scene list lacks"),
        ]
        for name, text, expected in cases:
            with self.subTest(name):
                problems = screens.log_problems(text)
                self.assertTrue(any(problem.startswith(expected) for problem in problems), problems)


if __name__ == "__main__":
    unittest.main()
