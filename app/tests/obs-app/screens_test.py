#!/usr/bin/python3
"""The picture and log reader of the app check, on small made-up fixtures: it
must tell a processed picture that fills its box from one drawn at the wrong
size, in the wrong place or torn, black from nothing, and miss nothing in a log
that lacks a module or a clean shutdown."""
import itertools
import os
import sys
import unittest

from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import layout  # noqa: E402
import screens  # noqa: E402

TRANSPARENT = (0, 0, 0, 0)
PROCESSED_A = screens.CAMERA_LAYOUTS["processed A"]


def quadrants(size, colours):
    """A picture of four flat quadrants, as a camera's clip or its processed version."""
    picture = Image.new("RGBA", size)
    width, height = size
    for (x, y), colour in zip(((0, 0), (1, 0), (0, 1), (1, 1)), colours):
        box = (x * (width // 2), y * (height // 2), width if x else width // 2, height if y else height // 2)
        picture.paste(colour + (255,), box)
    return picture


def on(size, picture, at=(0, 0), fill=TRANSPARENT):
    """picture pasted into a new one of size, the rest fill: a drawing that does not match its box."""
    canvas = Image.new("RGBA", size, fill)
    canvas.paste(picture, at)
    return canvas


def scene_with(box_picture, at, canvas=layout.CANVAS):
    """A picture of the scene: the background, and box_picture at at."""
    return on(canvas, box_picture, at, layout.BACKGROUND_RGB + (255,))


class Verdict(unittest.TestCase):
    def test_pictures_of_a_camera(self):
        size = (640, 480)
        processed = quadrants(size, PROCESSED_A)
        noisy = processed.point(lambda v: min(255, v + 12) if v < 240 else v)
        seams = processed.copy()
        seams.paste((0, 0, 0, 255), (318, 0, 322, 480))  # scaling's mix of colours at a quadrant border
        torn = processed.copy()
        torn.paste((0, 0, 0, 255), (0, 240, 640, 480))
        cases = [
            ("processed, palette A", processed, "processed A"),
            ("processed, palette B", quadrants(size, screens.CAMERA_LAYOUTS["processed B"]), "processed B"),
            ("the camera itself", quadrants(size, layout.PALETTE_A), "raw A"),
            ("opaque black", Image.new("RGBA", size, (0, 0, 0, 255)), "black"),
            ("colours a little off", noisy, "processed A"),
            ("mixed colours at the quadrant borders", seams, "processed A"),
            ("nothing drawn", Image.new("RGBA", size, TRANSPARENT), "mixed"),
            ("transparent black is not black", Image.new("RGBA", size, (0, 0, 0, 128)), "mixed"),
            ("upside down", processed.transpose(Image.FLIP_TOP_BOTTOM), "mixed"),
            ("half processed, half black", torn, "mixed"),
            ("two pixels short on the right", on(size, quadrants((638, 480), PROCESSED_A)), "mixed"),
            ("two pixels short at the bottom", on(size, quadrants((640, 478), PROCESSED_A)), "mixed"),
            ("one pixel off to the right", on(size, quadrants(size, PROCESSED_A), (1, 0)), "mixed"),
        ]
        for name, picture, expected in cases:
            with self.subTest(name):
                self.assertEqual(screens.verdict(picture, screens.CAMERA_LAYOUTS)[0], expected)

    def test_a_fixed_size_drawing_in_a_webcam_sized_picture(self):
        # The filter's own 1280x720 drawn into the top left, not over the source's box.
        self.assertEqual(screens.verdict(on((1920, 1080), quadrants((1280, 720), PROCESSED_A)),
                                         screens.CAMERA_LAYOUTS)[0], "mixed")
        self.assertEqual(screens.verdict(quadrants((1280, 720), PROCESSED_A).crop((0, 0, 640, 480)),
                                         screens.CAMERA_LAYOUTS)[0], "mixed")

    def test_odd_sizes(self):
        for size in ((963, 541), (333, 517), (9, 7)):
            with self.subTest(size=size):
                self.assertEqual(screens.verdict(quadrants(size, PROCESSED_A), screens.CAMERA_LAYOUTS)[0],
                                 "processed A")


class SceneItem(unittest.TestCase):
    box = (368, 330, 963 * 0.4, 541 * 0.4)  # fractional edges, as the check's odd camera has

    def item_picture(self, scale=1.0):
        width, height = round(self.box[2] * scale), round(self.box[3] * scale)
        return quadrants((width, height), PROCESSED_A)

    def test_verdicts(self):
        x, y = int(self.box[0]), int(self.box[1])
        # Pasted at whole pixels: the box's first fractional column is part of the blur left out.
        cases = [
            ("fills its box", scene_with(self.item_picture(), (x, y)), "processed A"),
            ("drawn larger: reaches beyond its box", scene_with(self.item_picture(1.25), (x, y)), "spills"),
            ("drawn smaller: background inside the box", scene_with(self.item_picture(0.8), (x, y)), "mixed"),
            ("moved away from its box", scene_with(self.item_picture(), (x + 40, y)), "spills"),
            ("not drawn at all", scene_with(Image.new("RGBA", (1, 1), layout.BACKGROUND_RGB + (255,)), (0, 0)),
             "mixed"),
        ]
        for name, shot, expected in cases:
            with self.subTest(name):
                self.assertEqual(screens.item_verdict(shot, self.box, screens.CAMERA_LAYOUTS)[0], expected)

    def test_item_at_the_canvas_edge(self):
        # The band around a box that touches the canvas's edge is what is left of it inside the canvas.
        box = (0, 0, 320, 240)
        self.assertEqual(screens.item_verdict(scene_with(quadrants((320, 240), PROCESSED_A), (0, 0)), box,
                                              screens.CAMERA_LAYOUTS)[0], "processed A")


def pattern(size):
    """Upright bars of the stream server's colours, 20 pixels wide."""
    picture = Image.new("RGB", size)
    for x in range(0, size[0], 20):
        picture.paste(screens.PATTERN_BARS[(x // 20) % len(screens.PATTERN_BARS)], (x, 0, x + 20, size[1]))
    return picture


class Pattern(unittest.TestCase):
    def test_verdicts(self):
        size = (320, 180)
        two_bars = Image.new("RGB", size, screens.PATTERN_BARS[0])
        two_bars.paste(screens.PATTERN_BARS[1], (160, 0, 320, 180))
        cases = [
            ("the stream server's bars", pattern(size), "pattern"),
            ("the controller's picture instead", quadrants(size, PROCESSED_A), "none"),
            ("two bar colours only", two_bars, "none"),
            ("black", Image.new("RGB", size), "none"),
        ]
        for name, picture, expected in cases:
            with self.subTest(name):
                self.assertEqual(screens.pattern_verdict(picture)[0], expected)


class Colours(unittest.TestCase):
    def test_every_class_is_told_apart(self):
        # Two colours closer than twice the tolerance could both claim a pixel between them.
        colours = {"black": screens.BLACK, "background": layout.BACKGROUND_RGB}
        for name, found in {**screens.CAMERA_LAYOUTS, **screens.COLOUR_LAYOUTS}.items():
            for index, colour in enumerate(found):
                colours[f"{name} {index}"] = colour
        for (a, first), (b, second) in itertools.combinations(colours.items(), 2):
            if first != second:
                with self.subTest(a=a, b=b):
                    self.assertGreater(max(abs(x - y) for x, y in zip(first, second)), 2 * screens.TOLERANCE)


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
20:54:42.744:     - source: 'Webcam through the filter' (ffmpeg_source)
20:54:42.744:         - filter: 'Morvask direct filter (experimental)' (morvask_direct_filter_experiment)
20:54:42.744:     - source: 'Morvask Redacted Video' (morvask_redacted_video)
20:54:42.744: ------------------------------------------------
20:55:10.100: ==== Shutting down ==================================================
20:55:10.900: Number of memory leaks: 1
"""
# A scene the check builds through the websocket server after the start: the start's list has neither type.
NO_SCENE_TYPES = GOOD_LOG.replace("""20:54:42.744:     - source: 'Webcam through the filter' (ffmpeg_source)
20:54:42.744:         - filter: 'Morvask direct filter (experimental)' (morvask_direct_filter_experiment)
20:54:42.744:     - source: 'Morvask Redacted Video' (morvask_redacted_video)
""", "")


def modules_only(text):
    return screens.log_problems(text, scene_types=False)


class Log(unittest.TestCase):
    def test_good_log(self):
        self.assertEqual(screens.log_problems(GOOD_LOG), [])
        self.assertEqual(modules_only(NO_SCENE_TYPES), [])
        self.assertEqual(screens.shutdown_problems(GOOD_LOG), [])

    def test_faults(self):
        cases = [
            ("filter module not loaded", screens.log_problems,
             GOOD_LOG.replace("20:54:42.446:     morvask-direct.so\n", ""),
             "morvask-direct.so is not among the loaded modules"),
            ("source module not loaded", screens.log_problems, GOOD_LOG.replace("20:54:42.446:     morvask.so\n", ""),
             "morvask.so is not among the loaded modules"),
            ("a module named only outside the list", screens.log_problems,
             GOOD_LOG.replace("20:54:42.446:     morvask.so\n", "") + "20:55:00.000: morvask.so\n",
             "morvask.so is not among the loaded modules"),
            ("a type not registered", screens.log_problems,
             GOOD_LOG + "20:54:42.600: Source ID 'morvask_redacted_video' not found\n",
             "the log says \"Source ID 'morvask_redacted_video' not found\""),
            ("the filter missing from the scene", screens.log_problems,
             GOOD_LOG.replace("20:54:42.744:         - filter: 'Morvask direct filter (experimental)' "
                              "(morvask_direct_filter_experiment)\n", ""), "the scene list lacks"),
            ("no scene loaded", screens.log_problems, NO_SCENE_TYPES, "the scene list lacks"),
            ("without the scene: a module not loaded", modules_only,
             NO_SCENE_TYPES.replace("20:54:42.446:     morvask.so\n", ""),
             "morvask.so is not among the loaded modules"),
            ("ended without shutting down", screens.shutdown_problems, GOOD_LOG.split("20:55:10.100")[0],
             "the log has no \"==== Shutting down\" line"),
            ("stopped during the shutdown", screens.shutdown_problems, GOOD_LOG.split("20:55:10.900")[0],
             "the log does not end with the number of memory leaks"),
            ("more leaks than the app's own", screens.shutdown_problems,
             GOOD_LOG.replace("memory leaks: 1", "memory leaks: 7"), "7 memory leaks at exit"),
        ]
        for name, reader, text, expected in cases:
            with self.subTest(name):
                problems = reader(text)
                self.assertTrue(any(problem.startswith(expected) for problem in problems), problems)


WAITING = ("warning: Morvask: another direct filter in this OBS uses the controller; 'Morvask direct filter "
           "(experimental)' shows black until that one is removed")
TAKEN = "info: Morvask: 'Morvask direct filter (experimental)' now uses the controller"


class Output(unittest.TestCase):
    def test_lines(self):
        cases = [
            ("the environment's own", "error: Could not create dbus connection: no dbus-launch\n"
             "warning: v4l2loopback not installed, virtual camera disabled\ninfo: all fine\n"
             "warning: Failed to create xdg-screensaver: 2\n", []),
            ("the filter's link lines", f"{WAITING}\n{TAKEN}\n", []),
            ("the link warning at another level", WAITING.replace("warning:", "error:", 1) + "\n",
             [WAITING.replace("warning:", "error:", 1)]),
            ("the hand-over as a warning", TAKEN.replace("info:", "warning:", 1) + "\n",
             [TAKEN.replace("info:", "warning:", 1)]),
            ("a link line with more after it", WAITING + " twice\n", [WAITING + " twice"]),
            ("a module loaded twice", "warning: obs_register_source: Source 'morvask_redacted_video' already "
             "exists!  Duplicate library?\n", ["warning: obs_register_source: Source 'morvask_redacted_video' "
                                               "already exists!  Duplicate library?"]),
            ("a line of the modules, at any level", "info: Morvask: no webcam frame available\n",
             ["info: Morvask: no webcam frame available"]),
            ("an error of the app's", "error: Failed to create source\n\tdetails\n",
             ["error: Failed to create source"]),
        ]
        for name, text, expected in cases:
            with self.subTest(name):
                self.assertEqual(screens.output_problems(text), expected)

    def test_link_warnings_counted(self):
        text = f"info: start\n{WAITING}\n{TAKEN}\n{WAITING.replace('(experimental)', '2')}\n"
        self.assertEqual(screens.link_lines(text), (["Morvask direct filter (experimental)", "Morvask direct filter 2"],
                                                    ["Morvask direct filter (experimental)"]))
        self.assertEqual(screens.output_problems(text, 2), [])
        for expected in (0, 1, 3):
            with self.subTest(expected=expected):
                self.assertEqual(screens.output_problems(text, expected),
                                 [f"2 filters logged that another filter uses the controller, not {expected}"])


if __name__ == "__main__":
    unittest.main()
