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
the app's frame intervals, measured over the wait itself from the frames the
app rendered: a host that slows down meanwhile extends the bound.
"""
import os
import sys
import time

from PIL import Image

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(here, "..", "..", "..", "scripts", "obs-app"))
import layout  # noqa: E402
import observe  # noqa: E402
import screens  # noqa: E402
import ui  # noqa: E402
import ws_client  # noqa: E402
from controller import Controller  # noqa: E402
from observe import all_processed, describe, judge, picture, verdicts  # noqa: E402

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
# Slack, in frame intervals of the app.
SLACK_FRAMES = 10
BLACK_SLACK_FRAMES = 3
# The app's own start and the first frames of its media sources: the host's pace, not the modules'.
HOST_READY_WITHIN_S = 90

CYCLES = 6
SHOT_WIDTH = 240  # pictures taken only to follow what a source shows are scaled down to this width
PATTERN_WIDTH = 640  # the stream server's pattern still has its colours unmixed at this width
PHOTO_BYTES = 54 + 1280 * 720 * 4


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


def create_item(client, item, kind, settings):
    answer = client.request("CreateInput", {"sceneName": layout.SCENE, "inputName": item.name, "inputKind": kind,
                                            "inputSettings": settings, "sceneItemEnabled": True})
    client.request("SetSceneItemTransform", {"sceneName": layout.SCENE, "sceneItemId": answer["sceneItemId"],
                                             "sceneItemTransform": item.transform()})


def add_filter(client, name):
    client.request("CreateSourceFilter", {"sourceName": name, "filterName": FILTER_NAME, "filterKind": FILTER_KIND,
                                          "filterSettings": {}})


def pattern_of(client, name):
    """What the redacted video shows: the stream server's pattern, or none (nothing yet, or something else)."""
    image = picture(client, name, PATTERN_WIDTH)[1]
    return ("none", "no picture") if image is None else screens.pattern_verdict(image)


def filter_settings(client, name):
    return client.request("GetSourceFilter", {"sourceName": name, "filterName": FILTER_NAME})["filterSettings"]


class Run:
    def __init__(self, args):
        self.home, self.clips, self.out, self.pid = args["--home"], args["--clips"], args["--out"], int(args["--pid"])
        os.makedirs(os.path.join(self.out, "shots"), exist_ok=True)
        self.check = Check()
        self.controller = Controller(args["--stand-ins"], self.home, os.path.join(self.out, "controller.log"))
        self.client = None
        self.frames = None

    def poll(self, probe, wait, start=None, frames=SLACK_FRAMES):
        return self.frames.poll(probe, wait, frames, start)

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

        done, took, found, _ = self.poll(cameras_raw, HOST_READY_WITHIN_S, frames=0)
        if not check.expect(done, f"the cameras show their clips after {took:.1f} s",
                            f"the cameras do not show their clips: {describe(found)}"):
            return False

        added = time.monotonic()
        for item in layout.CAMERAS:
            add_filter(client, item.name)
        seen_raw = []

        def something_shown():
            found = verdicts(client, layout.CAMERAS, screens.CAMERA_LAYOUTS, SHOT_WIDTH)
            seen_raw.extend(name for name, (verdict, _) in found.items() if verdict.startswith("raw"))
            return all(verdict not in ("black", "nothing") for verdict, _ in found.values()), found

        # Until the first processed pictures arrive the filters draw black; what they draw then is judged below.
        done, took, found, bound = self.poll(something_shown, RECONNECT_PAUSE_S + FILTER_IO_TIMEOUT_S, added)
        check.expect(done, f"every camera shows a picture from the controller {took:.2f} s after the filters were "
                     f"added (bound {bound:.2f} s)", f"{took:.2f} s after the filters were added: {describe(found)}")
        check.expect(not seen_raw, "no camera showed its own picture once it had the filter",
                     f"the camera's own picture showed through the filter: {sorted(set(seen_raw))}")
        if not done:
            return False

        for item in layout.CAMERAS:
            _, image = picture(client, item.name)
            observe.save(image, self.out, item.name)
            verdict, details = screens.verdict(image, screens.CAMERA_LAYOUTS)
            check.expect(verdict.startswith("processed") and image.size == item.size,
                         f"{item.name}: the processed picture fills its {image.width}x{image.height} picture",
                         f"{item.name}: {verdict} in a {image.width}x{image.height} picture ({details})")
        _, image = picture(client, layout.REDACTED.name)
        verdict, details = screens.pattern_verdict(image)
        check.expect(verdict == "pattern", "the redacted video shows the stream server's pattern",
                     f"the redacted video shows {verdict} ({details})")
        self.scene_check("processed", layout.CAMERAS, screens.CAMERA_LAYOUTS, "scene")
        self.palettes()
        return True

    def palettes(self):
        """The processed pictures follow the clips: both palettes come through on every camera. Looks at
        one camera come a round apart; once the rounds span a period and two rounds more, each half of
        the period has had a look, however slowly the app answers."""
        seen = {item.name: set() for item in layout.CAMERAS}
        start, longest = time.monotonic(), 0.0
        while True:
            began = time.monotonic()
            for name, (verdict, _) in verdicts(self.client, layout.CAMERAS, screens.CAMERA_LAYOUTS,
                                               SHOT_WIDTH).items():
                seen[name].add(verdict)
            longest = max(longest, time.monotonic() - began)
            done = all({"processed A", "processed B"} <= found for found in seen.values())
            bound = layout.CLIP_PERIOD_S + 2 * longest + self.frames.slack(SLACK_FRAMES, start)
            if done or began - start > bound:
                break
        self.check.expect(done, f"the processed pictures follow the clips (both palettes within "
                          f"{began - start:.2f} s)", f"in {began - start:.2f} s (bound {bound:.2f} s) the cameras "
                          f"showed only {seen}")

    def scene_check(self, expected, items, layouts, shot_name, redacted=(layout.REDACTED,)):
        """A picture of the whole scene: each item's box shows expected, nothing outside the boxes."""
        _, image = picture(self.client, layout.SCENE)
        observe.save(image, self.out, shot_name)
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

    def settled_file(self):
        """No filter has a write of the settings file on its way: it stayed as it is through a settings
        poll and the slack's frames more."""
        within = 10 * (SETTINGS_POLL_S + self.frames.slack(SLACK_FRAMES))
        return observe.wait_quiet(self.frames, self.home, (SETTINGS_POLL_S, SLACK_FRAMES), within)

    # 2. Settings through the websocket server and through the file; a capture request.
    def settings(self):
        check, client, home = self.check, self.client, self.home
        first, others = layout.CAMERAS[0].name, [item.name for item in layout.CAMERAS[1:]]
        change = {"fps": 30, "face_enabled": False}
        client.request("SetSourceFilterSettings", {"sourceName": first, "filterName": FILTER_NAME,
                                                   "filterSettings": change})

        def file_has(values):
            def probe():
                current = observe.read_settings(home)
                return current is not None and all(current.get(k) == v for k, v in values.items()), current
            return probe

        def filters_have(names, values):
            def probe():
                found = {name: filter_settings(client, name) for name in names}
                return all(all(s.get(k) == v for k, v in values.items()) for s in found.values()), found
            return probe

        # The filter's update runs at the host's next tick.
        done, took, current, bound = self.poll(file_has(change), 0.0)
        check.expect(done, f"SetSourceFilterSettings {change}: the settings file follows in {took:.2f} s",
                     f"SetSourceFilterSettings {change}: {took:.2f} s later (bound {bound:.2f} s) the settings file "
                     f"holds {current}")
        done, took, found, bound = self.poll(filters_have(others, change), SETTINGS_POLL_S)
        check.expect(done, f"the other cameras' filters take the change from the file in {took:.2f} s",
                     f"the other filters, {took:.2f} s later (bound {bound:.2f} s): {found}")
        done, _, _, _ = self.poll(lambda: ("fps 30," in self.controller.output() and
                                           "face_enabled false" in self.controller.output(), None),
                                  CONTROLLER_SETTINGS_POLL_S)
        check.expect(done, "the controller reads the change from the file",
                     "the controller's output shows no fps 30 and face_enabled false")

        if not check.expect(self.settled_file(), "the settings file settles",
                            "the settings file keeps changing: the filters do not agree on it"):
            return
        # Values beyond the dialog's ranges come in unchanged.
        edit = {"fps": 120, "qr_enabled": False, "delay": 0.5}
        edited = observe.read_settings(home)
        edited.update(edit)
        observe.write_settings(home, edited)
        done, took, found, bound = self.poll(filters_have([first] + others, edit), SETTINGS_POLL_S)
        check.expect(done, f"an edit of the file {edit} shows in GetSourceFilter of every filter in {took:.2f} s",
                     f"GetSourceFilter {took:.2f} s after the edit {edit} (bound {bound:.2f} s): {found}")

        if not check.expect(self.settled_file(), "the settings file settles again",
                            "the settings file keeps changing after the edit"):
            return
        self.capture(first)

    def capture(self, first):
        check, home = self.check, self.home
        faces = observe.faces_dir(home)
        photos_before = set(os.listdir(faces)) if os.path.isdir(faces) else set()
        known = set(observe.references(observe.read_settings(home)))
        request = observe.read_settings(home)
        request["capture_request"] = "from the app check"
        observe.write_settings(home, request)

        def photo_listed():
            current = observe.read_settings(home) or {}
            new = [ref for ref in observe.references(current) if ref not in known]
            return bool(new) and current.get("capture_request") == "", current

        # Two polls: a filter that read the file just before the capture's write may write its own settings
        # over it; the capturing filter puts its entry back at its next poll.
        done, took, current, bound = self.poll(photo_listed, 2 * SETTINGS_POLL_S)
        if not check.expect(done, f"a capture request in the file gives a new references entry in {took:.2f} s",
                            f"{took:.2f} s after the capture request (bound {bound:.2f} s) the settings file "
                            f"holds {current}"):
            return
        self.settled_file()
        photos = sorted(set(os.listdir(faces)) - photos_before)
        new = [ref for ref in observe.references(observe.read_settings(home)) if ref not in known]
        check.expect(1 <= len(photos) <= len(layout.CAMERAS),
                     f"{len(photos)} new photo(s) for {len(layout.CAMERAS)} filters sharing the file",
                     f"{len(photos)} new photos: {photos}")
        paths = {os.path.join(faces, name) for name in photos}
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
        held = observe.references(filter_settings(self.client, first))
        check.expect(set(new) <= set(held), "GetSourceFilter reports the new entry too",
                     f"GetSourceFilter's references {held} lack {new}")

    # 3. The controller stops: black within about half a second; back when it returns.
    def controller_stops(self):
        check, client = self.check, self.client
        stopped = self.controller.stop(at_once=True)
        timeline = {item.name: [] for item in layout.CAMERAS}

        def bound():
            return FRESH_S + self.frames.slack(BLACK_SLACK_FRAMES, stopped)

        # Until every camera has been looked at twice after the bound, however slowly the app answers.
        while True:
            limit = bound()
            if all(sum(1 for at, _ in seen if at >= limit) >= 2 for seen in timeline.values()):
                break
            for item in layout.CAMERAS:
                sent, image = picture(client, item.name, SHOT_WIDTH)
                timeline[item.name].append((sent - stopped, judge(image, screens.CAMERA_LAYOUTS)[0]))
        for name, seen in timeline.items():
            late = [at for at, verdict in seen if at >= limit and verdict != "black"]
            wrong = [at for at, verdict in seen if not (verdict == "black" or verdict.startswith("processed"))]
            shown = [at for at, verdict in seen if verdict.startswith("processed")]
            black = [at for at, verdict in seen if verdict == "black" and at > max(shown, default=-1.0)]
            last = f"the last processed picture at +{max(shown):.2f} s, " if shown else ""
            check.expect(not late and not wrong, f"{name}: {last}black from +{min(black, default=0):.2f} s after "
                         f"the controller stopped (bound {limit:.2f} s)",
                         f"{name} after the controller stopped (bound {limit:.2f} s): " +
                         " ".join(f"+{at:.2f} {verdict}" for at, verdict in seen))
        for item in layout.CAMERAS:
            _, image = picture(client, item.name)
            verdict, details = judge(image, screens.CAMERA_LAYOUTS)
            check.expect(verdict == "black", f"{item.name}: black fills its picture",
                         f"{item.name} without the controller: {verdict} ({details})")
        self.scene_check("black", layout.CAMERAS, screens.CAMERA_LAYOUTS, "scene-black")

        if not check.expect(self.controller.start(), "the controller starts again",
                            "the controller did not start again"):
            return
        done, took, found, bound = self.poll(
            lambda: all_processed(client, layout.CAMERAS, screens.CAMERA_LAYOUTS, SHOT_WIDTH),
            RECONNECT_PAUSE_S + FILTER_IO_TIMEOUT_S)
        check.expect(done, f"with the controller back, every camera shows the processed picture in {took:.2f} s",
                     f"{took:.2f} s after the controller came back (bound {bound:.2f} s): {describe(found)}")

    # 4. Filters and sources added and removed while the app runs.
    def add_and_remove(self):
        check, client, pid = self.check, self.client, self.pid

        def destroy_wait(filters, sources):
            """The host destroys them one after the other, and each destroy may wait out one socket
            time-out of its threads and a reconnect pause."""
            return filters * FILTER_IO_TIMEOUT_S + sources * SOURCE_IO_TIMEOUT_S + RECONNECT_PAUSE_S

        def settled(most_threads, most_sockets=None):
            def probe():
                found = (observe.connections(pid), observe.threads(pid), observe.sockets(pid))
                return (found[0] == 0 and found[1] <= most_threads and
                        (most_sockets is None or found[2] <= most_sockets)), found
            return probe

        # Two connections for each filter, one for the source, and a thread for each connection.
        expected = 2 * len(layout.CAMERAS) + 1
        held, with_modules = observe.connections(pid), observe.steady_threads(pid)
        check.expect(held == expected, f"the app holds {held} connections to the stand-ins",
                     f"the app holds {held} connections to the stand-ins, not {expected}")
        for item in layout.CAMERAS:
            client.request("RemoveSourceFilter", {"sourceName": item.name, "filterName": FILTER_NAME})
        client.request("RemoveInput", {"inputName": layout.REDACTED.name})
        done, took, found, bound = self.poll(settled(with_modules - expected), destroy_wait(len(layout.CAMERAS), 1))
        check.expect(done, f"removing {len(layout.CAMERAS)} filters and the redacted video closes their "
                     f"connections and ends their {expected} threads ({with_modules} -> {found[1]}) in {took:.2f} s",
                     f"{took:.2f} s after the removal (bound {bound:.2f} s) the app has {found[0]} connections to "
                     f"the stand-ins and {found[1]} threads, {with_modules} before")

        create_item(client, layout.COLOUR, "color_source_v3", {"color": layout.scene.abgr(layout.COLOUR_RGB),
                                                               "width": layout.COLOUR.size[0],
                                                               "height": layout.COLOUR.size[1]})
        base_threads, base_sockets = observe.steady_threads(pid), observe.sockets(pid)
        base_targets = observe.descriptor_targets(pid)
        counts = []
        for cycle in range(1, CYCLES + 1):
            redacted = layout.Item(f"{layout.REDACTED.name} {cycle}", layout.REDACTED.size, layout.REDACTED.position,
                                   layout.REDACTED.scale)
            added = time.monotonic()
            add_filter(client, layout.COLOUR.name)
            create_item(client, redacted, SOURCE_KIND, {})

            def both_shown():
                done, found = all_processed(client, [layout.COLOUR], screens.COLOUR_LAYOUTS)
                found[redacted.name] = pattern_of(client, redacted.name)
                return done and found[redacted.name][0] == "pattern", found

            done, took, found, bound = self.poll(both_shown, RECONNECT_PAUSE_S + SOURCE_IO_TIMEOUT_S, added)
            if not check.expect(done, f"cycle {cycle}: the colour source shows the processed colour and the "
                                f"redacted video the pattern in {took:.2f} s",
                                f"cycle {cycle}, {took:.2f} s (bound {bound:.2f} s): {describe(found)}"):
                break
            if cycle in (1, CYCLES):
                self.scene_check("processed", [layout.COLOUR], screens.COLOUR_LAYOUTS, f"scene-cycle-{cycle}",
                                 redacted=(redacted,))
            counts.append((observe.connections(pid), observe.threads(pid)))
            client.request("RemoveSourceFilter", {"sourceName": layout.COLOUR.name, "filterName": FILTER_NAME})
            client.request("RemoveInput", {"inputName": redacted.name})
        # A cycle's objects are destroyed after it, on the host's own time: the next cycle may still see them.
        done, took, found, bound = self.poll(settled(base_threads, base_sockets), destroy_wait(1, 1))
        check.expect(done, f"after {len(counts)} cycles the app is back to {found[1]} threads and {found[2]} "
                     f"sockets ({base_threads} and {base_sockets} before; connections and threads with a filter "
                     f"and a source: {counts})", f"{took:.2f} s after {len(counts)} cycles (bound {bound:.2f} s): "
                     f"{found[0]} connections to the stand-ins, {found[1]} threads and {found[2]} sockets, "
                     f"{base_threads} and {base_sockets} before; new descriptors: " + str(sorted(
                         f"{fd} -> {target}" for fd, target in observe.descriptor_targets(pid).items()
                         if base_targets.get(fd) != target)))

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
            self.controller.stop()
            return 1
        try:
            version = self.client.request("GetVersion")
            check.ok(f"websocket session: obs-websocket {version['obsWebSocketVersion']}, "
                     f"OBS {version['obsVersion']}")
            self.frames = observe.Frames(self.client)
            print(f"frame interval {1000 * self.frames.interval():.1f} ms", flush=True)
            if self.cameras():
                self.settings()
                self.controller_stops()
                self.add_and_remove()
                self.dialog()
            print(f"frame interval over the run {1000 * self.frames.interval(0.0):.1f} ms", flush=True)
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
