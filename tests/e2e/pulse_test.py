#!/usr/bin/env python3
"""orvane-headless --audio pulse against the PulseAudio server of scripts/desktop_env: a tone played into
the null sink ("system" mode) and one written to the pipe source ("mic" mode) reach the substitute speech
service as 16 kHz chunks whose spectrum peaks at the tone. Without that server the test skips."""
import base64
import math
import os
import select
import struct
import subprocess
import sys
import time
import unittest

import stdio_test
import transcription_test
from stdio_test import Headless
from transcription_test import SpeechPeer, states

SKIPPED = 77


def tone(frequency, seconds, channels):
    frames = int(48000 * seconds)
    out = bytearray()
    for i in range(frames):
        v = int(4000 * math.sin(2 * math.pi * frequency * i / 48000))
        out += struct.pack("<h", v) * channels
    return bytes(out)


def write_to_pipe(path, pcm, limit=5.0):
    """Writes the samples into the pipe source's FIFO, giving up after `limit` seconds."""
    fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
    deadline = time.monotonic() + limit
    try:
        while pcm and time.monotonic() < deadline:
            if select.select([], [fd], [], 0.1)[1]:
                try:
                    pcm = pcm[os.write(fd, pcm[:4096]):]
                except BlockingIOError:
                    pass
    finally:
        os.close(fd)
    return not pcm


def play_into_sink(sink, pcm):
    subprocess.run(["pacat", "--playback", "--raw", "--format=s16le", "--rate=48000", "--channels=2",
                    "--device=" + sink], input=pcm, timeout=10, check=True)


def power_at(samples, rate, frequency):
    w = 2 * math.pi * frequency / rate
    c = 2 * math.cos(w)
    s1 = s2 = 0.0
    for x in samples:
        s1, s2 = x + c * s1 - s2, s1
    return s1 * s1 + s2 * s2 - c * s1 * s2


class PulseTranscription(transcription_test.SpeechSession):
    def setUp(self):
        self.peer = SpeechPeer()
        self.app = Headless("--audio", "pulse", "--speech-url", f"ws://127.0.0.1:{self.peer.port}/transcribe-websocket")
        self.assertTrue(self.app.line()["ready"])
        self.events = []

    def transcribe(self, mode, play):
        self.call({"cmd": "start_transcription", "args": {"apiKey": "k", "audioMode": mode}})
        self.assertEqual(states(self.events)[-1], "started")
        play()
        # What is still on its way through the server and the last batch.
        time.sleep(0.3)
        stopped = states(self.events).count("stopped") + 2
        self.call({"cmd": "stop_transcription"})
        self.wait_for(lambda: states(self.events).count("stopped") == stopped)
        frames = self.peer.call({"cmd": "record"})["connections"][-1]["frames"]
        return [base64.b64decode(f["b64"]) for f in frames if f["type"] == "binary"]

    def expect_tone(self, chunks, frequency):
        """The chunks are 16 kHz audio whose spectrum, in a quarter second from the middle of the tone, peaks
        at the tone. Capture resamples each buffer from its first sample, so the peak may sit a few Hz off."""
        self.assertGreater(len(chunks), 5)
        for c in chunks:
            self.assertGreaterEqual(len(c), 1920)
            self.assertEqual(len(c) % 2, 0)
        pcm = b"".join(chunks)
        samples = struct.unpack("<%dh" % (len(pcm) // 2), pcm)
        loud = [i for i, x in enumerate(samples) if abs(x) > 1000]
        self.assertGreater(len(loud), 8000, "the tone did not arrive")
        middle = (loud[0] + loud[-1]) // 2
        window = samples[middle - 2000:middle + 2000]
        peak = max(range(100, 8000, 10), key=lambda f: power_at(window, 16000, f))
        self.assertLessEqual(abs(peak - frequency), 20, "the spectrum peaks at %d Hz, not at %d Hz" % (peak, frequency))

    def test_simulated_audio_cannot_be_driven(self):
        answer, _ = self.app.call({"sim": "audio.feed", "device": "orvane_pipe", "pcm_b64": ""})
        self.assertFalse(answer["ok"])
        self.assertEqual(answer["error"], "`audio.feed` drives the simulated audio, and --audio pulse records through "
                                          "PulseAudio")

    def test_input_devices_are_the_servers_sources(self):
        devices = self.call({"cmd": "list_audio_devices"})
        self.assertIn({"id": "orvane_pipe", "isDefault": True, "name": "orvane_pipe"}, devices)
        self.assertFalse([d for d in devices if d["name"].endswith(".monitor")], devices)

    def test_a_tone_into_the_null_sink_arrives_in_system_mode(self):
        chunks = self.transcribe("system", lambda: play_into_sink(os.environ["ORVANE_NULL_SINK"], tone(1000, 3, 2)))
        self.expect_tone(chunks, 1000)

    def test_a_tone_into_the_pipe_source_arrives_in_mic_mode(self):
        chunks = self.transcribe("mic", lambda: self.assertTrue(
            write_to_pipe(os.environ["ORVANE_PIPE_SOURCE"], tone(700, 1.5, 1))))
        self.expect_tone(chunks, 700)


if __name__ == "__main__":
    if os.environ.get("ORVANE_DESKTOP") != "1":
        print("skipped: needs the PulseAudio server of scripts/desktop_env")
        sys.exit(SKIPPED)
    stdio_test.BINARY = os.path.abspath(sys.argv.pop(1))
    transcription_test.PEER = os.path.abspath(sys.argv.pop(1))
    result = unittest.main(exit=False, verbosity=1).result
    failed = len(result.failures) + len(result.errors)
    print("%d passed, %d failed" % (result.testsRun - failed, failed))
    sys.exit(1 if failed else 0)
