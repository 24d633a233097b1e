#!/usr/bin/env python3
"""Turns the JSON output of the benchmark programs into one markdown table: each hot path, our figure,
its baseline, the ratio and the goal (from the issue that asked for the benchmark; empty when none was
set). A benchmark that no row names gets a row of its own, so a new program shows up without an edit."""
import json
import re
import sys
from pathlib import Path

# A figure is (program, benchmark, what): what is "time" (per iteration; real time for benchmarks that
# measure it, CPU time otherwise), "per_item" (time per processed item) or the name of a counter holding
# microseconds.
ROWS = [
    dict(path="Headless dispatch of `has_beta_features` (read, parse, run, serialise, write)",
         ours=("app_bench", "dispatch/has_beta_features", "time"),
         base=("app_bench", "baseline/has_beta_features", "time"), goal="≤ 1.5×"),
    dict(path="Headless dispatch of a command with a small argument object",
         ours=("app_bench", "dispatch/small_args", "time"),
         base=("app_bench", "baseline/small_args", "time"), goal="≤ 1.5×"),
    *[dict(path=f"Strict JSON reader{ordered}: {what}, against nlohmann's own parse of the same text",
           ours=("util_bench", f"strict{suffix}/{text}", "time"),
           base=("util_bench", f"nlohmann_parse{suffix}/{text}", "time"), goal="≤ 1.3×")
      for ordered, suffix, what, text in (
          (" (ordered)", "_ordered", "a stdio request line", "request_line"),
          ("", "", "a typical speech-service message", "speech_message"),
          ("", "", "one streamed event", "streamed_event"),
          ("", "", "a digest reply", "digest_reply"))],
    dict(path="Strict JSON reader: an object of 20,000 members, against nlohmann's own parse",
         ours=("util_bench", "strict/members_20000", "time"),
         base=("util_bench", "nlohmann_parse/members_20000", "time"), goal="≤ 1.3×"),
    dict(path="Strict JSON reader (ordered): the same object, against nlohmann's plain parse (its ordered one "
              "takes time in the square of the members)",
         ours=("util_bench", "strict_ordered/members_20000", "time"),
         base=("util_bench", "nlohmann_parse/members_20000", "time"), goal="≤ 1.3×"),
    dict(path="Embedded application page: lookup and decompression",
         ours=("assets_bench", "lookup_and_decompress/index_html", "time"),
         base=("assets_bench", "bare_decompress/index_html", "time"), goal="≤ 1.1×"),
    dict(path="Embedded main script: lookup and decompression",
         ours=("assets_bench", "lookup_and_decompress/main_script", "time"),
         base=("assets_bench", "bare_decompress/main_script", "time"), goal="≤ 1.1×"),
    dict(path="Embedded page lookup alone",
         ours=("assets_bench", "lookup_only", "time"), notes=[("allocs", "{:.2f} allocations")],
         goal="no allocation"),
    dict(path="Capture of one 512-frame 48 kHz stereo buffer (10.67 ms of audio)",
         ours=("capture_bench", "BM_CaptureBuffer", "time"),
         base=("capture_bench", "BM_ConvertBuffer", "time"),
         notes=[("audio_s_per_s", "{:,.0f}× real time"), ("allocs_per_iter", "{:.2f} allocations")],
         goal="over 5,000× real time; at most 3 allocations"),
    dict(path="Conditioning of one chunk (gain, levels, spectrum, automatic gain)",
         ours=("capture_bench", "BM_ConditionChunk", "time"), notes=[("allocs_per_iter", "{:.2f} allocations")]),
    dict(path="One 1,920-byte frame sent over a loopback TLS WebSocket",
         ours=("bench_ws_send", "BM_OurClientSend", "per_item"),
         base=("bench_ws_send", "BM_BareBeastWriteLoop", "per_item"),
         notes=[("allocs_per_frame", "{:.2f} allocations")], goal="≤ 1.2×; no allocation per frame"),
    dict(path="Audio chunk from the queue to the peer through the session (median), against a bare write",
         ours=("bench_session", "BM_QueueToPeer", "session_us"),
         base=("bench_session", "BM_QueueToPeer", "bare_us"), goal="≤ 1.5×"),
    dict(path="The same, against a bare write handed to the runtime",
         ours=("bench_session", "BM_QueueToPeer", "session_us"),
         base=("bench_session", "BM_QueueToPeer", "bare_handed_us")),
    dict(path="Warm voice-typing press until \"listening\" (median), against a hand-over between two tasks",
         ours=("bench_voice_typing", "BM_WarmPress", "press_us"),
         base=("bench_voice_typing", "BM_WarmPress", "hand_over_us"), goal="under 1 ms; ≤ 1.3×"),
    dict(path="Voice-typing press on a new connection until \"listening\" (median), just after an older press "
              "whose key request hangs, against the same press with no older one",
         ours=("bench_voice_typing", "BM_PressBehindHangingConnect", "behind_us"),
         base=("bench_voice_typing", "BM_PressBehindHangingConnect", "alone_us"), goal="≤ 1.5×"),
    dict(path="Voice-typing release through the dispatcher until answered (median), while the press's microphone "
              "open is stuck, against a release after a completed press",
         ours=("bench_voice_typing", "BM_ReleaseWhileOpenStuck", "stuck_us"),
         base=("bench_voice_typing", "BM_ReleaseWhileOpenStuck", "plain_us"), goal="under 1 ms"),
    dict(path="`stop_transcription` answered while the start's microphone open is held (median)",
         ours=("bench_transcription", "BM_StopWhileOpenHeld", "stop_us"), goal="under 1 ms"),
    dict(path="Dictation microphone callback for one 512-frame 48 kHz stereo buffer",
         ours=("bench_voice_typing", "BM_MicCallback", "time"),
         base=("bench_voice_typing", "BM_MicCallbackFreshVectors", "time"),
         notes=[("allocs_per_buffer", "{:.2f} allocations"),
                ("allocs_per_chunkless_buffer", "{:.2f} when no chunk is handed on")],
         goal="no allocation once warm"),
    dict(path="Reading one typical speech-service message",
         ours=("segments_bench", "BM_ReadSonioxResponse", "time")),
    *[dict(path=f"`handle_tokens` on a typical message, translation reset at {cap:,} bytes",
           ours=("segments_bench", f"BM_HandleTokens/{cap}", "time"),
           base=("segments_bench", "BM_ReadSonioxResponse", "time")) for cap in (1000, 10000, 50000)],
    dict(path="Start-up under Xvfb, as `orvane` starts, to the application page's first answered `invoke`",
         ours=("desktop_bench", "BM_Startup", "time")),
    dict(path="`invoke('has_beta_features')` round trip from a page (median), against an empty "
              "`evaluate_javascript` round trip in the same web view",
         ours=("desktop_bench", "BM_BridgeInvoke", "time"), base=("desktop_bench", "BM_EmptyEvaluate", "time"),
         notes=[("native_us", "{:.1f} µs of it in native code")], goal="≤ 1.2×"),
    dict(path="SSE reader over a 1 MB streamed reply",
         ours=("llm_bench", "BM_SseReader", "time"), base=("llm_bench", "BM_SplitAtBlankLines", "time")),
    dict(path="`consume_sse_stream` over a 1 MB streamed reply (reader and events)",
         ours=("llm_bench", "BM_ConsumeSseStream", "time"), base=("llm_bench", "BM_SplitAtBlankLines", "time"),
         goal="≤ 2×"),
    dict(path="`read_repo` on 3,000 small files",
         ours=("llm_bench", "BM_ReadRepo", "time"), base=("llm_bench", "BM_ListAndReadBaseline", "time"),
         goal="≤ 1.3×"),
]

# What Google Benchmark adds to a name for its settings; the last two mean the figure is wall time.
DECORATIONS = re.compile(r"/(iterations|repeats|min_time|threads):[^/]*|/real_time|/manual_time")
REAL_TIME = re.compile(r"/(real_time|manual_time)")
UNITS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def load(paths):
    """Every benchmark by (program, name): the median of repetitions where there are some."""
    found = {}
    for path in paths:
        program = Path(path).stem
        for b in json.loads(Path(path).read_text()).get("benchmarks", []):
            if b.get("error_occurred"):
                continue
            run_name = b.get("run_name", b["name"])
            name = DECORATIONS.sub("", run_name)
            if b.get("run_type") == "aggregate":
                if b.get("aggregate_name") != "median":
                    continue
            elif (program, name) in found and found[(program, name)].get("run_type") == "aggregate":
                continue
            b["real"] = bool(REAL_TIME.search(run_name))
            found[(program, name)] = b
    return found


def seconds(b, what):
    if what == "time":
        return b["real_time" if b["real"] else "cpu_time"] * UNITS[b["time_unit"]]
    if what == "per_item":
        return 1.0 / b["items_per_second"]
    return b[what] * 1e-6


def show(s):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6)):
        if s >= scale:
            return f"{s / scale:.3g} {unit}"
    return f"{s / 1e-9:.3g} ns"


def figure(found, spec, notes=()):
    b = found.get(spec[:2]) if spec else None
    if b is None:
        return None, "not run" if spec else ""
    s = seconds(b, spec[2])
    extra = [fmt.format(b[key]) for key, fmt in notes if key in b]
    return s, show(s) + (f" ({', '.join(extra)})" if extra else "")


def main(paths):
    found = load(paths)
    named = set()
    print("| hot path | ours | baseline | ratio | goal |")
    print("|---|---|---|---|---|")
    for row in ROWS:
        for spec in (row["ours"], row.get("base")):
            if spec:
                named.add(spec[:2])
        ours, ours_text = figure(found, row["ours"], row.get("notes", ()))
        base, base_text = figure(found, row.get("base"))
        ratio = f"{ours / base:.2f}×" if ours is not None and base else ""
        print(f"| {row['path']} | {ours_text} | {base_text} | {ratio} | {row.get('goal', '')} |")
    for key in sorted(set(found) - named):
        print(f"| {key[0]}: {key[1]} | {show(seconds(found[key], 'time'))} |  |  |  |")


if __name__ == "__main__":
    main(sys.argv[1:])
