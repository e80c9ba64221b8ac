#!/usr/bin/python3
"""Writes what the OBS app needs to open the demo scene into a HOME, and the
moving test clip the scene plays.

    scene.py HOME CLIP [--no-global]

- HOME/.config/obs-studio/global.ini: [General] FirstRun=true (no first-run
  wizard), the profile and the scene collection below as the current ones.
  --no-global leaves an existing global.ini alone (a user's own HOME); the
  command line names the profile and the collection anyway.
- basic/profiles/Morvask/basic.ini: a 1280x720 canvas at 30 fps.
- basic/scenes/Morvask.json: one scene, "Morvask demo": a background colour
  over the whole canvas; the clip, a media source with the direct filter on
  it, in the left half; a "Morvask Redacted Video" source in the right half.
  Both are drawn at half size, with the background on every side of each.
- CLIP: an H.264 clip of diagonal bars that move and loop, made with ffmpeg.

The colours and places are the module-level constants below; the app check
(app/tests/obs-app/) imports them to find the areas in a screenshot.
"""
import json
import os
import subprocess
import sys

COLLECTION = "Morvask"
SCENE = "Morvask demo"
PROFILE = "Morvask"
CANVAS = (1280, 720)
FPS = 30

# A colour that neither the clip, the clip inverted, black nor the stream
# server's pattern uses, so that a screenshot can find the canvas by it.
BACKGROUND_RGB = (0, 112, 96)

# The clip's bar colours: red 240 in every one and 15 in every inverse, so a
# pixel tells whether it is the clip or the clip inverted.
CLIP_COLORS = [(240, 80, 40), (240, 200, 40), (240, 40, 160), (240, 150, 230)]
CLIP_SIZE = (1280, 720)
CLIP_FPS = 25
CLIP_SECONDS = 4
BAR_WIDTH = 160

# Item rectangles in canvas pixels (x, y, width, height): each source is
# 1280x720 drawn at half size.
ITEM_SCALE = 0.5
CLIP_RECT = (0, 180, 640, 360)
REDACTED_RECT = (640, 180, 640, 360)


def clip_frames():
    """RGB frames: bars at 45 degrees moving right by one colour cycle per loop."""
    width, height = CLIP_SIZE
    period = BAR_WIDTH * len(CLIP_COLORS)
    count = CLIP_FPS * CLIP_SECONDS
    palette = b"".join(bytes(color) for color in CLIP_COLORS)
    for number in range(count):
        shift = number * period // count
        rows = []
        for y in range(height):
            # pixel x has colour index ((x - y - shift) // BAR_WIDTH) mod n
            row = bytearray()
            offset = (-y - shift) % period
            x = 0
            while x < width:
                index = ((x + offset) // BAR_WIDTH) % len(CLIP_COLORS)
                run = min(BAR_WIDTH - (x + offset) % BAR_WIDTH, width - x)
                row += palette[index * 3:index * 3 + 3] * run
                x += run
            rows.append(bytes(row))
        yield b"".join(rows)


def write_clip(path):
    command = ["ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24",
               "-s", f"{CLIP_SIZE[0]}x{CLIP_SIZE[1]}", "-r", str(CLIP_FPS), "-i", "-",
               "-c:v", "libx264", "-preset", "veryfast", "-crf", "16", "-pix_fmt", "yuv420p",
               "-movflags", "+faststart", path]
    with subprocess.Popen(command, stdin=subprocess.PIPE) as ffmpeg:
        for frame in clip_frames():
            ffmpeg.stdin.write(frame)
        ffmpeg.stdin.close()
        if ffmpeg.wait() != 0:
            sys.exit("scene.py: ffmpeg could not write the clip")


def abgr(rgb):
    return 0xFF000000 | (rgb[2] << 16) | (rgb[1] << 8) | rgb[0]


def item(item_id, name, rect, scale):
    return {"id": item_id, "name": name, "visible": True, "align": 5,  # top left
            "pos": {"x": float(rect[0]), "y": float(rect[1])}, "scale": {"x": scale, "y": scale}}


def scene_collection(clip):
    items = [
        item(1, "Background", (0, 0), 1.0),
        item(2, "Moving test clip", CLIP_RECT, ITEM_SCALE),
        item(3, "Morvask Redacted Video", REDACTED_RECT, ITEM_SCALE),
    ]

    def source(type_id, name, settings, **rest):
        return dict({"id": type_id, "versioned_id": type_id, "name": name, "settings": settings}, **rest)

    return {
        "name": COLLECTION,
        "current_scene": SCENE,
        "current_program_scene": SCENE,
        "scene_order": [{"name": SCENE}],
        "sources": [
            source("scene", SCENE, {"items": items, "id_counter": len(items)}),
            source("color_source_v3", "Background",
                   {"color": abgr(BACKGROUND_RGB), "width": CANVAS[0], "height": CANVAS[1]}),
            source("ffmpeg_source", "Moving test clip",
                   {"is_local_file": True, "local_file": clip, "looping": True, "hw_decode": False},
                   filters=[source("morvask_direct_filter_experiment", "Morvask direct filter (experimental)", {})]),
            source("morvask_redacted_video", "Morvask Redacted Video", {}),
        ],
    }


def write_ini(path, sections):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as file:
        for section, values in sections.items():
            file.write(f"[{section}]\n")
            file.writelines(f"{key}={value}\n" for key, value in values.items())
            file.write("\n")


def main():
    args = [arg for arg in sys.argv[1:] if arg != "--no-global"]
    if len(args) != 2:
        sys.exit(__doc__)
    home, clip = args[0], os.path.abspath(args[1])
    config = os.path.join(home, ".config", "obs-studio")
    os.makedirs(os.path.dirname(clip), exist_ok=True)
    write_clip(clip)
    global_ini = os.path.join(config, "global.ini")
    if "--no-global" not in sys.argv or not os.path.exists(global_ini):
        write_ini(global_ini, {
            # LastVersion: 29.0.2, so that no "what's new" page is due.
            "General": {"FirstRun": "true", "LastVersion": (29 << 24) | 2, "EnableAutoUpdates": "false"},
            "Basic": {"Profile": PROFILE, "ProfileDir": PROFILE, "SceneCollection": COLLECTION,
                      "SceneCollectionFile": COLLECTION},
        })
    write_ini(os.path.join(config, "basic", "profiles", PROFILE, "basic.ini"), {
        "General": {"Name": PROFILE},
        "Video": {"BaseCX": CANVAS[0], "BaseCY": CANVAS[1], "OutputCX": CANVAS[0], "OutputCY": CANVAS[1],
                  "FPSType": 0, "FPSCommon": FPS},
    })
    scenes = os.path.join(config, "basic", "scenes")
    os.makedirs(scenes, exist_ok=True)
    with open(os.path.join(scenes, COLLECTION + ".json"), "w") as file:
        json.dump(scene_collection(clip), file, indent=2)
        file.write("\n")


if __name__ == "__main__":
    main()
