#!/usr/bin/env python3
"""Drives the real orvane-headless over its stdio protocol: one JSON request per line in, one JSON
answer or event per line out."""
import base64
import fcntl
import json
import os
import queue
import resource
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

BINARY = None
TIMEOUT = 10
EXITING = "orvane-headless is exiting before this request was answered"
F_SETPIPE_SZ = 1031
F_GETPIPE_SZ = 1032


class Headless:
    def __init__(self, *flags, data=None):
        self.data = data or tempfile.TemporaryDirectory()
        self.keeps_data = data is not None
        self.proc = subprocess.Popen([BINARY, "--data-dir", self.data.name, *flags], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, bufsize=1)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.next_id = 1

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def line(self):
        raw = self.lines.get(timeout=TIMEOUT)
        if raw is None:
            return None
        assert raw.endswith("\n"), raw
        return json.loads(raw)

    def send(self, request):
        self.proc.stdin.write(json.dumps(request) + "\n")
        self.proc.stdin.flush()

    def call(self, request):
        """Sends one request; returns its answer and the events that came before it."""
        request = {"id": self.next_id, **request}
        self.next_id += 1
        self.send(request)
        events = []
        while True:
            msg = self.line()
            if msg is None:
                raise AssertionError("output ended before the answer to %r" % request)
            if "event" in msg:
                events.append(msg)
            elif msg.get("id") == request["id"]:
                return msg, events

    def ok(self, request):
        answer, _ = self.call(request)
        assert answer["ok"], answer
        return answer.get("result")

    def close(self):
        if not self.proc.stdin.closed:
            self.proc.stdin.close()
        self.proc.wait(timeout=TIMEOUT)
        self.proc.stdout.close()
        self.proc.stderr.close()
        if not self.keeps_data:
            self.data.cleanup()
        return self.proc.returncode


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Stdio(unittest.TestCase):
    def setUp(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.app = Headless("--probe-address", "127.0.0.1:%d" % self.listener.getsockname()[1])
        self.assertEqual(self.app.lines.get(timeout=TIMEOUT), '{"ready":true,"version":"1.1.5"}\n')

    def tearDown(self):
        self.app.close()
        self.listener.close()

    def test_commands(self):
        self.assertEqual(self.app.call({"cmd": "has_beta_features"})[0],
                         {"id": 1, "ok": True, "result": True})
        self.assertTrue(self.app.ok({"cmd": "has_beta_features", "args": {"x": [1]}, "window": "main"}))
        self.assertTrue(self.app.ok({"cmd": "has_beta_features", "raw_b64": "AAEC"}))
        self.assertTrue(self.app.ok({"cmd": "check_online", "args": {}}))
        for name in ["Has_beta_features", "check_online_", "nothing"]:
            answer, _ = self.app.call({"cmd": name})
            self.assertEqual(answer["ok"], False)
            self.assertEqual(answer["error"], "command `%s` not found" % name)

    def test_check_online_false_for_a_closed_port(self):
        other = Headless("--probe-address", "127.0.0.1:%d" % closed_port())
        try:
            self.assertEqual(json.loads(other.lines.get(timeout=TIMEOUT))["ready"], True)
            self.assertIs(other.ok({"cmd": "check_online"}), False)
        finally:
            other.close()

    def test_menu_bar_and_help_events(self):
        menu = self.app.ok({"sim": "menu"})
        self.assertEqual([m["title"] for m in menu], ["Orvane", "Edit", "View", "Window", "Help"])
        self.assertEqual(menu[2], {"title": "View", "items": [{"predefined": "fullscreen"}]})
        self.assertEqual(menu[4]["items"][0], {"title": "Orvane User Guide", "id": "help_user_guide",
                                               "enabled": True, "key_equivalent": ""})
        for item, event in [("help_user_guide", "menu:user-guide"), ("help_changelog", "menu:changelog"),
                            ("help_feedback", "menu:feedback"), ("help_visit_website", "menu:visit-website")]:
            answer, events = self.app.call({"sim": "menu.click", "item": item})
            self.assertTrue(answer["ok"])
            self.assertEqual(events, [{"event": event, "payload": None}])
        for name in ["about", "services", "hide", "copy", "fullscreen", "minimize"]:
            answer, events = self.app.call({"sim": "menu.click", "predefined": name})
            self.assertTrue(answer["ok"], answer)
            self.assertEqual(events, [])
        self.app.ok({"sim": "window.close", "label": "main"})
        answer, events = self.app.call({"sim": "menu.click", "item": "help_feedback"})
        self.assertTrue(answer["ok"])
        self.assertEqual(events, [])

    def test_main_after_start(self):
        state = self.app.ok({"sim": "window.state", "label": "main"})
        expected = {"exists": True, "visible": True, "minimized": False, "focused": True, "always_on_top": False,
                    "content_protected": False, "title": "", "class": "NSWindow", "level": 0,
                    "collection_behavior": 0x80, "sharing_type": 1, "opaque": False, "background": "clear",
                    "title_visibility": 1, "appearance": "NSAppearanceNameDarkAqua", "title_bar": "overlay",
                    "button_inset": [14, 29.5]}
        for key, value in expected.items():
            self.assertEqual(state[key], value, key)
        self.assertEqual({k: state["vibrancy"][k] for k in ["material", "blending", "state", "autoresizing", "below_all"]},
                         {"material": 7, "blending": 0, "state": 1, "autoresizing": 0x12, "below_all": True})
        self.assertEqual(self.app.ok({"sim": "windows"}),
                         [{"label": "main", "sharing_type": 1, "content_protected": False}])
        self.assertEqual(self.app.ok({"sim": "window.state", "label": "orvane-pip"}), {"exists": False})

    def test_status_item(self):
        tray = self.app.ok({"sim": "tray"})
        for key, value in {"exists": True, "image": "idle", "template": True, "size": [18, 18],
                           "autosave_name": "OrvaneStatusItem", "menu_open": False,
                           "menu": [{"title": "Show Orvane"}, {"separator": True}, {"title": "Quit Orvane"}]}.items():
            self.assertEqual(tray[key], value, key)

        def tucked_away():
            self.app.ok({"sim": "window.minimize", "label": "main"})
            return self.app.ok({"sim": "window.state", "label": "main"})["minimized"]

        for click in [{"button": "left"}, {"button": "left", "modifiers": ["shift", "option", "command"]}]:
            self.assertTrue(tucked_away())
            self.app.ok({"sim": "tray.click", **click})
            state = self.app.ok({"sim": "window.state", "label": "main"})
            self.assertEqual((state["minimized"], state["visible"], state["focused"]), (False, True, True), click)
            self.assertFalse(self.app.ok({"sim": "tray"})["menu_open"])
        for click in [{"button": "right"}, {"button": "left", "modifiers": ["control"]}]:
            self.assertTrue(tucked_away())
            self.app.ok({"sim": "tray.click", **click})
            self.assertTrue(self.app.ok({"sim": "window.state", "label": "main"})["minimized"], click)
            self.assertTrue(self.app.ok({"sim": "tray"})["menu_open"])
        self.app.ok({"sim": "tray.menu", "title": "Show Orvane"})
        self.assertFalse(self.app.ok({"sim": "window.state", "label": "main"})["minimized"])

        self.app.ok({"sim": "window.close", "label": "main"})
        self.app.ok({"sim": "tray.click", "button": "left"})
        self.app.ok({"sim": "tray.menu", "title": "Show Orvane"})
        self.assertEqual(self.app.ok({"sim": "window.state", "label": "main"}), {"exists": False})
        self.assertEqual(self.app.ok({"sim": "windows"}), [])

    def test_fetch_serves_the_embedded_pages(self):
        def fetch(path, window="main"):
            r = self.app.ok({"sim": "fetch", "window": window, "path": path})
            return r["status"], r["headers"], base64.b64decode(r["body_b64"])

        status, headers, pip = fetch("/pip")
        self.assertEqual((status, headers["content-type"]), (200, "text/html"))
        self.assertIn(b'src="/pip.js"', pip)
        self.assertIn("script-src 'self' 'unsafe-eval' 'sha256-", headers["content-security-policy"])
        self.assertEqual(fetch("/index-desktop.html")[2], fetch("/")[2])
        self.assertEqual(fetch("/%2e%2e/%2e%2e/etc/passwd")[2], fetch("/index.html")[2])
        status, headers, _ = fetch("/vt-hud.js")
        self.assertEqual((status, headers), (200, {"content-type": "text/javascript"}))
        answer, _ = self.app.call({"sim": "fetch", "window": "orvane-pip", "path": "/"})
        self.assertEqual(answer["error"], "no window labelled `orvane-pip`")

    def test_pages_windows_and_events_under_the_capability(self):
        self.app.ok({"plugin": "webview", "op": "create_webview_window",
                     "args": {"label": "orvane-vt-hud", "url": "/vt-hud.html", "visible": False}})
        self.app.ok({"plugin": "event", "op": "listen", "window": "orvane-vt-hud", "args": {"event": "vt-hud:show"}})
        answer, events = self.app.call({"plugin": "event", "op": "emit_to",
                                        "args": {"target": "orvane-vt-hud", "event": "vt-hud:show"}})
        self.assertEqual(events, [{"event": "vt-hud:show", "payload": None, "window": "orvane-vt-hud"}])
        scripts = self.app.ok({"sim": "window.scripts", "label": "orvane-vt-hud"})
        self.assertEqual(len(scripts), 1)
        self.assertIn('"event":"vt-hud:show"', scripts[0])
        self.assertEqual(self.app.ok({"sim": "window.scripts", "label": "main"}), [])
        self.assertEqual(self.app.ok({"sim": "window.dropped_scripts", "label": "orvane-vt-hud"}), {"dropped": 0})

        answer, _ = self.app.call({"plugin": "window", "op": "hide", "args": {"label": "orvane-vt-hud"}})
        self.assertEqual(answer["error"], "plugin operation `window.hide` is not allowed: no capability grants it")
        self.app.ok({"sim": "window.create", "label": "elsewhere", "url": "/pip.html"})
        answer, _ = self.app.call({"plugin": "event", "op": "emit", "window": "elsewhere", "args": {"event": "x"}})
        self.assertEqual(answer["error"],
                         "plugin operation `event.emit` is not allowed: no capability covers window `elsewhere`")
        self.assertTrue(self.app.ok({"cmd": "has_beta_features", "window": "elsewhere"}))

    def test_screen_share_protection_covers_every_window(self):
        self.app.ok({"sim": "window.unmanaged"})
        self.app.ok({"sim": "window.create", "label": "orvane-pip", "url": "/pip.html"})
        self.app.ok({"cmd": "configure_pip_overlay", "args": {"label": "orvane-pip", "stealth": False}})
        for command, sharing, protected in [("set_all_windows_content_protected", 0, True),
                                             ("set_all_windows_content_unprotected", 1, False)]:
            self.assertIsNone(self.app.ok({"cmd": command}))
            self.assertEqual(self.app.ok({"sim": "windows"}),
                             [{"label": "main", "sharing_type": sharing, "content_protected": protected},
                              {"label": None, "sharing_type": sharing, "content_protected": protected},
                              {"label": "orvane-pip", "sharing_type": sharing, "content_protected": protected}])

    def test_quit_orvane_ends_the_process(self):
        answer, _ = self.app.call({"sim": "tray.menu", "title": "Quit Orvane"})
        self.assertTrue(answer["ok"])
        self.assertIsNone(self.app.line())
        self.assertEqual(self.app.proc.wait(timeout=TIMEOUT), 0)

    def test_quit_answers_what_is_owed_first(self):
        # The maker's service is this socket: it holds the digest request until Quit has been answered.
        service = socket.socket()
        service.bind(("127.0.0.1", 0))
        service.listen(1)
        service.settimeout(TIMEOUT)
        try:
            self.app.send({"id": "digest", "cmd": "digest_code", "args": {
                "apiKey": "token", "code": "int main() {}", "digestPrompt": "Sum up.",
                "proxyUrl": "http://127.0.0.1:%d" % service.getsockname()[1]}})
            conn, _ = service.accept()
            with conn:
                conn.settimeout(TIMEOUT)
                request = b""
                while b"int main() {}" not in request:
                    request += conn.recv(65536)
                answer, _ = self.app.call({"sim": "menu.click", "predefined": "quit"})
                self.assertEqual(answer["ok"], True)
                # While the process waits for what it owes, each line that comes is answered at once.
                for late in ("late-1", "late-2"):
                    self.app.send({"id": late, "cmd": "has_beta_features"})
                    self.assertEqual(self.app.line(), {"id": late, "ok": False, "error": EXITING})
                body = b'{"summary":"held"}'
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s"
                             % (len(body), body))
                self.assertEqual(self.app.line(), {"id": "digest", "ok": True, "result": "held"})
        finally:
            service.close()
        self.assertIsNone(self.app.line())
        self.assertEqual(self.app.proc.wait(timeout=TIMEOUT), 0)

    def test_end_of_input_after_answers_still_owed(self):
        self.app.send({"id": 7, "cmd": "check_online"})
        self.app.proc.stdin.close()
        self.assertEqual(self.app.line(), {"id": 7, "ok": True, "result": True})
        self.assertIsNone(self.app.line())
        self.assertEqual(self.app.proc.wait(timeout=TIMEOUT), 0)

    def test_hostile_lines_are_refused_and_the_process_carries_on(self):
        deep = "[" * 50000 + "]" * 50000
        too_deep = "unreadable request: nested deeper than 256 levels"
        for line in ['{"id":%s,"cmd":"has_beta_features"}' % deep,
                     '{"id":1,"cmd":"has_beta_features","args":%s}' % deep,
                     '{"id":1,"plugin":"event","op":"emit","args":{"event":"x","payload":%s}}' % deep,
                     '{"id":1,"sim":"window.state","label":%s}' % ("[" * 80000 + "]" * 80000)]:
            self.app.proc.stdin.write(line + "\n")
            self.app.proc.stdin.flush()
            self.assertEqual(self.app.line(), {"id": None, "ok": False, "error": too_deep})
        for line, error in [
                ('{"id":1,"id":2,"cmd":"has_beta_features"}', 'unreadable request: duplicate key "id"'),
                ('{"id":1.5,"cmd":"has_beta_features"}',
                 "unreadable request: `id` must be a whole number in the 64-bit range or a string")]:
            self.app.proc.stdin.write(line + "\n")
            self.app.proc.stdin.flush()
            self.assertEqual(self.app.line(), {"id": None, "ok": False, "error": error})
        name = "x" * 5000000
        answer, _ = self.app.call({"cmd": name})
        self.assertEqual(answer["error"], "command `%s… (5000000 bytes)` not found" % name[:32])
        self.assertEqual(self.app.call({"id": "text id", "cmd": "has_beta_features"})[0],
                         {"id": "text id", "ok": True, "result": True})
        self.assertTrue(self.app.ok({"cmd": "has_beta_features"}))

    def refused(self, line, error):
        self.app.proc.stdin.write(line + "\n")
        self.app.proc.stdin.flush()
        self.assertEqual(self.app.line(), {"id": None, "ok": False, "error": error})
        self.assertTrue(self.app.ok({"cmd": "has_beta_features"}))

    def test_a_nul_byte_does_not_end_the_line(self):
        self.refused('{"id":7,"cmd":"has_beta_features"}\0garbage',
                     "unreadable request: parse error at line 1, column 35: unexpected NUL byte")

    def test_a_line_past_the_size_bound_is_refused(self):
        self.refused("x" * (16 * 1024 * 1024 + 1), "unreadable request: a line longer than 16777216 bytes")

    def test_objects_of_many_members_are_read_in_time(self):
        # Read in time proportional to their size, so later requests do not wait behind them.
        many = {"k%d" % i: i for i in range(200000)}
        self.assertTrue(self.app.ok({"cmd": "has_beta_features", "args": many}))
        self.assertEqual(self.app.ok({"sim": "window.state", "label": "orvane-pip", "extra": many}), {"exists": False})

    def test_a_device_rate_outside_real_devices_is_refused(self):
        self.app.ok({"sim": "audio.devices", "devices": [{"name": "Odd", "rate": 1, "format": "i16", "default": True}]})
        answer, events = self.app.call({"cmd": "start_transcription", "args": {"apiKey": "k"}})
        error = "Failed to build audio stream: a sample rate of 1 Hz is outside 8000 to 384000 Hz"
        self.assertEqual(answer["error"], error)
        self.assertIn({"event": "transcription_state", "payload": {"state": "error", "message": error,
                                                                   "dropped_chunks": 0}}, events)
        self.app.ok({"cmd": "stop_transcription"})

    def test_events_plugin_and_unreadable_lines(self):
        answer, events = self.app.call({"plugin": "event", "op": "emit",
                                        "args": {"event": "pip:state", "payload": {"z": 1, "a": [True]}}})
        self.assertTrue(answer["ok"])
        self.assertEqual(events, [{"event": "pip:state", "payload": {"z": 1, "a": [True]}}])
        answer, events = self.app.call({"plugin": "event", "op": "emit_to",
                                        "args": {"target": "main", "event": "pip:ready", "payload": 1}})
        self.assertTrue(answer["ok"])
        self.assertEqual(events, [{"event": "pip:ready", "payload": 1, "window": "main"}])
        self.app.proc.stdin.write("{broken\n")
        self.app.proc.stdin.flush()
        msg = self.app.line()
        self.assertEqual((msg["id"], msg["ok"]), (None, False))
        self.assertTrue(self.app.ok({"cmd": "has_beta_features"}))


class Store(unittest.TestCase):
    def test_a_value_survives_a_restart_and_a_corrupt_file_is_reported(self):
        data = tempfile.TemporaryDirectory()
        try:
            store = {"plugin": "store", "args": {"path": "orvane-keys.json", "key": "theme", "value": "light"}}
            app = Headless(data=data)
            try:
                self.assertTrue(json.loads(app.lines.get(timeout=TIMEOUT))["ready"])
                app.ok({**store, "op": "set"})
            finally:
                app.close()
            app = Headless(data=data)
            try:
                self.assertTrue(json.loads(app.lines.get(timeout=TIMEOUT))["ready"])
                self.assertEqual(app.ok({**store, "op": "get"}), "light")
            finally:
                app.close()
            path = os.path.join(data.name, "orvane-keys.json")
            with open(path, "w") as f:
                f.write('{"theme": ')
            app = Headless(data=data)
            try:
                self.assertTrue(json.loads(app.lines.get(timeout=TIMEOUT))["ready"])
                answer, _ = app.call({**store, "op": "set"})
                self.assertFalse(answer["ok"])
                self.assertIn("the store `orvane-keys.json` is corrupt", answer["error"])
            finally:
                app.close()
            with open(path) as f:
                self.assertEqual(f.read(), '{"theme": ')
        finally:
            data.cleanup()


class EndOfInput(unittest.TestCase):
    def test_requests_still_owed_are_answered_as_given_up(self):
        app = Headless("--speech-url", "wss://127.0.0.1:%d" % closed_port(),
                       "--probe-address", "127.0.0.1:%d" % closed_port())
        try:
            self.assertEqual(json.loads(app.lines.get(timeout=TIMEOUT))["ready"], True)
            app.ok({"sim": "audio.devices", "devices": [{"name": "Mic", "rate": 8000, "format": "i16",
                                                         "default": True}]})
            app.send({"id": "start", "cmd": "start_transcription", "args": {"apiKey": "k"}})
            # Tiny feeds until the microphone is open; then 30 s fed in real time outlast the 10 s wait.
            opened = False
            for n in range(200):
                app.send({"id": "probe-%d" % n, "sim": "audio.feed", "device": "Mic", "pcm_b64": "AAAAAA==",
                          "pace": 0})
                while True:
                    msg = app.line()
                    if msg.get("id") == "probe-%d" % n:
                        break
                if msg["result"]["delivered_frames"] > 0:
                    opened = True
                    break
            self.assertTrue(opened)
            long_feed = base64.b64encode(bytes(2 * 8000 * 30)).decode()
            app.send({"id": "feed", "sim": "audio.feed", "device": "Mic", "pcm_b64": long_feed,
                      "buffer_frames": 800, "pace": 1})
            app.proc.stdin.close()
            answers = {}
            while True:
                raw = app.lines.get(timeout=3 * TIMEOUT)
                if raw is None:
                    break
                msg = json.loads(raw)
                if "id" in msg:
                    answers.setdefault(msg["id"], []).append(msg)
            self.assertEqual(answers["feed"], [{"id": "feed", "ok": False, "error": EXITING}])
            self.assertEqual(len(answers["start"]), 1)
            self.assertEqual(app.proc.wait(timeout=TIMEOUT), 0)
        finally:
            app.close()


class QuitAmidLines(unittest.TestCase):
    def test_every_line_sent_is_answered_when_quit_comes_in_the_middle(self):
        app = Headless("--probe-address", "127.0.0.1:%d" % closed_port())
        try:
            self.assertEqual(json.loads(app.lines.get(timeout=TIMEOUT))["ready"], True)
            requests = [{"id": n, "cmd": "has_beta_features", "args": {"pad": "x" * 1000}} for n in range(570)]
            requests[285] = {"id": 285, "sim": "menu.click", "predefined": "quit"}
            # All at once, into a pipe that holds them all, and the input stays open: the exit reads what was
            # sent before it.
            fcntl.fcntl(app.proc.stdin.fileno(), F_SETPIPE_SZ, 1 << 20)
            app.proc.stdin.write("".join(json.dumps(r) + "\n" for r in requests))
            app.proc.stdin.flush()
            answers = {}
            while True:
                raw = app.lines.get(timeout=TIMEOUT)
                if raw is None:
                    break
                msg = json.loads(raw)
                if "id" in msg:
                    answers.setdefault(msg["id"], []).append(msg)
            self.assertEqual(sorted(answers), list(range(570)))
            self.assertEqual([n for n, a in answers.items() if len(a) != 1], [])
            self.assertEqual(answers[285], [{"id": 285, "ok": True, "result": None}])
            self.assertEqual(answers[569], [{"id": 569, "ok": False, "error": EXITING}])
            self.assertEqual(app.proc.wait(timeout=TIMEOUT), 0)
        finally:
            app.close()


class NonBlockingOutput(unittest.TestCase):
    def test_a_full_output_is_waited_for_and_every_answer_arrives(self):
        data = tempfile.TemporaryDirectory()
        reader, writer = os.pipe()
        # The output's descriptor is shared non-blocking: a full pipe makes a write fail with EAGAIN.
        os.set_blocking(writer, False)
        proc = subprocess.Popen([BINARY, "--data-dir", data.name], stdin=subprocess.PIPE, stdout=writer,
                                stderr=subprocess.DEVNULL)
        os.close(writer)
        try:
            proc.stdin.write(b"".join(b'{"id":%d,"cmd":"has_beta_features"}\n' % n for n in range(3000)))
            proc.stdin.close()
            # The reader pauses until the pipe is full: nearly so, and no more goes in. Lines of up to 4096
            # bytes go in whole or not at all, so the last one may not fit.
            capacity = fcntl.fcntl(reader, F_GETPIPE_SZ)
            deadline = time.monotonic() + TIMEOUT
            queued = last = -1
            while time.monotonic() < deadline and not (queued >= capacity - 4096 and queued == last):
                last = queued
                time.sleep(0.1)
                queued = struct.unpack("i", fcntl.ioctl(reader, termios.FIONREAD, b"\0\0\0\0"))[0]
            output = b""
            while True:
                chunk = os.read(reader, 65536)
                if not chunk:
                    break
                output += chunk
            ids = [json.loads(line)["id"] for line in output.decode().splitlines() if '"id"' in line]
            self.assertEqual(sorted(ids), list(range(3000)))
            self.assertEqual(proc.wait(timeout=TIMEOUT), 0)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            os.close(reader)
            data.cleanup()


class OutputErrors(unittest.TestCase):
    READY = b'{"ready":true,"version":"1.1.5"}\n'

    def test_a_closed_reader_ends_the_process_quietly_and_any_other_write_error_is_reported(self):
        def reader_closes(proc):
            self.assertEqual(proc.stdout.readline(), self.READY)
            proc.stdout.close()
            proc.stdin.write(b'{"id":1,"cmd":"has_beta_features"}\n')
            proc.stdin.flush()

        def input_ends(proc):
            proc.stdin.write(b'{"id":1,"cmd":"has_beta_features"}\n')
            proc.stdin.close()

        def file_of_ready_line_only():
            # A file size bound the ready line just fills: the next write fails with EFBIG, not a signal.
            def bound():
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                resource.setrlimit(resource.RLIMIT_FSIZE, (len(self.READY), len(self.READY)))
            return tempfile.TemporaryFile(), bound

        cases = [
            # name, standard output and what the child does first, what the test does, status, standard error
            ("reader closes the output", lambda: (subprocess.PIPE, None), reader_closes, 0, ""),
            # Input stays open: the failed ready line alone must end the process.
            ("full disk at the ready line", lambda: (open("/dev/full", "wb"), None), lambda proc: None, 1,
             "[Orvane] cannot write standard output: No space left on device\n"),
            ("file too large at the first answer", file_of_ready_line_only, input_ends, 1,
             "[Orvane] cannot write standard output: File too large\n"),
        ]
        for name, output, act, status, error in cases:
            with self.subTest(name):
                data = tempfile.TemporaryDirectory()
                stdout, preexec = output()
                proc = subprocess.Popen([BINARY, "--data-dir", data.name], stdin=subprocess.PIPE, stdout=stdout,
                                        stderr=subprocess.PIPE, preexec_fn=preexec)
                try:
                    act(proc)
                    self.assertEqual(proc.wait(timeout=TIMEOUT), status)
                    self.assertEqual(proc.stderr.read().decode(), error)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                    if not proc.stdin.closed:
                        proc.stdin.close()
                    proc.stderr.close()
                    (proc.stdout or stdout).close()
                    data.cleanup()


class Flags(unittest.TestCase):
    def test_unknown_flag_is_refused(self):
        proc = subprocess.run([BINARY, "--nope", "x"], capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual(proc.returncode, 2)
        self.assertIn("unknown flag --nope", proc.stderr)
        self.assertEqual(proc.stdout, "")


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv.pop(1))
    result = unittest.main(exit=False, verbosity=1).result
    failed = len(result.failures) + len(result.errors)
    print("%d passed, %d failed" % (result.testsRun - failed, failed))
    sys.exit(1 if failed else 0)
