#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""The picture and log reader of the app check, on small made-up fixtures: it
must tell a processed picture that fills its box from one drawn at the wrong
size, in the wrong place or torn, black from nothing, and miss nothing in a log
that lacks a module, its line at load or a clean shutdown, nor in the app's plug-in list."""
import itertools
import json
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


VERSION = "1.2.3"
GOOD_LOG = """\
20:54:41.010: OBS 32.2.2+ds-1+b2 (linux)
20:54:42.100: Morvask: morvask-direct 1.2.3 loaded
20:54:42.200: Morvask: morvask 1.2.3 loaded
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
    return screens.log_problems(text, VERSION, scene_types=False)


def whole_log(text):
    return screens.log_problems(text, VERSION)


class Log(unittest.TestCase):
    def test_good_log(self):
        self.assertEqual(whole_log(GOOD_LOG), [])
        self.assertEqual(modules_only(NO_SCENE_TYPES), [])
        self.assertEqual(screens.shutdown_problems(GOOD_LOG), [])

    def test_faults(self):
        cases = [
            ("filter module not loaded", whole_log,
             GOOD_LOG.replace("20:54:42.446:     morvask-direct.so\n", ""),
             "morvask-direct.so is not among the loaded modules"),
            ("source module not loaded", whole_log, GOOD_LOG.replace("20:54:42.446:     morvask.so\n", ""),
             "morvask.so is not among the loaded modules"),
            ("a module named only outside the list", whole_log,
             GOOD_LOG.replace("20:54:42.446:     morvask.so\n", "") + "20:55:00.000: morvask.so\n",
             "morvask.so is not among the loaded modules"),
            ("a type not registered", whole_log,
             GOOD_LOG + "20:54:42.600: Source ID 'morvask_redacted_video' not found\n",
             "the log says \"Source ID 'morvask_redacted_video' not found\""),
            ("a module without its texts", whole_log,
             GOOD_LOG + "20:54:42.190: Failed to load 'en-US' text for module: 'morvask-direct.so'\n",
             "the log says \"Failed to load 'en-US' text for module: 'morvask-direct.so'\""),
            ("the filter missing from the scene", whole_log,
             GOOD_LOG.replace("20:54:42.744:         - filter: 'Morvask direct filter (experimental)' "
                              "(morvask_direct_filter_experiment)\n", ""), "the scene list lacks"),
            ("no scene loaded", whole_log, NO_SCENE_TYPES, "the scene list lacks"),
            ("without the scene: a module not loaded", modules_only,
             NO_SCENE_TYPES.replace("20:54:42.446:     morvask.so\n", ""),
             "morvask.so is not among the loaded modules"),
            ("a module silent at load", modules_only,
             GOOD_LOG.replace("20:54:42.200: Morvask: morvask 1.2.3 loaded\n", ""), "morvask said at load []"),
            ("a module of another version", modules_only,
             GOOD_LOG.replace("morvask-direct 1.2.3", "morvask-direct 1.2.4"), "morvask-direct said at load ['Morvask: morvask-direct 1.2.4 loaded']"),
            ("a module loaded twice", modules_only, GOOD_LOG + "20:55:00.000: Morvask: morvask 1.2.3 loaded\n",
             "morvask said at load ['Morvask: morvask 1.2.3 loaded', 'Morvask: morvask 1.2.3 loaded']"),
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


def manifest(name, display_name, version=VERSION):
    return json.dumps({"id": f"com.example.{name}", "name": name, "display_name": display_name, "version": version})


MANIFESTS = [manifest("morvask-direct", "Direct"), manifest("morvask", "Redacted")]


def plugin_list(*entries):
    """The app's modules.json: entries of (module_name, display_name, id, version)."""
    return json.dumps([{"module_name": name, "display_name": display, "id": id_, "version": version,
                        "enabled": True} for name, display, id_, version in entries])


GOOD_LIST = plugin_list(("morvask-direct", "Direct", "com.example.morvask-direct", VERSION),
                        ("morvask", "Redacted", "com.example.morvask", VERSION),
                        ("image-source", "", "", ""))


class PluginList(unittest.TestCase):
    def test_cases(self):
        log_29 = GOOD_LOG.replace("OBS 32.2.2+ds-1+b2", "OBS 29.0.2.1-1+b1")
        cases = [
            ("as the metadata says", GOOD_LOG, GOOD_LIST, MANIFESTS, []),
            ("an app before 32 has no list", log_29, None, MANIFESTS, []),
            ("OBS 32 without a list", GOOD_LOG, None, MANIFESTS, ["OBS 32 wrote no plug-in list"]),
            ("a log without the app's version", GOOD_LOG.replace("OBS 32", "Studio 32"), GOOD_LIST, MANIFESTS,
             ["the log does not say the app's version"]),
            ("only the file name shown, no metadata read", GOOD_LOG,
             plugin_list(("morvask-direct", "", "", ""), ("morvask", "Redacted", "com.example.morvask", VERSION)),
             MANIFESTS, ["the plug-in list has display_name '' for morvask-direct, its metadata 'Direct'",
                         "the plug-in list has id '' for morvask-direct, its metadata 'com.example.morvask-direct'",
                         "the plug-in list has version '' for morvask-direct, its metadata '1.2.3'"]),
            ("a module missing from the list", GOOD_LOG,
             plugin_list(("morvask", "Redacted", "com.example.morvask", VERSION)), MANIFESTS[:1],
             ["the plug-in list has display_name None for morvask-direct, its metadata 'Direct'",
              "the plug-in list has id None for morvask-direct, its metadata 'com.example.morvask-direct'",
              "the plug-in list has version None for morvask-direct, its metadata '1.2.3'"]),
            ("metadata of another version than the build's", GOOD_LOG, GOOD_LIST,
             [manifest("morvask", "Redacted", "1.0.0")],
             ["morvask's metadata has version 1.0.0, not 1.2.3",
              "the plug-in list has version '1.2.3' for morvask, its metadata '1.0.0'"]),
        ]
        for name, log, listed, manifests, expected in cases:
            with self.subTest(name):
                self.assertEqual(screens.plugin_list_problems(log, listed, VERSION, manifests), expected)


class Output(unittest.TestCase):
    def test_lines(self):
        nvenc = "error: os_dlopen(libnvidia-encode.so.1->libnvidia-encode.so.1): libnvidia-encode.so.1: cannot open\n"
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
            ("the modules' lines at load", "info: Morvask: morvask-direct 1.2.3 loaded\n"
             "info: Morvask: morvask 1.2.3 loaded\n", []),
            ("a module's load line as a warning", "warning: Morvask: morvask 1.2.3 loaded\n",
             ["warning: Morvask: morvask 1.2.3 loaded"]),
            ("the environment's own on OBS 32", "info: OBS 32.2.2+ds-1+b2 (linux)\n" + nvenc, []),
            ("OBS 32's noise, from a later 32 too", "info: OBS 32.3.0 (linux)\n" + nvenc, []),
            ("OBS 32's noise is not 29's", "info: OBS 29.0.2.1-1+b1 (linux)\n" + nvenc, [nvenc.strip()]),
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
