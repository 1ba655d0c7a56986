#!/usr/bin/env python3
"""The monitor at work in a host application, told as a story.

Runs the host application stand-in under Wine through scripted scenarios
(a short freeze that recovers, a long hang with its dump, a UI thread stuck
at one place, an over-limit with kill and relaunch), reads back what the
stand-ins journalled, prints a readable summary as it goes and writes an
HTML report with a timeline of each hang and the captured stacks.

Stack frames are named by the triage tool (scripts/triage.sh) from the
build's symbols; without it they read module+offset with the reason.

Usage: run_demo.py <bin dir> <output dir>   (Wine environment already set up)
       run_demo.py --report <out.html> <bin dir> <scenario folder>...
"""
import base64
import datetime
import html
import json
import os
import shutil
import signal
import subprocess
import sys
import time
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "triage"))
from lagtriage.records import ResponseType  # noqa: E402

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


def reg_file(scenario, temp=None):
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
    if temp:
        # Wine gives every process TEMP and TMP from the user's environment
        # key, whatever the caller passed, so the scenario's own temporary
        # folder (where the block-info directories go) is set there too.
        block(r"HKEY_CURRENT_USER\Environment", {"TEMP": temp, "TMP": temp})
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
        handle.write(reg_file(scenario, win_path(os.path.join(work, "temp"))))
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
    if stack_documents(records):
        say("      naming the stack frames with the triage tool ...")
    result["frames"] = name_frames(work, records, bin_dir)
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


TRIAGE_TOOL = os.path.join(ROOT, "scripts", "triage.sh")
# The first run on a fresh machine may still install the symbolizer.
TRIAGE_TIMEOUT = 900


class FrameNames:
    """Function, source file and line of captured frames, as the triage tool
    resolved them, found by module and offset.

    `reason` is set when the tool gave nothing usable (absent, failed, no
    JSON): every frame then reads module+offset with that reason, so a
    missing tool shows in the summary and the report and never stops the
    demo. `note` tells of a run that gave frames but did not end cleanly."""

    def __init__(self, frames=None, reason=None, note=None):
        self.frames = frames or {}
        self.reason = reason
        self.note = note

    def find(self, module, offset):
        return self.frames.get((str(module).lower(), offset))


def last_line(text):
    lines = [line.strip() for line in (text or "").splitlines() if line.strip()]
    return ": " + lines[-1] if lines else ""


def run_tool(command, timeout):
    """The tool's exit code, stdout and stderr; the tool runs in a process
    group of its own so that a time-out ends its children too, which would
    otherwise hold the output pipes open."""
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                               text=True, errors="replace", cwd=ROOT, start_new_session=True)
    try:
        out, err = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except OSError:
            pass
        process.communicate()
        raise
    return process.returncode, out, err


def resolve_frames(inputs, symbols, tool=TRIAGE_TOOL, timeout=TRIAGE_TIMEOUT):
    """Runs the triage tool over a scenario's folders and indexes its frames."""
    command = [tool, "--json", "--quiet", "--symbols", symbols] + list(inputs)
    shown = os.path.relpath(tool, ROOT) if tool.startswith(ROOT + os.sep) else tool
    try:
        code, out, err = run_tool(command, timeout)
    except FileNotFoundError:
        return FrameNames(reason="triage tool %s not found" % shown)
    except subprocess.TimeoutExpired:
        return FrameNames(reason="triage tool %s did not finish within %d s" % (shown, timeout))
    except OSError as error:
        return FrameNames(reason="triage tool %s could not start: %s" % (shown, error.strerror or error))
    try:
        output = json.loads(out)
    except ValueError:
        return FrameNames(reason="triage tool %s ended with code %d without a JSON report%s" % (
            shown, code, last_line(err)))
    frames = frames_of(output)
    if frames is None:
        return FrameNames(reason="triage tool %s printed JSON without a list of hangs" % shown)
    note = None
    if code != 0:
        note = "triage tool %s ended with code %d%s" % (shown, code, last_line(err))
    return FrameNames(frames, note=note)


def frames_of(output):
    """(module in lower case, offset) -> frame, from the tool's hangs and group
    representatives; None when the output has no list of hangs."""
    if not isinstance(output, dict) or not isinstance(output.get("hangs"), list):
        return None
    hangs = list(output["hangs"])
    for group in output.get("groups") or []:
        if isinstance(group, dict):
            hangs.append(group.get("representative"))
    frames = {}
    for hang in hangs:
        if not isinstance(hang, dict) or not isinstance(hang.get("frames"), list):
            continue
        for frame in hang["frames"]:
            if not isinstance(frame, dict) or not isinstance(frame.get("module"), str):
                continue
            offset = frame.get("offset")
            if not isinstance(offset, int) or isinstance(offset, bool):
                continue
            key = (frame["module"].lower(), offset)
            # One build per scenario, so a module+offset resolves alike
            # everywhere; keep a resolved copy over an unresolved one.
            if key not in frames or (frame.get("symbols") == "ok" and frames[key].get("symbols") != "ok"):
                frames[key] = frame
    return frames


def source_place(entry):
    path, line = entry.get("file"), entry.get("line")
    if not isinstance(path, str) or not path:
        return ""
    path = path.replace("\\", "/")
    if path.startswith(ROOT.replace("\\", "/") + "/"):
        path = os.path.relpath(path, ROOT)
    return "%s:%d" % (path, line) if isinstance(line, int) and not isinstance(line, bool) else path


def named_frame(frame, names):
    """A document's frame as shown: {"raw": module+offset, "function", "place",
    "inlined": [(function, place)...], "missing": why there are no symbols}."""
    module = str(frame.get("ImageName", ""))
    try:
        offset = int(frame.get("offset", 0))
    except (TypeError, ValueError):
        offset = -1
    shown = {"raw": "%s+0x%x" % (module, offset) if offset >= 0 else module + "+?", "module": module,
             "offset": offset, "function": None, "place": "", "inlined": [], "missing": ""}
    if names.reason:
        shown["missing"] = names.reason
        return shown
    found = names.find(module, offset)
    if found is None:
        shown["missing"] = "not in the triage tool's report"
    elif found.get("symbols") == "ok" and isinstance(found.get("function"), str) and found["function"]:
        shown["function"] = found["function"]
        shown["place"] = source_place(found)
        shown["inlined"] = [(entry.get("function") or "?", source_place(entry))
                            for entry in found.get("inlined") or [] if isinstance(entry, dict)]
    else:
        status = found.get("symbols") if isinstance(found.get("symbols"), str) else "unknown"
        shown["missing"] = "system module" if status == "system" else status
    return shown


def frame_text(shown):
    if shown["function"]:
        text = "%s  %s" % (shown["raw"], shown["function"])
        if shown["place"]:
            text += "  " + shown["place"]
        for function, place in shown["inlined"]:
            text += "  [inlined %s %s]" % (function, place)
        return text
    return "%s (no symbols: %s)" % (shown["raw"], shown["missing"])


def stack_documents(records):
    """(record, its parsed stack-walk document or {}) for each handed-over document pair."""
    return [(record, stack_document(args_of(record)) or {}) for record in records
            if record.get("src") == "vintrasdk" and record.get("call") == "apm_bufFileReport"]


def write_archives(work, records):
    """Packs each handed-over document pair into its named archive, as the
    monitoring library's packer would, for the triage tool to read."""
    folder = os.path.join(work, "archives")
    for record, _ in stack_documents(records):
        args = args_of(record)
        name = os.path.basename(str(args.get("archiveName", "")).replace("\\", "/"))
        documents = args.get("documents")
        if not name or not isinstance(documents, dict):
            continue
        os.makedirs(folder, exist_ok=True)
        with zipfile.ZipFile(os.path.join(folder, name), "w", zipfile.ZIP_DEFLATED) as archive:
            for member, text in sorted(documents.items()):
                if isinstance(text, str):
                    archive.writestr(os.path.basename(member), text.encode("utf-8"))


def name_frames(work, records, symbols, tool=TRIAGE_TOOL, timeout=TRIAGE_TIMEOUT):
    """Packs a finished scenario's documents and has the triage tool name their
    frames; a scenario without stack documents has nothing to name."""
    if not stack_documents(records):
        return FrameNames()
    write_archives(work, records)
    return resolve_frames([work], symbols, tool, timeout)


def summarize(result):
    records = result["records"]
    names = result.get("frames") or FrameNames(reason="not symbolized")
    events = [args_of(r) for r in records if r.get("call") == "postGeneralEvent"]
    docs = stack_documents(records)
    dumps = [args_of(r) for r in records if r.get("src") == "faultsnap" and r.get("call") == "started"]
    say("      summary: %d events, %d stack documents, %d dump programs, exit code %s" % (
        len(events), len(docs), len(dumps), exit_text(result["exit"])))
    if names.note:
        say("      (%s)" % names.note)
    for record, stack in docs:
        frames = stack.get("allFrame") or []
        say("      stack %s: %d frames, chain %s" % (args_of(record).get("archiveName"), len(frames), stack.get("chainid", "")))
        for frame in frames[:6]:
            say("          " + frame_text(named_frame(frame, names)))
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


UI_STOPS = ("hang", "spin", "lockheap")
# Lanes of a scenario's timeline, top to bottom: (kind of marker, label).
LANES = (("ui", "UI thread"), ("event", "events"), ("doc", "documents"), ("dump", "dump programs"),
         ("host", "host"))


def stage_of(resptype):
    """The hang stage a response event's "resptype" text reports, "?" for another."""
    kind = ResponseType.parse(resptype)
    return kind.stage if kind is not None else "?"


def seconds(record, started):
    return record.get("t", 0) / 1000.0 - started


def timeline(result):
    """What a scenario's timeline draws, in seconds since the scenario started:
    the spans in which the UI thread did not pump, the monitor's logged
    re-checks and one marker per event, document, dump program and host
    life event."""
    started, records = result["started"], result["records"]
    spans, rechecks, markers = [], [], []
    stopped = {}
    for record in records:
        src, call, args, at = record.get("src"), record.get("call"), args_of(record), seconds(record, started)
        if src == "host" and call == "step" and str(args.get("step", "")).split(" ")[0] in UI_STOPS:
            stopped[record.get("pid")] = (at, args.get("step"))
        elif src == "host" and call == "resumed" and record.get("pid") in stopped:
            begin, step = stopped.pop(record.get("pid"))
            spans.append({"from": begin, "to": at, "recovered": True,
                          "label": "UI thread stopped (%s) from %.1f s to %.1f s" % (step, begin, at)})
        elif src == "qmxlite" and call == "log":
            message = str(args.get("message", ""))
            for prefix, outcome in (("ResponseTimeout Detected, time: ", "still hung"),
                                    ("ResponseTimeout Recovered, time: ", "answers again")):
                if message.startswith(prefix):
                    rechecks.append({"at": at, "label": "%.1f s: re-check at hang second %s, %s" % (
                        at, message[len(prefix):], outcome)})
        elif src == "qmxlite" and call == "postGeneralEvent":
            fields = args.get("fields", {})
            if args.get("name") == "stability_procmonresponse":
                kind = str(fields.get("resptype"))
                markers.append({"lane": "event", "kind": "resp resp%s" % kind, "at": at, "short": kind,
                                "label": "%.1f s: response type %s (%s) at hang second %s" % (
                                    at, kind, stage_of(kind), fields.get("resptime"))})
            else:
                markers.append({"lane": "event", "kind": "over", "at": at, "short": "limit",
                                "label": "%.1f s: %s %s, post action %s" % (
                                    at, args.get("name"), fields.get("overlimit", ""), fields.get("postact", ""))})
        elif src == "vintrasdk":
            document = call == "apm_bufFileReport"
            what = args.get("archiveName", args.get("name", ""))
            markers.append({"lane": "doc", "kind": "doc" if document else "apm", "at": at,
                            "short": "stack" if document else "APM",
                            "label": "%.1f s: %s %s" % (at, "stack document" if document else "APM " + str(call), what)})
        elif src == "faultsnap" and call == "started":
            tag = [a for a in args.get("arguments", []) if str(a).startswith("-dumptype=")]
            markers.append({"lane": "dump", "kind": "dump", "at": at, "short": "dump",
                            "label": "%.1f s: dump program started %s" % (at, " ".join(tag))})
        elif src in ("host", "launcher"):
            line = progress_line(record, started)
            if src == "host" and call == "exit":
                line = "host ended with exit code %s" % exit_text(args.get("code"))
            if line and not line.startswith("host: "):
                markers.append({"lane": "host", "kind": "host", "at": at, "short": "",
                                "label": "%.1f s: %s" % (at, line)})
    end = max([seconds(r, started) for r in records] + [1.0])
    for pid, (begin, step) in stopped.items():
        spans.append({"from": begin, "to": end, "recovered": False,
                      "label": "UI thread stopped (%s) from %.1f s, not resumed by the end" % (step, begin)})
    return {"end": end, "spans": spans, "rechecks": rechecks, "markers": markers}


def timeline_svg(result):
    line = timeline(result)
    step = 5 if line["end"] <= 60 else 10
    span = step * (int(line["end"] // step) + 1)
    left, width, lane_height = 130, 960, 34
    lanes = [key for key, _ in LANES if key == "ui" or any(m["lane"] == key for m in line["markers"])]
    height = 24 + lane_height * len(lanes)

    def x(at):
        return left + (width - left - 20) * max(0.0, at) / span

    def y(key):
        return 12 + lane_height * lanes.index(key) + lane_height / 2

    out = ["<svg class='chart' viewBox='0 0 %d %d' width='100%%' role='img' aria-label='timeline'>" % (width, height)]
    for key, label in LANES:
        if key in lanes:
            out.append("<text class='lane' x='4' y='%.1f'>%s</text>" % (y(key) + 4, label))
            out.append("<line class='laneline' x1='%d' x2='%d' y1='%.1f' y2='%.1f'/>" % (left, width - 20, y(key), y(key)))
    for tick in range(0, span + 1, step):
        out.append("<g class='tick'><line x1='%.1f' x2='%.1f' y1='8' y2='%d'/><text x='%.1f' y='%d'>%d s</text></g>" % (
            x(tick), x(tick), height - 14, x(tick), height - 2, tick))
    for hang in line["spans"]:
        out.append("<rect class='span%s' x='%.1f' y='%.1f' width='%.1f' height='16'><title>%s</title></rect>" % (
            "" if hang["recovered"] else " open", x(hang["from"]), y("ui") - 8,
            max(1.0, x(hang["to"]) - x(hang["from"])), html.escape(hang["label"])))
    for recheck in line["rechecks"]:
        out.append("<line class='recheck' x1='%.1f' x2='%.1f' y1='%.1f' y2='%.1f'><title>%s</title></line>" % (
            x(recheck["at"]), x(recheck["at"]), y("ui") - 13, y("ui") + 13, html.escape(recheck["label"])))
    for marker in line["markers"]:
        cx, cy = x(marker["at"]), y(marker["lane"])
        if marker["lane"] == "doc":
            shape = "<rect class='dot' x='%.1f' y='%.1f' width='12' height='12'/>" % (cx - 6, cy - 6)
        elif marker["lane"] == "dump":
            shape = "<path class='dot' d='M%.1f %.1fl7 7l-7 7l-7 -7z'/>" % (cx, cy - 7)
        else:
            shape = "<circle class='dot' cx='%.1f' cy='%.1f' r='6'/>" % (cx, cy)
        out.append("<g class='marker %s'><title>%s</title>%s<text class='short' x='%.1f' y='%.1f'>%s</text></g>" % (
            marker["kind"], html.escape(marker["label"]), shape, cx + 8, cy - 7, html.escape(marker["short"])))
    out.append("</svg>")
    out.append("<p class='caption'>The bar is the time the UI thread did not pump messages; the strokes on it "
               "are the monitor's re-checks as its log records them (from the response timeout on). Markers: "
               "events (the number is the response type), stack documents, dump programs and the host's own "
               "end and relaunch. Hover over a marker for its details.</p>")
    out.append("<ul class='legend'>")
    for item in sorted([dict(m, cls="marker-item") for m in line["markers"]] +
                       [dict(h, at=h["from"], cls="span-item") for h in line["spans"]], key=lambda m: m["at"]):
        out.append("<li class='%s'>%s</li>" % (item["cls"], html.escape(item["label"])))
    out.append("</ul>")
    return "\n".join(out)


def stack_panel(result):
    """The symbolized stacks beside the timeline, innermost frame first."""
    names = result.get("frames") or FrameNames(reason="not symbolized")
    out = ["<div class='stacks'>"]
    if names.note:
        out.append("<p class='note'>%s</p>" % html.escape(names.note))
    documents = stack_documents(result["records"])
    if not documents:
        out.append("<p>No stack document in this scenario.</p>")
    for record, stack in documents:
        out.append("<h4>%.1f s: <code>%s</code></h4><ol class='symbolized' start='0'>" % (
            seconds(record, result["started"]), html.escape(args_of(record).get("archiveName", ""))))
        for frame in stack.get("allFrame") or []:
            shown = named_frame(frame, names)
            if shown["function"]:
                inner = "".join("<div class='inlined'>inlined: <span class='fn'>%s</span> <span class='src'>%s</span></div>" % (
                    html.escape(function), html.escape(place)) for function, place in shown["inlined"])
                out.append("<li class='sym'><span class='fn'>%s</span> <span class='src'>%s</span>%s</li>" % (
                    html.escape(shown["function"]), html.escape(shown["place"]), inner))
            else:
                out.append("<li class='nosym'><span class='raw'>%s</span> <span class='why'>(no symbols: %s)</span></li>" % (
                    html.escape(shown["raw"]), html.escape(shown["missing"])))
        out.append("</ol>")
    out.append("</div>")
    return "\n".join(out)


STYLE = ("body{font-family:sans-serif;margin:2em;max-width:90em}"
         "h2{border-bottom:1px solid #ccc}.view{display:flex;gap:1.5em;align-items:flex-start}"
         ".view>.when{flex:3;min-width:0}.view>.stacks{flex:2;font-size:85%}"
         ".stacks ol{font-family:monospace;padding-left:2.5em;margin:.3em 0}.stacks .src{color:#666}"
         ".stacks .why{color:#a30}.inlined{padding-left:1em;color:#555}.note{color:#a30}"
         ".caption{font-size:85%;color:#555;margin:.3em 0}.chart{font-size:12px;background:#fafafa;border:1px solid #ddd}"
         ".chart .lane{fill:#333;font-weight:bold}.chart .laneline{stroke:#ddd}"
         ".chart .tick line{stroke:#eee}.chart .tick text{fill:#666;text-anchor:middle}"
         ".chart .span{fill:#f6b26b}.chart .span.open{fill:#e06666}.chart .recheck{stroke:#444;stroke-width:1.5}"
         ".chart .resp .dot{fill:#a30}.chart .resp0 .dot{fill:#393}.chart .over .dot{fill:#a0a}"
         ".chart .doc .dot,.chart .apm .dot{fill:#060}.chart .dump .dot{fill:#06a}.chart .host .dot{fill:#888}"
         ".chart .short{fill:#333}.legend{font-size:85%;columns:2}"
         ".log{border-left:3px solid #36c;margin:1em 0;padding-left:1em}"
         ".ev{margin:.3em 0}.t{display:inline-block;width:5em;color:#666}"
         ".resp{color:#a30}.over{color:#a0a}.doc{color:#060}.dump{color:#06a}"
         "table{border-collapse:collapse}td,th{border:1px solid #ccc;padding:2px 6px;font-size:90%}"
         "code{font-size:90%}")


def html_report(results, path):
    parts = ["<!DOCTYPE html><html><head><meta charset='utf-8'><title>lagscout demo report</title>",
             "<style>%s</style></head><body>" % STYLE,
             "<h1>lagscout demo report</h1>",
             "<p>Generated %s. Each scenario ran the host application stand-in under Wine with "
             "lagscout.dll loaded; everything below was read back from what the suite's stand-ins "
             "received. Stack frames are named by the triage tool (<code>scripts/triage.sh</code>) "
             "from the build's own symbols.</p>" % html.escape(datetime.datetime.now().isoformat(timespec="seconds"))]
    for result in results:
        scenario = result["scenario"]
        names = result.get("frames") or FrameNames(reason="not symbolized")
        parts.append("<section class='scenario' id='%s'><h2>%s</h2><p>%s</p>" % (
            html.escape(scenario.key), html.escape(scenario.title), html.escape(scenario.story)))
        parts.append("<p>Host exit code: <b class='exit'>%s</b></p>" % html.escape(exit_text(result["exit"])))
        parts.append("<div class='view'><div class='when'>%s</div>%s</div>" % (timeline_svg(result), stack_panel(result)))
        parts.append("<details><summary>Journal lines</summary><div class='log'>")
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
                cls, seconds(record, result["started"]), html.escape(line)))
        parts.append("</div></details>")
        for record in result["records"]:
            if record.get("call") == "postGeneralEvent":
                args = args_of(record)
                parts.append("<h3>Event %s</h3><table class='fields'>" % html.escape(args.get("name", "")))
                for key, value in sorted(args.get("fields", {}).items()):
                    parts.append("<tr><th>%s</th><td>%s</td></tr>" % (html.escape(key), html.escape(str(value))))
                parts.append("</table>")
        for record, stack in stack_documents(result["records"]):
            args = args_of(record)
            parts.append("<h3>Stack document <code>%s</code></h3>" % html.escape(args.get("archiveName", "")))
            parts.append("<p>Chain: <code class='chain'>%s</code></p><table class='stack'>"
                         "<tr><th>#</th><th>module</th><th>offset</th><th>function</th><th>source</th></tr>" % html.escape(
                             str(stack.get("chainid", ""))))
            for number, frame in enumerate(stack.get("allFrame") or []):
                shown = named_frame(frame, names)
                function = shown["function"] or "(no symbols: %s)" % shown["missing"]
                parts.append("<tr class='frame'><td>%d</td><td>%s</td><td>0x%x</td><td>%s</td><td>%s</td></tr>" % (
                    number, html.escape(shown["module"]), max(shown["offset"], 0), html.escape(function),
                    html.escape(shown["place"])))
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
                 "apart are the same, so a lag event carries the stuck stack, its frames named by the triage tool.",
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
