"""Headless Chromium driven over its DevTools protocol: pages opened, real clicks, screenshots.

One browser process with one page; each command is a JSON message on the
page's WebSocket (Tornado's client, which the monitor's packages bring),
answered by the message with the same id. Events that arrive meanwhile are
kept for wait_for_event.
"""
import asyncio
import base64
import itertools
import json
import subprocess
import time
import urllib.request
from pathlib import Path

from tornado.websocket import websocket_connect


class DevToolsError(AssertionError):
    pass


class Chromium:
    """`chromium --headless --remote-debugging-port=0`, and a session on its first page."""

    def __init__(self, executable, profile, env, width=1366, height=768):
        self.profile = Path(profile)
        self.process = subprocess.Popen(
            # --no-sandbox: tests run as root in CI, where Chromium's sandbox refuses to start.
            [executable, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars", "--no-first-run",
             f"--user-data-dir={self.profile}", "--remote-debugging-port=0", "--remote-debugging-address=127.0.0.1",
             f"--window-size={width},{height}", "about:blank"],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.loop = asyncio.new_event_loop()
        self.ids = itertools.count(1)
        self.events = []
        try:
            url = self._page_socket()

            async def connect():
                return await websocket_connect(url, max_message_size=256 << 20)

            self.socket = self._run(connect())
            for domain in ("Page", "Runtime", "Network"):
                self.send(f"{domain}.enable")
            self.resize(width, height)
        except BaseException:
            self.close()
            raise

    def _page_socket(self):
        port_file = self.profile / "DevToolsActivePort"
        deadline = time.monotonic() + 60
        while not (port_file.exists() and port_file.read_text().strip()):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise DevToolsError(f"chromium did not start: {self.process.stderr.read()[-2000:]!r}")
            time.sleep(0.1)
        port = port_file.read_text().split()[0]
        while True:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=10) as answer:
                pages = [target for target in json.load(answer) if target["type"] == "page"]
            if pages:
                return pages[0]["webSocketDebuggerUrl"]
            time.sleep(0.1)

    def _run(self, awaitable, timeout=60):
        return self.loop.run_until_complete(asyncio.wait_for(awaitable, timeout))

    def send(self, method, timeout=60, **params):
        """The result of one DevTools command; DevToolsError for an error answer."""
        number = next(self.ids)

        async def answer():
            await self.socket.write_message(json.dumps({"id": number, "method": method, "params": params}))
            while True:
                message = await self.socket.read_message()
                if message is None:
                    raise DevToolsError(f"chromium closed the session during {method}")
                message = json.loads(message)
                if message.get("id") == number:
                    return message
                if "method" in message:
                    self.events.append(message)

        said = self._run(answer(), timeout)
        if "error" in said:
            raise DevToolsError(f"{method}: {said['error']}")
        return said["result"]

    def wait_for_event(self, method, timeout=60):
        deadline = time.monotonic() + timeout
        while True:
            for event in self.events:
                if event["method"] == method:
                    self.events.remove(event)
                    return event["params"]
            left = deadline - time.monotonic()
            if left <= 0:
                raise DevToolsError(f"no {method} within {timeout} s")
            try:
                self._run(self._one_event(), min(left, 1.0))
            except asyncio.TimeoutError:
                pass

    async def _one_event(self):
        message = await self.socket.read_message()
        if message is None:
            raise DevToolsError("chromium closed the session")
        message = json.loads(message)
        if "method" in message:
            self.events.append(message)

    def resize(self, width, height):
        self.send("Emulation.setDeviceMetricsOverride", width=width, height=height, deviceScaleFactor=1,
                  mobile=False)

    def log_in(self, login):
        """Every request of the page carries this basic authentication (user:password)."""
        token = base64.b64encode(login.encode()).decode()
        self.send("Network.setExtraHTTPHeaders", headers={"Authorization": f"Basic {token}"})

    def open(self, url):
        self.events.clear()
        self.send("Page.navigate", url=url)
        self.wait_for_event("Page.loadEventFired")

    def evaluate(self, expression):
        said = self.send("Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=True)
        if "exceptionDetails" in said:
            raise DevToolsError(f"{expression}: {said['exceptionDetails']}")
        return said["result"].get("value")

    def wait_until(self, expression, timeout=30):
        """The value of `expression` once it is truthy."""
        deadline = time.monotonic() + timeout
        while not (value := self.evaluate(expression)):
            if time.monotonic() > deadline:
                raise DevToolsError(f"not within {timeout} s: {expression}")
            time.sleep(0.2)
        return value

    def click(self, selector):
        """A mouse click in the middle of the element, as a user's: pressed and released there."""
        box = self.evaluate(
            f"(() => {{ const e = document.querySelector({json.dumps(selector)}); if (!e) return null;"
            " e.scrollIntoView({block: 'center'}); const r = e.getBoundingClientRect();"
            " return [r.left + r.width / 2, r.top + r.height / 2]; })()")
        if box is None:
            raise DevToolsError(f"no element {selector!r} to click")
        x, y = box
        for kind in ("mousePressed", "mouseReleased"):
            self.send("Input.dispatchMouseEvent", type=kind, x=x, y=y, button="left", clickCount=1)

    def screenshot(self, path):
        data = self.send("Page.captureScreenshot", format="png")["data"]
        Path(path).write_bytes(base64.b64decode(data))

    def close(self):
        if getattr(self, "socket", None) is not None:
            async def close():
                self.socket.close()

            self._run(close())
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stderr.close()
        self.loop.close()
