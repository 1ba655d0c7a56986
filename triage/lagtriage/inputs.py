"""Reading what the monitor and the stand-ins leave behind.

Inputs are folders (walked in name order), archives and files:
- stack-walk and crash-info archives (a zip holding "crashinfo.json" and
  "stackwalkinfo.json"), and the two documents unpacked side by side;
- the block-info document ("blockinfo.json": report fields and "waitchain");
- JSON lines: the stand-ins' journal (postGeneralEvent records carry the
  events, apm_bufFileReport records the two documents) and plain event
  lines {"name": ..., "fields": {...}}.

read_inputs yields pieces (records.StackPiece, EventPiece, WaitChainPiece) and
calls skip(path, reason) once for every file that is damaged, truncated or not
one of these; nothing raises.
"""
import json
import os
import re
import stat
import zipfile
import zlib

from .records import EventPiece, ImageRecord, ResponseType, StackPiece, WaitChainPiece

ARCHIVE_NAME = re.compile(r"^(?P<version>.*?)_(?P<app>.*?)(?P<kind>HighFreqStackWalkInfo|StackWalkInfo)"
                          r"(?P<trace>\{[0-9a-fA-F-]{36}\})\.zip$")
RESPONSE_EVENT = "stability_procmonresponse"
OVERLIMIT_EVENT = "stability_procmon"


# The library writes at most this many frames into a stack-walk document (its
# stack walk stops there). A longer document is read for its innermost
# LIBRARY_FRAMES frames; how many more it listed is kept and shown, so a hang's
# frames cost the same whatever a document claims.
LIBRARY_FRAMES = 50


class BadInput(Exception):
    pass


def _type_name(value):
    return {str: "text", bool: "boolean", int: "number", float: "number", list: "list",
            dict: "object", type(None): "null"}.get(type(value), type(value).__name__)


def _expect(value, kinds, where):
    if not isinstance(value, kinds) or (isinstance(value, bool) and bool not in kinds):
        wanted = " or ".join(sorted({_type_name(k()) if k is not type(None) else "null" for k in kinds}))
        raise BadInput("%s is %s, not %s" % (where, _type_name(value), wanted))
    return value


def check_stackwalk(stack):
    """Raises BadInput when the stack-walk document's members have the wrong types
    or a frame lies past the end of its module."""
    _expect(stack, (dict,), "stackwalkinfo.json")
    frames = _expect(stack.get("allFrame"), (list, type(None)), "allFrame") or []
    images = _expect(stack.get("allImage"), (dict, type(None)), "allImage") or {}
    for member in ("chainid", "chainmodule", "errInfo"):
        if member in stack:
            _expect(stack[member], (str,), member)
    for name, image in images.items():
        _expect(image, (dict,), "allImage[%s]" % name)
        for member in ("CVData", "ImagePath", "ImageSize", "PdbSig70"):
            if member in image:
                _expect(image[member], (str,), "allImage[%s].%s" % (name, member))
    for index, frame in enumerate(frames):
        _expect(frame, (dict,), "allFrame[%d]" % index)
        _expect(frame.get("ImageName"), (str,), "allFrame[%d].ImageName" % index)
        offset = _expect(frame.get("offset"), (int,), "allFrame[%d].offset" % index)
        if offset < 0:
            raise BadInput("allFrame[%d].offset is negative" % index)
        size = images.get(frame["ImageName"], {}).get("ImageSize", "")
        if size.isdigit() and offset >= int(size):
            raise BadInput("frame %d (%s+0x%x) lies past the end of its module (size 0x%x)" % (
                index, frame["ImageName"], offset, int(size)))


def check_fields(fields, where):
    _expect(fields, (dict,), where)
    for key, value in fields.items():
        _expect(value, (str,), "%s.%s" % (where, key))


def stack_piece(crash, stack, source, time, archive=None):
    if crash is not None:
        check_fields(crash, "crashinfo.json")
    check_stackwalk(stack)
    crash = crash or {}
    kind = None
    trace = crash.get("traceid") or None
    version = None
    if archive:
        named = ARCHIVE_NAME.match(os.path.basename(archive))
        if named:
            kind = ResponseType.HIGH_FREQUENCY if named.group("kind").startswith("HighFreq") \
                else ResponseType.RESPONSE_TIMEOUT
            trace = trace or named.group("trace")
            version = named.group("version")
    listed = stack.get("allFrame") or []
    frames = tuple((f["ImageName"], f["offset"]) for f in listed[:LIBRARY_FRAMES])
    images = {name: ImageRecord(image.get("CVData", ""), image.get("ImagePath", ""), image.get("ImageSize", ""),
                                image.get("PdbSig70", ""))
              for name, image in (stack.get("allImage") or {}).items()}
    return StackPiece(source, time, trace, frames=frames, images=images, crash=crash, response_type=kind,
                      suite_version=version, archive=archive, frames_left_out=len(listed) - len(frames))


def waitchain_piece(document, source, time):
    chain = _expect(document.get("waitchain"), (list,), "waitchain")
    fields = {k: v for k, v in document.items() if k != "waitchain"}
    check_fields(fields, "blockinfo.json")
    nodes, deadlock = [], None
    for index, node in enumerate(chain):
        _expect(node, (dict,), "waitchain[%d]" % index)
        if "isDeadLock" in node:
            deadlock = _expect(node["isDeadLock"], (str,), "waitchain[%d].isDeadLock" % index) == "true"
        else:
            check_fields(node, "waitchain[%d]" % index)
            nodes.append(node)
    if deadlock is None:
        raise BadInput("waitchain has no isDeadLock entry")
    if not fields.get("traceid"):
        raise BadInput("block-info document without a traceid: it belongs to no hang")
    return WaitChainPiece(source, time, fields.get("traceid") or None, fields=fields, nodes=nodes,
                          deadlock=deadlock)


def event_piece(name, fields, source, time):
    check_fields(fields, name)
    return EventPiece(source, time, fields.get("traceid") or None, name=name, fields=fields)


# Every read is bounded, so memory follows the groups, not the input: one
# document, archive member or JSON line holds at most MAX_DOCUMENT bytes (the
# library's documents are a few tens of kilobytes), and JSON deeper than the
# interpreter's recursion allows is refused, not followed.
MAX_DOCUMENT = 8 << 20
# Times are epoch seconds from 1970 to the end of year 9999: what a date can show.
LATEST_TIME = 253402300799.0


def decode(data):
    """Text of a document's bytes. The library writes bytes that are not UTF-8
    unchanged (a database path in a legacy code page): they are kept, as
    surrogate escapes, and written back as the same bytes in --json."""
    return data.decode("utf-8", "surrogateescape")


def moment(value, scale=1.0):
    """Epoch seconds of a recorded time, or BadInput when it names no date."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise BadInput("time %r is not a number" % (value,))
    seconds = value / scale
    if not 0 <= seconds <= LATEST_TIME:  # also false for NaN
        raise BadInput("time %r is not a date" % (value,))
    return float(seconds)


def _constant(name):
    raise ValueError("%s is not JSON" % name)


def _load_json(data, what):
    if len(data) > MAX_DOCUMENT:
        raise BadInput("%s is larger than %d bytes: not read" % (what, MAX_DOCUMENT))
    try:
        return json.loads(decode(data) if isinstance(data, bytes) else data, parse_constant=_constant)
    except RecursionError:
        raise BadInput("%s is nested too deeply to read" % what)
    except ValueError as error:
        raise BadInput("%s is not valid JSON (%s)" % (what, str(error).split(":")[0]))


def open_regular(path):
    """A binary file object of path when it is a regular file (a named pipe
    or a device would block or never end), else BadInput. Opened without
    blocking, then checked, so nothing can be swapped in between."""
    try:
        fd = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_NOCTTY", 0))
    except OSError as error:
        raise BadInput("cannot be read (%s)" % (error.strerror or error))
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise BadInput("not a regular file: not read")
        if hasattr(os, "set_blocking"):
            os.set_blocking(fd, True)
        return os.fdopen(fd, "rb")
    except BaseException:
        os.close(fd)
        raise


def read_bounded(handle, what):
    data = handle.read(MAX_DOCUMENT + 1)
    if len(data) > MAX_DOCUMENT:
        raise BadInput("%s is larger than %d bytes: not read" % (what, MAX_DOCUMENT))
    return data


def _member(archive, info):
    """An archive member's bytes, bounded whatever its header claims."""
    name = info.filename.replace("\\", "/").rsplit("/", 1)[-1]
    if info.file_size > MAX_DOCUMENT:
        raise BadInput("%s unpacks to %d bytes, more than the %d read" % (name, info.file_size, MAX_DOCUMENT))
    with archive.open(info) as member:
        return read_bounded(member, name)


def read_archive(path, handle):
    try:
        with zipfile.ZipFile(handle) as archive:
            members = {}
            for info in archive.infolist():
                base = info.filename.replace("\\", "/").rsplit("/", 1)[-1]
                if base in ("crashinfo.json", "stackwalkinfo.json"):
                    members[base] = info
            if "stackwalkinfo.json" not in members:
                raise BadInput("archive holds no stackwalkinfo.json")
            info = members["stackwalkinfo.json"]
            # The packer records when it packed the documents; the file's own
            # date tells only when it was copied.
            time = _zip_time(info)
            stack = _load_json(_member(archive, info), "stackwalkinfo.json")
            crash = _load_json(_member(archive, members["crashinfo.json"]), "crashinfo.json") \
                if "crashinfo.json" in members else None
    except zipfile.BadZipFile as error:
        raise BadInput("damaged or truncated archive (%s)" % error)
    except zlib.error as error:
        raise BadInput("damaged archive: its compressed data cannot be unpacked (%s)" % error)
    except (EOFError, OSError, zipfile.LargeZipFile, NotImplementedError) as error:
        raise BadInput("archive cannot be read (%s)" % error)
    return [stack_piece(crash, stack, path, time, archive=path)]


def _zip_time(info):
    import calendar
    try:
        return moment(float(calendar.timegm(info.date_time + (0, 0, 0))))
    except (TypeError, ValueError, OverflowError, BadInput):
        return None


def journal_pieces(record, source):
    call, args = record.get("call"), record.get("args")
    time = moment(record["t"], 1000.0) if record.get("t") is not None else None
    if not isinstance(args, dict):
        return []
    if call == "postGeneralEvent" and isinstance(args.get("name"), str):
        return [event_piece(args["name"], args.get("fields"), source, time)]
    if call == "apm_bufFileReport" and isinstance(args.get("documents"), dict):
        documents = args["documents"]
        if "stackwalkinfo.json" not in documents:
            raise BadInput("apm_bufFileReport without stackwalkinfo.json")
        stack = _load_json(_expect(documents["stackwalkinfo.json"], (str,), "stackwalkinfo.json"),
                           "stackwalkinfo.json")
        crash = _load_json(documents["crashinfo.json"], "crashinfo.json") if "crashinfo.json" in documents else None
        name = args.get("archiveName") if isinstance(args.get("archiveName"), str) else None
        return [stack_piece(crash, stack, source, time, archive=name)]
    return []


def bounded_lines(handle):
    """(number, line bytes) of a binary file; a line longer than MAX_DOCUMENT
    gives None for its bytes and is passed over without being held."""
    number = 0
    while True:
        line = handle.readline(MAX_DOCUMENT + 1)
        if not line:
            return
        number += 1
        if len(line) > MAX_DOCUMENT and not line.endswith(b"\n"):
            while True:
                rest = handle.readline(1 << 20)
                if not rest or rest.endswith(b"\n"):
                    break
            yield number, None
        else:
            yield number, line


def read_lines(path, lines, skip):
    """JSON lines, streamed: journal records or plain events. A bad line is reported
    once for the file (with how many there were); the good lines still count."""
    bad, recognised = [], 0
    for number, line in lines:
        try:
            if line is None:
                raise BadInput("longer than %d bytes: not read" % MAX_DOCUMENT)
            if not line.strip():
                continue
            record = _load_json(line, "the line")
            if not isinstance(record, dict):
                raise BadInput("not an object")
            if "src" in record and "call" in record:
                recognised += 1
                for piece in journal_pieces(record, "%s:%d" % (path, number)):
                    yield piece
            elif isinstance(record.get("name"), str) and "fields" in record:
                recognised += 1
                # An event line without a time has none: the file's date is
                # when it was copied, not when the hang happened.
                time = moment(record["time"]) if record.get("time") is not None else None
                yield event_piece(record["name"], record["fields"], "%s:%d" % (path, number), time)
            else:
                raise BadInput("neither a journal record nor an event")
        except (ValueError, BadInput) as error:
            bad.append("line %d: %s" % (number, error))
    if not recognised:
        skip(path, "not a lagscout report (%s)" % (bad[0] if bad else "no records"))
    elif bad:
        skip(path, "%d damaged line(s), the rest read; first: %s" % (len(bad), bad[0]))


def read_json_document(path, data, siblings):
    document = _load_json(data, os.path.basename(path))
    if not isinstance(document, dict):
        raise BadInput("JSON document is %s, not an object" % _type_name(document))
    # Unpacked documents and block-info files record no time of their own.
    if "waitchain" in document:
        return [waitchain_piece(document, path, None)]
    if "allFrame" in document or "allImage" in document:
        crash = None
        crash_path = siblings.get("crashinfo.json")
        if crash_path:
            try:
                with open_regular(crash_path) as handle:
                    crash = _load_json(read_bounded(handle, "crashinfo.json beside it"), "crashinfo.json beside it")
            except BadInput as error:
                raise BadInput("crashinfo.json beside it: %s" % error)
        folder = os.path.basename(os.path.dirname(path))
        return [stack_piece(crash, document, path, None, archive=folder + ".zip")]
    if "crashtype" in document or "crashproj" in document:
        if "stackwalkinfo.json" in siblings:
            return []  # read together with its stack-walk document
        raise BadInput("crash information without a stack-walk document beside it")
    raise BadInput("JSON document is not a lagscout report")


SMALL = 1 << 20


def read_file(path, skip, siblings=None):
    """Pieces of one file; JSON lines are streamed, so a large journal is never
    held whole."""
    try:
        with open_regular(path) as handle:
            head = handle.read(SMALL)
            whole = len(head) < SMALL
            if not head.strip():
                skip(path, "empty file")
                return
            handle.seek(0)
            if head[:2] == b"PK" or path.lower().endswith(".zip"):
                yield from read_archive(path, handle)
                return
            if b"\0" in head:
                raise BadInput("not a lagscout report (binary data)")
            stripped = head.lstrip()
            if not stripped.startswith((b"{", b"[")):
                raise BadInput("not a lagscout report (neither an archive nor JSON)")
            if path.lower().endswith(".json") or (whole and len(stripped.rstrip().splitlines()) == 1):
                try:
                    data = read_bounded(handle, os.path.basename(path))
                    yield from read_json_document(path, data, siblings or {})
                    return
                except BadInput:
                    if path.lower().endswith(".json"):
                        raise
                handle.seek(0)
            yield from read_lines(path, bounded_lines(handle), skip)
    except OSError as error:
        skip(path, "cannot be read (%s)" % (error.strerror or error))
    except BadInput as error:
        skip(path, str(error))


def walk(inputs, skip):
    """Every file named or found under a folder named, in a stable order."""
    for item in inputs:
        if os.path.isdir(item):
            for folder, dirs, files in os.walk(item):
                dirs.sort()
                siblings = {name: os.path.join(folder, name) for name in files}
                for name in sorted(files):
                    yield os.path.join(folder, name), siblings
        elif os.path.exists(item):
            folder = os.path.dirname(os.path.abspath(item))
            siblings = {name: os.path.join(folder, name) for name in ("crashinfo.json", "stackwalkinfo.json")
                        if os.path.exists(os.path.join(folder, name))}
            yield item, siblings
        else:
            skip(item, "no such file or folder")


def read_inputs(inputs, skip):
    for path, siblings in walk(inputs, skip):
        for piece in read_file(path, skip, siblings):
            yield piece
