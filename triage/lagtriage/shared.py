"""What the folder report and the store's report show alike: text from the
documents in a printable form, a frame in one line, the charts' colours,
the lines about long stack documents, the process's peak memory.

Text read from the documents may hold bytes that are not UTF-8 (kept as
surrogate escapes by the reader). The tables and the HTML show such a byte
as \\xNN ("escape" error handler of PRINTED); --json writes it as the escape
\\udcNN (jsonbytes: ASCII, strict JSON, the bytes recoverable).
"""
import codecs
import re

from .inputs import LIBRARY_FRAMES
from .records import SymbolKind

PRINTED = "lagtriage-printed"


def _printed(error):
    """Encoding error handler: a kept byte as \\xNN, another lone surrogate as \\uXXXX."""
    if not isinstance(error, UnicodeEncodeError):
        raise error
    text = error.object[error.start:error.end]
    return "".join("\\x%02x" % (ord(c) - 0xDC00) if 0xDC80 <= ord(c) <= 0xDCFF else "\\u%04x" % ord(c)
                   for c in text), error.end


codecs.register_error(PRINTED, _printed)


def printable(text):
    """text as it is shown: kept bytes escaped, nothing that cannot be written."""
    return text.encode("utf-8", PRINTED).decode("utf-8")


def frame_text(frame):
    """A frame (records.Frame) in one line: its function and source place when
    named, else module+offset, and why its symbols are not "ok"."""
    where = frame.function or "%s+0x%x" % (frame.module, frame.offset)
    if frame.file:
        where += "  %s:%s" % (frame.file, frame.line or "?")
    if frame.symbols.kind is not SymbolKind.OK:
        where += "  [%s]" % frame.symbols
    return "%s!%s" % (frame.module, where) if frame.function else where


def left_out_text(count):
    """What a hang's stack says of the frames its document listed past the library's."""
    return "... %d more frame(s) in the document were not read (the library writes at most %d)" % (
        count, LIBRARY_FRAMES)


def long_documents_text(count):
    return ("%d stack-walk document(s) listed more than %d frames: the innermost %d of each were read, "
            "the rest left out (framesLeftOut says how many)" % (count, LIBRARY_FRAMES, LIBRARY_FRAMES))


def version_key(version):
    """Versions in numeric dotted order (12.9 before 12.10); parts that are
    not numbers after numbers, by text."""
    return tuple((0, int(part), "") if part.isdigit() else (1, 0, part) for part in re.split(r"\.", version))


def _shown_seconds(ms):
    return "-" if ms is None else "%g s" % (ms / 1000.0)


def length_text(figures):
    """A records.LengthFigures in words: median, 95th percentile and the
    users' time lost, then how many hangs each figure took from where."""
    return "median %s, p95 %s, users' time lost %s; %d hang(s): %d event loop, %d probe, %d unmeasured" % (
        _shown_seconds(figures.median_ms), _shown_seconds(figures.p95_ms),
        "%g s" % (figures.total_ms / 1000.0), figures.hangs, figures.from_event_loop, figures.from_probe,
        figures.unmeasured)


LENGTH_RULE = ("hang length: the event loop's \"stallms\" where the library measured it, "
               "else the probe's \"resptime\"")


def bad_stalls_text(count):
    return ("%d piece(s) carried a \"stallms\" that is not a count of milliseconds: read as not measured"
            % count)


COLOURS = ["#3465a4", "#cc0000", "#4e9a06", "#c4a000", "#75507b", "#ce5c00", "#06989a", "#555753"]


def peak_rss_mib():
    """This process's peak resident memory in MiB. Linux's own figure for the
    process image (VmHWM) first: getrusage's ru_maxrss survives exec, so a tool
    started from a large parent (a test runner holding big inputs) would
    report the parent's peak as its own."""
    try:
        with open("/proc/self/status", "rb") as status:
            for line in status:
                if line.startswith(b"VmHWM:"):
                    return int(line.split()[1]) / 1024.0
    except (OSError, ValueError, IndexError):
        pass
    import resource
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
