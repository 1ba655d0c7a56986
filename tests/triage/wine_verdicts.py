#!/usr/bin/env python3
"""Verdicts on real hangs of the host stand-in under Wine: a spin, a plain
blocking wait and a two-thread lock cycle.

The wait must come out "blocked" with its evidence. The spin is judged by
what the machine gave it: the processor use its recovery event measured must
read above the wait's in the same run, and the verdict must follow the
tool's rule from it: "busy" once the spin had at least half a processor,
"unknown" below (a busy machine leaves a spinning thread 0.3 of a processor
or less, and the tool never claims more than the fields show).
Wine has no wait-chain service, so the library's block-info document for the
lock cycle holds only {"isDeadLock": "false"}: the test checks that the tool
does not claim a deadlock from it, then puts in the document what the
service reports for such a cycle (the two threads and isDeadLock "true"), the
seam the wait-chain path is tested through, and expects "deadlock".

Usage: wine_verdicts.py <source dir> <bin dir> <work dir>   (Wine environment set up)
"""
import glob
import json
import os
import re
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wine_corpus  # noqa: E402
from wine_corpus import check, failures, triage  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "triage"))
from lagtriage.analysis import BUSY_CORES  # noqa: E402


def processor_range(evidence):
    """(least, most) processors in use that a verdict's evidence states, or None."""
    found = re.search(r"([0-9.]+) to ([0-9.]+) of one processor", evidence or "")
    return (float(found.group(1)), float(found.group(2))) if found else None


def block_info_documents(records, folder):
    """The block-info documents of this run's hangs, copied out of the temporary
    folder (Wine gives programs the prefix's own, whatever TEMP says) and removed there."""
    traces = sorted({r["args"]["fields"]["traceid"] for r in records
                     if r.get("call") == "postGeneralEvent" and "traceid" in r.get("args", {}).get("fields", {})})
    roots = [os.path.join(folder, "temp")]
    prefix = os.environ.get("WINEPREFIX")
    if prefix:
        roots += glob.glob(os.path.join(prefix, "drive_c", "users", "*", "Temp"))
        roots += glob.glob(os.path.join(prefix, "drive_c", "users", "*", "AppData", "Local", "Temp"))
    found = []
    for trace in traces:
        for root in roots:
            source = os.path.join(root, trace, "blockinfo.json")
            if os.path.exists(source):
                target = os.path.join(folder, "blockinfo", trace)
                os.makedirs(target, exist_ok=True)
                shutil.copy(source, target)
                shutil.rmtree(os.path.join(root, trace), ignore_errors=True)
                found.append(os.path.join(target, "blockinfo.json"))
    return found


def main():
    source, bin_dir, work = [os.path.abspath(a) for a in sys.argv[1:4]]
    # With no "installroot" in the suite's settings the monitor takes the parent
    # of the host's current directory as the install directory, and its stack
    # filter keeps only frames of modules below it: started from the bin folder,
    # the host's own frames are kept and the high-frequency check can compare them.
    os.chdir(bin_dir)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    demo = wine_corpus.load_demo(source)
    # The high-frequency check stops once the response time-out has been
    # reported; 8 s leaves it several passes to see the same stack twice, where
    # a 3 s time-out races it. The window counts as hung 5 s into a hang and
    # the scan runs every 5 s, so each hang lasts up to 10 s longer than the
    # stage it must reach.
    settings = {"responseRate": 5000, "responseRateHigh": 1000, "responseTimeoutRate": 8000,
                "detectionTimeoutRate": 14000, "responseStartStackWalkPercent": "1,1",
                "highFreqDetEnabled": 1, "responseHighFreqDetPercent": "1,1", "responseDumpPercent": "1,1",
                "responseMaxTimes": 1000, "responseMaxDayTimes": 1000, "responseLagMaxTimes": 100,
                "responseLagMaxDayTimes": 100, "responseDumpMaxTimes": 100, "responseDumpMaxDayTimes": 100}
    script = ["pump 500", 'accept zyn.exe "zyn!/PRESPONSE_TIME /qmxlog"', "pump 1500",
              "spin 22000", "pump 3000", "hang 22000", "pump 3000", "lockcycle 30000", "pump 4000", "quit"]
    scenario = demo.Scenario("verdicts", "A spin, a plain wait and a lock cycle", "three verdicts",
                             settings, {}, script, timeout=300)
    result = wine_corpus.run_scenario(demo, scenario, bin_dir, work)
    folder = os.path.join(work, "verdicts")
    journal = os.path.join(folder, "journal")
    blockinfos = block_info_documents(result["records"], folder)
    # How soon the monitor's scan finds the hung window varies by a few seconds,
    # so which of the shorter hangs reach the detection time-out varies too.
    detected = {r["args"]["fields"]["traceid"] for r in result["records"] if r.get("call") == "postGeneralEvent"
                and r.get("args", {}).get("fields", {}).get("resptype") == "1"}
    check(len(blockinfos) == len(detected) and detected,
          "one block-info document per hang that reached detection (%d of %d)" % (len(blockinfos), len(detected)))

    report = triage(source, ["--symbols", bin_dir, journal] + blockinfos)
    by_function = {}
    for hang in report.get("hangs", []):
        names = [f["function"] for f in hang["frames"]]
        # A spinning function makes no call, so its caller is the innermost frame.
        key = "lockcycle" if "hostLockCycleWait" in names else "chain" if "hostChainMiddle" in names else "?"
        by_function.setdefault(key, []).append(hang)
    chain = sorted(by_function.get("chain", []), key=lambda h: h["id"])
    starts = {args["traceid"]: record["t"] for record in result["records"]
              for args in [record.get("args", {}).get("fields", {})] if args.get("resptype") == "2"}
    chain.sort(key=lambda h: starts.get(h["id"], 0))
    check(len(chain) == 2 and len(by_function.get("lockcycle", [])) == 1,
          "two hangs in the host chain, one in the lock cycle: %s" % {k: len(v) for k, v in by_function.items()})
    if len(chain) == 2:
        spin, wait = chain
        spun, waited = processor_range(spin["evidence"]), processor_range(wait["evidence"])
        check(spun is not None and waited is not None and spun[0] > waited[0],
              "spin reads above the wait: %s against %s processors" % (spun, waited))
        expected = "busy" if spun and spun[0] >= BUSY_CORES else "unknown"
        check(spin["verdict"] == expected, "spin: %s from its measured use (%s: %s)" % (
            expected, spin["verdict"], spin["evidence"]))
        check(wait["verdict"] == "blocked", "plain wait: blocked (%s: %s)" % (wait["verdict"], wait["evidence"]))
    cycle = (by_function.get("lockcycle") or [None])[0]
    if cycle:
        check(cycle["verdict"] != "deadlock" and "wait chain: no cycle" in cycle["evidence"],
              "lock cycle under Wine: no deadlock claimed from an empty wait chain (%s: %s)" % (
                  cycle["verdict"], cycle["evidence"]))
        # The seam: the wait chain the service gives for this cycle.
        path = next((p for p in blockinfos if cycle["id"] in p), None)
        check(path is not None, "the lock cycle (30 s) reached detection: its block-info document was written")
        if path:
            with open(path, encoding="utf-8") as handle:
                document = json.load(handle)
            check(document.get("waitchain") == [{"isDeadLock": "false"}],
                  "Wine's chain holds only isDeadLock false: %s" % document.get("waitchain"))
            started = [r["args"] for r in result["records"] if r.get("src") == "host" and r.get("call") == "started"]
            ui = str(started[0]["uiThread"]) if started else "0"
            document["waitchain"] = [{"pid": "1", "procName": "zyn.exe", "tid": ui},
                                     {"pid": "1", "procName": "zyn.exe", "tid": "2"}, {"isDeadLock": "true"}]
            seamed = os.path.join(work, "seam")
            os.makedirs(seamed)
            with open(os.path.join(seamed, "blockinfo.json"), "w", encoding="utf-8") as handle:
                json.dump(document, handle)
            again = triage(source, ["--symbols", bin_dir, journal, os.path.join(seamed, "blockinfo.json")])
            hang = next((h for h in again.get("hangs", []) if h["id"] == cycle["id"]), None)
            check(hang is not None and hang["verdict"] == "deadlock" and "isDeadLock" in hang["evidence"]
                  and "tid " + ui in hang["evidence"],
                  "lock cycle through the wait-chain seam: deadlock (%s)" % (hang and hang["evidence"]))
    print("Totals: %d failed" % len(failures))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
