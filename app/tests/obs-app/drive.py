#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Drives the running OBS app through its websocket server, as the tools that
users drive the app with do, and checks what the two modules do there.

    drive.py --home HOME --clips DIR --stand-ins DIR --out DIR --pid PID

HOME is the app's private HOME (layout.py prepared it), DIR of --clips the
cameras' clips, --stand-ins the directory of morvask-direct-controller, which
this script starts, stops and starts again itself; PID is the app's. Pictures
and the controller's output go to --out. Prints "ok: ..." and "FAIL: ..."
lines and exits 1 when anything failed.

One filter in the app is linked to the controller at a time, the oldest one
living; every other draws opaque black over its camera's box, opens no
connection and logs once that another filter uses the controller. Each part
below says which camera's box shows the processed picture (the oldest
filter's) and looks at every other box being black.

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
import facts  # noqa: E402
import layout  # noqa: E402
import observe  # noqa: E402
import screens  # noqa: E402
import ui  # noqa: E402
import ws_client  # noqa: E402
from controller import Controller  # noqa: E402
from observe import all_processed, describe, judge, picture, verdicts  # noqa: E402

FILTER_KIND = facts.FILTER_ID
FILTER_NAME = "Morvask direct filter (experimental)"
SOURCE_KIND = facts.SOURCE_ID

# The modules' own waits, from their headers.
FRESH_S = facts.FRESH_WINDOW_MS / 1000  # the filter shows a processed picture for this long after it arrived
SETTINGS_POLL_S = facts.FILTER_SETTINGS_POLL_MS / 1000  # the filter reads its settings file this often (ticks)
RECONNECT_PAUSE_S = facts.RECONNECT_PAUSE_MS / 1000
FILTER_IO_TIMEOUT_S = facts.IO_TIMEOUT_MS / 1000
SOURCE_IO_TIMEOUT_S = facts.RECEIVE_TIMEOUT_MS / 1000
CONTROLLER_SETTINGS_POLL_S = facts.CONTROLLER_SETTINGS_POLL_MS / 1000  # the stand-in controller's look at it
# Slack, in frame intervals of the app.
SLACK_FRAMES = 10
BLACK_SLACK_FRAMES = 3
# The app's own start and the first frames of its media sources: the host's pace, not the modules'.
HOST_READY_WITHIN_S = 90

# The first filter added to the cameras, the oldest: the one linked to the controller.
LINKED = layout.CAMERAS[0]
CYCLES = 6
# Studio mode is watched this long in each state that it holds for a while.
STUDIO_WATCH_S = 6.0
# How many times the camera on air takes the link over from the one in the preview.
HANDOVERS = 4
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


def create_item(client, item, kind, settings, scene=layout.SCENE):
    answer = client.request("CreateInput", {"sceneName": scene, "inputName": item.name, "inputKind": kind,
                                            "inputSettings": settings, "sceneItemEnabled": True})
    client.request("SetSceneItemTransform", {"sceneName": scene, "sceneItemId": answer["sceneItemId"],
                                             "sceneItemTransform": item.transform()})


def camera_settings(clips, item):
    # Playing whether or not the camera is on air: a camera in the preview only is shown, not active.
    return {"is_local_file": True, "local_file": layout.clip_path(clips, item), "looping": True, "hw_decode": False,
            "restart_on_activate": False}


def add_filter(client, name):
    client.request("CreateSourceFilter", {"sourceName": name, "filterName": FILTER_NAME, "filterKind": FILTER_KIND,
                                          "filterSettings": {}})


def remove_filter(client, name):
    client.request("RemoveSourceFilter", {"sourceName": name, "filterName": FILTER_NAME})


def pattern_of(client, name):
    """What the redacted video shows: the stream server's pattern, or none (nothing yet, or something else)."""
    image = picture(client, name, PATTERN_WIDTH)[1]
    return ("none", "no picture") if image is None else screens.pattern_verdict(image)


def filter_settings(client, name):
    return client.request("GetSourceFilter", {"sourceName": name, "filterName": FILTER_NAME})["filterSettings"]


def shown(found, linked):
    """True when found (name -> (verdict, details)) has the linked camera's processed picture and black
    on every other camera."""
    return all(verdict.startswith("processed") if name == linked.name else verdict == "black"
               for name, (verdict, _) in found.items())


class Connections(int):
    """A count of connections to the stand-ins that names their sockets when printed."""

    def __new__(cls, by_socket):
        count = super().__new__(cls, sum(by_socket.values()))
        count.by_socket = {path: n for path, n in by_socket.items() if n}
        return count

    def __str__(self):
        return f"{int(self)} ({', '.join(f'{n} on {path}' for path, n in self.by_socket.items())})" if self else "0"


def palette_of(item):
    """A studio camera's palette letter: the verdicts of its own pictures end with it."""
    return "AB"[(layout.PALETTE_A, layout.PALETTE_B).index(item.palettes[0])]


class Run:
    def __init__(self, args):
        self.home, self.clips, self.out, self.pid = args["--home"], args["--clips"], args["--out"], int(args["--pid"])
        os.makedirs(os.path.join(self.out, "shots"), exist_ok=True)
        self.check = Check()
        self.controller = Controller(args["--stand-ins"], self.home, os.path.join(self.out, "controller.log"))
        self.client = None
        self.frames = None
        self.link_log = observe.LinkLog(os.path.join(self.out, "obs.log"))
        # Filters that logged that another one uses the controller, as the parts below expect them.
        self.waiting = 0

    def poll(self, probe, wait, start=None, frames=SLACK_FRAMES):
        return self.frames.poll(probe, wait, frames, start)

    # 1. Studio mode: camera A on air, camera B only in the preview; each with the filter.
    def studio(self):
        check, client = self.check, self.client
        a, b = layout.STUDIO_A, layout.STUDIO_B
        boxes = {a.name: (a, layout.STUDIO_PROGRAM), b.name: (b, layout.STUDIO_PREVIEW)}
        for scene in (layout.STUDIO_PROGRAM, layout.STUDIO_PREVIEW):
            client.request("CreateScene", {"sceneName": scene})
            client.request("CreateSceneItem", {"sceneName": scene, "sourceName": layout.BACKGROUND})
        for item, scene in boxes.values():
            create_item(client, item, "ffmpeg_source", camera_settings(self.clips, item), scene=scene)
        # The program scene first, and studio mode only once its transition has ended: a transition in studio
        # mode ends with the scene that it left in the preview.
        self.switch_program(layout.STUDIO_PROGRAM)
        client.request("SetStudioModeEnabled", {"studioModeEnabled": True})
        client.request("SetCurrentPreviewScene", {"sceneName": layout.STUDIO_PREVIEW})
        base_threads = observe.steady_threads(self.pid, RECONNECT_PAUSE_S)
        base_names = observe.thread_names(self.pid)
        try:
            if self.studio_scenes(boxes, "studio mode") and self.start_recording():
                try:
                    self.studio_links(boxes)
                finally:
                    recording = self.stop_recording()
                self.studio_scenes(boxes, "at the end of studio mode")
                self.judge_recording(recording, a, b)
        finally:
            # Whatever became of the parts above, the next part finds no filter but its own.
            for item, _ in boxes.values():
                listed = client.request("GetSourceFilterList", {"sourceName": item.name})["filters"]
                if any(entry["filterName"] == FILTER_NAME for entry in listed):
                    client.request("RemoveSourceFilter", {"sourceName": item.name, "filterName": FILTER_NAME})
            done, took, found, bound = self.poll(self.settled(base_threads), self.destroy_wait(1, 0))
            check.expect(done, f"with the studio cameras' filters removed no connection is left and their threads "
                         f"have ended ({found[1]} threads, {base_threads} before the filters) in {took:.2f} s",
                         f"{took:.2f} s after the studio cameras' filters were removed (bound {bound:.2f} s): "
                         f"{found[0]} connections, {found[1]} threads, {base_threads} before the filters; "
                         f"threads by name, more than before: {observe.more_threads(self.pid, base_names)}")
            client.request("SetStudioModeEnabled", {"studioModeEnabled": False})
            # The scene that a transition leaves is not removed while the transition still draws it.
            self.switch_program(layout.SCENE)
            for item, _ in boxes.values():
                client.request("RemoveInput", {"inputName": item.name})
            for scene in (layout.STUDIO_PROGRAM, layout.STUDIO_PREVIEW):
                client.request("RemoveScene", {"sceneName": scene})

    def start_recording(self):
        """The app records its program from here on (the host's pace to start its output)."""
        self.client.request("StartRecord")
        done, took, _, _ = self.poll(lambda: (self.client.request("GetRecordStatus")["outputActive"], None),
                                     HOST_READY_WITHIN_S, frames=0)
        return self.check.expect(done, f"the app records its program ({took:.2f} s to start)",
                                 "the app's recording did not start")

    def stop_recording(self):
        """The recording's file once the app has closed it, or None."""
        path = self.client.request("StopRecord").get("outputPath")
        done, _, _, _ = self.poll(lambda: (not self.client.request("GetRecordStatus")["outputActive"], None),
                                  HOST_READY_WITHIN_S, frames=0)
        return path if done else None

    def judge_recording(self, path, a, b):
        """Every frame of the program that the app recorded: camera A's box never shows a picture made from
        camera B, raw or processed, not even for one frame around a hand-over; only A's own picture, A's
        processed picture or black; and the frames go through the states of the scenario in its order."""
        check = self.check
        found = observe.recorded_verdicts(path, screens.box_pixels(a.box, screens.BOX_INSET), SHOT_WIDTH,
                                          screens.CAMERA_LAYOUTS) if path else None
        if not check.expect(found, f"the recording {path} holds {len(found or [])} frames of the program",
                            f"no frames could be read from the recording {path}"):
            return
        runs = []
        for verdict in found:
            if runs and runs[-1][0] == verdict:
                runs[-1][1] += 1
            else:
                runs.append([verdict, 1])
        shown = " ".join(f"{verdict} x{count}" for verdict, count in runs)
        own = (f"raw {palette_of(a)}", f"processed {palette_of(a)}", "black")
        others = [(at, verdict) for at, verdict in enumerate(found) if verdict.endswith(" " + palette_of(b))]
        wrong = [(at, verdict) for at, verdict in enumerate(found) if verdict not in own]
        check.expect(not wrong, f"on air, {a.name}'s box showed only its own picture, its processed picture or "
                     f"black in every recorded frame: {shown}",
                     f"on air, {a.name}'s box showed " + (f"{b.name}'s picture in frames {others[:12]}" if others
                                                           else f"{wrong[:12]}") + f": {shown}")
        # Its own picture, then its processed one (its filter the oldest), its own (the filter removed), black
        # (the filter again, the younger), its processed picture (taken over).
        order = [f"raw {palette_of(a)}", f"processed {palette_of(a)}", f"raw {palette_of(a)}", "black",
                 f"processed {palette_of(a)}"]
        states = iter(verdict for verdict, _ in runs)
        gone_through = all(state in states for state in order)
        check.expect(gone_through, f"the recording goes through {' -> '.join(order)}",
                     f"the recording does not go through {' -> '.join(order)}: {shown}")
        if not wrong and gone_through:
            os.remove(path)  # a hundred megabytes; kept when it shows a fault

    def switch_program(self, scene):
        """Puts scene on air and waits for the app's transition to it to end: its duration and the slack."""
        transition = self.client.request("GetCurrentSceneTransition")
        self.client.request("SetCurrentProgramScene", {"sceneName": scene})
        duration = (transition.get("transitionDuration") or 0) / 1000

        def ended():
            cursor = self.client.request("GetCurrentSceneTransitionCursor")["transitionCursor"]
            return cursor >= 1.0, cursor

        done, took, cursor, bound = self.poll(ended, duration)
        self.check.expect(done, f"'{scene}' on air after a {transition['transitionName']} of {took:.2f} s",
                          f"the transition to '{scene}' still runs {took:.2f} s later (bound {bound:.2f} s, at "
                          f"{cursor})")

    def studio_scenes(self, boxes, when):
        """Camera A on air, camera B in the preview that the app shows (a picture of its window is saved)."""
        (a, program), (b, preview) = boxes.values()
        scenes = (self.client.request("GetCurrentProgramScene")["currentProgramSceneName"],
                  self.client.request("GetCurrentPreviewScene")["currentPreviewSceneName"])
        path = os.path.join(self.out, f"{when.replace(' ', '-')}.png")
        ui.photograph("root", path)
        return self.check.expect(scenes == (program, preview), f"{when}: {a.name} on air in '{scenes[0]}', {b.name} "
                                 f"in the preview '{scenes[1]}' only ({path})",
                                 f"{when}: the program scene is '{scenes[0]}', the preview '{scenes[1]}' ({path})")

    def studio_links(self, boxes):
        """The filter on each studio camera, in both orders of creation, and each linked filter removed:
        the box of the oldest filter shows its own processed picture, the other black, and neither ever
        a picture made from the other camera."""
        check, client = self.check, self.client
        (a, _), (b, _) = boxes.values()
        # The app's threads without the filters, while it records.
        base_threads = observe.steady_threads(self.pid, RECONNECT_PAUSE_S)

        def own(item, kind):
            return f"{kind} {palette_of(item)}"

        def add_younger(young, oldest):
            """young's filter added after oldest's: it logs that it waits, and its box stays black."""
            mark = self.link_log.counts()
            add_filter(client, young.name)
            self.waiting += 1
            self.expect_link_lines(mark, (1, 0), f"{young.name}'s filter, added after {oldest.name}'s,")
            self.watch(boxes, f"{oldest.name}'s filter the oldest", oldest, {young.name: ("black",)},
                       least=STUDIO_WATCH_S)

        def raw_shown():
            found = self.studio_look(boxes)[1]
            return all(found[item.name][0] == own(item, "raw") for item, _ in boxes.values()), found

        done, took, found, _ = self.poll(raw_shown, HOST_READY_WITHIN_S, frames=0)
        if not check.expect(done, f"the studio cameras show their clips after {took:.1f} s",
                            f"the studio cameras do not show their clips: {describe(found)}"):
            return

        # The program camera's filter first: it is the oldest, the preview camera's shows black.
        if not self.watch(boxes, f"{a.name}'s filter added", a, {b.name: (own(b, "raw"),)},
                          goal_wait=RECONNECT_PAUSE_S + FILTER_IO_TIMEOUT_S, change=lambda: add_filter(client, a.name)):
            return
        add_younger(b, a)
        self.scene_check([(a, "processed")], screens.CAMERA_LAYOUTS, "studio-program", redacted=(),
                         scene=layout.STUDIO_PROGRAM)
        self.scene_check([(b, "black")], screens.CAMERA_LAYOUTS, "studio-preview", redacted=(),
                         scene=layout.STUDIO_PREVIEW)
        # The cameras' own pictures differ here: the photo is the one of the camera that the controller serves.
        self.capture(a, (own(a, "raw"),), f"{a.name}'s")

        # The linked filter removed: the preview camera's takes over, once the other's connections are closed.
        mark = self.link_log.counts()
        if not self.watch(boxes, f"{a.name}'s filter removed", b, {a.name: (own(a, "raw"),)},
                          goal_wait=self.handover_wait(), change=lambda: remove_filter(client, a.name)):
            return
        self.expect_link_lines(mark, (0, 1), f"{b.name}'s filter, the only one left,")

        # The program camera's filter again, now the younger one: the camera on air shows black, never the
        # picture of the camera being made ready in the preview.
        add_younger(a, b)
        self.scene_check([(a, "black")], screens.CAMERA_LAYOUTS, "studio-program-black", redacted=(),
                         scene=layout.STUDIO_PROGRAM)

        # And that one removed: the camera on air takes over, and shows its own picture, not the last one
        # that the controller made for the other.
        mark = self.link_log.counts()
        if not self.watch(boxes, f"{b.name}'s filter removed", a, {b.name: (own(b, "raw"),)},
                          goal_wait=self.handover_wait(), change=lambda: remove_filter(client, b.name),
                          least=STUDIO_WATCH_S / 2):
            return
        self.expect_link_lines(mark, (0, 1), f"{a.name}'s filter, the only one left,")

        # That hand-over again: it takes a moment only, and each time is one more chance for a picture of the
        # camera in the preview to go on air in the other's box.
        for cycle in range(2, HANDOVERS + 1):
            remove_filter(client, a.name)
            done, took, found, bound = self.poll(self.settled(base_threads), self.destroy_wait(1, 0))
            if not check.expect(done, f"hand-over {cycle}: no filter left", f"hand-over {cycle}: {took:.2f} s "
                                f"after the removal (bound {bound:.2f} s): {found[0]} connections, {found[1]} "
                                f"threads, {base_threads} without filters"):
                return
            if not self.watch(boxes, f"hand-over {cycle}: {b.name}'s filter alone", b, {a.name: (own(a, "raw"),)},
                              goal_wait=RECONNECT_PAUSE_S + FILTER_IO_TIMEOUT_S,
                              change=lambda: add_filter(client, b.name)):
                return
            mark = self.link_log.counts()
            self.waiting += 1
            # Long enough for a processed picture of A, had its filter the link, to come and show.
            if not self.watch(boxes, f"hand-over {cycle}: {a.name}'s filter the younger", b, {a.name: ("black",)},
                              change=lambda: add_filter(client, a.name), least=2 * FRESH_S):
                return
            if not self.watch(boxes, f"hand-over {cycle}: {b.name}'s filter removed", a, {b.name: (own(b, "raw"),)},
                              goal_wait=self.handover_wait(), change=lambda: remove_filter(client, b.name),
                              least=FRESH_S):
                return
            self.expect_link_lines(mark, (1, 1), f"hand-over {cycle}: {a.name}'s filter")

    def handover_wait(self):
        """The old filter's destroy (at most the reconnect pause its workers may be in), then the new one's
        connect and first picture, as for a filter just added."""
        return RECONNECT_PAUSE_S + RECONNECT_PAUSE_S + FILTER_IO_TIMEOUT_S

    def expect_link_lines(self, mark, expected, who):
        waiting, taken = self.link_log.since(mark)
        lines = {(1, 0): "logs once that another filter uses the controller",
                 (0, 1): "logs that it now uses the controller",
                 (1, 1): "logs once that another filter uses the controller, then that it now uses it"}
        done = (waiting, taken) == expected
        if not done:
            # The warning is logged at the new filter's first tick, the hand-over on the host's destruction
            # thread after the new filter was woken: a few frames after the request that brings either.
            done, _, (waiting, taken), _ = self.poll(
                lambda: (self.link_log.since(mark) == expected, self.link_log.since(mark)), 0.0)
        self.check.expect(done, f"{who} {lines[expected]}", f"{who}: the app's output has {waiting} lines that "
                          f"another filter uses the controller and {taken} of one taking it over, not "
                          f"{expected[0]} and {expected[1]}")

    def studio_look(self, boxes):
        """(time sent, {camera: (verdict, details)}): a picture of each studio scene, judged in its
        camera's box."""
        found, first = {}, None
        for item, scene in boxes.values():
            sent, image = picture(self.client, scene)
            first = sent if first is None else first
            found[item.name] = screens.item_verdict(image, item.box, screens.CAMERA_LAYOUTS)
        return first, found

    def watch(self, boxes, state, linked, allowed, least=0.0, goal_wait=None, change=None):
        """Runs change (a request), then takes pictures of the program and of the preview scene, one after
        the other, for least seconds; with goal_wait, until linked, the camera whose filter takes the link,
        has shown its processed picture, within goal_wait and the slack from the change, and least seconds
        more. Until then a session of its own also takes small pictures of the cameras themselves, the
        linked one first, from before the change on and as often as the app gives them: the moment the
        link goes to another filter is the one to see closely.

        No look at a camera may show a picture made from the other camera, raw or processed, not even
        one taken while the change was on its way. Every other look must show one of the verdicts that
        allowed gives for the other camera, and on linked its processed picture or black: black for no
        longer at a time, once it has shown its picture, than the freshness window and the slack (a
        processed picture that comes late). At most one connection is open to each of the controller's
        sockets at any look. True when it all held and the goal was reached."""
        check = self.check
        own = f"processed {palette_of(linked)}"
        allowed = dict(allowed, **{linked.name: ("black", own)})
        quick = None
        if goal_wait is not None:
            quick = observe.QuickLooks(self.home, [linked.name], SHOT_WIDTH, screens.CAMERA_LAYOUTS)
            quick.start()
        start = time.monotonic()
        if change:
            change()
        # A look sent while the change was on its way may show the camera before it or after it.
        answered = time.monotonic() - start
        looks, bound = [], None  # looks: (seconds from the change, camera, verdict)
        reached = None if goal_wait is not None else 0.0
        most = dict.fromkeys(observe.controller_sockets(), 0)
        try:
            while True:
                sent, found = self.studio_look(boxes)
                connections = observe.connections_by_socket(self.pid)
                for path in most:
                    most[path] = max(most[path], connections[path])
                looks.extend((sent - start, name, verdict) for name, (verdict, _) in found.items())
                if reached is None:
                    bound = goal_wait + self.frames.slack(SLACK_FRAMES, start)
                    linked_looks = [(at, verdict) for at, name, verdict in
                                    looks + [(t - start, n, v[0]) for t, n, v in quick.looks]
                                    if name == linked.name and at >= answered]
                    shown_at = [at for at, verdict in linked_looks if verdict == own]
                    if shown_at:
                        reached = min(shown_at)
                        looks.extend((t - start, n, v[0]) for t, n, v in quick.stop())
                        quick = None
                    elif any(at > bound for at, _ in linked_looks):
                        # A look sent after the bound, so drawn after it, still without the picture.
                        break
                if reached is not None and time.monotonic() - start - reached >= least:
                    break
        finally:
            if quick:
                looks.extend((t - start, n, v[0]) for t, n, v in quick.stop())
        looks = sorted(look for look in looks if look[0] >= 0)
        held = True
        for name, (item, _) in boxes.items():
            other = next(other for other, _ in boxes.values() if other is not item)
            seen = [(at, verdict) for at, camera, verdict in looks if camera == name]
            # A picture made from the other camera has the other camera's palette, raw or processed.
            others_pictures = (f"raw {palette_of(other)}", f"processed {palette_of(other)}")
            made_from_other = [f"{at:+.2f} {verdict}" for at, verdict in seen if verdict in others_pictures]
            wrong = [f"{at:+.2f} {verdict}" for at, verdict in seen if at >= answered and
                     verdict not in allowed[name] and verdict not in others_pictures]
            if item is linked and reached is not None:
                wrong += self.long_black([(at, verdict) for at, verdict in seen if at >= answered], reached, own,
                                         start)
            tally = {verdict: sum(1 for _, v in seen if v == verdict) for verdict in sorted({v for _, v in seen})}
            shows = " or ".join(allowed[name]) + (" (black only while a picture comes late)" if item is linked
                                                  else "")
            problems = ([f"{other.name}'s picture at " + " ".join(made_from_other[:12])] if made_from_other else []) + (
                [" ".join(wrong[:12])] if wrong else [])
            held &= check.expect(not problems, f"{state}: {name} showed only {shows} in {len(seen)} looks over "
                                 f"{seen[-1][0] - seen[0][0]:.1f} s {tally}",
                                 f"{state}: {name} showed {'; '.join(problems)}; it may show {shows}; {tally}")
        held &= check.expect(all(count <= 1 for count in most.values()),
                             f"{state}: at most one connection to each of the controller's sockets",
                             f"{state}: connections to the controller's sockets at once: {most}")
        if goal_wait is not None:
            # Looks are drawn some time after they are sent: only one sent after the bound that still lacks the
            # picture shows that it came late.
            late = [at for at, camera, verdict in looks
                    if camera == linked.name and verdict != own and bound < at < (reached or float("inf"))]
            held &= check.expect(reached is not None and not late,
                                 f"{state}: {linked.name} shows its processed picture in a look sent "
                                 f"{reached or 0:.2f} s after the change, none sent after the bound ({bound:.2f} s) "
                                 f"without it",
                                 f"{state}: {linked.name} did not show its processed picture within {bound:.2f} s: "
                                 + " ".join(f"{at:+.2f} {verdict}" for at, camera, verdict in looks[-24:]
                                            if camera == linked.name))
        return held

    def long_black(self, seen, since, own, start):
        """The stretches of black in seen ([(seconds from start, verdict)]) after since that last longer,
        from the look before them that showed own to the one after them that shows it again (or the last
        look), than the freshness window and the slack measured over the stretch."""
        stretches, begun, last_shown = [], None, since
        for at, verdict in seen + [(None, own)]:
            if at is not None and at < since:
                continue
            if verdict == own:
                if begun is not None:
                    end = at if at is not None else seen[-1][0]
                    bound = FRESH_S + self.frames.slack(SLACK_FRAMES, start + last_shown)
                    if end - last_shown > bound:
                        stretches.append(f"black {last_shown:+.2f}..{end:+.2f} s (bound {bound:.2f} s)")
                    begun = None
                if at is not None:
                    last_shown = at
            elif verdict == "black" and begun is None:
                begun = at
        return stretches

    # 2. Cameras at webcam sizes, each with the filter; the redacted video beside them.
    def cameras(self):
        check, client = self.check, self.client
        for item in layout.CAMERAS:
            create_item(client, item, "ffmpeg_source", camera_settings(self.clips, item))
        create_item(client, layout.REDACTED, SOURCE_KIND, {})

        def cameras_raw():
            found = verdicts(client, layout.CAMERAS, screens.CAMERA_LAYOUTS, SHOT_WIDTH)
            return all(name.startswith("raw") for name, _ in found.values()), found

        done, took, found, _ = self.poll(cameras_raw, HOST_READY_WITHIN_S, frames=0)
        if not check.expect(done, f"the cameras show their clips after {took:.1f} s",
                            f"the cameras do not show their clips: {describe(found)}"):
            return False

        mark = self.link_log.counts()
        added = time.monotonic()
        for item in layout.CAMERAS:
            add_filter(client, item.name)
        # Each filter but the first logs at its first tick, which names its camera.
        expected = (len(layout.CAMERAS) - 1, 0)
        _, _, waiting, _ = self.poll(lambda: (self.link_log.since(mark) == expected, self.link_log.since(mark)), 0.0)
        self.waiting += len(layout.CAMERAS) - 1
        check.expect(waiting == (len(layout.CAMERAS) - 1, 0), f"each of the {waiting[0]} filters added after the "
                     f"first logs once that another filter uses the controller",
                     f"after adding {len(layout.CAMERAS)} filters the app's output has {waiting[0]} lines that "
                     f"another filter uses the controller and {waiting[1]} of a filter taking it over, not "
                     f"{len(layout.CAMERAS) - 1} and 0")
        wrong = []

        def linked_shown():
            found = verdicts(client, layout.CAMERAS, screens.CAMERA_LAYOUTS, SHOT_WIDTH)
            wrong.extend(f"{name}: {verdict}" for name, (verdict, _) in found.items()
                         if verdict != "black" and not (name == LINKED.name and verdict.startswith("processed")))
            return shown(found, LINKED), found

        # Until the first processed picture arrives the linked filter draws black too.
        done, took, found, bound = self.poll(linked_shown, RECONNECT_PAUSE_S + FILTER_IO_TIMEOUT_S, added)
        check.expect(done, f"{LINKED.name}, the first filter added, shows the processed picture {took:.2f} s after "
                     f"the filters were added (bound {bound:.2f} s), every other camera black",
                     f"{took:.2f} s after the filters were added: {describe(found)}")
        check.expect(not wrong, "no camera showed its own picture or another camera's once it had the filter, nor a "
                     "processed picture but the linked camera's",
                     f"once they had the filter the cameras showed: {sorted(set(wrong))}")
        if not done:
            return False

        for item in layout.CAMERAS:
            expected = "processed" if item is LINKED else "black"
            image, found = self.late_picture_retry(
                lambda: (lambda image: (image, {item.name: judge(image, screens.CAMERA_LAYOUTS)}))(
                    picture(client, item.name)[1]), {item.name: expected})
            observe.save(image, self.out, item.name)
            verdict, details = found[item.name]
            check.expect(verdict.startswith(expected) and image.size == item.size,
                         f"{item.name}: {verdict} fills its {image.width}x{image.height} picture",
                         f"{item.name}: {verdict}, not {expected}, in a {image.width}x{image.height} picture "
                         f"({details})")
        _, image = picture(client, layout.REDACTED.name)
        verdict, details = screens.pattern_verdict(image)
        check.expect(verdict == "pattern", "the redacted video shows the stream server's pattern",
                     f"the redacted video shows {verdict} ({details})")
        self.scene_check(self.linked_only(LINKED, layout.CAMERAS), screens.CAMERA_LAYOUTS, "scene")
        self.palettes()
        return True

    @staticmethod
    def linked_only(linked, items):
        """What each box shows while linked's filter is the one linked: its processed picture, the rest black."""
        return [(item, "processed" if item is linked else "black") for item in items]

    def palettes(self):
        """The processed pictures follow the clip: both palettes come through on the linked camera, and
        every other camera stays black meanwhile. Looks at each camera come a round apart; once the rounds
        span a period and two rounds more, each half of the period has had a look, however slowly the app
        answers."""
        seen, wrong = set(), []
        start, longest = time.monotonic(), 0.0
        while True:
            began = time.monotonic()
            for name, (verdict, _) in verdicts(self.client, layout.CAMERAS, screens.CAMERA_LAYOUTS,
                                               SHOT_WIDTH).items():
                if name == LINKED.name:
                    seen.add(verdict)
                elif verdict != "black":
                    wrong.append(f"{name}: {verdict}")
            longest = max(longest, time.monotonic() - began)
            done = {"processed A", "processed B"} <= seen
            bound = layout.CLIP_PERIOD_S + 2 * longest + self.frames.slack(SLACK_FRAMES, start)
            if done or began - start > bound:
                break
        self.check.expect(done, f"the processed picture of {LINKED.name} follows its clip (both palettes within "
                          f"{began - start:.2f} s)", f"in {began - start:.2f} s (bound {bound:.2f} s) "
                          f"{LINKED.name} showed only {sorted(seen)}")
        self.check.expect(not wrong, "every other camera stayed black meanwhile",
                          f"the cameras without the link showed {sorted(set(wrong))}")

    def late_picture_retry(self, take, expected):
        """take() -> (picture, {name: (verdict, details)}), again while the only thing amiss is black where
        expected ({name: verdict}) has a processed picture: a picture that came late, for a freshness window
        and the slack. Returns the last (picture, found)."""
        def probe():
            image, found = take()
            amiss = {name: verdict for name, (verdict, _) in found.items() if not verdict.startswith(expected[name])}
            late = amiss and all(verdict == "black" and expected[name].startswith("processed")
                                 for name, verdict in amiss.items())
            return not late, (image, found)
        return self.poll(probe, FRESH_S)[2]

    def scene_check(self, expected, layouts, shot_name, redacted=(layout.REDACTED,), scene=layout.SCENE):
        """A picture of a whole scene: each item's box shows what expected ([(item, verdict)]) says, filling
        it, with the background all around it."""
        def take():
            image = picture(self.client, scene)[1]
            return image, {item.name: screens.item_verdict(image, item.box, layouts) for item, _ in expected}

        image, found = self.late_picture_retry(take, {item.name: verdict for item, verdict in expected})
        observe.save(image, self.out, shot_name)
        for item, verdict_expected in expected:
            verdict, details = found[item.name]
            self.check.expect(verdict.startswith(verdict_expected),
                              f"in the scene, {item.name} shows {verdict} filling its box and nothing outside it",
                              f"in the scene, {item.name}: {verdict}, not {verdict_expected} ({details}) "
                              f"[{shot_name}]")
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

    # 3. Settings through the websocket server and through the file; a capture request.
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
        # The cameras' clips share their palettes: any camera's own picture looks the same.
        self.capture(LINKED, ("raw A", "raw B"), "a camera's")

    def capture(self, linked, own, whose):
        """A capture request written into the file, as the controller writes one: one photo for the user,
        however many filters share the file, a 1280x720 bitmap of the linked camera's own picture (a
        verdict in own), listed in references."""
        check, home = self.check, self.home
        faces = observe.faces_dir(home)
        photos_before = set(os.listdir(faces)) if os.path.isdir(faces) else set()
        known = set(observe.references(observe.read_settings(home)))
        request = observe.read_settings(home)
        request["capture_request"] = f"from the app check at {time.monotonic():.3f}"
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
        # A second photo would come from another filter's poll, which the settled file has had.
        self.settled_file()
        photos = sorted(set(os.listdir(faces)) - photos_before)
        new = [ref for ref in observe.references(observe.read_settings(home)) if ref not in known]
        paths = [os.path.join(faces, name) for name in photos]
        check.expect(len(photos) == 1 and new == paths, f"one new photo for the request, listed in references: "
                     f"{new}", f"{len(photos)} new photos {photos} for one request; new references entries {new}")
        for path in paths:
            status = os.stat(path)
            image = Image.open(path)
            verdict, details = screens.verdict(image.convert("RGBA"), screens.CAMERA_LAYOUTS)
            check.expect(status.st_size == PHOTO_BYTES and status.st_mode & 0o777 == 0o600 and
                         image.size == (1280, 720) and verdict in own,
                         f"{os.path.basename(path)}: a 1280x720 bitmap of {whose} own picture ({verdict}), mode 0600",
                         f"{path}: {status.st_size} bytes, mode {status.st_mode & 0o777:o}, {image.size}, "
                         f"{verdict}, not {whose} own picture ({details})")
        held = observe.references(filter_settings(self.client, linked.name))
        check.expect(set(new) <= set(held), "GetSourceFilter reports the new entry too",
                     f"GetSourceFilter's references {held} lack {new}")

    # 4. The controller stops: black within about half a second; back when it returns.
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
            # The filters without the link have been black all along; the linked one turns black.
            allowed = ("black", "processed A", "processed B") if name == LINKED.name else ("black",)
            late = [at for at, verdict in seen if at >= limit and verdict != "black"]
            wrong = [at for at, verdict in seen if verdict not in allowed]
            shown_at = [at for at, verdict in seen if verdict.startswith("processed")]
            black = [at for at, verdict in seen if verdict == "black" and at > max(shown_at, default=-1.0)]
            last = f"the last processed picture at +{max(shown_at):.2f} s, " if shown_at else ""
            check.expect(not late and not wrong, f"{name}: {last}black from +{min(black, default=0):.2f} s after "
                         f"the controller stopped (bound {limit:.2f} s)",
                         f"{name} after the controller stopped (bound {limit:.2f} s; it may show "
                         f"{' or '.join(allowed)}): " + " ".join(f"+{at:.2f} {verdict}" for at, verdict in seen))
        for item in layout.CAMERAS:
            _, image = picture(client, item.name)
            verdict, details = judge(image, screens.CAMERA_LAYOUTS)
            check.expect(verdict == "black", f"{item.name}: black fills its picture",
                         f"{item.name} without the controller: {verdict} ({details})")
        self.scene_check([(item, "black") for item in layout.CAMERAS], screens.CAMERA_LAYOUTS, "scene-black")

        if not check.expect(self.controller.start(), "the controller starts again",
                            "the controller did not start again"):
            return
        done, took, found, bound = self.poll(
            lambda: (lambda found: (shown(found, LINKED), found))(
                verdicts(client, layout.CAMERAS, screens.CAMERA_LAYOUTS, SHOT_WIDTH)),
            RECONNECT_PAUSE_S + FILTER_IO_TIMEOUT_S)
        check.expect(done, f"with the controller back, {LINKED.name} shows the processed picture in {took:.2f} s, "
                     f"every other camera black", f"{took:.2f} s after the controller came back (bound {bound:.2f} "
                     f"s): {describe(found)}")

    @staticmethod
    def destroy_wait(filters, sources):
        """The host destroys them one after the other, and each destroy may wait out one socket time-out
        of its threads and a reconnect pause."""
        return filters * FILTER_IO_TIMEOUT_S + sources * SOURCE_IO_TIMEOUT_S + RECONNECT_PAUSE_S

    def settled(self, most_threads, most_sockets=None):
        """A probe: no connection to the stand-ins is left, and no more threads (and sockets) than given."""
        def probe():
            held = observe.connections_by_socket(self.pid)
            found = (Connections(held), observe.threads(self.pid, RECONNECT_PAUSE_S), observe.sockets(self.pid))
            return (found[0] == 0 and found[1] <= most_threads and
                    (most_sockets is None or found[2] <= most_sockets)), found
        return probe

    # 5. Filters and sources added and removed while the app runs.
    def add_and_remove(self):
        check, client, pid = self.check, self.client, self.pid
        destroy_wait, settled = self.destroy_wait, self.settled

        # The linked filter's two connections and the source's one; two threads for each filter, linked
        # or not, and one for the source.
        expected = dict.fromkeys(observe.stand_in_sockets(), 1)
        threads = 2 * len(layout.CAMERAS) + 1
        held, with_modules = observe.connections_by_socket(pid), observe.steady_threads(pid, RECONNECT_PAUSE_S)
        check.expect(held == expected, f"the app holds {sum(held.values())} connections to the stand-ins, one on "
                     f"each of their sockets: only the linked filter's reach the controller",
                     f"the app's connections to the stand-ins: {held}, not one on each socket")
        mark = self.link_log.counts()
        for item in layout.CAMERAS:
            client.request("RemoveSourceFilter", {"sourceName": item.name, "filterName": FILTER_NAME})
        client.request("RemoveInput", {"inputName": layout.REDACTED.name})
        done, took, found, bound = self.poll(settled(with_modules - threads), destroy_wait(len(layout.CAMERAS), 1))
        check.expect(done, f"removing {len(layout.CAMERAS)} filters and the redacted video closes their "
                     f"connections and ends their {threads} threads ({with_modules} -> {found[1]}) in {took:.2f} s",
                     f"{took:.2f} s after the removal (bound {bound:.2f} s) the app has {found[0]} connections to "
                     f"the stand-ins and {found[1]} threads, {with_modules} before")
        # Removed oldest first: each but the last hands the link to the next one on its way out.
        waiting, taken = self.link_log.since(mark)
        check.expect(waiting == 0 and taken <= len(layout.CAMERAS) - 1,
                     f"the removal logs {taken} hand-overs of the link and no filter waiting for it",
                     f"the removal logs {waiting} filters waiting for the link and {taken} hand-overs of it, more "
                     f"than the {len(layout.CAMERAS) - 1} filters left after the first")

        create_item(client, layout.COLOUR, "color_source_v3", {"color": layout.scene.abgr(layout.COLOUR_RGB),
                                                               "width": layout.COLOUR.size[0],
                                                               "height": layout.COLOUR.size[1]})
        base_threads, base_sockets = observe.steady_threads(pid, RECONNECT_PAUSE_S), observe.sockets(pid)
        base_targets = observe.descriptor_targets(pid)
        mark = self.link_log.counts()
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

            # A filter added while the last cycle's is still there waits for it to go: its destroy is within
            # the wait for the source's first picture.
            done, took, found, bound = self.poll(both_shown, RECONNECT_PAUSE_S + SOURCE_IO_TIMEOUT_S, added)
            if not check.expect(done, f"cycle {cycle}: the colour source shows the processed colour and the "
                                f"redacted video the pattern in {took:.2f} s",
                                f"cycle {cycle}, {took:.2f} s (bound {bound:.2f} s): {describe(found)}"):
                break
            if cycle in (1, CYCLES):
                self.scene_check([(layout.COLOUR, "processed")], screens.COLOUR_LAYOUTS, f"scene-cycle-{cycle}",
                                 redacted=(redacted,))
            counts.append((observe.connections(pid), observe.threads(pid, RECONNECT_PAUSE_S)))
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
        # A cycle's filter that came while the last one's was still there took the link over from it, and
        # logged that it waited if it was ticked before that: no more warnings than hand-overs.
        waiting, taken = self.link_log.since(mark)
        self.waiting += waiting
        check.expect(waiting <= taken and taken < len(counts),
                     f"{taken} of the cycles' filters came while the last one was still there, and took the link "
                     f"over from it ({waiting} logged that they waited)", f"the cycles' filters logged waiting for the link {waiting} times and taking it "
                     f"over {taken} times in {len(counts)} cycles")

    # 6. The filter's properties as a user opens them, and what the app quits with.
    def dialog(self):
        check, client = self.check, self.client
        item = layout.CAMERAS[2]
        mark = self.link_log.counts()
        add_filter(client, item.name)
        waiting = self.link_log.since(mark)
        check.expect(waiting == (0, 0), f"{item.name}'s filter, the only one, logs nothing about the link",
                     f"{item.name}'s filter, the only one: {waiting[0]} lines that another filter uses the "
                     f"controller and {waiting[1]} of one taking it over")
        create_item(client, layout.REDACTED, SOURCE_KIND, {})
        path = os.path.join(self.out, "filter-dialog.png")
        window = ui.filters_dialog(client, item.name, path)
        if not check.expect(window is not None, f"the filters dialog of {item.name} shows ({path})",
                            f"the filters dialog of {item.name} did not show"):
            return
        check.expect(ui.close(ui.Pace(client), window), "the filters dialog closes",
                     "the filters dialog did not close")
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
            # Studio mode first: it needs no filter of the others, and every filter of its own is gone after it.
            self.studio()
            if self.cameras():
                self.settings()
                self.controller_stops()
                self.add_and_remove()
                self.dialog()
            # The app's output is read once more after it has quit: no filter is added until then.
            with open(os.path.join(self.out, "link-waiting"), "w") as file:
                file.write(f"{self.waiting}\n")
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
