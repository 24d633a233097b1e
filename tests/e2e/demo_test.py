#!/usr/bin/env python3
"""What scripts/demo shows a user: the build's progress while it builds, and each change of the
transcription's state once."""
import contextlib
import importlib.util
import io
import os
import queue
import stat
import subprocess
import sys
import tempfile
import threading
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def load_demo():
    spec = importlib.util.spec_from_file_location("demo", os.path.join(ROOT, "scripts", "demo.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class Demo(unittest.TestCase):
    def test_the_build_shows_its_progress(self):
        # Stand-ins for cmake and python3: the build says where it is, the demo itself does nothing.
        with tempfile.TemporaryDirectory() as bin_dir:
            for name, body in [("cmake", 'case "$*" in --build*) echo "[7/9] Building CXX object x.o";; esac'),
                               ("python3", "exit 0")]:
                path = os.path.join(bin_dir, name)
                with open(path, "w") as f:
                    f.write("#!/bin/sh\n%s\n" % body)
                os.chmod(path, stat.S_IRWXU)
            env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"])
            run = subprocess.run([os.path.join(ROOT, "scripts", "demo")], env=env, capture_output=True, text=True,
                                 timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("[7/9] Building CXX object x.o", run.stderr)
        self.assertEqual(run.stdout, "")

    def test_a_stop_is_printed_once(self):
        demo = load_demo()
        events = queue.Queue()

        def state(name):
            return {"event": "transcription_state", "payload": {"state": name, "message": None, "dropped_chunks": 0}}

        final = {"event": "transcript", "payload": {"is_final": True, "speaker_id": 1, "start_sec": 1.0,
                                                    "text": "Last words."}}
        for msg in [state("started"), state("stopped"), final, state("stopped"), None]:
            events.put(msg)
        done = threading.Event()
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            demo.print_events(events, done)
        self.assertEqual(out.getvalue().splitlines(), ["-- started", "-- stopped", "[  1.0s] Speaker 1: Last words."])
        self.assertTrue(done.is_set())


if __name__ == "__main__":
    result = unittest.main(exit=False, verbosity=1).result
    failed = len(result.failures) + len(result.errors)
    print("%d passed, %d failed" % (result.testsRun - failed, failed))
    sys.exit(1 if failed else 0)
