#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""What the app check puts into the OBS app, and where.

    layout.py HOME CLIPS    writes the check's profile and scene collection into
                            HOME (websocket server on, with a new password) and
                            the cameras' clips into the directory CLIPS

The collection holds one scene with a background colour over the canvas; the
check itself adds everything else through the app's websocket server: media
sources at webcam sizes ("cameras"), the redacted video, later a colour source,
and for studio mode two scenes of their own with one camera each.

Every camera's clip is four flat quadrants, lossless. The cameras of the main
scene show two palettes that take turns every CLIP_PERIOD_S / 2 seconds; the
two studio cameras one palette each, A and B, so that a picture made from one
of them is told by its colours wherever it shows. All cameras share the
layout in relative terms: a picture of one camera stretched over the box of
another still has its quadrants in the right places, and shows as that
camera's, not as a mixed picture. (The stand-in controller hands every output
connection of a process the pictures that the process sent last, whichever
of its connections sent them.)
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "scripts", "obs-app"))
import scene  # noqa: E402  (scripts/obs-app/scene.py)
import ws_client  # noqa: E402

COLLECTION = "Morvask check"
SCENE = "Morvask check"
PROFILE = "Morvask check"
CANVAS = (1280, 720)
FPS = 30
BACKGROUND = "Background"
BACKGROUND_RGB = (0, 112, 96)

# Quadrant colours (top left, top right, bottom left, bottom right). Picked so
# that every colour, its inverse (the controller in mode invert), black and the
# background lie at least 49 apart in every channel's largest difference.
PALETTE_A = ((232, 24, 232), (72, 24, 120), (232, 232, 24), (184, 120, 232))
PALETTE_B = ((72, 24, 232), (120, 120, 184), (24, 232, 72), (24, 120, 232))
COLOUR_RGB = (184, 72, 72)

CLIP_FPS = 5
CLIP_PERIOD_S = 4  # palette A for the first half, B for the second
WEBSOCKET_PORT = 4455


class Item:
    """A source in a scene: its size and the box it is drawn in, in canvas pixels; a camera's clip shows
    palettes in turn."""

    def __init__(self, name, size, position, scale, palettes=(PALETTE_A, PALETTE_B)):
        self.name, self.size, self.position, self.scale = name, size, position, scale
        self.palettes = palettes

    @property
    def box(self):
        x, y = self.position
        return (x, y, self.size[0] * self.scale, self.size[1] * self.scale)

    def transform(self):
        return {"positionX": float(self.position[0]), "positionY": float(self.position[1]),
                "scaleX": self.scale, "scaleY": self.scale, "alignment": 5}  # top left


# Webcam sizes, and an odd one of another shape.
CAMERAS = [
    Item("Camera 1920x1080", (1920, 1080), (24, 24), 0.25),
    Item("Camera 1280x720", (1280, 720), (528, 24), 0.375),
    Item("Camera 640x480", (640, 480), (24, 330), 0.5),
    Item("Camera 963x541", (963, 541), (368, 330), 0.4),
]
REDACTED = Item("Morvask Redacted Video", (1280, 720), (1032, 24), 0.1875)
COLOUR = Item("Colour 333x517", (333, 517), (777, 330), 0.5)

# Studio mode: camera A on air in the program scene, camera B only in the preview scene, where a
# camera is made ready before it goes on air. Each scene has the background behind its camera.
STUDIO_PROGRAM = "Morvask studio program"
STUDIO_PREVIEW = "Morvask studio preview"
STUDIO_A = Item("Studio camera A 1280x720", (1280, 720), (96, 60), 0.75, palettes=(PALETTE_A,))
STUDIO_B = Item("Studio camera B 640x480", (640, 480), (400, 120), 0.875, palettes=(PALETTE_B,))
STUDIO_CAMERAS = [STUDIO_A, STUDIO_B]


def recordings_dir(home):
    """Where the app records its program, losslessly (simple output's lossless quality): every frame that
    went on air can be judged as a screenshot is. The app's own output format (4:2:0) shifts the flat
    colours by a few units, well within the tolerance, and blurs only the seams and the edges that the
    verdicts leave out."""
    return os.path.join(home, "recordings")


def clip_path(clips, item):
    palettes = "".join("AB"[(PALETTE_A, PALETTE_B).index(palette)] for palette in item.palettes)
    return os.path.join(clips, f"camera-{item.size[0]}x{item.size[1]}-{palettes}.mkv")


def quadrant_frame(size, colours):
    width, height = size
    left, top = width // 2, height // 2
    upper = bytes(colours[0]) * left + bytes(colours[1]) * (width - left)
    lower = bytes(colours[2]) * left + bytes(colours[3]) * (width - left)
    return upper * top + lower * (height - top)


def write_clip(path, size, palettes):
    """FFV1 in BGR0: no chroma subsampling and no colour conversion, so the app shows the colours exactly.
    The palettes take turns over CLIP_PERIOD_S; one palette is one flat picture for the whole period."""
    command = ["ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24",
               "-s", f"{size[0]}x{size[1]}", "-r", str(CLIP_FPS), "-i", "-", "-c:v", "ffv1", "-pix_fmt", "bgr0", path]
    share = CLIP_FPS * CLIP_PERIOD_S // len(palettes)
    with subprocess.Popen(command, stdin=subprocess.PIPE) as ffmpeg:
        for palette in palettes:
            frame = quadrant_frame(size, palette)
            for _ in range(share):
                ffmpeg.stdin.write(frame)
        ffmpeg.stdin.close()
        if ffmpeg.wait() != 0:
            sys.exit("layout.py: ffmpeg could not write a clip")


def collection():
    background = scene.item(1, BACKGROUND, (0, 0), 1.0)
    return {
        "name": COLLECTION, "current_scene": SCENE, "current_program_scene": SCENE,
        "scene_order": [{"name": SCENE}],
        "sources": [
            scene.source("scene", SCENE, {"items": [background], "id_counter": 1}),
            scene.source("color_source_v3", BACKGROUND,
                         {"color": scene.abgr(BACKGROUND_RGB), "width": CANVAS[0], "height": CANVAS[1]}),
        ],
    }


def main(argv):
    if len(argv) != 3:
        sys.exit(__doc__)
    home, clips = argv[1], argv[2]
    os.makedirs(clips, exist_ok=True)
    os.makedirs(recordings_dir(home), exist_ok=True)
    for item in CAMERAS + STUDIO_CAMERAS:
        write_clip(clip_path(clips, item), item.size, item.palettes)
    scene.write_profile(home, PROFILE, CANVAS, FPS, sections={
        "Output": {"Mode": "Simple"},
        "SimpleOutput": {"FilePath": recordings_dir(home), "RecQuality": "Lossless"}})
    scene.write_collection(home, collection())
    scene.write_global(home, PROFILE, COLLECTION, websocket=(WEBSOCKET_PORT, ws_client.new_password()))


if __name__ == "__main__":
    main(sys.argv)
