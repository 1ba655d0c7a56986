#!/usr/bin/env python3
"""Real hangs of the host stand-in under Wine, read back by the triage tool.

The host blocks nine times, three times in each of its three document
chains (open, save, print), each time from another call depth and for
another duration. The triage must find exactly three groups of three, with
the durations of the recovery events; every frame in the host and in the
library must resolve to a function and a source line, the chain functions
among them by name, and so must every frame in Qt5Core.dll (event loop,
dispatcher, timer); and a copy of the host whose build identity differs
from the one the documents record must be refused with the reason.

Usage: wine_corpus.py <source dir> <bin dir> <work dir>   (Wine environment set up)
"""
import importlib.util
import json
import os
import shutil
import subprocess
import sys

failures = []

CHAINS = {
    "open": ("hostOpenDocumentWait", "hostOpenDocument"),
    "save": ("hostSaveDocumentWait", "hostSaveDocument"),
    "print": ("hostPrintDocumentWait", "hostPrintDocument"),
}
# (chain, depth, milliseconds): each chain from three depths, for three durations.
# The window counts as hung after 5 s without pumping and the scan runs every
# 5 s, so tracking starts up to 10 s into a hang; 16 s and more leave every
# hang its response time-out (3 s) and recovery.
HANGS = [("open", 0, 16000), ("save", 4, 17000), ("print", 2, 18000),
         ("open", 7, 18000), ("save", 0, 16000), ("print", 9, 17000),
         ("open", 3, 17000), ("save", 8, 18000), ("print", 5, 16000)]


def check(condition, message):
    print(("PASS   : " if condition else "FAIL!  : ") + message, flush=True)
    if not condition:
        failures.append(message)


def load_demo(source):
    spec = importlib.util.spec_from_file_location("run_demo", os.path.join(source, "demo", "run_demo.py"))
    demo = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(demo)
    return demo


def triage(source, arguments):
    command = [sys.executable, os.path.join(source, "triage", "triage.py"), "--json", "--quiet"] + arguments
    done = subprocess.run(command, capture_output=True, text=True, timeout=600)
    check(done.returncode == 0, "triage ran (%s)" % done.stderr.strip()[-300:])
    return json.loads(done.stdout or "{}")


# The library's line for a monitor-thread operation that ran on another
# thread (it goes on running, so only its log says so).
THREAD_MISS_PREFIX = "thread check: "


def check_no_thread_misses(records):
    misses = [r["args"].get("message", "") for r in records
              if r.get("src") == "qmxlite" and r.get("call") == "log"
              and str(r.get("args", {}).get("message", "")).startswith(THREAD_MISS_PREFIX)]
    check(not misses, "no monitor-thread operation ran on another thread (%s)" % "; ".join(misses[:3]))


def run_scenario(demo, scenario, bin_dir, work):
    """One scenario of the demo's runner, held to the thread check."""
    result = demo.run_scenario(scenario, bin_dir, work, 1, 1)
    check_no_thread_misses(result["records"])
    return result


def run_corpus(demo, bin_dir, work):
    settings = {"responseRate": 5000, "responseRateHigh": 1000, "responseTimeoutRate": 3000,
                "detectionTimeoutRate": 60000, "responseStartStackWalkPercent": "1,1", "highFreqDetEnabled": 0,
                "responseMaxTimes": 1000, "responseMaxDayTimes": 1000}
    script = ["pump 500", 'accept zyn.exe "zyn!/PRESPONSE_TIME /qmxlog"', "pump 1500"]
    for chain, depth, ms in HANGS:
        script += ["chain %s %d %d" % (chain, depth, ms), "pump 3000"]
    script.append("quit")
    scenario = demo.Scenario("corpus", "Nine hangs in three chains", "three chains, three depths each",
                             settings, {}, script, timeout=400)
    return run_scenario(demo, scenario, bin_dir, work)


def recovery_stalls(records):
    """The recovery events' "stallms" by trace identifier, where they carry it."""
    stalls = {}
    for record in records:
        args = record.get("args", {})
        if record.get("call") == "postGeneralEvent" and args.get("name") == "stability_procmonresponse":
            fields = args.get("fields", {})
            if fields.get("resptype") == "0" and "stallms" in fields:
                stalls[fields["traceid"]] = fields["stallms"]
    return stalls


def recovery_seconds(records):
    """Recovery hang times by trace identifier, straight from the journal."""
    seconds = {}
    for record in records:
        args = record.get("args", {})
        if record.get("call") == "postGeneralEvent" and args.get("name") == "stability_procmonresponse":
            fields = args.get("fields", {})
            if fields.get("resptype") == "0":
                seconds[fields["traceid"]] = float(fields["resptime"])
    return seconds


def other_build(bin_dir, folder):
    """A zyn.exe that differs from the real one only in its CodeView GUID."""
    os.makedirs(folder, exist_ok=True)
    data = bytearray(open(os.path.join(bin_dir, "zyn.exe"), "rb").read())
    at = data.find(b"RSDS")
    data[at + 4] ^= 0xFF
    open(os.path.join(folder, "zyn.exe"), "wb").write(bytes(data))


def main():
    source, bin_dir, work = [os.path.abspath(a) for a in sys.argv[1:4]]
    # The host runs where the project's other tests run it: in the bin folder
    # (the monitor's install directory is the parent of its current directory).
    os.chdir(bin_dir)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    demo = load_demo(source)
    result = run_corpus(demo, bin_dir, work)
    journal = os.path.join(work, "corpus", "journal")
    expected = recovery_seconds(result["records"])
    check(len(expected) == len(HANGS), "every hang recovered with an event (%d of %d)" % (len(expected), len(HANGS)))

    # Named through a symbol server, as the suite's engineers name theirs: the
    # build's images and debug files published to a store, served over HTTP
    # on a free local port, fetched into a fresh cache.
    store = os.path.join(work, "symstore")
    demo.publish(bin_dir, store)
    server = demo.SymbolServer(store, os.path.join(work, "symcache"))
    try:
        report = triage(source, ["--symbols", server.symbol_path, journal])
    finally:
        server.stop()
    fetched = set(os.listdir(server.cache)) if os.path.isdir(server.cache) else set()
    shown = {f["module"] for h in report.get("hangs", []) for f in h["frames"] if f["symbols"] != "system"}
    check({"zyn.exe", "Qt5Core.dll"} <= shown <= fetched,
          "every module of the stacks (%s) came through the symbol server into the cache (%s)" % (
              sorted(shown), sorted(fetched)))
    groups = report.get("groups", [])
    check(len(groups) == 3, "exactly three groups: %s" % [g["signature"] for g in groups])
    for chain, (inner, outer) in CHAINS.items():
        mine = [g for g in groups if g["signature"].startswith(inner)]
        check(len(mine) == 1, "one group starts in %s" % inner)
        if not mine:
            continue
        group = mine[0]
        check(group["count"] == 3, "%s: three hangs (%d)" % (chain, group["count"]))
        durations = sorted(expected.get(h, -1) for h in group["hangs"])
        check(group["totalSeconds"] == sum(durations), "%s: total %s s = the recovery events' %s" % (
            chain, group["totalSeconds"], durations))
        check(group["medianSeconds"] == durations[1], "%s: median %s s" % (chain, group["medianSeconds"]))
        check(group["unrecovered"] == 0, "%s: all recovered" % chain)
        names = [f["function"] for f in group["representative"]["frames"]]
        check(inner in names and outer in names and names.index(inner) < names.index(outer),
              "%s: %s inside %s, named by the symbolizer" % (chain, inner, outer))

    # Each hang's length: the library's measure of the event loop where its
    # recovery event carries one (at least the host's shortest block, and
    # never less than the probe's count), else the probe's count itself.
    stalls = recovery_stalls(result["records"])
    shortest = min(ms for _, _, ms in HANGS)
    for hang in report.get("hangs", []):
        probe = hang["hangSeconds"] * 1000 if hang["hangSeconds"] is not None else None
        if hang["id"] in stalls:
            check(hang["lengthSource"] == "eventLoop" and hang["lengthMs"] == float(stalls[hang["id"]])
                  and hang["lengthMs"] >= max(shortest, probe or 0),
                  "%s: the recovery's stallms %s, at least %d ms and the probe's %s ms (%s, %s)" % (
                      hang["id"], stalls[hang["id"]], shortest, probe, hang["lengthSource"], hang["lengthMs"]))
        else:
            check(hang["lengthSource"] == "probe" and hang["lengthMs"] == probe,
                  "%s: no stallms, the probe's %s ms (%s, %s)" % (hang["id"], probe, hang["lengthSource"],
                                                                 hang["lengthMs"]))

    own = [f for h in report.get("hangs", []) for f in h["frames"] if f["module"] in ("zyn.exe", "lagscout.dll")]
    unresolved = [f for f in own if not (f["function"] and f["file"] and f["line"])]
    check(own and not unresolved, "all %d frames of the host and the library have function, file and line%s" % (
        len(own), (": " + json.dumps(unresolved[:3])) if unresolved else ""))

    # Qt is built with a build id and its debug information beside its DLLs:
    # the event loop, the dispatcher and the timer that ran the hang are named.
    qt = [f for h in report.get("hangs", []) for f in h["frames"] if f["module"] == "Qt5Core.dll"]
    unnamed = [f for f in qt if not (f["function"] and f["file"] and f["line"])]
    check(qt and not unnamed, "all %d frames in Qt5Core.dll have function, file and line%s" % (
        len(qt), (": " + json.dumps(unnamed[:3])) if unnamed else ""))
    qt_functions = {f["function"] for f in qt} | {i["function"] for f in qt for i in f["inlined"]}
    for part in ("QEventLoop::exec", "QEventDispatcherWin32::processEvents", "QSingleShotTimer::timerEvent"):
        check(any(part in (name or "") for name in qt_functions), "Qt's frames include %s" % part)

    other = os.path.join(work, "otherbuild")
    other_build(bin_dir, other)
    refused = triage(source, ["--symbols", other, journal])
    host_frames = [f for h in refused.get("hangs", []) for f in h["frames"] if f["module"] == "zyn.exe"]
    check(host_frames and all(f["symbols"].startswith("mismatch: ") and "build identity" in f["symbols"]
                              and f["function"] is None for f in host_frames),
          "a zyn.exe of another build identity is refused with the reason: %s" % (
              host_frames[0]["symbols"] if host_frames else "no frames"))

    print("Totals: %d failed" % len(failures))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
