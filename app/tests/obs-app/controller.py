# SPDX-License-Identifier: GPL-2.0-or-later
"""The stand-in direct controller as the app check runs it: in mode invert,
reading the app's settings file, stopped at once (as a crash would) and started
again."""
import ctypes
import os
import signal
import subprocess
import time

import facts

PR_SET_PDEATHSIG = 1
# Its sockets appear within this; a start that takes longer has failed.
LISTEN_WITHIN_S = 5


class Controller:
    def __init__(self, stand_ins, home, log_path):
        self.command = [os.path.join(stand_ins, "morvask-direct-controller"), "--mode", "invert"]
        self.env = dict(os.environ, HOME=home)
        self.log_path = log_path
        self.process = None

    def start(self):
        """True once it listens on both of its sockets."""
        sockets = [facts.channel_path(facts.INPUT_CHANNEL), facts.channel_path(facts.OUTPUT_CHANNEL)]
        libc = ctypes.CDLL(None)
        with open(self.log_path, "a") as log:
            # It ends with the check, whatever becomes of the check.
            self.process = subprocess.Popen(self.command, env=self.env, stdout=log, stderr=subprocess.STDOUT,
                                            preexec_fn=lambda: libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM))
        deadline = time.monotonic() + LISTEN_WITHIN_S
        while time.monotonic() < deadline and self.process.poll() is None:
            if all(os.path.exists(path) for path in sockets):
                return True
            time.sleep(0.05)
        return False

    def stop(self, at_once=False):
        """Stops it (at_once: SIGKILL, so that it sends nothing more from the moment it is told); returns
        the time by which it had exited."""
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
