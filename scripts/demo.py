"""Drives orvane-headless through one live transcription of demo/recording.wav.

The substitute speech service runs in its demo mode over TLS with a throw-away CA; the recording is fed
to a simulated microphone in real time; transcript and translation events are printed as they arrive.
"""
import base64
import json
import os
import queue
import subprocess
import sys
import tempfile
import threading
import wave

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def make_tls(folder):
    """A CA and a server certificate for 127.0.0.1, made fresh for this run."""
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)
    ca_key, ca_pem = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, csr, pem = (os.path.join(folder, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(folder, "ext.cnf")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=Orvane demo CA",
            "-keyout", ca_key, "-out", ca_pem)
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", csr)
    openssl("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial", "-days", "1",
            "-extfile", ext, "-out", pem)
    return ca_pem, pem, key


class Headless:
    """orvane-headless with its stdio protocol: requests out, answers and events in."""

    def __init__(self, argv):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.answers = {}
        self.answered = threading.Condition()
        self.events = queue.Queue()
        self.next_id = 1
        ready = json.loads(self.proc.stdout.readline())
        if not ready.get("ready"):
            raise SystemExit(f"orvane-headless did not start: {ready}")
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            msg = json.loads(line)
            if "event" in msg:
                self.events.put(msg)
            else:
                with self.answered:
                    self.answers[msg["id"]] = msg
                    self.answered.notify_all()
        self.events.put(None)

    def request(self, body, timeout=60):
        rid = self.next_id
        self.next_id += 1
        self.proc.stdin.write(json.dumps({"id": rid, **body}) + "\n")
        self.proc.stdin.flush()
        with self.answered:
            if not self.answered.wait_for(lambda: rid in self.answers, timeout):
                raise SystemExit(f"no answer to {body}")
            answer = self.answers.pop(rid)
        if not answer["ok"]:
            raise SystemExit(f"{body.get('cmd') or body.get('sim')}: {answer['error']}")
        return answer.get("result")

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=15)


def print_events(events, done):
    """Prints final transcripts with their speaker, the translation of each segment and each change of state.

    A stop is reported twice, by the stop command and by the session task once it has closed the last
    segment: the state is printed once, and the demo is done at the second report."""
    last_state, stops = None, 0
    while True:
        msg = events.get()
        if msg is None:
            return
        name, p = msg["event"], msg["payload"]
        if name == "transcript" and p["is_final"]:
            speaker = f"Speaker {p['speaker_id']}" if p.get("speaker_id") is not None else "Speaker ?"
            print(f"[{p.get('start_sec', 0):5.1f}s] {speaker}: {p['text']}", flush=True)
        elif name == "translation-segment":
            print(f"         #{p['segment_index']} (es) {p['text']}", flush=True)
        elif name == "transcription_state":
            if p["state"] != last_state or p.get("message"):
                print(f"-- {p['state']}" + (f": {p['message']}" if p.get("message") else ""), flush=True)
            last_state = p["state"]
            if p["state"] == "stopped":
                stops += 1
                if stops == 2:
                    done.set()


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "default")
    headless_exe = os.path.join(build, "src", "app", "headless", "orvane-headless")
    peer_exe = os.path.join(build, "tools", "peers", "orvane-peer")
    with tempfile.TemporaryDirectory(prefix="orvane-demo-") as tmp:
        ca, cert, key = make_tls(tmp)
        peer = subprocess.Popen([peer_exe, "speech", "--cert", cert, "--key", key,
                                 "--demo", os.path.join(ROOT, "demo", "transcript.json")],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        port = json.loads(peer.stdout.readline())["port"]
        app = Headless([headless_exe, "--speech-url", f"wss://127.0.0.1:{port}/transcribe-websocket",
                        "--ca-file", ca, "--data-dir", os.path.join(tmp, "data")])
        stopped = threading.Event()
        threading.Thread(target=print_events, args=(app.events, stopped), daemon=True).start()

        with wave.open(os.path.join(ROOT, "demo", "recording.wav")) as wav:
            rate, channels, pcm = wav.getframerate(), wav.getnchannels(), wav.readframes(wav.getnframes())
        app.request({"sim": "audio.devices", "devices": [
            {"name": "Demo Microphone", "channels": channels, "rate": rate, "format": "i16", "default": True}]})
        app.request({"cmd": "start_transcription", "args": {
            "apiKey": "demo-key", "speechLang": "en-US", "targetLanguage": "es", "enableSpeakerDiarization": True}})
        print(f"Streaming {len(pcm) / (2 * channels * rate):.1f} s of audio in real time…", flush=True)
        app.request({"sim": "audio.feed", "device": "Demo Microphone",
                     "pcm_b64": base64.b64encode(pcm).decode(), "pace": 1}, timeout=120)
        app.request({"cmd": "stop_transcription"})
        stopped.wait(timeout=10)
        app.close()
        peer.stdin.close()
        peer.wait(timeout=10)


if __name__ == "__main__":
    main()
