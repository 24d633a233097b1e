#!/usr/bin/env python3
"""A live transcription driven over the stdio protocol of orvane-headless against the substitute speech
service: audio from a simulated microphone and from the page, tokens back as transcript events."""
import base64
import json
import os
import subprocess
import sys
import time
import unittest

import stdio_test
from stdio_test import Headless

PEER = None


class SpeechPeer:
    def __init__(self):
        self.proc = subprocess.Popen([PEER, "speech"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = json.loads(self.proc.stdout.readline())["port"]

    def call(self, cmd):
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()


def states(events):
    return [e["payload"]["state"] for e in events if e["event"] == "transcription_state"]


class SpeechSession(unittest.TestCase):
    """orvane-headless against a substitute speech service, keeping the events seen so far."""

    def setUp(self):
        self.peer = SpeechPeer()
        self.app = Headless("--speech-url", f"ws://127.0.0.1:{self.peer.port}/transcribe-websocket")
        self.assertTrue(self.app.line()["ready"])
        self.events = []

    def tearDown(self):
        self.app.close()
        self.peer.close()

    def call(self, request):
        answer, events = self.app.call(request)
        self.events += events
        self.assertTrue(answer["ok"], answer)
        return answer.get("result")

    def wait_for(self, predicate):
        while not predicate():
            msg = self.app.line()
            self.assertIsNotNone(msg, "output ended")
            if "event" in msg:
                self.events.append(msg)


class Transcription(SpeechSession):
    def finals(self):
        return [e["payload"] for e in self.events if e["event"] == "transcript" and e["payload"]["is_final"]]

    def wait_for_audio_bytes(self, count):
        for _ in range(1000):
            if self.peer.call({"cmd": "record"})["connections"][0]["audio_bytes"] == count:
                break
            time.sleep(0.01)
        self.assertEqual(self.peer.call({"cmd": "record"})["connections"][0]["audio_bytes"], count)

    def stop_and_expect_two_stopped(self):
        self.call({"cmd": "stop_transcription"})
        self.wait_for(lambda: states(self.events).count("stopped") == 2)

    def test_session_from_a_simulated_microphone(self):
        tokens = [{"text": "Hello", "is_final": True, "start_ms": 0, "end_ms": 300, "speaker": 1},
                  {"text": " world.", "is_final": True, "start_ms": 300, "end_ms": 700, "speaker": 1}]
        self.peer.call({"cmd": "script", "rules": [{"on": "audio", "bytes": 1920, "do": [{"tokens": tokens}]}]})
        self.call({"sim": "audio.devices",
                   "devices": [{"name": "Mic", "channels": 2, "rate": 48000, "format": "i16", "default": True}]})
        self.call({"cmd": "start_transcription",
                   "args": {"apiKey": "k", "enableSpeakerDiarization": True, "targetLanguage": None}})
        self.assertEqual(states(self.events), ["started"])
        # 0.2 s of stereo 48 kHz audio in buffers of 512 frames: every sixth buffer completes a chunk of
        # 1,026 samples at 16 kHz mono, and the last 122 samples wait for more.
        pcm = bytes(48000 // 5 * 2 * 2)
        self.assertEqual(self.call({"sim": "audio.feed", "device": "Mic",
                                    "pcm_b64": base64.b64encode(pcm).decode(), "pace": 0}),
                         {"delivered_frames": 9600})
        self.wait_for(lambda: self.finals())
        self.assertEqual(self.finals()[0]["text"], "Hello world.")
        self.assertEqual(self.finals()[0]["speaker_id"], 1)
        # A stop ends the session at the service's next message, so it waits until every chunk was sent.
        self.wait_for_audio_bytes(3 * 2052)
        self.stop_and_expect_two_stopped()
        frames = self.peer.call({"cmd": "record"})["connections"][0]["frames"]
        start = json.loads(frames[0]["text"])
        self.assertTrue(start["enable_speaker_diarization"])
        self.assertNotIn("translation", start)
        self.assertEqual([f["size"] for f in frames if f["type"] == "binary"], [2052, 2052, 2052])
        # The recording of the session comes back as WAV: a 44-byte header before the PCM.
        answer, _ = self.app.call({"cmd": "get_recorded_audio"})
        self.assertEqual(len(base64.b64decode(answer["bytes_b64"])), 44 + 3 * 2052)

    def test_session_from_audio_sent_by_the_page(self):
        self.call({"cmd": "start_transcription", "args": {"apiKey": "k", "audioMode": "none"}})
        chunk = base64.b64encode(bytes(range(64))).decode()
        self.assertIsNone(self.call({"cmd": "send_audio_chunk", "args": {"chunkB64": chunk}}))
        answer, _ = self.app.call({"cmd": "send_audio_chunk", "args": {"chunkB64": "not base64"}})
        self.assertFalse(answer["ok"])
        self.assertTrue(answer["error"].startswith("Base64 decode error: "), answer)
        self.wait_for_audio_bytes(64)
        self.stop_and_expect_two_stopped()
        self.assertEqual(states(self.events), ["started", "stopped", "stopped"])


if __name__ == "__main__":
    stdio_test.BINARY = os.path.abspath(sys.argv.pop(1))
    PEER = os.path.abspath(sys.argv.pop(1))
    result = unittest.main(exit=False, verbosity=1).result
    failed = len(result.failures) + len(result.errors)
    print("%d passed, %d failed" % (result.testsRun - failed, failed))
    sys.exit(1 if failed else 0)
