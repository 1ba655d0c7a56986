#!/usr/bin/env python3
"""Renders the demo's HTML report in headless Chromium and checks what it
shows: one section per scenario, the hang timeline with its stage events in
order, the captured stack named by module and offset, the dump program's
command line and the exit code of the over-limit kill.

Usage: test_report.py <run_demo.py> <fixture folder> <output folder>
"""
import glob
import html.parser
import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile

failures = []


def check(condition, message):
    print(("PASS   : " if condition else "FAIL!  : ") + message)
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
            self.current = {"id": attrs.get("id"), "text": [], "timeline": [], "frames": [], "dump": [], "exit": []}
            self.sections.append(self.current)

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


def render(page, out_dir):
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if not chromium:
        check(False, "headless Chromium is installed")
        return None
    profile = tempfile.mkdtemp()
    flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
             "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile]
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        flags.append("--no-sandbox")
    url = "file://" + os.path.abspath(page)
    dom = subprocess.run([chromium] + flags + ["--dump-dom", url], capture_output=True, text=True, timeout=90)
    subprocess.run([chromium] + flags + ["--window-size=1200,2400",
                    "--screenshot=" + os.path.join(out_dir, "demo_report.png"), url],
                   capture_output=True, timeout=90)
    shutil.rmtree(profile, ignore_errors=True)
    return dom.stdout


def main():
    demo_script, fixture, out_dir = sys.argv[1:4]
    os.makedirs(out_dir, exist_ok=True)
    loader_spec = importlib.util.spec_from_file_location("run_demo", demo_script)
    demo = importlib.util.module_from_spec(loader_spec)
    loader_spec.loader.exec_module(demo)
    scenarios = sorted(glob.glob(os.path.join(fixture, "*", "meta.json")))
    page = os.path.join(out_dir, "demo_report.html")
    demo.html_report([demo.load_result(os.path.dirname(m)) for m in scenarios], page)

    rendered = render(page, out_dir)
    check(bool(rendered), "Chromium rendered the report")
    parser = Dom()
    parser.feed(rendered or "")
    sections = {s["id"]: s for s in parser.sections}
    check(set(sections) == {"freeze", "longhang", "stuck", "overlimit"},
          "one section per scenario: %s" % sorted(sections))

    def stage_order(section):
        return [line.split("resptype=")[1].split()[0] for line in section["timeline"] if "resptype=" in line]

    longhang = sections.get("longhang", {"timeline": [], "dump": []})
    check(stage_order(longhang) == ["2", "1", "0"], "long hang timeline: stages 2, 1, 0 in order (%s)" % stage_order(longhang))
    dump = " ".join(longhang["dump"])
    for argument in ("-tid=0", "-exp=0", "-callfrom=5", "-upload=1", "-dumptype=PERF_PRESPONSE_TIME", "-traceid={"):
        check(argument in dump, "dump command line shows %s" % argument)

    freeze = sections.get("freeze", {"timeline": []})
    check(stage_order(freeze) == ["2", "0"], "short freeze: response timeout then recovery (%s)" % stage_order(freeze))

    stuck = sections.get("stuck", {"timeline": [], "frames": [], "text": []})
    check("3" in stage_order(stuck), "stuck UI thread: a high-frequency lag event (resptype 3)")
    frames = stuck["frames"]
    check(any(text == "zyn.exe" for text in frames), "stuck stack names the host module zyn.exe")
    check(any(text.startswith("0x") for text in frames), "stuck stack frames carry offsets")
    check(frames.count("hostChainInner") >= 1 and frames.index("hostChainInner") < frames.index("hostChainOuter"),
          "the stuck stack shows the host's chain innermost first")
    check(any("HighFreqStackWalkInfo" in text for text in stuck["text"]), "the high-frequency archive name is shown")

    overlimit = sections.get("overlimit", {"timeline": [], "exit": []})
    check(any("stability_procmon" in line and "MEM_PRIVATEBYTES" in line for line in overlimit["timeline"]),
          "over-limit event names MEM_PRIVATEBYTES")
    check(any("4294967295" in text for text in overlimit["exit"]), "the over-limit kill ends the host with 4294967295")

    print("Totals: %d failed" % len(failures))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
