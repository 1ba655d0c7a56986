#!/usr/bin/env python3
"""The monitor at work in a host application, told as a story.

Runs the host application stand-in under Wine through scripted scenarios
(a short freeze that recovers, a long hang with its dump, a UI thread stuck
at one place, an over-limit with kill and relaunch), reads back what the
stand-ins journalled, prints a readable summary as it goes and writes an
HTML report with a timeline of each hang and the captured stacks.

Stack frames are named by the triage tool (scripts/triage.sh) from the
build's symbols, published to a store (build/symstore) and served by a
local HTTP symbol server for the run; without the tool they read
module+offset with the reason.

The parts: lagdemo/scenarios.py (the scenarios and running one under Wine),
lagdemo/journal.py (reading back what the stand-ins journalled),
lagdemo/frames.py (frame names from the triage tool) and lagdemo/page.py
(the HTML report).

Usage: run_demo.py <bin dir> <output dir>   (Wine environment already set up)
       run_demo.py --report <out.html> <bin dir> <scenario folder>...
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lagdemo.frames import FrameNames, name_frames, resolve_frames  # noqa: E402,F401
from lagdemo.journal import ROOT, load_result  # noqa: E402,F401
from lagdemo.page import html_report  # noqa: E402
from lagdemo.scenarios import Scenario, run_scenario, say, scenarios  # noqa: E402,F401
from lagdemo.symbols import SymbolServer, publish  # noqa: E402


def main():
    if len(sys.argv) >= 4 and sys.argv[1] == "--report":
        # --report <out.html> <bin dir> <scenario folder>...: the report alone, from finished runs.
        results = []
        for work in sys.argv[4:]:
            result = load_result(work)
            result["frames"] = name_frames(work, result["records"], sys.argv[3])
            results.append(result)
        html_report(results, sys.argv[2])
        return
    bin_dir, out_dir = sys.argv[1], sys.argv[2]
    os.makedirs(out_dir, exist_ok=True)
    say("lagscout demo: the monitor at work inside a host application (under Wine)")
    say()
    # The build's symbols, published to a store and served over HTTP: the
    # frames are named through that symbol server, into a fresh cache.
    store = os.path.join(os.path.dirname(os.path.abspath(bin_dir)), "symstore")
    placed, refused = publish(bin_dir, store)
    server = SymbolServer(store, os.path.join(out_dir, "symcache"))
    say("symbols: %d file(s) of the build in the store %s (%d image(s) without a build identity left out), "
        "served at %s" % (placed, store, refused, server.url))
    say()
    results = []
    chosen = scenarios()
    only = os.environ.get("LAGSCOUT_DEMO_ONLY")
    if only:
        chosen = [s for s in chosen if s.key in only.split(",")]
    try:
        for index, scenario in enumerate(chosen, 1):
            results.append(run_scenario(scenario, bin_dir, out_dir, index, len(chosen), server.symbol_path))
    finally:
        server.stop()
    report = os.path.join(out_dir, "report.html")
    html_report(results, report)
    say("HTML report: %s" % report)


if __name__ == "__main__":
    main()
