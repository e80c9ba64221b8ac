#!/usr/bin/python3
"""What the app check puts into the OBS app, and where.

    layout.py HOME CLIPS    writes the check's profile and scene collection into
                            HOME (websocket server on, with a new password) and
                            the cameras' clips into the directory CLIPS

The collection holds one scene with a background colour over the canvas; the
check itself adds everything else through the app's websocket server: media
sources at webcam sizes ("cameras"), the redacted video, later a colour source.

Every camera's clip is four flat quadrants, lossless, in one of two palettes
that take turns every CLIP_PERIOD_S / 2 seconds. All cameras share the
layout in relative terms, so a picture of one camera stretched over the box of
another still has its quadrants in the right places: the stand-in controller
hands every filter of one process the pictures of all of them.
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
    """A source in the scene: its size and the box it is drawn in, in canvas pixels."""

    def __init__(self, name, size, position, scale):
        self.name, self.size, self.position, self.scale = name, size, position, scale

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


def clip_path(clips, item):
    return os.path.join(clips, f"camera-{item.size[0]}x{item.size[1]}.mkv")


def quadrant_frame(size, colours):
    width, height = size
    left, top = width // 2, height // 2
    upper = bytes(colours[0]) * left + bytes(colours[1]) * (width - left)
    lower = bytes(colours[2]) * left + bytes(colours[3]) * (width - left)
    return upper * top + lower * (height - top)


def write_clip(path, size):
    """FFV1 in BGR0: no chroma subsampling and no colour conversion, so the app shows the colours exactly."""
    command = ["ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24",
               "-s", f"{size[0]}x{size[1]}", "-r", str(CLIP_FPS), "-i", "-", "-c:v", "ffv1", "-pix_fmt", "bgr0", path]
    half = CLIP_FPS * CLIP_PERIOD_S // 2
    with subprocess.Popen(command, stdin=subprocess.PIPE) as ffmpeg:
        for palette in (PALETTE_A, PALETTE_B):
            frame = quadrant_frame(size, palette)
            for _ in range(half):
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
    for item in CAMERAS:
        write_clip(clip_path(clips, item), item.size)
    scene.write_profile(home, PROFILE, CANVAS, FPS)
    scene.write_collection(home, collection())
    scene.write_global(home, PROFILE, COLLECTION, websocket=(WEBSOCKET_PORT, ws_client.new_password()))


if __name__ == "__main__":
    main(sys.argv)
