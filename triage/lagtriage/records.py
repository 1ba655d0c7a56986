"""The triage tool's records, one typed home each, and their JSON form.

What is read (pieces), what is judged (hangs with their frames) and what is
reported (groups, skipped inputs) are dataclasses. A field that is part of
the --json output names its JSON key beside it (``json_key``); the output is
those fields in declaration order, so this file is where the keys live:

  top level     "hangs" (Hang list, only with --json), "groups" (Group list),
                "skipped" (Skipped list), "symbolPath" (the symbol path
                used: "from", "folders", "leftOut", and "servers" when
                servers are asked: each "server", "cache"), "overLimits" (the over-limit
                events' fields, each with "source"), "versions" (VersionLength
                list: every version's hang lengths over all groups)
  Hang          "id", "source", "application", "appVersion",
                "responseTypes", "hangSeconds" (the recovery event's "resptime"),
                "recovered", "lengthMs", "lengthSource" (LengthSource), "verdict",
                "evidence", "signature", "frames", "framesLeftOut" (frames its
                stack-walk document listed past the 50 the library writes: not read)
  Frame         "module", "offset", "address", "function", "file", "line",
                "inlined" (the functions the frame's code was inlined into,
                outwards: each "function", "file", "line"), "symbols"
  Group         "signature", "count", "responseTypes", "totalSeconds",
                "medianSeconds", "p95Seconds", "unrecovered", "appVersions",
                "firstSeen", "lastSeen", "verdict", "evidence", "hangs",
                "representative" (a Hang), "durations" ([seconds, count]...),
                "length" (LengthFigures), "lengthPerVersion" (VersionLength list)
  LengthFigures "hangs", "medianMs", "p95Ms", "totalMs", "fromEventLoop",
                "fromProbe", "unmeasured"
  VersionLength "version", "length" (LengthFigures)
  Skipped       "path", "reason"

Fields without a key (a hang's first and last recorded time) stay inside
the tool.
"""
import dataclasses
import enum
import functools
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Tuple


def json_key(name, **options):
    """A dataclass field written to the JSON output under `name`."""
    return field(metadata={"json": name}, **options)


def as_json(value):
    """The JSON form of a record (its keyed fields, in order), of a list or
    dict of records, or of a plain value. A value type of this file (a
    verdict, a symbol status) is its text."""
    if isinstance(value, SymbolStatus):
        return value.text
    if dataclasses.is_dataclass(value) and not isinstance(value, type):
        return {f.metadata["json"]: as_json(getattr(value, f.name))
                for f in dataclasses.fields(value) if "json" in f.metadata}
    if isinstance(value, enum.IntEnum):
        return int(value)
    if isinstance(value, enum.Enum):
        return value.value
    if isinstance(value, (list, tuple)):
        return [as_json(v) for v in value]
    if isinstance(value, dict):
        return {k: as_json(v) for k, v in value.items()}
    return value


class ResponseType(enum.IntEnum):
    """The "resptype" of a response event, and the stage of the hang it reports.
    The stack-walk archives carry 2 (response timeout) and 3 (high frequency)."""
    RECOVERY = 0
    DETECTION_TIMEOUT = 1
    RESPONSE_TIMEOUT = 2
    HIGH_FREQUENCY = 3

    @property
    def stage(self):
        return _STAGES[self]

    @classmethod
    def parse(cls, text):
        """The type a field's text names, or None for anything else."""
        try:
            return cls(int(str(text).strip()))
        except (TypeError, ValueError):
            return None


_STAGES = {ResponseType.RECOVERY: "recovery", ResponseType.DETECTION_TIMEOUT: "detection timeout",
           ResponseType.RESPONSE_TIMEOUT: "response timeout",
           ResponseType.HIGH_FREQUENCY: "high-frequency detection"}


class Verdict(enum.Enum):
    """What a hang's fields show it was doing (the rule: analysis.verdict);
    its value is the text every output and the store write."""
    DEADLOCK = "deadlock"
    BUSY = "busy"
    BLOCKED = "blocked"
    UNKNOWN = "unknown"

    def __str__(self):
        return self.value


class SymbolKind(enum.Enum):
    """What matching a frame's module and naming its address came to. The
    value is the status text's first part, before ": <reason>"."""
    OK = "ok"                                       # named
    SYSTEM = "system"                               # a system module: not looked up
    NO_IDENTITY = "no build identity recorded"      # the document records none for the module
    NOT_FOUND = "not found"                         # no image of that identity on the symbol path
    MISMATCH = "mismatch"                           # an image, debug file or database of another identity
    NO_DEBUG_INFORMATION = "no debug information"   # the image, but nothing to read names from
    NO_FUNCTION = "no function"                     # matched, and its symbols name nothing there
    NOT_SYMBOLIZED = "not symbolized"               # the store judged the hang without symbolizing it
    UNKNOWN = "unknown"                             # read back without a status
    OTHER = ""                                      # a text of none of these kinds: the reason is all of it


_KINDS = {kind.value: kind for kind in SymbolKind if kind is not SymbolKind.OTHER}


@dataclass(frozen=True)
class SymbolStatus:
    """A frame's symbol status: its kind and, for most kinds but "ok", why.
    Its text (the JSON "symbols" and what the tables show) is "<kind>" or
    "<kind>: <reason>"; parse() reads any such text back to the same text."""
    kind: SymbolKind
    reason: str = ""

    @property
    def text(self):
        if self.kind is SymbolKind.OTHER:
            return self.reason
        return "%s: %s" % (self.kind.value, self.reason) if self.reason else self.kind.value

    def __str__(self):
        return self.text

    @classmethod
    def parse(cls, text):
        """The status a text names: a known kind, alone or followed by ": " and
        a reason; any other text (the empty one too) is OTHER with the text as
        its reason, so that str(parse(text)) == text always."""
        return _parsed_status(text)


@functools.lru_cache(maxsize=4096)
def _parsed_status(text):
    # Every frame of a module shares its few statuses: one value each.
    kind = _KINDS.get(text)
    if kind is not None:
        return SymbolStatus(kind)
    head, colon, reason = text.partition(": ")
    kind = _KINDS.get(head) if colon else None
    if kind is not None and reason:
        return SymbolStatus(kind, reason)
    return SymbolStatus(SymbolKind.OTHER, text)


SYMBOLS_OK = SymbolStatus(SymbolKind.OK)


class LengthSource(enum.Enum):
    """Where a hang's length comes from: the library's "stallms" (how long the
    user-interface thread took no message from its queue: the real length),
    or the probe's "resptime" (whole seconds the probe counted, 5 to 35 s
    short of the real hang). The value is the JSON's "lengthSource"."""
    EVENT_LOOP = "eventLoop"
    PROBE = "probe"

    @property
    def words(self):
        return "event loop" if self is LengthSource.EVENT_LOOP else "probe"


@dataclass
class LengthFigures:
    """Hang lengths summarised: the real length where measured, the probe's
    otherwise, and how many hangs each figure took from each source."""
    hangs: int = json_key("hangs")                      # hangs counted, measured or not
    median_ms: Optional[float] = json_key("medianMs")
    p95_ms: Optional[float] = json_key("p95Ms")
    total_ms: float = json_key("totalMs")               # the users' time lost
    from_event_loop: int = json_key("fromEventLoop")
    from_probe: int = json_key("fromProbe")
    unmeasured: int = json_key("unmeasured")            # no length of either source


@dataclass
class VersionLength:
    """One application version's hang lengths."""
    version: str = json_key("version")
    length: LengthFigures = json_key("length")


# ---- what is read ---------------------------------------------------------

@dataclass(frozen=True)
class ImageRecord:
    """One "allImage" entry of a stack-walk document: what identifies a module."""
    cv_data: str = ""
    path: str = ""
    size: str = ""
    signature: str = ""


@dataclass
class Piece:
    """One thing read from the input, with where it came from and, when the
    input records it, when it happened (epoch seconds)."""
    source: str
    time: Optional[float]
    trace: Optional[str]


@dataclass
class StackPiece(Piece):
    """A stack-walk document with its crash information."""
    frames: Tuple[Tuple[str, int], ...] = ()       # (module name, offset), innermost first
    images: Dict[str, ImageRecord] = field(default_factory=dict)
    crash: Dict[str, str] = field(default_factory=dict)
    response_type: Optional[ResponseType] = None   # from the archive's name
    suite_version: Optional[str] = None            # from the archive's name
    archive: Optional[str] = None
    frames_left_out: int = 0                       # listed past the frames the library writes


@dataclass
class EventPiece(Piece):
    """One event posted to the data-collection service: its name and fields."""
    name: str = ""
    fields: Dict[str, str] = field(default_factory=dict)


@dataclass
class WaitChainPiece(Piece):
    """A block-info document: the detection event's fields and the wait chain."""
    fields: Dict[str, str] = field(default_factory=dict)
    nodes: List[Dict[str, str]] = field(default_factory=list)
    deadlock: bool = False


# ---- what is judged and reported ------------------------------------------

@dataclass
class InlinedCall:
    """A function a frame's code was inlined into, where the call is."""
    function: Optional[str] = json_key("function", default=None)
    file: Optional[str] = json_key("file", default=None)
    line: Optional[int] = json_key("line", default=None)


@dataclass
class Frame:
    """One frame of a hang's stack, symbolized where its module was matched.
    function/file/line are where the code is; inlined_into lists the functions
    that code was inlined into, outwards (the last is the function it was
    compiled into), each with the place of the inlined call."""
    module: str = json_key("module")
    offset: int = json_key("offset")
    address: str = json_key("address")
    function: Optional[str] = json_key("function", default=None)
    file: Optional[str] = json_key("file", default=None)
    line: Optional[int] = json_key("line", default=None)
    inlined_into: List[InlinedCall] = json_key("inlined", default_factory=list)
    symbols: SymbolStatus = json_key("symbols", default=SymbolStatus(SymbolKind.OTHER))

    def __post_init__(self):
        # A status given as its text (a caller's, a stored frame's) is read as one.
        if isinstance(self.symbols, str):
            self.symbols = SymbolStatus.parse(self.symbols)

    @classmethod
    def from_json(cls, entry):
        """A frame of the --json output read back; None when entry is not one
        (wrong types are not guessed at)."""
        if not isinstance(entry, dict) or not isinstance(entry.get("module"), str):
            return None
        offset = entry.get("offset")
        if not isinstance(offset, int) or isinstance(offset, bool):
            return None

        def text(value):
            return value if isinstance(value, str) and value else None

        def number(value):
            return value if isinstance(value, int) and not isinstance(value, bool) else None
        inlined = [InlinedCall(text(i.get("function")), text(i.get("file")), number(i.get("line")))
                   for i in entry.get("inlined") or [] if isinstance(i, dict)]
        return cls(entry["module"], offset, text(entry.get("address")) or "0x%x" % offset, text(entry.get("function")),
                   text(entry.get("file")), number(entry.get("line")), inlined,
                   SymbolStatus.parse(entry["symbols"]) if isinstance(entry.get("symbols"), str)
                   else SymbolStatus(SymbolKind.UNKNOWN))


@dataclass
class Hang:
    """Everything read about one hang, judged."""
    id: str = json_key("id")
    source: str = json_key("source")
    application: str = json_key("application")
    app_version: str = json_key("appVersion")
    response_types: List[ResponseType] = json_key("responseTypes")
    hang_seconds: Optional[float] = json_key("hangSeconds")
    recovered: bool = json_key("recovered")
    length_ms: Optional[float] = json_key("lengthMs")
    length_source: Optional[LengthSource] = json_key("lengthSource")
    verdict: Verdict = json_key("verdict")
    evidence: str = json_key("evidence")
    signature: str = json_key("signature")
    frames: List[Frame] = json_key("frames")
    frames_left_out: int = json_key("framesLeftOut", default=0)
    first_time: Optional[float] = None  # earliest time an input recorded for it
    last_time: Optional[float] = None


@dataclass
class Group:
    """Hangs of one signature, summarised."""
    signature: str = json_key("signature")
    count: int = json_key("count")
    response_types: List[ResponseType] = json_key("responseTypes")
    total_seconds: float = json_key("totalSeconds")
    median_seconds: Optional[float] = json_key("medianSeconds")
    p95_seconds: Optional[float] = json_key("p95Seconds")
    unrecovered: int = json_key("unrecovered")
    app_versions: List[str] = json_key("appVersions")
    first_seen: str = json_key("firstSeen")
    last_seen: str = json_key("lastSeen")
    verdict: Verdict = json_key("verdict")
    evidence: str = json_key("evidence")
    hangs: List[str] = json_key("hangs")
    representative: Hang = json_key("representative")
    durations: List[Tuple[float, int]] = json_key("durations")
    length: LengthFigures = json_key("length")
    length_per_version: List[VersionLength] = json_key("lengthPerVersion")


@dataclass
class Skipped:
    """An input that was not read, and why."""
    path: str = json_key("path")
    reason: str = json_key("reason")


@dataclass
class Result:
    """What one run found."""
    hangs: List[Hang] = json_key("hangs", default_factory=list)
    groups: List[Group] = json_key("groups", default_factory=list)
    skipped: List[Skipped] = json_key("skipped", default_factory=list)
    symbol_path: Dict[str, object] = json_key("symbolPath", default_factory=dict)
    over_limits: List[Dict[str, str]] = json_key("overLimits", default_factory=list)
    versions: List[VersionLength] = json_key("versions", default_factory=list)
