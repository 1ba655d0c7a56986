"""What the stand-ins journalled during a scenario, read back: records in
time order, the lines the demo prints for them, the stack documents the
library handed over, and a finished scenario's result from its folder.

A result is a dict: "scenario" (scenarios.Scenario), "records" (journal
records in time order), "started" (epoch seconds), "exit" (the host's exit
code), "temp" (the scenario's temporary folder) and, once named, "frames"
(frames.FrameNames).
"""
import json
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "triage"))
from lagtriage.records import ResponseType  # noqa: E402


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


def load_result(work):
    """A finished scenario's result from its folder (meta.json and journal)."""
    with open(os.path.join(work, "meta.json"), encoding="utf-8") as handle:
        meta = json.load(handle)
    from .scenarios import Scenario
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
            line = "event stability_procmonresponse resptype=%s resptime=%s times=%s" % (
                fields.get("resptype"), fields.get("resptime"), fields.get("times"))
            # Measured by the user-interface thread itself; absent when
            # switched off or not measured.
            if "stallms" in fields:
                line += " stallms=%s" % fields.get("stallms")
            return line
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


def stack_documents(records):
    """(record, its parsed stack-walk document or {}) for each handed-over document pair."""
    return [(record, stack_document(args_of(record)) or {}) for record in records
            if record.get("src") == "vintrasdk" and record.get("call") == "apm_bufFileReport"]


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


def stage_of(resptype):
    """The hang stage a response event's "resptype" text reports, "?" for another."""
    kind = ResponseType.parse(resptype)
    return kind.stage if kind is not None else "?"


def seconds(record, started):
    return record.get("t", 0) / 1000.0 - started
