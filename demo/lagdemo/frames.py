"""Names of the captured frames, from the triage tool.

The demo packs each scenario's handed-over documents into their archives and
runs the triage tool (scripts/triage.sh --json) over the scenario's folder;
its frames, read back as the tool's own records (lagtriage.records.Frame),
are found by module and offset. When the tool gives nothing usable every
frame keeps module+offset with the reason.
"""
import json
import os
import signal
import subprocess
import zipfile

from .journal import ROOT, args_of, stack_documents
from lagtriage.records import Frame, SymbolKind, SymbolStatus  # noqa: E402 (journal puts the triage tool on the path)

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
        for entry in hang["frames"]:
            frame = Frame.from_json(entry)
            if frame is None:
                continue
            key = (frame.module.lower(), frame.offset)
            # One build per scenario, so a module+offset resolves alike
            # everywhere; keep a resolved copy over an unresolved one.
            if key not in frames or (frame.symbols.kind is SymbolKind.OK and frames[key].symbols.kind is not SymbolKind.OK):
                frames[key] = frame
    return frames


def source_place(path, line):
    """A source place as the demo shows it: relative to the source tree."""
    if not path:
        return ""
    path = path.replace("\\", "/")
    if path.startswith(ROOT.replace("\\", "/") + "/"):
        path = os.path.relpath(path, ROOT)
    return "%s:%d" % (path, line) if isinstance(line, int) else path


def frame_of(entry, names):
    """A document's frame ({"ImageName", "offset"}) as the triage tool named it:
    a records.Frame whose function is set only when it was named, else whose
    symbols say why not."""
    module = str(entry.get("ImageName", ""))
    try:
        offset = int(entry.get("offset", 0))
    except (TypeError, ValueError):
        offset = -1
    unnamed = Frame(module, offset, "0x%x" % max(offset, 0))
    if names.reason:
        unnamed.symbols = SymbolStatus.parse(names.reason)
        return unnamed
    found = names.find(module, offset)
    if found is None:
        unnamed.symbols = SymbolStatus.parse("not in the triage tool's report")
    elif found.symbols.kind is SymbolKind.OK and found.function:
        return found
    else:
        unnamed.symbols = SymbolStatus.parse("system module") if found.symbols.kind is SymbolKind.SYSTEM \
            else found.symbols
    return unnamed


def panel_entry(frame):
    """A frame as the stack beside the timeline lists it: {"raw": module+offset,
    "function", "place", "inlined": [(function, place)...], "missing": why
    there are no names}."""
    return {"raw": "%s+0x%x" % (frame.module, frame.offset) if frame.offset >= 0 else frame.module + "+?",
            "function": frame.function, "place": source_place(frame.file, frame.line),
            "inlined": [(i.function or "?", source_place(i.file, i.line)) for i in frame.inlined_into],
            "missing": "" if frame.function else frame.symbols.text}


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
