#!/usr/bin/env python3
"""The desktop program `orvane` as a process, in the throw-away desktop of scripts/desktop_env."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

BINARY = None
TIMEOUT = 30
SKIPPED = 77
SIGPIPE_BIT = 1 << (signal.SIGPIPE - 1)


def ignored_signals(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("SigIgn:"):
                return int(line.split()[1], 16)
    return 0


class ClosedStandardError(unittest.TestCase):
    def test_a_closed_standard_error_does_not_end_it(self):
        home = tempfile.mkdtemp(prefix="orvane-process-")
        # A GTK module that is not there makes GTK write to standard error as it starts, before anything of
        # GLib's that ignores SIGPIPE by itself has been made.
        env = dict(os.environ, NO_AT_BRIDGE="1", XDG_DATA_HOME=home, XDG_CACHE_HOME=home, XDG_CONFIG_HOME=home,
                   DBUS_SESSION_BUS_ADDRESS="unix:path=%s/no-bus" % home, GTK_MODULES="orvane-no-such-module",
                   ASAN_OPTIONS="abort_on_error=1:detect_leaks=0")
        reader, writer = os.pipe()
        # Standard error's reader is gone before the program starts: every write to it fails.
        os.close(reader)
        proc = subprocess.Popen([BINARY], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=writer,
                                env=env, start_new_session=True)
        os.close(writer)
        try:
            deadline = time.monotonic() + TIMEOUT
            while proc.poll() is None and not ignored_signals(proc.pid) & SIGPIPE_BIT and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertIsNone(proc.poll(), "ended with %s" % proc.returncode)
            self.assertTrue(ignored_signals(proc.pid) & SIGPIPE_BIT, "SIGPIPE is not ignored")
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(timeout=TIMEOUT)
            shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    if os.environ.get("ORVANE_DESKTOP") != "1":
        print("skipped: needs the display of scripts/desktop_env")
        sys.exit(SKIPPED)
    BINARY = os.path.abspath(sys.argv.pop(1))
    result = unittest.main(exit=False, verbosity=1).result
    failed = len(result.failures) + len(result.errors)
    print("%d passed, %d failed" % (result.testsRun - failed, failed))
    sys.exit(1 if failed else 0)
