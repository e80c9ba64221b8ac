# SPDX-License-Identifier: GPL-2.0-or-later
"""What the app check sees of the running OBS app: its pace, its pictures (through
the websocket server), the filter's settings file, its threads, descriptors and
connections to the stand-ins."""
import base64
import io
import json
import os
import subprocess
import threading
import time

from PIL import Image

import facts
import screens
import ws_client

PNG_QUALITY = 80  # Qt's PNG writer: little compression, quick
RENDER_FAILED = 702  # obs-websocket's RequestProcessingFailed: "Failed to render screenshot."
NOMINAL_FPS = 30  # the check's profile


class Frames:
    """The app's frame interval in this run: wall time over the frames it rendered (GetStats), over a
    window that ends now."""

    def __init__(self, client):
        self.client = client
        self.samples = []

    def sample(self):
        now = time.monotonic()
        stats = self.client.request("GetStats")
        # The host counts the frames it was too late for among its total.
        self.samples.append((now, stats["renderTotalFrames"] - stats["renderSkippedFrames"]))
        return self.samples[-1]

    def rendered_since(self, since):
        """Frames rendered from the last sample at or before since until now."""
        now, frames = self.sample()
        earlier = [s for s in self.samples if s[0] <= since] or self.samples[:1]
        return frames - earlier[-1][1]

    def interval(self, since=None):
        """The mean interval from since (or from a second ago, whichever is earlier) until now."""
        now, frames = self.sample()
        start = now - 1.0 if since is None else min(since, now - 1.0)
        if self.samples[0][0] > start and now - self.samples[0][0] < 1.0:
            # Sampled for less than a second so far.
            time.sleep(1.0 - (now - self.samples[0][0]))
            now, frames = self.sample()
        then, frames_then = ([s for s in self.samples if s[0] <= start] or self.samples[:1])[-1]
        return (now - then) / max(frames - frames_then, 1)

    def slack(self, frames, since=None):
        return frames * self.interval(since)

    def poll(self, probe, wait, frames, start=None, pause=0.05):
        """Calls probe() until it returns (True, value). The bound is wait plus frames of the app's frame
        interval since start, as it was while waiting: a slow host extends it. Gives up once a call begun
        after the bound has failed. Returns (done, seconds from start to the last call, value, bound)."""
        start = time.monotonic() if start is None else start
        while True:
            began = time.monotonic()
            done, value = probe()
            if done:
                return True, began - start, value, wait + self.slack(frames, start)
            bound = wait + self.slack(frames, start)
            if began - start > bound:
                return False, began - start, value, bound
            time.sleep(pause)


class LinkLog:
    """The filter's lines about its link to the controller in the app's output (its stdout, which the
    app writes line by line as it logs): how many filters logged that another one uses the controller,
    and how many that they took it over, since a mark."""

    def __init__(self, path):
        self.path = path

    def counts(self):
        try:
            with open(self.path, errors="replace") as file:
                waiting, taken = screens.link_lines(file.read())
        except OSError:
            return 0, 0
        return len(waiting), len(taken)

    def since(self, mark):
        waiting, taken = self.counts()
        return waiting - mark[0], taken - mark[1]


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


class QuickLooks:
    """Small pictures of sources, one after the other, taken on a websocket session and in a thread of
    their own until stopped: a change made meanwhile on the main session is seen while it happens, not
    only once its request has been answered."""

    def __init__(self, home, names, width, layouts):
        self.client = ws_client.connect(home)
        self.names, self.width, self.layouts = names, width, layouts
        self.looks = []  # (time the request was sent, source name, (verdict, details)), appended in order
        self.error = None
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        """Returns once the first round of pictures has been taken."""
        self.thread.start()
        while len(self.looks) < len(self.names) and self.thread.is_alive():
            time.sleep(0.01)

    def _run(self):
        try:
            while not self.stopping.is_set():
                for name in self.names:
                    sent, image = picture(self.client, name, self.width)
                    self.looks.append((sent, name, judge(image, self.layouts)))
        except (ws_client.RequestFailed, OSError, ConnectionError) as error:
            self.error = error

    def stop(self):
        self.stopping.set()
        self.thread.join()
        self.client.close()
        return self.looks


def recorded_verdicts(path, box, width, layouts):
    """The verdict of every frame of a recording, on the region box (left, top, right, bottom in canvas
    pixels) scaled to width: what went on air there, frame by frame."""
    left, top, right, bottom = box
    height = max(2, round(width * (bottom - top) / (right - left) / 2) * 2)
    command = ["ffmpeg", "-v", "error", "-i", path, "-an", "-vf",
               f"crop={right - left}:{bottom - top}:{left}:{top},scale={width}:{height}", "-f", "rawvideo",
               "-pix_fmt", "rgba", "-"]
    found = []
    with subprocess.Popen(command, stdout=subprocess.PIPE) as ffmpeg:
        size = width * height * 4
        while True:
            frame = ffmpeg.stdout.read(size)
            if len(frame) < size:
                break
            found.append(screens.verdict(Image.frombytes("RGBA", (width, height), frame), layouts)[0])
    return found if ffmpeg.returncode == 0 else None


def judge(image, layouts):
    return ("nothing", "no picture: the source has no size") if image is None else screens.verdict(image, layouts)


def verdicts(client, items, layouts, width=None):
    return {item.name: judge(picture(client, item.name, width)[1], layouts) for item in items}


def all_processed(client, items, layouts, width=None):
    found = verdicts(client, items, layouts, width)
    return all(name.startswith("processed") for name, _ in found.values()), found


def describe(found):
    return "; ".join(f"{name}: {verdict} ({details})" for name, (verdict, details) in found.items())


def save(image, out, name):
    image.save(os.path.join(out, "shots", name.replace(" ", "-") + ".png"))


settings_path = facts.settings_path
faces_dir = facts.faces_dir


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


def references(settings):
    return [entry.get("value") for entry in (settings or {}).get("references", []) if isinstance(entry, dict)]


def wait_quiet(frames, home, polls_and_frames, within):
    """Waits until the settings file has stayed as it is while the app ticked through a settings poll
    and some frames more (counted in rendered frames, so that a stalled app does not pass for a quiet
    one): no filter has a write of it still on its way. False if it kept changing for within seconds."""
    needed = round(polls_and_frames[0] * NOMINAL_FPS) + polls_and_frames[1]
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
            frames.sample()
        elif time.monotonic() - since >= polls_and_frames[0] and frames.rendered_since(since) >= needed:
            return True
        time.sleep(0.05)
    return False


def sockets(pid):
    """The app's socket descriptors: what the modules open. (Its other descriptors come and go on their
    own: a media source that loops opens its file again.)"""
    return sum(1 for target in descriptor_targets(pid).values() if target.startswith("socket:["))


def descriptor_targets(pid):
    """What each of the app's descriptors is open on."""
    targets = {}
    for descriptor in os.listdir(f"/proc/{pid}/fd"):
        try:
            targets[descriptor] = os.readlink(f"/proc/{pid}/fd/{descriptor}")
        except OSError:
            pass
    return targets


def thread_states(pid):
    """{thread id: (name, what it waits in, context switches so far)} of the app's threads."""
    states = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as file:
                name = file.read().strip()
            with open(f"/proc/{pid}/task/{task}/wchan") as file:
                waits_in = file.read().strip()
            with open(f"/proc/{pid}/task/{task}/status") as file:
                # voluntary_ctxt_switches and nonvoluntary_ctxt_switches
                switches = sum(int(line.split()[1]) for line in file if "ctxt_switches" in line)
        except OSError:
            continue
        states[task] = (name, waits_in, switches)
    return states


def thread_names(pid):
    """{name: how many of the app's threads bear it}."""
    names = {}
    for name, _, _ in thread_states(pid).values():
        names[name] = names.get(name, 0) + 1
    return names


def more_threads(pid, before):
    """{name: how many more threads bear it now than in before (thread_names)}, for a fault's message."""
    return {name: count - before.get(name, 0) for name, count in sorted(thread_names(pid).items())
            if count > before.get(name, 0)}


def threads(pid, pause):
    """The app's threads, without the websocket server's idle pool threads. The server runs each request
    on a pooled thread, starting another when a request comes in before the last one's thread is idle
    again (up to one per core), and an idle one ends after 30 s: they come and go with the requests. The
    modules' threads carry the same name (a new thread inherits its creator's) and wait in socket calls,
    sleeps and, a filter that is not linked to the controller, in timed waits on a futex of at most pause
    seconds. So a pooled thread on a futex is looked at again two such pauses later: an idle pool thread
    has not woken meanwhile (no request is sent while it is looked at), a module's thread has."""
    first = thread_states(pid)
    idle = {task for task, (name, waits_in, _) in first.items() if name == "Thread (pooled)" and "futex" in waits_in}
    if not idle:
        return len(first)
    time.sleep(2 * pause)
    second = thread_states(pid)
    woken = {task for task in idle if task in second and second[task][2] != first[task][2]}
    return sum(1 for task in second if task not in idle or task in woken)


def steady_threads(pid, pause, within=2.0):
    """threads(pid, pause) once it gives the same count three times in a row, 50 ms apart: the pooled
    thread of the last request idles again a moment after its answer has gone out."""
    counts, deadline = [], time.monotonic() + within + 6 * pause
    while time.monotonic() < deadline:
        counts.append(threads(pid, pause))
        if len(counts) >= 3 and counts[-1] == counts[-2] == counts[-3]:
            break
        time.sleep(0.05)
    return counts[-1]


def stand_in_sockets():
    return set(controller_sockets()) | {facts.channel_path(facts.REDACTED_CHANNEL)}


def connections_by_socket(pid):
    """The app's connections to the stand-ins, by the stand-in's socket path: the stand-ins' accepted
    sockets whose peer is one of the app's descriptors (ss names the path on the accepting side only)."""
    inodes = set()
    for descriptor in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{descriptor}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    listing = subprocess.run(["ss", "-xH"], capture_output=True, text=True).stdout
    found = dict.fromkeys(sorted(stand_in_sockets()), 0)
    # u_str ESTAB recv-q send-q local-path inode peer-path peer-inode
    for fields in (line.split() for line in listing.splitlines()):
        if len(fields) >= 8 and fields[1] == "ESTAB" and fields[4] in found and fields[7] in inodes:
            found[fields[4]] += 1
    return found


def connections(pid):
    return sum(connections_by_socket(pid).values())


def controller_sockets():
    return facts.channel_path(facts.INPUT_CHANNEL), facts.channel_path(facts.OUTPUT_CHANNEL)
