#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""A small obs-websocket (protocol 5) client, as the tools that drive the OBS
app speak it: requests and their answers, nothing else.

    ws_client.py --home HOME [--wait SECONDS] REQUEST [JSON]

connects to the app of HOME (port and password from the app's websocket
settings there, see settings()), sends one request with JSON as its data and
prints the answer's data as JSON. --wait keeps trying to connect for that long
(the app takes a while to start). Exits 1 when the request fails, with the
app's comment on stderr. A request that the app answers with "not ready"
(code 207, until it has finished loading) is sent again, for as long as the
client waits for an answer.

As a module: Client(port, password) with request(kind, data) -> dict, which
raises RequestFailed; settings(home) reads the port and the password; and
write_settings(home, port, password) writes them where the app reads them.

The password is never printed or logged.
"""
import asyncio
import base64
import configparser
import hashlib
import json
import os
import secrets
import sys
import time

import websockets.exceptions

try:
    from websockets.asyncio.client import connect as websocket_connect  # websockets 13 and later
except ImportError:
    from websockets.client import connect as websocket_connect  # Debian 12's 10.4

SECTION = "OBSWebSocket"
SUBPROTOCOL = "obswebsocket.json"
RPC_VERSION = 1
# Op codes of the protocol.
HELLO, IDENTIFY, IDENTIFIED, REQUEST, REQUEST_RESPONSE = 0, 1, 2, 6, 7
# A screenshot of a 1920x1080 source as PNG is several megabytes of base64.
MAX_MESSAGE = 64 << 20
# The request status of a request that came before the app finished loading.
NOT_READY = 207
NOT_READY_PAUSE_S = 0.1


class RequestFailed(Exception):
    def __init__(self, kind, status):
        self.kind = kind
        self.code = status.get("code")
        self.comment = status.get("comment", "")
        super().__init__(f"{kind} failed: code {self.code}: {self.comment}")


def global_ini(home):
    return os.path.join(home, ".config", "obs-studio", "global.ini")


def config_json(home):
    """Where OBS 31 and later keep the websocket server's settings."""
    return os.path.join(home, ".config", "obs-studio", "plugin_config", "obs-websocket", "config.json")


def settings(home):
    """(port, password or None) of the app of HOME: from plugin_config/obs-websocket/config.json (OBS 31
    and later, which move global.ini's section there at their first start), else from the [OBSWebSocket]
    section of global.ini (OBS 29 and 30)."""
    try:
        with open(config_json(home)) as file:
            config = json.load(file)
        return int(config.get("server_port", 4455)), (config.get("server_password") if config.get(
            "auth_required") else None)
    except (OSError, ValueError):
        pass  # none yet, or half written by the app
    config = configparser.RawConfigParser(strict=False)
    config.optionxform = str
    config.read(global_ini(home))
    section = config[SECTION] if config.has_section(SECTION) else {}
    port = int(section.get("ServerPort", "4455"))
    required = section.get("AuthRequired", "false").lower() == "true"
    return port, (section.get("ServerPassword") if required else None)


def new_password():
    return secrets.token_urlsafe(24)


def settings_section(port, password):
    """The [OBSWebSocket] section for a global.ini (OBS 29 and 30): the server on, no first-load dialog or
    alerts."""
    return {"FirstLoad": "false", "ServerEnabled": "true", "ServerPort": str(port), "AlertsEnabled": "false",
            "AuthRequired": "true" if password else "false", "ServerPassword": password or ""}


def write_settings(home, port, password):
    """The same settings in the file of OBS 31 and later, readable by the user only (it holds the password).
    An older app leaves the file alone; write global.ini's section too (settings_section)."""
    path = config_json(home)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.fchmod(descriptor, 0o600)
    with open(descriptor, "w") as file:
        json.dump({"first_load": False, "server_enabled": True, "server_port": port, "alerts_enabled": False,
                   "auth_required": bool(password), "server_password": password or ""}, file, indent=2)


def auth_response(password, salt, challenge):
    secret = base64.b64encode(hashlib.sha256((password + salt).encode()).digest()).decode()
    return base64.b64encode(hashlib.sha256((secret + challenge).encode()).digest()).decode()


class Client:
    """One identified session; request() blocks until the app answers."""

    def __init__(self, port, password=None, timeout=30.0):
        self.timeout = timeout
        self.loop = asyncio.new_event_loop()
        self.socket = None
        self.counter = 0
        try:
            self.loop.run_until_complete(self._open(port, password))
        except BaseException:
            self.close()
            raise

    async def _open(self, port, password):
        self.socket = await websocket_connect(
            f"ws://127.0.0.1:{port}", subprotocols=[SUBPROTOCOL], max_size=MAX_MESSAGE, compression=None,
            open_timeout=self.timeout, ping_interval=None)
        hello = await self._receive(HELLO)
        identify = {"rpcVersion": RPC_VERSION, "eventSubscriptions": 0}
        challenge = hello.get("authentication")
        if challenge:
            if password is None:
                raise ConnectionError("the app asks for a password and none is configured")
            identify["authentication"] = auth_response(password, challenge["salt"], challenge["challenge"])
        await self.socket.send(json.dumps({"op": IDENTIFY, "d": identify}))
        await self._receive(IDENTIFIED)

    async def _receive(self, op):
        while True:
            message = json.loads(await asyncio.wait_for(self.socket.recv(), self.timeout))
            if message.get("op") == op:
                return message.get("d", {})

    async def _request(self, kind, data):
        self.counter += 1
        request_id = str(self.counter)
        body = {"requestType": kind, "requestId": request_id}
        if data is not None:
            body["requestData"] = data
        await self.socket.send(json.dumps({"op": REQUEST, "d": body}))
        while True:
            answer = await self._receive(REQUEST_RESPONSE)
            if answer.get("requestId") == request_id:
                return answer

    def request(self, kind, data=None):
        deadline = time.monotonic() + self.timeout
        while True:
            answer = self.loop.run_until_complete(self._request(kind, data))
            status = answer.get("requestStatus", {})
            if status.get("result"):
                return answer.get("responseData") or {}
            if status.get("code") != NOT_READY or time.monotonic() >= deadline:
                raise RequestFailed(kind, status)
            time.sleep(NOT_READY_PAUSE_S)

    def close(self):
        if self.socket is not None:
            try:
                self.loop.run_until_complete(self.socket.close())
            except (OSError, websockets.exceptions.WebSocketException, asyncio.TimeoutError):
                pass
            self.socket = None
        self.loop.close()


def connect(home, wait=0.0):
    """A session with the app of HOME, trying for up to wait seconds while it starts."""
    deadline = time.monotonic() + wait
    while True:
        port, password = settings(home)
        try:
            return Client(port, password)
        except (OSError, asyncio.TimeoutError, websockets.exceptions.WebSocketException):
            if time.monotonic() >= deadline:
                raise
            time.sleep(0.25)


def main(argv):
    args = argv[1:]
    home, wait = None, 0.0
    while args and args[0].startswith("--"):
        if args[0] == "--home" and len(args) > 1:
            home = args[1]
        elif args[0] == "--wait" and len(args) > 1:
            wait = float(args[1])
        else:
            break
        args = args[2:]
    if home is None or not 1 <= len(args) <= 2:
        print(__doc__, file=sys.stderr)
        return 2
    data = json.loads(args[1]) if len(args) == 2 else None
    try:
        client = connect(home, wait)
    except (OSError, asyncio.TimeoutError, websockets.exceptions.WebSocketException, ConnectionError) as error:
        print(f"ws_client.py: cannot connect to the app: {error}", file=sys.stderr)
        return 1
    try:
        print(json.dumps(client.request(args[0], data), indent=1))
        return 0
    except RequestFailed as error:
        print(f"ws_client.py: {error}", file=sys.stderr)
        return 1
    finally:
        client.close()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
