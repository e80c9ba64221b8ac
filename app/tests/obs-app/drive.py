#!/usr/bin/python3
"""Drives the running OBS app through its websocket server, as the tools that
users drive the app with do, and checks what the two modules do there.

    drive.py --home HOME --clips DIR --stand-ins DIR --out DIR --pid PID

HOME is the app's private HOME (layout.py prepared it), DIR of --clips the
cameras' clips, --stand-ins the directory of morvask-direct-controller, which
this script starts, stops and starts again itself; PID is the app's. Pictures
and the controller's output go to --out. Prints "ok: ..." and "FAIL: ..."
lines and exits 1 when anything failed.

Every time bound below is the modules' own wait (the freshness window, the
settings poll, a reconnect pause, a socket time-out) plus a slack of a few of
the app's frame intervals, measured in this run from the frames it rendered.
"""
import base64
import ctypes
import io
import json
import os
import signal
import subprocess
import sys
import time

from PIL import Image

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(here, "..", "..", "..", "scripts", "obs-app"))
import layout  # noqa: E402
import screens  # noqa: E402
import ui  # noqa: E402
import ws_client  # noqa: E402

FILTER_KIND = "morvask_direct_filter_experiment"
FILTER_NAME = "Morvask direct filter (experimental)"
SOURCE_KIND = "morvask_redacted_video"

# The modules' own waits.
FRESH_S = 0.5  # the filter shows a processed picture for this long after it arrived
SETTINGS_POLL_S = 0.5  # the filter reads its settings file once per 0.5 s of ticks
RECONNECT_PAUSE_S = 0.25
FILTER_IO_TIMEOUT_S = 1.0
SOURCE_IO_TIMEOUT_S = 2.0
CONTROLLER_SETTINGS_POLL_S = 0.25  # the stand-in controller's look at the settings file
# Slack, in frame intervals of the app in this run.
SLACK_FRAMES = 10
BLACK_SLACK_FRAMES = 3
# The app's own start and the first frames of its media sources: the host's pace, not the modules'.
HOST_READY_WITHIN_S = 60

CYCLES = 6
SHOT_WIDTH = 240  # pictures taken only to follow what a source shows are scaled down to this width
PNG_QUALITY = 80  # Qt's PNG writer: little compression, quick
PHOTO_BYTES = 54 + 1280 * 720 * 4
RENDER_FAILED = 702  # obs-websocket's RequestProcessingFailed: "Failed to render screenshot."


class Check:
    def __init__(self):
        self.failures = 0

    def ok(self, text):
        print(f"ok: {text}", flush=True)

    def fail(self, text):
        print(f"FAIL: {text}", flush=True)
        self.failures += 1

    def expect(self, condition, good, bad):
        if condition:
            self.ok(good)
        else:
            self.fail(bad)
        return condition


class Frames:
    """The app's frame interval in this run: wall time over the frames it rendered (GetStats)."""

    def __init__(self, client):
        self.client = client
        self.samples = []

    def sample(self):
        now = time.monotonic()
        frames = self.client.request("GetStats")["renderTotalFrames"]
        # The last five seconds, and at least the sample before them.
        recent = [sample for sample in self.samples if now - sample[0] <= 5.0]
        self.samples = self.samples[-len(recent) - 1:] + [(now, frames)] if self.samples else [(now, frames)]

    def interval(self):
        """Over at least the last second."""
        self.sample()
        while self.samples[-1][0] - self.samples[0][0] < 1.0:
            time.sleep(1.0 - (self.samples[-1][0] - self.samples[0][0]))
            self.sample()
        (t0, f0), (t1, f1) = self.samples[0], self.samples[-1]
        return (t1 - t0) / max(f1 - f0, 1)

    def slack(self, frames=SLACK_FRAMES):
        return frames * self.interval()


class Controller:
    """The stand-in direct controller, in mode invert, reading HOME's settings file."""

    def __init__(self, stand_ins, home, log_path):
        self.command = [os.path.join(stand_ins, "morvask-direct-controller"), "--mode", "invert"]
        self.env = dict(os.environ, HOME=home)
        self.log_path = log_path
        self.process = None

    def start(self):
        uid = os.getuid()
        sockets = [f"/tmp/morvask-filter-input-{uid}.sock", f"/tmp/morvask-direct-output-{uid}.sock"]
        log = open(self.log_path, "a")
        libc = ctypes.CDLL(None)
        # It ends with this script, whatever becomes of it (PR_SET_PDEATHSIG).
        self.process = subprocess.Popen(self.command, env=self.env, stdout=log, stderr=subprocess.STDOUT,
                                        preexec_fn=lambda: libc.prctl(1, signal.SIGTERM))
        log.close()
        for _ in range(100):
            if all(os.path.exists(path) for path in sockets) or self.process.poll() is not None:
                break
            time.sleep(0.05)
        return self.process.poll() is None and all(os.path.exists(path) for path in sockets)

    def stop(self, at_once=False):
        """Stops it (at_once: SIGKILL, as a crash would, so that it stops sending the moment it is
        told); returns the time it had exited by."""
        if self.process is None:
            return time.monotonic()
        if at_once:
            self.process.kill()
        else:
            self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process = None
        return time.monotonic()

    def output(self):
        with open(self.log_path, errors="replace") as file:
            return file.read()


def picture(client, name, width=None):
    """(time the request was sent, RGBA picture of the source as the app draws it now); the picture
    is None while the source has no size (a media source before its first frame)."""
    data = {"sourceName": name, "imageFormat": "png", "imageCompressionQuality": PNG_QUALITY}
    if width:
        data["imageWidth"] = width
    sent = time.monotonic()
    try:
        encoded = client.request("GetSourceScreenshot", data)["imageData"].split(",", 1)[1]
    except ws_client.RequestFailed as error:
        if error.code == RENDER_FAILED:
            return sent, None
        raise
    return sent, Image.open(io.BytesIO(base64.b64decode(encoded))).convert("RGBA")


def judge(image, layouts):
    return ("nothing", "no picture: the source has no size") if image is None else screens.verdict(image, layouts)


def create_item(client, item, kind, settings):
    answer = client.request("CreateInput", {"sceneName": layout.SCENE, "inputName": item.name, "inputKind": kind,
                                            "inputSettings": settings, "sceneItemEnabled": True})
    client.request("SetSceneItemTransform", {"sceneName": layout.SCENE, "sceneItemId": answer["sceneItemId"],
                                             "sceneItemTransform": item.transform()})


def add_filter(client, name):
    client.request("CreateSourceFilter", {"sourceName": name, "filterName": FILTER_NAME, "filterKind": FILTER_KIND,
                                          "filterSettings": {}})


def filter_settings(client, name):
    return client.request("GetSourceFilter", {"sourceName": name, "filterName": FILTER_NAME})["filterSettings"]


def poll(probe, bound, start=None, pause=0.05):
    """Calls probe() until it returns (True, value); gives up once a call begun after start + bound
    has failed. Returns (done, seconds from start to the call that succeeded or the last, value)."""
    start = time.monotonic() if start is None else start
    while True:
        began = time.monotonic()
        done, value = probe()
        if done:
            return True, began - start, value
        if began - start > bound:
            return False, began - start, value
        time.sleep(pause)


def verdicts(client, items, layouts, width=None):
    return {item.name: judge(picture(client, item.name, width)[1], layouts) for item in items}


def all_processed(client, items, layouts=screens.CAMERA_LAYOUTS, width=None):
    found = verdicts(client, items, layouts, width)
    return all(name.startswith("processed") for name, _ in found.values()), found


def describe(found):
    return "; ".join(f"{name}: {verdict} ({details})" for name, (verdict, details) in found.items())


def settings_path(home):
    return os.path.join(home, "Library", "Application Support", "obs-studio", "plugin_config", "morvask-direct",
                        "settings.json")


def faces_dir(home):
    return os.path.join(os.path.dirname(settings_path(home)), "faces")


def read_settings(home):
    try:
        with open(settings_path(home)) as file:
            return json.load(file)
    except (OSError, ValueError):
        return None


def write_settings(home, settings):
    """As another process edits the file: the whole file replaced in one step."""
    path = settings_path(home)
    temporary = path + ".check"
    descriptor = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with open(descriptor, "w") as file:
        json.dump(settings, file)
    os.replace(temporary, path)


def wait_quiet(home, quiet_for, within):
    """Waits until the settings file has not changed for quiet_for seconds: no filter has a write
    of it still on its way. False if it kept changing for within seconds."""
    deadline = time.monotonic() + within
    last, since = None, time.monotonic()
    while time.monotonic() < deadline:
        try:
            status = os.stat(settings_path(home))
            stamp = (status.st_ino, status.st_mtime_ns, status.st_size)
        except OSError:
            stamp = None
        if stamp != last:
            last, since = stamp, time.monotonic()
        elif time.monotonic() - since >= quiet_for:
            return True
        time.sleep(0.05)
    return False


def references(settings):
    return [entry.get("value") for entry in (settings or {}).get("references", []) if isinstance(entry, dict)]


def count_entries(pid, kind):
    try:
        return len(os.listdir(f"/proc/{pid}/{kind}"))
    except OSError:
        return -1


def save(image, out, name):
    image.save(os.path.join(out, "shots", name.replace(" ", "-") + ".png"))


class Run:
    def __init__(self, args):
        self.home, self.clips, self.out, self.pid = args["--home"], args["--clips"], args["--out"], int(args["--pid"])
        os.makedirs(os.path.join(self.out, "shots"), exist_ok=True)
        self.check = Check()
        self.controller = Controller(args["--stand-ins"], self.home, os.path.join(self.out, "controller.log"))
        self.client = None
        self.frames = None

    # 1. Cameras at webcam sizes, each with the filter; the redacted video beside them.
    def cameras(self):
        check, client = self.check, self.client
        for item in layout.CAMERAS:
            create_item(client, item, "ffmpeg_source", {"is_local_file": True, "local_file": layout.clip_path(
                self.clips, item), "looping": True, "hw_decode": False})
        create_item(client, layout.REDACTED, SOURCE_KIND, {})

        def cameras_raw():
            found = verdicts(client, layout.CAMERAS, screens.CAMERA_LAYOUTS, SHOT_WIDTH)
            return all(name.startswith("raw") for name, _ in found.values()), found

        done, took, found = poll(cameras_raw, HOST_READY_WITHIN_S)
        if not check.expect(done, f"the cameras show their clips after {took:.1f} s",
                            f"the cameras do not show their clips: {describe(found)}"):
            return False

        added = time.monotonic()
        for item in layout.CAMERAS:
            add_filter(client, item.name)
        bound = RECONNECT_PAUSE_S + FILTER_IO_TIMEOUT_S + self.frames.slack()
        seen_raw = []

        def something_shown():
            found = verdicts(client, layout.CAMERAS, screens.CAMERA_LAYOUTS)
            seen_raw.extend(name for name, (verdict, _) in found.items() if verdict.startswith("raw"))
            return all(verdict not in ("black", "nothing") for verdict, _ in found.values()), found

        # Until the first processed pictures arrive the filters draw black; what they draw then is judged below.
        done, took, found = poll(something_shown, bound, added)
        check.expect(done, f"every camera shows a picture from the controller {took:.2f} s after the filters were "
                     f"added (bound {bound:.2f} s)", f"{took:.2f} s after the filters were added: {describe(found)}")
        check.expect(not seen_raw, "no camera showed its own picture once it had the filter",
                     f"the camera's own picture showed through the filter: {sorted(set(seen_raw))}")
        if not done:
            return False

        for item in layout.CAMERAS:
            _, image = picture(client, item.name)
            save(image, self.out, item.name)
            verdict, details = screens.verdict(image, screens.CAMERA_LAYOUTS)
            check.expect(verdict.startswith("processed") and image.size == item.size,
                         f"{item.name}: the processed picture fills its {image.width}x{image.height} picture",
                         f"{item.name}: {verdict} in a {image.width}x{image.height} picture ({details})")
        _, image = picture(client, layout.REDACTED.name)
        verdict, details = screens.pattern_verdict(image)
        check.expect(verdict == "pattern", "the redacted video shows the stream server's pattern",
                     f"the redacted video shows {verdict} ({details})")
        self.scene_check("processed", layout.CAMERAS, screens.CAMERA_LAYOUTS, "scene")

        # The processed pictures follow the clips: both palettes come through on every camera.
        seen = {item.name: set() for item in layout.CAMERAS}

        def both_palettes():
            for name, (verdict, _) in verdicts(client, layout.CAMERAS, screens.CAMERA_LAYOUTS, SHOT_WIDTH).items():
                seen[name].add(verdict)
            return all({"processed A", "processed B"} <= found for found in seen.values()), seen

        bound = layout.CLIP_PERIOD_S + self.frames.slack()
        done, took, _ = poll(both_palettes, bound)
        check.expect(done, f"the processed pictures follow the clips (both palettes within {took:.2f} s)",
                     f"in {took:.2f} s the cameras showed only {seen}")
        return True

    def scene_check(self, expected, items, layouts, shot_name, redacted=(layout.REDACTED,)):
        """A picture of the whole scene: each item's box shows expected, nothing outside the boxes."""
        _, image = picture(self.client, layout.SCENE)
        save(image, self.out, shot_name)
        for item in items:
            verdict, details = screens.item_verdict(image, item.box, layouts)
            self.check.expect(verdict.startswith(expected),
                              f"in the scene, {item.name} shows {verdict} filling its box and nothing outside it",
                              f"in the scene, {item.name}: {verdict} ({details}) [{shot_name}]")
        for item in redacted:
            region = image.crop(screens.box_pixels(item.box, screens.BOX_INSET))
            verdict, details = screens.pattern_verdict(region)
            self.check.expect(verdict == "pattern", f"in the scene, {item.name} shows the pattern",
                              f"in the scene, {item.name}: {verdict} ({details}) [{shot_name}]")

    # 2. Settings through the websocket server and through the file; a capture request.
    def settings(self):
        check, client, home = self.check, self.client, self.home
        first, others = layout.CAMERAS[0].name, [item.name for item in layout.CAMERAS[1:]]
        change = {"fps": 30, "face_enabled": False}
        client.request("SetSourceFilterSettings", {"sourceName": first, "filterName": FILTER_NAME,
                                                   "filterSettings": change})

        def file_has(values):
            def probe():
                current = read_settings(home)
                return current is not None and all(current.get(k) == v for k, v in values.items()), current
            return probe

        def filters_have(names, values):
            def probe():
                found = {name: filter_settings(client, name) for name in names}
                return all(all(s.get(k) == v for k, v in values.items()) for s in found.values()), found
            return probe

        # The filter's update runs at the host's next tick.
        done, took, current = poll(file_has(change), self.frames.slack())
        check.expect(done, f"SetSourceFilterSettings {change}: the settings file follows in {took:.2f} s",
                     f"SetSourceFilterSettings {change}: the settings file holds {current}")
        bound = SETTINGS_POLL_S + self.frames.slack()
        done, took, found = poll(filters_have(others, change), bound)
        check.expect(done, f"the other cameras' filters take the change from the file in {took:.2f} s",
                     f"the other filters, {took:.2f} s later: {found}")
        bound = CONTROLLER_SETTINGS_POLL_S + self.frames.slack()
        done, took, _ = poll(lambda: ("fps 30," in self.controller.output() and
                                      "face_enabled false" in self.controller.output(), None), bound)
        check.expect(done, "the controller reads the change from the file",
                     "the controller's output shows no fps 30 and face_enabled false")

        quiet = SETTINGS_POLL_S + self.frames.slack()
        if not check.expect(wait_quiet(home, quiet, 10 * quiet), "the settings file settles",
                            "the settings file keeps changing: the filters do not agree on it"):
            return
        # Values beyond the dialog's ranges come in unchanged.
        edit = {"fps": 120, "qr_enabled": False, "delay": 0.5}
        edited = read_settings(home)
        edited.update(edit)
        write_settings(home, edited)
        done, took, found = poll(filters_have([first] + others, edit), bound)
        check.expect(done, f"an edit of the file {edit} shows in GetSourceFilter of every filter in {took:.2f} s",
                     f"GetSourceFilter {took:.2f} s after the edit {edit}: {found}")

        if not check.expect(wait_quiet(home, quiet, 10 * quiet), "the settings file settles again",
                            "the settings file keeps changing after the edit"):
            return
        self.capture(first)

    def capture(self, first):
        check, home = self.check, self.home
        photos_before = set(os.listdir(faces_dir(home))) if os.path.isdir(faces_dir(home)) else set()
        known = set(references(read_settings(home)))
        request = read_settings(home)
        request["capture_request"] = "from the app check"
        write_settings(home, request)

        def photo_listed():
            current = read_settings(home)
            new = [ref for ref in references(current) if ref not in known]
            return bool(new) and current.get("capture_request") == "", current

        bound = SETTINGS_POLL_S + self.frames.slack()
        done, took, current = poll(photo_listed, bound)
        if not check.expect(done, f"a capture request in the file gives a new references entry in {took:.2f} s",
                            f"{took:.2f} s after the capture request the settings file holds {current}"):
            return
        quiet = SETTINGS_POLL_S + self.frames.slack()
        wait_quiet(home, quiet, 10 * quiet)
        photos = sorted(set(os.listdir(faces_dir(home))) - photos_before)
        new = [ref for ref in references(read_settings(home)) if ref not in known]
        check.expect(1 <= len(photos) <= len(layout.CAMERAS),
                     f"{len(photos)} new photo(s) for {len(layout.CAMERAS)} filters sharing the file",
                     f"{len(photos)} new photos: {photos}")
        paths = {os.path.join(faces_dir(home), name) for name in photos}
        check.expect(new and set(new) <= paths, f"the new references entries name new photos: {new}",
                     f"the new references entries {new} are not among the new photos {sorted(paths)}")
        for path in sorted(paths):
            status = os.stat(path)
            image = Image.open(path)
            verdict, details = screens.verdict(image.convert("RGBA"), screens.CAMERA_LAYOUTS)
            check.expect(status.st_size == PHOTO_BYTES and status.st_mode & 0o777 == 0o600 and
                         image.size == (1280, 720) and verdict.startswith("raw"),
                         f"{os.path.basename(path)}: a 1280x720 bitmap of the camera's own picture, mode 0600",
                         f"{path}: {status.st_size} bytes, mode {status.st_mode & 0o777:o}, {image.size}, "
                         f"{verdict} ({details})")
        held = references(filter_settings(self.client, first))
        check.expect(set(new) <= set(held), "GetSourceFilter reports the new entry too",
                     f"GetSourceFilter's references {held} lack {new}")

    # 3. The controller stops: black within about half a second; back when it returns.
    def controller_stops(self):
        check, client = self.check, self.client
        bound = FRESH_S + self.frames.slack(BLACK_SLACK_FRAMES)
        stopped = self.controller.stop(at_once=True)
        timeline = {item.name: [] for item in layout.CAMERAS}
        # Until every camera has been looked at twice after the bound, however slowly the app answers.
        while any(sum(1 for at, _ in seen if at >= bound) < 2 for seen in timeline.values()):
            for item in layout.CAMERAS:
                sent, image = picture(client, item.name, SHOT_WIDTH)
                timeline[item.name].append((sent - stopped, judge(image, screens.CAMERA_LAYOUTS)[0]))
        for name, seen in timeline.items():
            late = [f"+{at:.2f} {verdict}" for at, verdict in seen if at >= bound and verdict != "black"]
            wrong = [f"+{at:.2f} {verdict}" for at, verdict in seen
                     if not (verdict == "black" or verdict.startswith("processed"))]
            shown = [at for at, verdict in seen if verdict.startswith("processed")]
            black = [at for at, verdict in seen if verdict == "black" and at > max(shown, default=-1.0)]
            good = not late and not wrong and any(at >= bound for at in black)
            last = f"the last processed picture at +{max(shown):.2f} s, " if shown else ""
            check.expect(good, f"{name}: {last}black from +{min(black, default=0):.2f} s after the controller "
                         f"stopped (bound {bound:.2f} s)",
                         f"{name} after the controller stopped (bound {bound:.2f} s): " +
                         " ".join(f"+{at:.2f} {verdict}" for at, verdict in seen))
        for item in layout.CAMERAS:
            _, image = picture(client, item.name)
            verdict, details = screens.verdict(image, screens.CAMERA_LAYOUTS)
            check.expect(verdict == "black", f"{item.name}: black fills its picture",
                         f"{item.name} without the controller: {verdict} ({details})")
        self.scene_check("black", layout.CAMERAS, screens.CAMERA_LAYOUTS, "scene-black")

        if not check.expect(self.controller.start(), "the controller starts again",
                            "the controller did not start again"):
            return
        bound = RECONNECT_PAUSE_S + FILTER_IO_TIMEOUT_S + self.frames.slack()
        done, took, found = poll(lambda: all_processed(client, layout.CAMERAS, width=SHOT_WIDTH), bound)
        check.expect(done, f"with the controller back, every camera shows the processed picture in {took:.2f} s",
                     f"{took:.2f} s after the controller came back: {describe(found)}")

    # 4. Filters and sources added and removed while the app runs.
    def add_and_remove(self):
        check, client, pid = self.check, self.client, self.pid
        destroyed_within = SOURCE_IO_TIMEOUT_S + RECONNECT_PAUSE_S + self.frames.slack()
        with_modules = count_entries(pid, "task")
        for item in layout.CAMERAS:
            client.request("RemoveSourceFilter", {"sourceName": item.name, "filterName": FILTER_NAME})
        client.request("RemoveInput", {"inputName": layout.REDACTED.name})
        module_threads = 2 * len(layout.CAMERAS) + 1
        done, took, threads = poll(lambda: (count_entries(pid, "task") <= with_modules - module_threads,
                                            count_entries(pid, "task")), destroyed_within)
        check.expect(done, f"removing {len(layout.CAMERAS)} filters and the redacted video ends their "
                     f"{module_threads} threads ({with_modules} -> {threads}) in {took:.2f} s",
                     f"{took:.2f} s after the removal the app has {threads} threads, {with_modules} before")
        create_item(client, layout.COLOUR, "color_source_v3", {"color": layout.scene.abgr(layout.COLOUR_RGB),
                                                               "width": layout.COLOUR.size[0],
                                                               "height": layout.COLOUR.size[1]})
        base_threads, base_files = count_entries(pid, "task"), count_entries(pid, "fd")
        counts = []
        for cycle in range(1, CYCLES + 1):
            redacted = layout.Item(f"{layout.REDACTED.name} {cycle}", layout.REDACTED.size, layout.REDACTED.position,
                                   layout.REDACTED.scale)
            added = time.monotonic()
            add_filter(client, layout.COLOUR.name)
            create_item(client, redacted, SOURCE_KIND, {})
            bound = RECONNECT_PAUSE_S + FILTER_IO_TIMEOUT_S + self.frames.slack()
            done, took, found = poll(lambda: all_processed(client, [layout.COLOUR], screens.COLOUR_LAYOUTS),
                                     bound, added)
            if not check.expect(done, f"cycle {cycle}: the colour source shows the processed colour in {took:.2f} s",
                                f"cycle {cycle}: {describe(found)}"):
                break
            if cycle in (1, CYCLES):
                self.scene_check("processed", [layout.COLOUR], screens.COLOUR_LAYOUTS, f"scene-cycle-{cycle}",
                                 redacted=(redacted,))
            counts.append(count_entries(pid, "task"))
            client.request("RemoveSourceFilter", {"sourceName": layout.COLOUR.name, "filterName": FILTER_NAME})
            client.request("RemoveInput", {"inputName": redacted.name})
        def back_to_base():
            found = (count_entries(pid, "task"), count_entries(pid, "fd"))
            return found[0] <= base_threads and found[1] <= base_files, found

        done, took, found = poll(back_to_base, destroyed_within)
        check.expect(done, f"after {len(counts)} cycles the app is back to {found[0]} threads and {found[1]} "
                     f"descriptors ({base_threads} and {base_files} before; {counts} threads with a filter and a "
                     f"source)", f"{took:.2f} s after {len(counts)} cycles: {found[0]} threads and {found[1]} "
                     f"descriptors, {base_threads} and {base_files} before")

    # 5. The filter's properties as a user opens them, and what the app quits with.
    def dialog(self):
        check, client = self.check, self.client
        item = layout.CAMERAS[2]
        add_filter(client, item.name)
        create_item(client, layout.REDACTED, SOURCE_KIND, {})
        path = os.path.join(self.out, "filter-dialog.png")
        window = ui.filters_dialog(client, item.name, path)
        if not check.expect(window is not None, f"the filters dialog of {item.name} shows ({path})",
                            f"the filters dialog of {item.name} did not show"):
            return
        check.expect(ui.close(window), "the filters dialog closes", "the filters dialog did not close")
        check.expect(os.path.exists(f"/proc/{self.pid}"), "the app runs on", "the app is gone")

    def run(self):
        check = self.check
        if not check.expect(self.controller.start(), "the stand-in controller listens",
                            "the stand-in controller did not start"):
            return 1
        try:
            self.client = ws_client.connect(self.home, HOST_READY_WITHIN_S)
        except Exception as error:  # noqa: BLE001  (any failure to connect ends the check the same way)
            check.fail(f"no websocket session with the app: {error}")
            return 1
        try:
            version = self.client.request("GetVersion")
            check.ok(f"websocket session: obs-websocket {version['obsWebSocketVersion']}, "
                     f"OBS {version['obsVersion']}")
            self.frames = Frames(self.client)
            print(f"frame interval {1000 * self.frames.interval():.1f} ms", flush=True)
            if self.cameras():
                self.settings()
                self.controller_stops()
                self.add_and_remove()
                self.dialog()
            print(f"frame interval at the end {1000 * self.frames.interval():.1f} ms", flush=True)
        except ws_client.RequestFailed as error:
            check.fail(str(error))
        finally:
            self.client.close()
            self.controller.stop()
        return 1 if check.failures else 0


def main(argv):
    args = dict(zip(argv[1::2], argv[2::2]))
    if set(args) != {"--home", "--clips", "--stand-ins", "--out", "--pid"}:
        print(__doc__, file=sys.stderr)
        return 2
    return Run(args).run()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
