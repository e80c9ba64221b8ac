#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Writes what the OBS app needs to open the demo scene into a HOME, and the
moving test clip the scene plays.

    scene.py HOME CLIP [--no-global] [--websocket PORT]

- HOME/.config/obs-studio/global.ini: [General] FirstRun=true (no first-run
  wizard), the profile and the scene collection below as the current ones;
  with --websocket, the app's websocket server on PORT with a new password
  (see ws_client.py). --no-global leaves an existing global.ini alone (a
  user's own HOME); the command line names the profile and the collection
  anyway.
- basic/profiles/Morvask/basic.ini: a 1920x1080 canvas at 30 fps.
- basic/scenes/Morvask.json: one scene, "Morvask demo", three pictures of
  1920x1080 side by side on a background colour, each under a label (the
  app's text source): the clip as it is; the same clip through the direct
  filter (a second media source playing the same file, with the filter on
  it: a filter on the first would change both); the "Morvask Redacted Video"
  source.
- CLIP: an H.264 clip of 1920x1080, diagonal bars that move and loop, made
  with ffmpeg.

The helpers here (profile, collection, global.ini) serve the app check too.
"""
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import facts  # noqa: E402
import ws_client  # noqa: E402

COLLECTION = "Morvask"
SCENE = "Morvask demo"
PROFILE = "Morvask"
CANVAS = (1920, 1080)
FPS = 30

BACKGROUND_RGB = (0, 112, 96)
LABEL_RGB = (255, 255, 255)

# The clip's bar colours.
CLIP_COLORS = [(240, 80, 40), (240, 200, 40), (240, 40, 160), (240, 150, 230)]
CLIP_SIZE = (1920, 1080)
CLIP_FPS = 25
CLIP_SECONDS = 4
BAR_WIDTH = 240

# The three pictures: each drawn PICTURE_WIDTH wide (the clip's 1920x1080 and the
# redacted video's 1280x720 alike), side by side with equal gaps, vertically
# centred, each with its label above it.
PICTURE_WIDTH = 576
REDACTED_SIZE = (1280, 720)
LABEL_SIZE = 40
LABEL_GAP = 16
RAW = "Webcam"
FILTERED = "Webcam through the filter"
REDACTED = "Morvask Redacted Video"
FILTER_NAME = "Morvask direct filter (experimental)"
LABELS = {
    RAW: "The webcam as it is",
    FILTERED: "The same webcam through the direct filter",
    REDACTED: "The Morvask Redacted Video source",
}


def picture_rects():
    """(x, y, width, height) of the three pictures on the canvas, left to right."""
    width = PICTURE_WIDTH
    height = width * CLIP_SIZE[1] // CLIP_SIZE[0]
    gap = (CANVAS[0] - 3 * width) // 4
    top = (CANVAS[1] - height) // 2
    return [(gap + i * (width + gap), top, width, height) for i in range(3)]


def clip_frames():
    """RGB frames: bars at 45 degrees moving right by one colour cycle per loop."""
    width, height = CLIP_SIZE
    period = BAR_WIDTH * len(CLIP_COLORS)
    count = CLIP_FPS * CLIP_SECONDS
    palette = b"".join(bytes(color) for color in CLIP_COLORS)
    # One row of two whole periods and more; every row of every frame is a slice of it.
    strip_length = width + period
    strip = b"".join(palette[((x // BAR_WIDTH) % len(CLIP_COLORS)) * 3:][:3] for x in range(strip_length))
    for number in range(count):
        shift = number * period // count
        # pixel x of row y has colour index ((x - y - shift) // BAR_WIDTH) mod n
        yield b"".join(strip[((-y - shift) % period) * 3:][:width * 3] for y in range(height))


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


def item(item_id, name, position, scale, align=5):
    """A scene item; align 5 puts its top left corner at position, 9 its bottom left one."""
    return {"id": item_id, "name": name, "visible": True, "align": align,
            "pos": {"x": float(position[0]), "y": float(position[1])}, "scale": {"x": scale, "y": scale}}


def source(type_id, name, settings, **rest):
    return dict({"id": type_id, "versioned_id": type_id, "name": name, "settings": settings}, **rest)


def media(name, clip, **rest):
    return source("ffmpeg_source", name, {"is_local_file": True, "local_file": clip, "looping": True,
                                          "hw_decode": False}, **rest)


def label(name, text, width):
    """The app's text source: white, bold, wrapped at width pixels."""
    return source("text_ft2_source_v2", name, {
        "text": text, "font": {"face": "DejaVu Sans", "style": "Bold", "size": LABEL_SIZE, "flags": 1},
        "color1": abgr(LABEL_RGB), "color2": abgr(LABEL_RGB), "word_wrap": True, "custom_width": width})


def demo_collection(clip):
    pictures = [(RAW, CLIP_SIZE), (FILTERED, CLIP_SIZE), (REDACTED, REDACTED_SIZE)]
    items = [item(1, "Background", (0, 0), 1.0)]
    labels = []
    for (x, y, width, _), (name, size) in zip(picture_rects(), pictures):
        items.append(item(len(items) + 1, name, (x, y), width / size[0]))
        # Bottom left: however many lines the label wraps into, it ends just above its picture.
        label_name = f"Label: {name}"
        items.append(item(len(items) + 1, label_name, (x, y - LABEL_GAP), 1.0, align=9))
        labels.append(label(label_name, LABELS[name], width))
    return {
        "name": COLLECTION,
        "current_scene": SCENE,
        "current_program_scene": SCENE,
        "scene_order": [{"name": SCENE}],
        "sources": [
            source("scene", SCENE, {"items": items, "id_counter": len(items)}),
            source("color_source_v3", "Background",
                   {"color": abgr(BACKGROUND_RGB), "width": CANVAS[0], "height": CANVAS[1]}),
            media(RAW, clip),
            media(FILTERED, clip, filters=[source(facts.FILTER_ID, FILTER_NAME, {})]),
            source(facts.SOURCE_ID, REDACTED, {}),
        ] + labels,
    }


def config_dir(home):
    return os.path.join(home, ".config", "obs-studio")


def write_ini(path, sections, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    os.fchmod(descriptor, mode)
    with open(descriptor, "w") as file:
        for section, values in sections.items():
            file.write(f"[{section}]\n")
            file.writelines(f"{key}={value}\n" for key, value in values.items())
            file.write("\n")


def write_global(home, profile, collection, websocket=None):
    """global.ini; websocket, (port, password), turns the app's websocket server on: in a [OBSWebSocket]
    section (global.ini is then the user's only) and in the settings file of OBS 31 and later."""
    sections = {
        # LastVersion: 29.0.2, so that no "what's new" page is due.
        "General": {"FirstRun": "true", "LastVersion": (29 << 24) | 2, "EnableAutoUpdates": "false"},
        "Basic": {"Profile": profile, "ProfileDir": profile, "SceneCollection": collection,
                  "SceneCollectionFile": collection},
    }
    if websocket:
        sections["OBSWebSocket"] = ws_client.settings_section(*websocket)
        ws_client.write_settings(home, *websocket)
    write_ini(os.path.join(config_dir(home), "global.ini"), sections, 0o600 if websocket else 0o644)


def write_profile(home, profile, canvas, fps, sections=None):
    """basic.ini: the canvas and the frame rate, and any further sections."""
    write_ini(os.path.join(config_dir(home), "basic", "profiles", profile, "basic.ini"), dict({
        "General": {"Name": profile},
        "Video": {"BaseCX": canvas[0], "BaseCY": canvas[1], "OutputCX": canvas[0], "OutputCY": canvas[1],
                  "FPSType": 0, "FPSCommon": fps},
    }, **(sections or {})))


def write_collection(home, collection):
    scenes = os.path.join(config_dir(home), "basic", "scenes")
    os.makedirs(scenes, exist_ok=True)
    with open(os.path.join(scenes, collection["name"] + ".json"), "w") as file:
        json.dump(collection, file, indent=2)
        file.write("\n")


def main(argv):
    args = argv[1:]
    no_global = "--no-global" in args
    args = [arg for arg in args if arg != "--no-global"]
    websocket = None
    if "--websocket" in args:
        at = args.index("--websocket")
        if at + 1 >= len(args) or not args[at + 1].isdigit():
            sys.exit(__doc__)
        websocket = (int(args[at + 1]), ws_client.new_password())
        del args[at:at + 2]
    if len(args) != 2:
        sys.exit(__doc__)
    home, clip = args[0], os.path.abspath(args[1])
    os.makedirs(os.path.dirname(clip), exist_ok=True)
    write_clip(clip)
    if not no_global or not os.path.exists(os.path.join(config_dir(home), "global.ini")):
        write_global(home, PROFILE, COLLECTION, websocket)
    write_profile(home, PROFILE, CANVAS, FPS)
    write_collection(home, demo_collection(clip))


if __name__ == "__main__":
    main(sys.argv)
