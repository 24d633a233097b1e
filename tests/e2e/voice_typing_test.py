#!/usr/bin/env python3
"""Voice typing over the stdio protocol of orvane-headless: the Fn key and the focus on the simulated
event tap and workspace, injection on the simulated pasteboard and keyboard events, the settings panes,
and dictations against the substitute speech service."""
import base64
import os
import sys
import time
import unittest

import stdio_test
import transcription_test
from transcription_test import SpeechSession

FN = 0x800000
CMD_V = [{"key": 55, "down": True, "flags": 0}, {"key": 9, "down": True, "flags": 0x100000},
         {"key": 9, "down": False, "flags": 0x100000}, {"key": 55, "down": False, "flags": 0}]


class VoiceTyping(SpeechSession):
    def states(self):
        return [(e["payload"]["session_id"], e["payload"]["state"]) for e in self.events if e["event"] == "vt:state"]

    def test_fn_key_and_focus_return(self):
        self.assertIs(self.call({"cmd": "voice_typing_install_fn_listener"}), False)
        self.assertEqual(self.call({"sim": "fn", "flags": FN}), {"delivered": False})
        self.call({"sim": "ax", "trusted": True})
        for _ in range(10):
            self.assertIs(self.call({"cmd": "voice_typing_install_fn_listener"}), True)
        self.call({"sim": "workspace", "frontmost": 4321, "running": [4321]})
        # The listener's run loop starts on its own thread: wait for it, a bounded while.
        for _ in range(500):
            if self.call({"sim": "fn", "flags": 0})["delivered"]:
                break
            time.sleep(0.01)
        self.assertEqual(self.call({"sim": "ax"})["taps_created"], 1)
        for flags in [FN, FN, FN | 0x20000, 0x20000]:
            self.call({"sim": "fn", "flags": flags})
        self.assertEqual([(e["event"], e["payload"]) for e in self.events],
                         [("vt:fn-pressed", None), ("vt:fn-released", None)])
        self.assertIsNone(self.call({"cmd": "voice_typing_restore_prev_focus"}))
        self.assertEqual(self.call({"sim": "workspace"}), {"activated": [4321]})

    def test_injection_permission_and_settings(self):
        self.call({"sim": "pasteboard", "set_text": "abc"})
        self.assertEqual(self.call({"cmd": "voice_typing_inject_text", "args": {"text": "hello"}}),
                         {"mode": "clipboard", "role": None})
        self.assertEqual(self.call({"sim": "key_events"}), [])
        self.call({"sim": "ax", "trusted": True, "focused_role": "AXTextField"})
        self.call({"sim": "pasteboard", "set_text": "abc"})
        self.assertEqual(self.call({"cmd": "voice_typing_inject_text", "args": {"text": "hi\ufeff\ufeff"}}),
                         {"mode": "typed", "role": "AXTextField"})
        self.assertEqual(self.call({"sim": "key_events"}), CMD_V)
        board = self.call({"sim": "pasteboard"})
        self.assertEqual((board["text"], board["kind"], board["writes"][-2:]), ("abc", "text", ["hi", "abc"]))
        answer, _ = self.app.call({"cmd": "voice_typing_inject_text", "args": {"text": 3}})
        self.assertFalse(answer["ok"])

        self.call({"sim": "ax", "trusted": False, "prompt_grants": True})
        self.assertEqual(self.call({"cmd": "voice_typing_check_permission", "args": {"prompt": False}}),
                         {"accessibility": False, "prompted": False})
        self.assertEqual(self.call({"cmd": "voice_typing_check_permission", "args": {"prompt": True}}),
                         {"accessibility": False, "prompted": True})
        self.assertEqual(self.call({"sim": "ax"})["trusted"], True)

        self.assertIsNone(self.call({"cmd": "voice_typing_open_settings", "args": {"pane": "accessibility"}}))
        answer, _ = self.app.call({"cmd": "voice_typing_open_settings", "args": {"pane": "Accessibility"}})
        self.assertEqual(answer["error"], "unknown pane: Accessibility")
        self.assertEqual(self.call({"sim": "opened"}),
                         [["x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"]])

        self.assertEqual(self.call({"cmd": "voice_typing_get_hud_text"}), "")
        self.call({"cmd": "voice_typing_set_hud_text", "args": {"text": "hello"}})
        self.assertEqual(self.call({"cmd": "voice_typing_get_hud_text"}), "hello")

    def test_two_dictations_on_one_warm_connection(self):
        self.peer.call({"cmd": "script", "rules": [
            {"on": "audio", "bytes": 1920, "do": [{"tokens": [{"text": "Hello", "is_final": False, "language": "en"}]}]}]})
        self.call({"sim": "audio.devices",
                   "devices": [{"name": "Mic", "channels": 2, "rate": 48000, "format": "f32", "default": True}]})
        pcm = base64.b64encode(bytes(48000 // 10 * 2 * 4)).decode()
        for session in (1, 2):
            self.assertIsNone(self.call({"cmd": "start_voice_typing", "args": {"apiKey": "k", "speechLang": "en"}}))
            self.assertEqual(self.states()[-2:], [(session, "starting"), (session, "listening")])
            self.assertTrue(self.call({"cmd": "voice_typing_is_running"}))
            self.call({"sim": "audio.feed", "device": "Mic", "pcm_b64": pcm, "pace": 0})
            self.call({"cmd": "stop_voice_typing"})
            self.wait_for(lambda: (session, "stopped") in self.states())
        finals = [(e["payload"]["session_id"], e["payload"]["text"], e["payload"]["language"])
                  for e in self.events if e["event"] == "vt:transcript" and e["payload"]["is_final"]]
        self.assertEqual(finals, [(1, "Hello", "en")])
        self.assertEqual(self.call({"cmd": "voice_typing_get_level"}), 0)
        connections = self.peer.call({"cmd": "record"})["connections"]
        self.assertEqual(len(connections), 1)
        # 0.1 s of 48 kHz stereo in 512-frame buffers: 9 buffers of 170 samples and one of 63, so one
        # 960-sample chunk per dictation, then the silence and the finalize frame.
        sizes = [f.get("size", f.get("text")) for f in connections[0]["frames"][1:]]
        self.assertEqual(sizes, [1920, 6400, '{"type":"finalize"}'] * 2)


if __name__ == "__main__":
    stdio_test.BINARY = os.path.abspath(sys.argv.pop(1))
    transcription_test.PEER = os.path.abspath(sys.argv.pop(1))
    result = unittest.main(exit=False, verbosity=1).result
    failed = len(result.failures) + len(result.errors)
    print("%d passed, %d failed" % (result.testsRun - failed, failed))
    sys.exit(1 if failed else 0)
