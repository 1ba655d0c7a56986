#!/usr/bin/env python3
"""Renders the demo's HTML report in headless Chromium and checks what it
shows: one section per scenario, each scenario's timeline (the UI thread's
stop drawn as a span, the logged re-checks, each event, document and dump
program as a marker at its second, read back from the rendered layout),
the stack beside it named by the triage tool, the stage events in order,
the dump program's command line and the exit code of the over-limit kill.

The demo is given a stand-in for the triage tool that prints the recorded
report fixture/triage.json; a missing and a failing tool must leave every
frame as module+offset with the reason, and the host's own printed chain
addresses must never name a frame.

Usage: test_report.py <run_demo.py> <fixture folder> <output folder>
"""
import glob
import html
import html.parser
import importlib.util
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time

failures = []
lines = []
# Half a second of layout tolerance: the markers are 12 px wide on a chart
# of about 30 s over some 700 px, so a marker one second off is caught.
TOLERANCE = 0.5


def check(condition, message):
    lines.append(("PASS   : " if condition else "FAIL!  : ") + message)
    print(lines[-1])
    if not condition:
        failures.append(message)


class Dom(html.parser.HTMLParser):
    """Collects the rendered DOM's sections, timeline lines and table rows."""

    def __init__(self):
        super().__init__()
        self.stack, self.sections, self.current = [], [], None

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        classes = (attrs.get("class") or "").split()
        self.stack.append((tag, classes))
        if tag == "section":
            self.current = {"id": attrs.get("id"), "text": [], "timeline": [], "frames": [], "dump": [], "exit": [],
                            "symbolized": [], "legend": []}
            self.sections.append(self.current)
        if tag == "li" and self.current is not None and self.inside("symbolized"):
            self.current["symbolized"].append("")

    def handle_endtag(self, tag):
        while self.stack:
            if self.stack.pop()[0] == tag:
                break

    def inside(self, cls):
        return any(cls in classes for _, classes in self.stack)

    def handle_data(self, data):
        if not self.current or not data.strip():
            return
        self.current["text"].append(data.strip())
        if self.inside("ev"):
            self.current["timeline"].append(data.strip())
        if self.inside("frame"):
            self.current["frames"].append(data.strip())
        if self.inside("dumpcmd"):
            self.current["dump"].append(data.strip())
        if self.inside("exit"):
            self.current["exit"].append(data.strip())
        if self.inside("symbolized") and self.current["symbolized"]:
            self.current["symbolized"][-1] += (" " if self.current["symbolized"][-1] else "") + data.strip()
        if self.inside("legend"):
            self.current["legend"].append(data.strip())


# Measures the rendered chart: the tick lines with their labels, and the box
# of every marker shape, span and re-check, in page pixels.
MEASURE = """<script>
(function () {
  var box = function (e) { var r = e.getBoundingClientRect();
    return {x: r.left + r.width / 2, left: r.left, right: r.right, top: r.top, bottom: r.bottom,
            width: r.width, height: r.height}; };
  var out = [];
  document.querySelectorAll('section.scenario').forEach(function (section) {
    var svg = section.querySelector('svg');
    var stacks = section.querySelector('.stacks');
    var entry = {id: section.id, chart: svg ? box(svg) : null, stacks: stacks ? box(stacks) : null,
                 ticks: [], markers: [], spans: [], rechecks: []};
    if (svg) {
      svg.querySelectorAll('g.tick').forEach(function (g) {
        entry.ticks.push({label: g.textContent, x: box(g.querySelector('line')).x}); });
      svg.querySelectorAll('g.marker').forEach(function (g) {
        var b = box(g.querySelector('.dot')); b.cls = g.getAttribute('class'); entry.markers.push(b); });
      svg.querySelectorAll('rect.span').forEach(function (r) { entry.spans.push(box(r)); });
      svg.querySelectorAll('line.recheck').forEach(function (l) { entry.rechecks.push(box(l)); });
    }
    out.push(entry);
  });
  var pre = document.createElement('pre'); pre.id = 'measured'; pre.textContent = JSON.stringify(out);
  document.body.appendChild(pre);
})();
</script>"""


def chromium_flags(profile):
    flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
             "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile, "--window-size=1400,2400"]
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        flags.append("--no-sandbox")
    return flags


def render(page, out_dir, screenshot=None):
    """The DOM Chromium rendered, with the chart's measured layout."""
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if not chromium:
        check(False, "headless Chromium is installed")
        return None, []
    with open(page, encoding="utf-8") as handle:
        text = handle.read()
    measured_page = page[:-5] + ".measured.html"
    with open(measured_page, "w", encoding="utf-8") as handle:
        handle.write(text.replace("</body>", MEASURE + "</body>"))
    profile = tempfile.mkdtemp()
    flags = chromium_flags(profile)
    dom = subprocess.run([chromium] + flags + ["--dump-dom", "file://" + os.path.abspath(measured_page)],
                         capture_output=True, text=True, timeout=90)
    if screenshot:
        subprocess.run([chromium] + flags + ["--screenshot=" + os.path.join(out_dir, screenshot),
                        "file://" + os.path.abspath(page)], capture_output=True, timeout=90)
    shutil.rmtree(profile, ignore_errors=True)
    found = re.search(r'<pre id="measured">(.*?)</pre>', dom.stdout, re.S)
    layout = json.loads(html.unescape(found.group(1))) if found else []
    return dom.stdout, layout


def sections_of(rendered):
    parser = Dom()
    parser.feed(rendered or "")
    return {s["id"]: s for s in parser.sections}


def expected_moments(work):
    """What the journal says happened, in seconds since the scenario started."""
    with open(os.path.join(work, "meta.json"), encoding="utf-8") as handle:
        started = json.load(handle)["started"]
    records = []
    for name in glob.glob(os.path.join(work, "journal", "*.jsonl")):
        with open(name, encoding="utf-8") as handle:
            records += [json.loads(line) for line in handle if line.strip()]
    records.sort(key=lambda r: r["t"])
    at = lambda record: record["t"] / 1000.0 - started
    moments = {"resp": [], "over": [], "doc": [], "dump": [], "stops": [], "resumes": [], "rechecks": []}
    for record in records:
        args = record.get("args", {})
        if record["call"] == "postGeneralEvent":
            if args["name"] == "stability_procmonresponse":
                moments["resp"].append((args["fields"]["resptype"], at(record)))
            else:
                moments["over"].append(at(record))
        elif record["src"] == "vintrasdk" and record["call"] == "apm_bufFileReport":
            moments["doc"].append(at(record))
        elif record["src"] == "faultsnap" and record["call"] == "started":
            moments["dump"].append(at(record))
        elif record["src"] == "host" and record["call"] == "step" and args["step"].startswith(("hang", "spin")):
            moments["stops"].append(at(record))
        elif record["src"] == "host" and record["call"] == "resumed":
            moments["resumes"].append(at(record))
        elif record["src"] == "qmxlite" and record["call"] == "log" and args["message"].startswith("ResponseTimeout "):
            moments["rechecks"].append(at(record))
    return moments


def check_timeline(key, layout, moments):
    """The chart places every marker, span and re-check at its journalled second."""
    entry = next((e for e in layout if e["id"] == key), None)
    check(entry is not None and entry["chart"] is not None and entry["chart"]["width"] > 300,
          "%s: a timeline chart is drawn" % key)
    if not entry or not entry["chart"] or len(entry["ticks"]) < 2:
        check(False, "%s: the chart has a time axis" % key)
        return
    first, last = entry["ticks"][0], entry["ticks"][-1]
    scale = (float(last["label"].split()[0]) - float(first["label"].split()[0])) / (last["x"] - first["x"])
    second = lambda x: float(first["label"].split()[0]) + (x - first["x"]) * scale

    def placed(cls, expected, what):
        shown = sorted(second(m["x"]) for m in entry["markers"] if cls in m["cls"].split())
        check(len(shown) == len(expected) and all(abs(a - b) <= TOLERANCE for a, b in zip(shown, sorted(expected))),
              "%s: %s at %s s, drawn at %s s" % (key, what, ["%.1f" % s for s in sorted(expected)],
                                                  ["%.1f" % s for s in shown]))

    for kind in sorted({k for k, _ in moments["resp"]}):
        placed("resp" + kind, [t for k, t in moments["resp"] if k == kind], "response type %s event" % kind)
    placed("over", moments["over"], "over-limit event")
    placed("doc", moments["doc"], "stack document")
    placed("dump", moments["dump"], "dump program")

    spans = sorted((second(s["left"]), second(s["right"])) for s in entry["spans"])
    hangs = list(zip(moments["stops"], moments["resumes"]))
    check(len(spans) == len(hangs) and all(abs(a[0] - b[0]) <= TOLERANCE and abs(a[1] - b[1]) <= TOLERANCE
                                           for a, b in zip(spans, hangs)),
          "%s: the UI thread's stop drawn as a span %s, expected %s" % (
              key, ["%.1f-%.1f" % s for s in spans], ["%.1f-%.1f" % h for h in hangs]))
    rechecks = sorted(second(r["x"]) for r in entry["rechecks"])
    check(len(rechecks) == len(moments["rechecks"]) and all(
        abs(a - b) <= TOLERANCE for a, b in zip(rechecks, moments["rechecks"])),
          "%s: %d logged re-checks drawn at their seconds" % (key, len(moments["rechecks"])))
    if spans:
        inside = [second(m["x"]) for m in entry["markers"] if {"resp1", "resp2"} & set(m["cls"].split())]
        check(all(spans[0][0] <= t <= spans[0][1] for t in inside),
              "%s: the timeout events lie inside the drawn span" % key)
    stacks = entry["stacks"]
    check(stacks is not None and stacks["width"] > 100 and stacks["left"] >= entry["chart"]["right"] - 1
          and stacks["top"] < entry["chart"]["bottom"],
          "%s: the stack panel stands beside the chart" % key)


def frame_count(work):
    """The frames of all stack documents the journal holds."""
    count = 0
    for name in glob.glob(os.path.join(work, "journal", "vintrasdk-*.jsonl")):
        with open(name, encoding="utf-8") as handle:
            for line in handle:
                record = json.loads(line)
                if record["call"] == "apm_bufFileReport":
                    count += len(json.loads(record["args"]["documents"]["stackwalkinfo.json"])["allFrame"])
    return count


def ended(pid):
    """Whether a process has ended (gone, or a zombie not yet reaped). A
    killed process closes its pipes before its state turns to zombie, so this
    waits a little for that; a live one would sleep for minutes."""
    for _ in range(100):
        try:
            with open("/proc/%d/stat" % pid, encoding="utf-8") as handle:
                state = handle.read().rsplit(")", 1)[1].split()[0]
        except (FileNotFoundError, ProcessLookupError):
            return True
        if state in ("Z", "X"):
            return True
        time.sleep(0.1)
    os.kill(pid, 9)
    return False


def fake_tool(out_dir, name, body):
    path = os.path.join(out_dir, name)
    with open(path, "w", encoding="utf-8") as handle:
        handle.write("#!%s\n%s" % (sys.executable, body))
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
    return path


def main():
    demo_script, fixture, out_dir = [os.path.abspath(a) for a in sys.argv[1:4]]
    os.makedirs(out_dir, exist_ok=True)
    sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
    loader_spec = importlib.util.spec_from_file_location("run_demo", demo_script)
    demo = importlib.util.module_from_spec(loader_spec)
    loader_spec.loader.exec_module(demo)
    # The demo writes the archives into the scenario folders: work on a copy.
    runs = os.path.join(out_dir, "demo_report_runs")
    shutil.rmtree(runs, ignore_errors=True)
    shutil.copytree(fixture, runs)
    works = sorted(os.path.dirname(m) for m in glob.glob(os.path.join(runs, "*", "meta.json")))

    calls = os.path.join(out_dir, "demo_report_tool_calls.jsonl")
    if os.path.exists(calls):
        os.remove(calls)
    tool = fake_tool(out_dir, "demo_report_triage", """import json, os, sys
args = sys.argv[1:]
inputs = [a for i, a in enumerate(args) if not a.startswith("--") and (i == 0 or args[i - 1] != "--symbols")]
with open(%r, "a") as log:
    folders = [os.path.join(i, "archives") for i in inputs]
    log.write(json.dumps({"argv": args, "archives": sorted(
        n for f in folders if os.path.isdir(f) for n in os.listdir(f))}) + "\\n")
text = open(%r).read().replace("@ROOT@", %r)
sys.stdout.write(text)
""" % (calls, os.path.join(fixture, "triage.json"), demo.ROOT))

    results = []
    for work in works:
        result = demo.load_result(work)
        result["frames"] = demo.name_frames(work, result["records"], "/symbols/bin", tool=tool)
        results.append(result)
    with open(calls, encoding="utf-8") as handle:
        made = [json.loads(line) for line in handle]
    with_stacks = [w for w in works if frame_count(w)]
    check(len(with_stacks) == 3 and [c["argv"][:4] for c in made] == [["--json", "--quiet", "--symbols", "/symbols/bin"]] * 3
          and sorted(c["argv"][4:] for c in made) == [[w] for w in with_stacks],
          "the triage tool runs once per scenario with stack documents, with --json --quiet --symbols <bin dir> "
          "<scenario folder>: %s" % [c["argv"] for c in made])
    stuck_call = [c for c in made if c["argv"][-1].endswith("stuck")]
    check(bool(stuck_call) and any("HighFreqStackWalkInfo" in n for n in stuck_call[0]["archives"]),
          "the handed-over documents are packed as archives before the tool runs: %s" % (
              stuck_call[0]["archives"] if stuck_call else None))

    page = os.path.join(out_dir, "demo_report.html")
    demo.html_report(results, page)
    rendered, layout = render(page, out_dir, "demo_report.png")
    check(bool(rendered), "Chromium rendered the report")
    sections = sections_of(rendered)
    check(set(sections) == {"freeze", "longhang", "stuck", "overlimit"},
          "one section per scenario: %s" % sorted(sections))
    for work in works:
        check_timeline(os.path.basename(work), layout, expected_moments(work))

    def stage_order(section):
        return [line.split("resptype=")[1].split()[0] for line in section["timeline"] if "resptype=" in line]

    empty = {"timeline": [], "dump": [], "frames": [], "text": [], "exit": [], "symbolized": [], "legend": []}
    longhang = sections.get("longhang", empty)
    check(stage_order(longhang) == ["2", "1", "0"], "long hang timeline: stages 2, 1, 0 in order (%s)" % stage_order(longhang))
    dump = " ".join(longhang["dump"])
    for argument in ("-tid=0", "-exp=0", "-callfrom=5", "-upload=1", "-dumptype=PERF_PRESPONSE_TIME", "-traceid={"):
        check(argument in dump, "dump command line shows %s" % argument)
    check(any("dump program started -dumptype=PERF_PRESPONSE_TIME" in text for text in longhang["legend"]),
          "the long hang's legend names the dump program's marker")

    freeze = sections.get("freeze", empty)
    check(stage_order(freeze) == ["2", "0"], "short freeze: response timeout then recovery (%s)" % stage_order(freeze))

    stuck = sections.get("stuck", empty)
    check("3" in stage_order(stuck), "stuck UI thread: a high-frequency lag event (resptype 3)")
    frames = stuck["frames"]
    check(any(text == "zyn.exe" for text in frames), "stuck stack names the host module zyn.exe")
    check(any(text.startswith("0x") for text in frames), "stuck stack frames carry offsets")
    chain = [name for name in frames if name.startswith("hostChain")]
    check(chain[:3] == ["hostChainInner", "hostChainMiddle", "hostChainOuter"],
          "the stuck stack shows the host's chain innermost first, named by the tool: %s" % chain[:3])
    check(any("HighFreqStackWalkInfo" in text for text in stuck["text"]), "the high-frequency archive name is shown")
    beside = stuck["symbolized"]
    check(len(beside) >= 3 and beside[0].startswith("hostChainInner standins/hostapp/hostapp.cpp:53")
          and beside[1].startswith("hostChainMiddle standins/hostapp/hostapp.cpp:59"),
          "the stack beside the timeline gives function and source line: %s" % beside[:2])
    check(any("runScript" in line and "inlined: runStep(QString const&) standins/hostapp/hostapp.cpp:236" in line
              for line in beside), "an inlined frame is shown under its caller")
    check(any(line == "Qt5Core.dll+0x21e839 (no symbols: mismatch: Qt5Core.dll in build/bin has another build identity)"
              for line in beside), "a module whose identity does not match shows module+offset and the reason")
    check(any(line == "kernel32.dll+0x293e0 (no symbols: system module)" for line in beside),
          "a system module's frame says why it has no symbols")

    overlimit = sections.get("overlimit", empty)
    check(any("stability_procmon" in line and "MEM_PRIVATEBYTES" in line for line in overlimit["timeline"]),
          "over-limit event names MEM_PRIVATEBYTES")
    check(any("4294967295" in text for text in overlimit["exit"]), "the over-limit kill ends the host with 4294967295")

    # Without the tool, or when it fails, the frames stay module+offset with
    # the reason; the chain names printed by the host never stand in.
    broken = fake_tool(out_dir, "demo_report_triage_broken",
                       "import sys\nsys.stdout.write('{\"hangs\": [')\nsys.stderr.write('symbolizer crashed\\n')\nsys.exit(3)\n")
    for label, tool_path, reason in (
            ("absent", os.path.join(out_dir, "no-such-triage-tool"), "not found"),
            ("failing", broken, "ended with code 3 without a JSON report: symbolizer crashed")):
        stuck_work = os.path.join(runs, "stuck")
        result = demo.load_result(stuck_work)
        result["frames"] = demo.name_frames(stuck_work, result["records"], "/symbols/bin", tool=tool_path)
        degraded = os.path.join(out_dir, "demo_report_%s_tool.html" % label)
        demo.html_report([result], degraded)
        rendered, _ = render(degraded, out_dir)
        section = sections_of(rendered).get("stuck", empty)
        beside = section["symbolized"]
        check(len(beside) == frame_count(stuck_work) and all(re.fullmatch(r"\S+\+0x[0-9a-f]+ \(no symbols: .*%s\)" % re.escape(reason), line)
                                        for line in beside),
              "%s tool: every frame reads module+offset (no symbols: ... %s): %s" % (label, reason, beside[:1]))
        check(bool(re.fullmatch(r"zyn\.exe\+0x160c \(no symbols: triage tool \S*%s %s\)" % (
            re.escape(os.path.basename(tool_path)), re.escape(reason)), beside[0] if beside else "")),
              "%s tool: the reason names the tool: %s" % (label, beside[:1]))
        check(not any("hostChain" in text for text in section["text"]),
              "%s tool: no frame is named from the host's printed addresses" % label)

    # A tool that printed its report but ended with an error code: the frames
    # are named, and the report says how the tool ended.
    grumpy = fake_tool(out_dir, "demo_report_triage_code2", "import sys\nsys.stdout.write(open(%r).read())\n"
                       "sys.stderr.write('2 files skipped\\n')\nsys.exit(2)\n" % os.path.join(fixture, "triage.json"))
    stuck_work = os.path.join(runs, "stuck")
    result = demo.load_result(stuck_work)
    result["frames"] = demo.name_frames(stuck_work, result["records"], "/symbols/bin", tool=grumpy)
    noted = os.path.join(out_dir, "demo_report_tool_code2.html")
    demo.html_report([result], noted)
    rendered, _ = render(noted, out_dir)
    section = sections_of(rendered).get("stuck", empty)
    check(section["symbolized"][:1] and section["symbolized"][0].startswith("hostChainInner")
          and any(re.fullmatch(r"triage tool \S*demo_report_triage_code2 ended with code 2: 2 files skipped", text)
                  for text in section["text"]),
          "a tool ending with code 2 after its report: frames named, the code shown")

    # A tool that never ends, with a child holding its output open: the
    # time-out stops the whole group and the frames stay unnamed.
    child_pid = os.path.join(out_dir, "demo_report_stalled_child.pid")
    stalled = fake_tool(out_dir, "demo_report_triage_stalled", (
        "import subprocess, sys, time\n"
        "child = subprocess.Popen([sys.executable, '-c', 'import time; time.sleep(300)'])\n"
        "open(%r, 'w').write(str(child.pid))\n"
        "time.sleep(300)\n") % child_pid)
    names = demo.resolve_frames([stuck_work], "/symbols/bin", tool=stalled, timeout=3)
    check(bool(re.fullmatch(r"triage tool \S*demo_report_triage_stalled did not finish within 3 s", names.reason or ""))
          and not names.frames,
          "a tool that does not end is stopped at the time-out: %s" % names.reason)
    with open(child_pid, encoding="utf-8") as handle:
        pid = int(handle.read())
    check(ended(pid), "the stalled tool's child was stopped with it")

    lines.append("Totals: %d failed" % len(failures))
    print(lines[-1])
    with open(os.path.join(out_dir, "test_demo_report.txt"), "w", encoding="utf-8") as handle:
        handle.write("\n".join(lines) + "\n")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
