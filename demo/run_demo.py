#!/usr/bin/env python3
"""The monitor at work in a host application, told as a story.

Runs the host application stand-in under Wine through scripted scenarios
(a short freeze that recovers, a long hang with its dump, a UI thread stuck
at one place, an over-limit with kill and relaunch), reads back what the
stand-ins journalled, prints a readable summary as it goes and writes an
HTML report with a timeline of each hang and the captured stacks.

Usage: run_demo.py <bin dir> <output dir>   (Wine environment already set up)
"""
import base64
import datetime
import html
import json
import os
import shutil
import subprocess
import sys
import time

PLUGIN_KEY = r"HKEY_CURRENT_USER\Software\Tarnwell\Viveze\6.0\plugins\lagscout"


def win_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def say(text=""):
    print(text, flush=True)


class Scenario:
    def __init__(self, key, title, story, settings, app_settings, script, arguments=(), timeout=120,
                 program="zyn.exe", environment=None, expect_exit=None):
        self.key, self.title, self.story = key, title, story
        self.settings, self.app_settings = settings, app_settings
        self.script, self.arguments = script, list(arguments)
        self.timeout, self.program = timeout, program
        self.environment = environment or {}
        self.expect_exit = expect_exit


def reg_file(scenario):
    lines = ["Windows Registry Editor Version 5.00", "",
             r"[-HKEY_CURRENT_USER\Software\Tarnwell]", "", r"[-HKEY_CURRENT_USER\Software\tarnwell]", ""]

    def block(key, values):
        lines.append("[%s]" % key)
        for name, value in values.items():
            if isinstance(value, int):
                lines.append('"%s"=dword:%08x' % (name, value))
            else:
                lines.append('"%s"="%s"' % (name, value.replace("\\", "\\\\")))
        lines.append("")

    block(PLUGIN_KEY, scenario.settings)
    if scenario.app_settings:
        block(PLUGIN_KEY + "\\zyn", scenario.app_settings)
    return "\r\n".join(lines) + "\r\n"


def read_journal(folder):
    records = []
    if not os.path.isdir(folder):
        return records
    for name in os.listdir(folder):
        if not name.endswith(".jsonl"):
            continue
        with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as handle:
            for line in handle:
                line = line.strip()
                if line:
                    try:
                        records.append(json.loads(line))
                    except json.JSONDecodeError:
                        pass
    records.sort(key=lambda r: (r.get("t", 0), r.get("pid", 0), r.get("seq", 0)))
    return records


def run_scenario(scenario, bin_dir, out_dir, index, total):
    work = os.path.join(out_dir, scenario.key)
    shutil.rmtree(work, ignore_errors=True)
    for sub in ("journal", "office", "home", "temp", "plugins"):
        os.makedirs(os.path.join(work, sub), exist_ok=True)
    say("[%d/%d] %s" % (index, total, scenario.title))
    say("      " + scenario.story)
    relaunch = os.path.join(work, "relaunch.txt")
    with open(relaunch, "w", encoding="utf-8") as handle:
        handle.write("pump 2000\nquit\n")
    command_text = "$PATH_APP$ --script " + win_path(relaunch)
    for values in (scenario.settings, scenario.app_settings):
        for name, value in values.items():
            if isinstance(value, str) and "{RELAUNCH}" in value:
                values[name] = value.replace("{RELAUNCH}", base64.b64encode(command_text.encode("utf-8")).decode("ascii"))
    with open(os.path.join(work, "settings.reg"), "w", encoding="utf-16") as handle:
        handle.write(reg_file(scenario))
    subprocess.run(["wine", "regedit", "/S", win_path(os.path.join(work, "settings.reg"))],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    with open(os.path.join(work, "script.txt"), "w", encoding="utf-8") as handle:
        handle.write("\n".join(scenario.script))

    env = dict(os.environ)
    env.update({
        "LAGSCOUT_JOURNAL": win_path(os.path.join(work, "journal")),
        "LAGSCOUT_LUMO_ROOT": win_path(work),
        "TEMP": win_path(os.path.join(work, "temp")),
        "TMP": win_path(os.path.join(work, "temp")),
    })
    env.update(scenario.environment)
    started = time.time()
    command = ["wine", os.path.join(bin_dir, "hostrunner.exe"), win_path(os.path.join(bin_dir, scenario.program)), "--script",
               win_path(os.path.join(work, "script.txt"))] + scenario.arguments
    process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    journal_dir = os.path.join(work, "journal")
    seen = 0
    deadline = started + scenario.timeout
    while process.poll() is None and time.time() < deadline:
        time.sleep(0.5)
        records = read_journal(journal_dir)
        for record in records[seen:]:
            line = progress_line(record, started)
            if line:
                say("      %5.1fs  %s" % (record.get("t", 0) / 1000.0 - started, line))
        seen = len(records)
    if process.poll() is None:
        process.kill()
        say("      (the host did not end within %d s and was stopped)" % scenario.timeout)
    # A relaunched host or a dump program may still be finishing.
    settle = time.time() + 20
    while time.time() < settle:
        time.sleep(0.5)
        records = read_journal(journal_dir)
        if len(records) == seen and not relaunch_pending(records):
            break
        for record in records[seen:]:
            line = progress_line(record, started)
            if line:
                say("      %5.1fs  %s" % (record.get("t", 0) / 1000.0 - started, line))
        seen = len(records)
    records = read_journal(journal_dir)
    exits = [r for r in records if r.get("src") == "runner" and r.get("call") == "exit"]
    code = int(args_of(exits[-1]).get("code")) if exits else process.returncode
    result = {"scenario": scenario, "records": records, "started": started,
              "exit": code, "temp": os.path.join(work, "temp")}
    with open(os.path.join(work, "meta.json"), "w", encoding="utf-8") as handle:
        json.dump({"key": scenario.key, "title": scenario.title, "story": scenario.story,
                   "started": started, "exit": code}, handle)
    summarize(result)
    return result


def load_result(work):
    """A finished scenario's result from its folder (meta.json and journal)."""
    with open(os.path.join(work, "meta.json"), encoding="utf-8") as handle:
        meta = json.load(handle)
    scenario = Scenario(meta["key"], meta["title"], meta["story"], {}, {}, [])
    return {"scenario": scenario, "records": read_journal(os.path.join(work, "journal")),
            "started": meta["started"], "exit": meta["exit"], "temp": os.path.join(work, "temp")}


def relaunch_pending(records):
    relaunches = [r for r in records if r.get("call") == "StartDetach" and "restarthelper" in " ".join(
        r.get("args", {}).get("arguments", []))]
    helper_exits = [r for r in records if r.get("src") == "launcher" and r.get("call") == "exit"]
    return len(relaunches) > len(helper_exits)


def args_of(record):
    return record.get("args", {})


def progress_line(record, started):
    src, call, args = record.get("src"), record.get("call"), args_of(record)
    if src == "host" and call == "step":
        step = args.get("step", "")
        if step.startswith(("hang", "spin", "alloc", "lockheap", "accept", "quit")):
            return "host: " + step
    if src == "qmxlite" and call == "postGeneralEvent":
        fields = args.get("fields", {})
        if args.get("name") == "stability_procmonresponse":
            return "event stability_procmonresponse resptype=%s resptime=%s times=%s" % (
                fields.get("resptype"), fields.get("resptime"), fields.get("times"))
        return "event %s %s" % (args.get("name"), fields.get("overlimit", ""))
    if src == "qmxlite" and call == "log":
        return "log [%s] %s" % (args.get("level"), args.get("message"))
    if src == "vintrasdk":
        return "APM %s %s" % (call, args.get("archiveName", args.get("name", "")))
    if src == "faultsnap" and call == "started":
        return "dump program started: " + " ".join(args.get("arguments", []))
    if src == "launcher" and call == "run":
        return "launcher runs the restart helper"
    if src == "launcher" and call == "exit":
        return "restart helper ended with code %s" % args.get("code")
    if src == "host" and call == "started" and "relaunch.txt" in args.get("commandLine", ""):
        return "host relaunched: " + args.get("commandLine", "")
    return None


def host_functions(records):
    """The host's known chain functions as (offset in zyn.exe, name), from its start record."""
    for record in records:
        if record.get("src") == "host" and record.get("call") == "started":
            args = args_of(record)
            base = int(args.get("moduleBase", "0"), 16)
            names = ("hostChainInner", "hostChainMiddle", "hostChainOuter", "hostChainHeapLocked")
            return sorted((int(args[name], 16) - base, name) for name in names if name in args)
    return []


def frame_name(frame, functions):
    """module+offset, with the host function the return address lies in when it is one of the chain."""
    offset = int(frame.get("offset", 0))
    text = "%s+0x%x" % (frame.get("ImageName"), offset)
    if frame.get("ImageName") == "zyn.exe":
        bounds = [start for start, _ in functions[1:]] + [functions[-1][0] + 0x80] if functions else []
        inside = [name for (start, name), end in zip(functions, bounds) if start <= offset < end]
        if inside:
            text += " (in %s)" % inside[-1]
    return text


def summarize(result):
    records = result["records"]
    events = [args_of(r) for r in records if r.get("call") == "postGeneralEvent"]
    docs = [args_of(r) for r in records if r.get("src") == "vintrasdk" and r.get("call") == "apm_bufFileReport"]
    dumps = [args_of(r) for r in records if r.get("src") == "faultsnap" and r.get("call") == "started"]
    say("      summary: %d events, %d stack documents, %d dump programs, exit code %s" % (
        len(events), len(docs), len(dumps), exit_text(result["exit"])))
    for doc in docs:
        stack = stack_document(doc)
        frames = (stack or {}).get("allFrame") or []
        say("      stack %s: %d frames, chain %s" % (doc.get("archiveName"), len(frames), (stack or {}).get("chainid", "")))
        functions = host_functions(records)
        for frame in frames[:6]:
            say("          " + frame_name(frame, functions))
    say()


def exit_text(code):
    if code is None:
        return "-"
    return "%d (0x%08x)" % (code, code & 0xFFFFFFFF)


def stack_document(doc):
    documents = doc.get("documents", {})
    text = documents.get("stackwalkinfo.json")
    if not text:
        return None
    try:
        return json.loads(text)
    except (TypeError, json.JSONDecodeError):
        return None


def html_report(results, path):
    parts = ["<!DOCTYPE html><html><head><meta charset='utf-8'><title>lagscout demo report</title>",
             "<style>body{font-family:sans-serif;margin:2em;max-width:70em}"
             "h2{border-bottom:1px solid #ccc}.timeline{border-left:3px solid #36c;margin:1em 0;padding-left:1em}"
             ".ev{margin:.3em 0}.t{display:inline-block;width:5em;color:#666}"
             ".resp{color:#a30}.over{color:#a0a}.doc{color:#060}.dump{color:#06a}"
             "table{border-collapse:collapse}td,th{border:1px solid #ccc;padding:2px 6px;font-size:90%}"
             "code{font-size:90%}</style></head><body>",
             "<h1>lagscout demo report</h1>",
             "<p>Generated %s. Each scenario ran the host application stand-in under Wine with "
             "lagscout.dll loaded; everything below was read back from what the suite's stand-ins "
             "received.</p>" % html.escape(datetime.datetime.now().isoformat(timespec="seconds"))]
    for result in results:
        scenario = result["scenario"]
        parts.append("<section class='scenario' id='%s'><h2>%s</h2><p>%s</p>" % (
            scenario.key, html.escape(scenario.title), html.escape(scenario.story)))
        parts.append("<p>Host exit code: <b class='exit'>%s</b></p>" % html.escape(exit_text(result["exit"])))
        parts.append("<div class='timeline'>")
        for record in result["records"]:
            line = progress_line(record, result["started"])
            if not line:
                continue
            cls = "ev"
            if "procmonresponse" in line:
                cls += " resp"
            elif "stability_procmon" in line:
                cls += " over"
            elif line.startswith("APM"):
                cls += " doc"
            elif line.startswith("dump"):
                cls += " dump"
            parts.append("<div class='%s'><span class='t'>%.1f s</span>%s</div>" % (
                cls, record.get("t", 0) / 1000.0 - result["started"], html.escape(line)))
        parts.append("</div>")
        for record in result["records"]:
            if record.get("call") == "postGeneralEvent":
                args = args_of(record)
                parts.append("<h3>Event %s</h3><table class='fields'>" % html.escape(args.get("name", "")))
                for key, value in sorted(args.get("fields", {}).items()):
                    parts.append("<tr><th>%s</th><td>%s</td></tr>" % (html.escape(key), html.escape(str(value))))
                parts.append("</table>")
        for record in result["records"]:
            if record.get("src") == "vintrasdk" and record.get("call") == "apm_bufFileReport":
                args = args_of(record)
                stack = stack_document(args) or {}
                parts.append("<h3>Stack document <code>%s</code></h3>" % html.escape(args.get("archiveName", "")))
                parts.append("<p>Chain: <code class='chain'>%s</code></p><table class='stack'>"
                             "<tr><th>#</th><th>module</th><th>offset</th><th>host function</th></tr>" % html.escape(stack.get("chainid", "")))
                functions = host_functions(result["records"])
                for number, frame in enumerate(stack.get("allFrame") or []):
                    named = frame_name(frame, functions)
                    where = named.split(" (in ")[1].rstrip(")") if " (in " in named else ""
                    parts.append("<tr class='frame'><td>%d</td><td>%s</td><td>0x%x</td><td>%s</td></tr>" % (
                        number, html.escape(frame.get("ImageName", "")), int(frame.get("offset", 0)), html.escape(where)))
                parts.append("</table>")
        for record in result["records"]:
            if record.get("src") == "faultsnap" and record.get("call") == "started":
                parts.append("<h3>Dump program</h3><p><code class='dumpcmd'>%s</code></p>" % html.escape(
                    " ".join(args_of(record).get("arguments", []))))
        parts.append("</section>")
    parts.append("</body></html>")
    with open(path, "w", encoding="utf-8") as handle:
        handle.write("\n".join(parts))


def scenarios():
    quick = {"responseRate": 5000, "responseRateHigh": 1000, "responseTimeoutRate": 3000,
             "detectionTimeoutRate": 8000, "responseStartStackWalkPercent": "1,1",
             "highFreqDetEnabled": 0}
    # A start command line carries each application's own arguments in a group.
    start = 'accept zyn.exe "zyn!/PRESPONSE_TIME /qmxlog"'
    return [
        Scenario("freeze", "A short freeze that recovers",
                 "The UI thread stops pumping for about 14 s; the monitor finds the hung window, reports the "
                 "response timeout with a stack-walk document, and the recovery.",
                 dict(quick), {}, ["pump 500", start, "pump 1500", "hang 14000", "pump 4000", "quit"]),
        Scenario("longhang", "A long hang through the response and detection timeouts, with its dump",
                 "The UI thread blocks for about 24 s: response timeout, detection timeout with the wait chain, "
                 "block-info directory and the crash-dump program, then recovery.",
                 dict(quick, responseDumpPercent="1,1"), {},
                 ["pump 500", start, "pump 1500", "hang 24000", "pump 4000", "quit"]),
        Scenario("stuck", "A UI thread stuck at one place",
                 "High-frequency detection: the window does not answer WM_NULL and two stack captures one pass "
                 "apart are the same, so a lag event carries the stuck stack named by module and offset.",
                 dict(quick, highFreqDetEnabled=1, responseHighFreqDetPercent="1,1"), {},
                 ["pump 500", start, "pump 1500", "hang 16000", "pump 3000", "quit"]),
        Scenario("overlimit", "An over-limit with kill and relaunch",
                 "Private memory grows past a terminable limit; after a confirmed phase the monitor reports "
                 "the over-limit, launches the restart helper and ends the process; the helper relaunches it.",
                 {"sampleRate": 2000, "sampleRateHigh": 1000, "userestart": "2:60:{RELAUNCH}"}, {},
                 ["pump 500", 'accept zyn.exe "zyn!/MEM_PRIVATEBYTES=64 /Terminable=MEM_PRIVATEBYTES /avgtimes=3 /qmxlog"',
                  "pump 1000", "alloc 160", "pump 30000", "quit"],
                 timeout=90),
    ]


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "--report":
        # --report <out.html> <scenario folder>...: the report alone, from finished runs.
        html_report([load_result(work) for work in sys.argv[3:]], sys.argv[2])
        return
    bin_dir, out_dir = sys.argv[1], sys.argv[2]
    os.makedirs(out_dir, exist_ok=True)
    say("lagscout demo: the monitor at work inside a host application (under Wine)")
    say()
    results = []
    chosen = scenarios()
    only = os.environ.get("LAGSCOUT_DEMO_ONLY")
    if only:
        chosen = [s for s in chosen if s.key in only.split(",")]
    for index, scenario in enumerate(chosen, 1):
        results.append(run_scenario(scenario, bin_dir, out_dir, index, len(chosen)))
    report = os.path.join(out_dir, "report.html")
    html_report(results, report)
    say("HTML report: %s" % report)


if __name__ == "__main__":
    main()
