"""From pieces to hangs and groups.

A hang is everything that carries one trace identifier: its response events
(the four response types), its stack-walk documents and its block-info wait chain. A
stack document without a trace identifier is a hang of its own, named by its
file.

Verdict rule (stated in docs/triage.md too; records.Verdict names each),
never claiming more than the fields show:
- "deadlock": the hang's wait chain says isDeadLock "true";
- "busy": the processor use measured during the hang (the detection or
  recovery event's "cpuusage", which covers the time since the response
  timeout, else the high-frequency event's 100 ms window) times the
  processor count comes to at least BUSY_CORES of one processor, even
  counting "cpuusage" at its lower bound (it is rounded down);
- "blocked": the stack stayed the same (a high-frequency event, which the
  monitor sends only for two equal captures, or two stack documents with the
  same frames) and that processor use is at most IDLE_CORES of one
  processor, even counting "cpuusage" at its upper bound;
- "unknown" otherwise.
"""
import array
import functools
import itertools
import re
import statistics
import sys

from .inputs import OVERLIMIT_EVENT, RESPONSE_EVENT
from .shared import version_key
from .records import (EventPiece, Frame, Group, Hang, ImageRecord, InlinedCall, LengthFigures, LengthSource,
                      ResponseType, Result, StackPiece, SymbolKind, SymbolStatus, Verdict, VersionLength,
                      WaitChainPiece)

BUSY_CORES = 0.5
IDLE_CORES = 0.25
SIGNATURE_FRAMES = 3


# What a hang waiting for the rest of its pieces keeps of them: the fields the
# analysis reads, with repeated texts shared (sys.intern), and each stack as
# its module names and offsets packed. A hang without a recovery event waits
# until the end of the input, so this is the memory such hangs cost.
EVENT_FIELDS = ("app", "appver", "cpucount", "cpuusage", "resptime", "resptype", "stallms", "times")
CRASH_FIELDS = ("buildid", "crashproj", "expprocess", "stallms")


def _kept(fields, names):
    return {sys.intern(k): sys.intern(fields[k]) for k in names if k in fields}


_IMAGES = {}


def _shared_image(record):
    """One copy of each module identity, however many hangs record it; the
    table holds one entry per identity, so it follows the builds, not the hangs."""
    if len(_IMAGES) >= 100000:
        _IMAGES.clear()
    return _IMAGES.setdefault(record, record)


class KeptStack:
    """A stack document as a waiting hang keeps it."""
    __slots__ = ("modules", "offsets", "images", "crash", "response_type", "suite_version", "left_out", "stall")

    def __init__(self, piece, whole):
        self.modules = tuple(sys.intern(m) for m, _ in piece.frames)
        self.offsets = array.array("Q", (o for _, o in piece.frames)) if all(
            0 <= o < 1 << 64 for _, o in piece.frames) else [o for _, o in piece.frames]
        # Later documents only show whether the stack stayed the same.
        self.images = {n: _shared_image(piece.images[n]) for n in set(self.modules) if n in piece.images} \
            if whole else {}
        self.crash = _kept(piece.crash, CRASH_FIELDS) if whole else {}
        self.response_type = piece.response_type
        self.suite_version = sys.intern(piece.suite_version) if piece.suite_version else None
        self.left_out = piece.frames_left_out
        self.stall = stall_ms(piece.crash.get(STALL_FIELD))  # every stage's document measures its own

    @property
    def frames(self):
        return tuple(zip(self.modules, self.offsets))


class HangState:
    __slots__ = ("key", "events", "stacks", "waitchain", "first_time", "last_time", "source", "matches")

    def __init__(self, key):
        self.key = key
        self.events = []
        self.stacks = []
        self.waitchain = None
        self.first_time = None
        self.last_time = None
        self.source = None
        self.matches = {}  # module name -> symbols.ModuleMatch of the first stack, once symbolized

    def add(self, piece):
        if self.source is None or isinstance(piece, StackPiece) and not self.stacks:
            self.source = piece.source
        if piece.time is not None:
            self.first_time = piece.time if self.first_time is None else min(self.first_time, piece.time)
            self.last_time = piece.time if self.last_time is None else max(self.last_time, piece.time)
        if isinstance(piece, EventPiece):
            self.events.append(_kept(piece.fields, EVENT_FIELDS))
        elif isinstance(piece, StackPiece):
            self.stacks.append(KeptStack(piece, whole=not self.stacks))
        elif isinstance(piece, WaitChainPiece):
            nodes = [_kept(n, ("procName", "tid")) for n in piece.nodes]
            self.waitchain = WaitChainPiece(piece.source, piece.time, piece.trace, nodes=nodes,
                                            deadlock=piece.deadlock)
            # The block-info document holds the detection event's fields.
            self.events.append(_kept(piece.fields, EVENT_FIELDS))


def _count(text):
    try:
        return int(str(text).strip())
    except (TypeError, ValueError):
        return None


# A figure of seconds or percent beyond this measures nothing (it would be over
# thirty years); refusing it keeps every sum finite, so the JSON stays JSON.
LARGEST_FIGURE = 1e9


def _number(text):
    try:
        value = float(str(text).strip())
    except (TypeError, ValueError):
        return None
    return value if -LARGEST_FIGURE <= value <= LARGEST_FIGURE else None  # NaN and infinities too


# The library's measure of a hang: "stallms", decimal milliseconds since the
# user-interface thread last took a message from its queue (at recovery the
# whole hang). Anything else in it (a sign, a fraction, blanks, more than a
# figure can mean) measures nothing: treated as absent, and counted.
STALL_FIELD = "stallms"
_MILLISECONDS = re.compile(r"[0-9]{1,16}\Z")


def stall_ms(text):
    """The milliseconds a "stallms" text gives, or None (absent or not a count)."""
    if not isinstance(text, str) or not _MILLISECONDS.match(text):
        return None
    value = int(text)
    return float(value) if value <= LARGEST_FIGURE * 1000 else None


def is_bad_stall(fields):
    """True when fields carry a "stallms" that is not a count of milliseconds."""
    return STALL_FIELD in fields and stall_ms(fields[STALL_FIELD]) is None


def hang_length(events, stacks=()):
    """(milliseconds, LengthSource) of a hang, or (None, None) when nothing
    measured it. events: the fields of its response events (a block-info
    document's are its detection event's); stacks: its KeptStacks. In order:
    the recovery's "stallms"; the recovery's "resptime" (the probe's count,
    seconds); and for a hang with neither (it never recovered within the
    run) the largest "stallms" of its stages, else the largest "resptime"."""
    recovery, stages = [], []
    for fields in events:
        (recovery if ResponseType.parse(fields.get("resptype")) == ResponseType.RECOVERY else stages).append(fields)

    def largest(values):
        values = [v for v in values if v is not None]
        return max(values) if values else None

    def probe(fields):
        seconds = _number(fields.get("resptime"))
        return round(seconds * 1000.0) if seconds is not None and seconds >= 0 else None

    candidates = ((largest(stall_ms(f.get(STALL_FIELD)) for f in recovery), LengthSource.EVENT_LOOP),
                  (largest(probe(f) for f in recovery), LengthSource.PROBE),
                  (largest([stall_ms(f.get(STALL_FIELD)) for f in stages] + [s.stall for s in stacks]),
                   LengthSource.EVENT_LOOP),
                  (largest(probe(f) for f in stages), LengthSource.PROBE))
    for value, source in candidates:
        if value is not None:
            return float(value), source
    return None, None


def _unique_events(events):
    seen, unique = set(), []
    for fields in events:
        key = (fields.get("resptype"), fields.get("resptime"), fields.get("times"))
        if key not in seen:
            seen.add(key)
            unique.append(fields)
    return unique


def processor_use(events):
    """((least, most) processors in use, evidence text) from the best measurement
    during the hang, or (None, why). "cpuusage" is a percentage of all processors
    rounded down, so it bounds the use from both sides."""
    by_type = {}
    for fields in events:
        by_type.setdefault(ResponseType.parse(fields.get("resptype")), []).append(fields)
    for kind, what in ((ResponseType.RECOVERY, "recovery event"),
                       (ResponseType.DETECTION_TIMEOUT, "detection time-out event"),
                       (ResponseType.HIGH_FREQUENCY, "high-frequency event (100 ms window)")):
        for fields in by_type.get(kind, []):
            usage, count = _number(fields.get("cpuusage")), _count(fields.get("cpucount"))
            if usage is None:
                continue
            if not count:
                return None, "the %s has cpuusage %s%% but no processor count" % (what, fields.get("cpuusage"))
            least, most = usage * count / 100.0, min(usage + 1, 100) * count / 100.0
            return (least, most), "the %s gives cpuusage %s%% of %d processors, %.2f to %.2f of one processor" % (
                what, fields.get("cpuusage"), count, least, most)
    return None, "no processor use measured during the hang"


def stack_stayed(state, events):
    high = ResponseType.HIGH_FREQUENCY
    if any(ResponseType.parse(f.get("resptype")) == high for f in events) or any(
            p.response_type == high for p in state.stacks):
        return True, "a high-frequency detection (sent only when two captures one pass apart are equal)"
    keys = [p.frames for p in state.stacks if p.frames]
    if len(keys) >= 2 and len(set(keys)) == 1:
        return True, "%d stack documents with the same frames" % len(keys)
    return False, "no evidence that the stack stayed the same"


def verdict(state, events):
    notes = []
    chain = state.waitchain
    if chain is not None:
        threads = " -> ".join("%s tid %s" % (n.get("procName") or "?", n.get("tid")) for n in chain.nodes)
        if chain.deadlock:
            return Verdict.DEADLOCK, "wait chain says isDeadLock \"true\"" + (" (%s)" % threads if threads else "")
        notes.append("wait chain: no cycle" + (" (%s)" % threads if threads else ", no threads listed"))
    cores, use_text = processor_use(events)
    if cores is not None and cores[0] >= BUSY_CORES:
        return Verdict.BUSY, "; ".join([use_text + ": the process was running"] + notes)
    same, same_text = stack_stayed(state, events)
    if same and cores is not None and cores[1] <= IDLE_CORES:
        return Verdict.BLOCKED, "; ".join(["stack stayed the same: " + same_text, use_text + ": idle"] + notes)
    return Verdict.UNKNOWN, "; ".join([use_text, same_text] + notes)


_ANONYMOUS = re.compile(r"`anonymous namespace'|\(anonymous namespace\)|\{anonymous\}")
_KEYWORDS = re.compile(r"\b(?:class|struct|union|enum|__cdecl|__stdcall|__thiscall|__fastcall|__vectorcall|"
                       r"__clrcall|__ptr64)\s+|\s+__ptr64\b")
_SPACES = re.compile(r"\s*([,<>*&])\s*")


def _closing(text, start):
    """Index of the parenthesis closing the one at start (or the end)."""
    depth = 0
    for index in range(start, len(text)):
        if text[index] == "(":
            depth += 1
        elif text[index] == ")":
            depth -= 1
            if not depth:
                return index
    return len(text)


@functools.lru_cache(maxsize=4096)
def signature_name(function):
    """A function's name as signatures compare it, the same from DWARF and from
    a program database, from one compiler and another: the qualified name only
    (no return type, parameters or qualifiers after them), one spelling of the
    anonymous namespace, no calling conventions or class/struct keywords, no
    blanks around template punctuation."""
    name = _ANONYMOUS.sub("(anonymous namespace)", function)
    name = _KEYWORDS.sub("", name)
    depth, cut, last_space = 0, len(name), -1
    index = 0
    while index < len(name):
        if name.startswith("(anonymous namespace)", index):
            index += len("(anonymous namespace)")
            continue
        if name.startswith("operator", index):
            # operator<, operator() and the like: their punctuation is the name.
            match = re.match(r"operator\s*(\(\)|\[\]|<<=?|>>=?|->\*?|[-+*/%^&|~!=<>,]=?|&&|\|\||\+\+|--|"
                             r"new(?:\[\])?|delete(?:\[\])?|\s+[^(]+)", name[index:])
            if match:
                index += match.end()
                continue
        char = name[index]
        if char in "<[{":
            depth += 1
        elif char in ">]}":
            depth -= 1
        elif char == "(" and depth <= 0:
            close = _closing(name, index)
            if name.startswith("::", close + 1):
                index = close + 1  # a function's local entity: f(int)::'lambda'()::operator()
                continue
            cut = index
            break
        elif char == " " and depth <= 0:
            last_space = index
        index += 1
    name = name[last_space + 1:cut] if last_space < cut else name[:cut]
    return _SPACES.sub(r"\1", name).strip() or function


def logical_frames(frames):
    """Names of the calls a stack shows, innermost first, an inlined call as
    the call it is: a function inlined into its caller by one compiler and
    called by another gives the same list. A frame without a name is its
    module+offset."""
    for frame in frames:
        if frame.function:
            yield signature_name(frame.function)
            for inlined in frame.inlined_into:
                if inlined.function:
                    yield signature_name(inlined.function)
        else:
            yield "%s+0x%x" % (frame.module, frame.offset)


def signature(frames):
    own = [f for f in frames if f.symbols.kind is not SymbolKind.SYSTEM]
    chosen = list(itertools.islice(logical_frames(own or frames), SIGNATURE_FRAMES))
    if not chosen:
        return "(no stack)"
    return " | ".join(chosen)


def _iso(seconds):
    import datetime
    if seconds is None:
        return ""
    return datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


class Analyzer:
    """Collects pieces by trace identifier; finish() symbolizes and groups."""

    def __init__(self, symbol_path, symbolizer, keep_hangs=True, on_hang=None):
        """keep_hangs: the result lists every judged hang (memory grows with
        them); on_hang(hang), when given, is called with each judged hang instead,
        so that it can be written out and let go."""
        self.symbol_path = symbol_path
        self.symbolizer = symbolizer
        self.keep_hangs = keep_hangs
        self.on_hang = on_hang
        self.pending = {}
        self.ready = {}
        self.folded = set()
        self.late = 0
        self.long_documents = 0  # stack-walk documents listing more frames than the library writes
        self.bad_stalls = 0  # pieces whose "stallms" is not a count of milliseconds (read as absent)
        self.versions = {}  # version -> LengthTally over every group
        self.overlimits = []
        self.groups = {}
        self.hangs = []

    def complete(self, state):
        """A hang can be judged before the end of the input once its stack and its
        recovery are in, and the wait chain too when the hang reached detection."""
        if not state.stacks:
            return False
        types = {ResponseType.parse(f.get("resptype")) for f in state.events}
        return ResponseType.RECOVERY in types and (
            ResponseType.DETECTION_TIMEOUT not in types or state.waitchain is not None)

    def belongs_to_a_hang(self, piece):
        """Takes what every reader of pieces notes (over-limit events, stack
        documents longer than the library writes); true when the piece is one
        of a hang's."""
        if isinstance(piece, EventPiece) and piece.name != RESPONSE_EVENT:
            if piece.name == OVERLIMIT_EVENT:
                self.overlimits.append(dict(piece.fields, source=piece.source))
            return False
        if isinstance(piece, StackPiece) and piece.frames_left_out:
            self.long_documents += 1
        if is_bad_stall(piece.crash if isinstance(piece, StackPiece) else piece.fields):
            self.bad_stalls += 1
        # A response event without a trace identifier belongs to no hang.
        return piece.trace is not None or isinstance(piece, StackPiece)

    def add(self, piece):
        if not self.belongs_to_a_hang(piece):
            return
        key = piece.trace or piece.source
        if key in self.ready:
            self.ready[key].add(piece)  # judged with the next batch: still in time
            return
        if key in self.folded:
            self.late += 1  # a piece of a hang already judged: counted, not refolded
            return
        state = self.pending.get(key)
        if state is None:
            state = self.pending[key] = HangState(key)
        state.add(piece)
        if self.complete(state):
            self.folded.add(key)
            self.ready[key] = self.pending.pop(key)
            if len(self.ready) >= self.BATCH:
                self._flush()

    def _flush(self):
        # At most BATCH hangs are symbolized and judged at a time: a judged hang
        # (its frames) lives only until it is folded into its group.
        states, self.ready = list(self.ready.values()), {}
        for first in range(0, len(states), self.BATCH):
            batch = states[first:first + self.BATCH]
            for index in range(first, first + len(batch)):
                states[index] = None
            self._symbolize(batch)
            for state in batch:
                self._fold(self._hang(state))

    BATCH = 500

    def finish(self):
        self.ready.update(self.pending)
        self.pending = {}
        self._flush()
        return self.result()

    def _modules(self, piece):
        matches = {}
        for name, _ in piece.frames:
            if name not in matches:
                image = piece.images.get(name) or ImageRecord()
                matches[name] = self.symbol_path.match(name, image.path, image.cv_data, image.signature)
        return matches

    def _symbolize(self, states):
        prefetch = getattr(self.symbol_path, "prefetch", None)
        if prefetch is not None:
            # What symbol servers must be asked is asked a few at a time, not module by module.
            prefetch([(name, image.path, image.cv_data, image.signature)
                      for state in states if state.stacks
                      for name, image in ((n, state.stacks[0].images.get(n) or ImageRecord())
                                          for n in dict.fromkeys(m for m, _ in state.stacks[0].frames))])
        requests = []
        for state in states:
            if state.stacks:
                state.matches = self._modules(state.stacks[0])
                for name, offset in state.stacks[0].frames:
                    match = state.matches[name]
                    if match.status == "ok":
                        requests.append((match.image, offset))
        self.symbolizer.resolve(requests)

    def _frames(self, piece, matches):
        frames = []
        for name, offset in piece.frames:
            match = matches[name]
            frame = Frame(name, offset, "0x%x" % offset, symbols=SymbolStatus.parse(match.status))
            if match.status == "ok":
                frame.address = "0x%x" % (match.image.image_base + offset)
                if offset >= match.image.image_size:
                    frame.symbols = SymbolStatus(SymbolKind.MISMATCH, "offset 0x%x lies past the image's size 0x%x" % (
                        offset, match.image.image_size))
                else:
                    found = self.symbolizer.lookup(match.image, offset)
                    if found:
                        frame.function, frame.file, frame.line = found[0]
                        frame.inlined_into = [InlinedCall(f, s, n) for f, s, n in found[1:]]
                    else:
                        frame.symbols = SymbolStatus.parse(self.symbolizer.unnamed(match.image, offset))
            frames.append(frame)
        return frames

    def _hang(self, state, frames=None):
        """state judged; frames, when given, are its first stack's frames as
        already symbolized (the store keeps them)."""
        events = _unique_events(state.events)
        crash = state.stacks[0].crash if state.stacks else {}
        first_event = events[0] if events else {}
        recoveries = [_number(f.get("resptime")) for f in events
                      if ResponseType.parse(f.get("resptype")) == ResponseType.RECOVERY]
        recoveries = [r for r in recoveries if r is not None]
        types = {ResponseType.parse(f.get("resptype")) for f in events} | {p.response_type for p in state.stacks}
        version = first_event.get("appver") or crash.get("buildid") or next(
            (p.suite_version for p in state.stacks if p.suite_version), "") or ""
        if frames is None:
            frames = self._frames(state.stacks[0], state.matches) if state.stacks else []
        name, evidence = verdict(state, events)
        length_ms, length_source = hang_length(state.events, state.stacks)
        return Hang(
            id=state.key,
            source=state.source or "",
            application=first_event.get("app") or crash.get("crashproj") or crash.get("expprocess") or "",
            app_version=version,
            response_types=sorted(t for t in types if t is not None),
            hang_seconds=max(recoveries) if recoveries else None,
            recovered=bool(recoveries),
            length_ms=length_ms,
            length_source=length_source,
            verdict=name,
            evidence=evidence,
            signature=signature(frames),
            frames=frames,
            frames_left_out=state.stacks[0].left_out if state.stacks else 0,
            first_time=state.first_time, last_time=state.last_time)

    def _fold(self, hang):
        tally = self.groups.get(hang.signature)
        if tally is None:
            tally = self.groups[hang.signature] = GroupTally(hang)
        tally.add(hang)
        self.versions.setdefault(hang.app_version, LengthTally()).add(hang)
        if self.on_hang is not None:
            self.on_hang(hang)
        if self.keep_hangs:
            self.hangs.append(hang)

    def result(self):
        groups = [g.summary() for g in self.groups.values()]
        groups.sort(key=lambda g: (-g.count, g.signature))
        return Result(hangs=list(self.hangs), groups=groups, versions=version_lengths(self.versions))


class GroupTally:
    """What a group keeps of its hangs while they are folded in: counts, the
    durations as a histogram, versions, first and last time, verdicts, the
    hangs' identifiers and one representative hang."""

    def __init__(self, representative):
        self.representative = representative
        self.count = 0
        self.types = set()
        self.durations = {}
        self.unrecovered = 0
        self.versions = set()
        self.first = None
        self.last = None
        self.verdicts = {}
        self.hangs = []
        self.length = LengthTally()
        self.version_lengths = {}

    def add(self, hang):
        self.count += 1
        self.length.add(hang)
        self.version_lengths.setdefault(hang.app_version, LengthTally()).add(hang)
        self.types.update(hang.response_types)
        if hang.recovered:
            self.durations[hang.hang_seconds] = self.durations.get(hang.hang_seconds, 0) + 1
        else:
            self.unrecovered += 1
        if hang.app_version:
            self.versions.add(hang.app_version)
        if hang.first_time is not None:
            self.first = hang.first_time if self.first is None else min(self.first, hang.first_time)
        if hang.last_time is not None:
            self.last = hang.last_time if self.last is None else max(self.last, hang.last_time)
        self.verdicts[hang.verdict] = self.verdicts.get(hang.verdict, 0) + 1
        self.hangs.append(hang.id)

    def summary(self):
        values = sorted(self.durations.items())
        total, median, p95 = histogram_figures(values)
        verdicts = self.verdicts
        if len(verdicts) == 1:
            name = next(iter(verdicts))
            evidence = "all %d hangs: %s" % (self.count, name.value)
        else:
            name = Verdict.UNKNOWN
            evidence = "hangs disagree: " + ", ".join("%d %s" % (n, v.value) for v, n in sorted(
                verdicts.items(), key=lambda item: item[0].value))
        return Group(
            signature=self.representative.signature, count=self.count,
            response_types=sorted(self.types), total_seconds=total,
            median_seconds=median, p95_seconds=p95,
            unrecovered=self.unrecovered, app_versions=sorted(self.versions),
            first_seen=_iso(self.first), last_seen=_iso(self.last),
            verdict=name, evidence=evidence, hangs=self.hangs,
            representative=self.representative,
            durations=[(seconds, count) for seconds, count in values],
            length=self.length.figures(), length_per_version=version_lengths(self.version_lengths))


def histogram_figures(values):
    """(total, median, 95th percentile) of a histogram [(value, count)...]
    sorted by value: the median the mean of the middle two when the count is
    even, the percentile by nearest rank; (0, None, None) when it is empty."""
    total = sum(value * count for value, count in values)
    expanded_count = sum(count for _, count in values)
    if not expanded_count:
        return total, None, None
    lower = _rank_value(values, (expanded_count + 1) // 2)
    upper = _rank_value(values, expanded_count // 2 + 1)
    p95 = _rank_value(values, max(1, -(-0.95 * expanded_count // 1)))
    return total, statistics.mean([lower, upper]), p95


# Hang lengths are counted in steps of this many milliseconds for their
# median and 95th percentile (their sum is exact): a tally's size follows
# the range of the lengths, not the number of hangs, and the store, which
# counts the same steps in its database, gives the same figures.
LENGTH_STEP_MS = 100


class LengthTally:
    """Hang lengths as they are folded in: a histogram in LENGTH_STEP_MS
    steps, their exact sum, and how many came from each source
    (records.LengthSource) or from none."""
    __slots__ = ("steps", "total", "sources", "count")

    def __init__(self):
        self.steps = {}
        self.total = 0.0
        self.sources = {source: 0 for source in LengthSource}
        self.count = 0

    def add(self, hang):
        self.count += 1
        if hang.length_source is not None:
            step = int(hang.length_ms // LENGTH_STEP_MS) * LENGTH_STEP_MS
            self.steps[step] = self.steps.get(step, 0) + 1
            self.total += hang.length_ms
            self.sources[hang.length_source] += 1

    def figures(self):
        _, median, p95 = histogram_figures(sorted(self.steps.items()))
        total = self.total
        measured = sum(self.sources.values())
        return LengthFigures(hangs=self.count, median_ms=median, p95_ms=p95, total_ms=total,
                             from_event_loop=self.sources[LengthSource.EVENT_LOOP],
                             from_probe=self.sources[LengthSource.PROBE], unmeasured=self.count - measured)


def version_lengths(tallies):
    """[VersionLength] of {version: LengthTally}, in numeric dotted order
    (hangs without a version under "")."""
    return [VersionLength(version, tallies[version].figures()) for version in sorted(tallies, key=version_key)]


def _rank_value(values, rank):
    seen = 0
    for seconds, count in values:
        seen += count
        if seen >= rank:
            return seconds
    return values[-1][0]
