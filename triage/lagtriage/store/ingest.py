"""Filling a hang store: ingest (read, symbolize, judge, add once) and
resymbolize (name the frames of an image that arrived later).

Ingest reads the inputs exactly as the folder report does and judges each
hang the same way; each batch the analyzer completes is one transaction.
Every piece of a hang is kept in the store, and a hang is judged over all of
its stored pieces, whenever and in whatever order they arrive: the pieces
are taken in one order that depends on them alone (earliest time, then their
digest), so the same pieces always give the same judgment.
"""
import dataclasses
import hashlib
import json
import time
import types

from .. import analysis
from ..inputs import RESPONSE_EVENT
from ..records import (EventPiece, Frame, ImageRecord, InlinedCall, ResponseType, StackPiece, SymbolKind,
                       SymbolStatus, WaitChainPiece)
from . import db as hangstore

BATCH = 500
STACK, EVENT, WAITCHAIN = "stack", "event", "waitchain"


def piece_entry(piece):
    """(digest, (kind, first time, last time, source, content)) of a piece: the
    content is what the judgment reads of it, as canonical JSON (ASCII; bytes
    that are not UTF-8 kept as \\udcXX escapes), and the digest is of the kind
    and the content, so the same document read twice, from two copies or on
    two days, is one piece."""
    if isinstance(piece, StackPiece):
        named = sorted({name for name, _ in piece.frames})
        kind, content = STACK, {
            "frames": [[name, offset] for name, offset in piece.frames],
            "images": {name: [image.cv_data, image.path, image.size, image.signature]
                       for name, image in ((n, piece.images.get(n)) for n in named) if image is not None},
            "crash": analysis._kept(piece.crash, analysis.CRASH_FIELDS),
            "type": int(piece.response_type) if piece.response_type is not None else None,
            "suite": piece.suite_version}
    elif isinstance(piece, WaitChainPiece):
        kind, content = WAITCHAIN, {"fields": analysis._kept(piece.fields, analysis.EVENT_FIELDS),
                                    "nodes": [analysis._kept(n, ("procName", "tid")) for n in piece.nodes],
                                    "deadlock": bool(piece.deadlock)}
    else:
        kind, content = EVENT, {"fields": analysis._kept(piece.fields, analysis.EVENT_FIELDS)}
    text = json.dumps(content, sort_keys=True, ensure_ascii=True, separators=(",", ":"))
    digest = hashlib.sha256(("%s\n%s" % (kind, text)).encode("ascii")).hexdigest()[:32]
    return digest, (kind, piece.time, piece.time, hangstore.text(piece.source), text)


def piece_object(entry):
    """The piece an entry keeps, as the analyzer reads it."""
    kind, first, _, source, text = entry
    data = json.loads(text)
    if kind == STACK:
        return StackPiece(source, first, None, frames=tuple((name, offset) for name, offset in data["frames"]),
                          images={name: ImageRecord(*values) for name, values in data["images"].items()},
                          crash=data["crash"],
                          response_type=ResponseType(data["type"]) if data["type"] is not None else None,
                          suite_version=data["suite"])
    if kind == WAITCHAIN:
        return WaitChainPiece(source, first, None, fields=data["fields"], nodes=data["nodes"],
                              deadlock=data["deadlock"])
    return EventPiece(source, first, None, name=RESPONSE_EVENT, fields=data["fields"])


def canonical(entries):
    """The pieces in the one order the judgment takes them: earliest first,
    those without a time last, then by digest."""
    return sorted(entries.items(), key=lambda item: (item[1][1] is None, item[1][1] or 0.0, item[0]))


def build_state(hang_id, entries):
    """(HangState over every piece, digest of the stack its frames come from or
    None)."""
    state = analysis.HangState(hang_id)
    stack = None
    for digest, entry in canonical(entries):
        if entry[0] == STACK and stack is None:
            stack = digest
        state.add(piece_object(entry))
    firsts = [entry[1] for entry in entries.values() if entry[1] is not None]
    lasts = [entry[2] for entry in entries.values() if entry[2] is not None]
    state.first_time = min(firsts) if firsts else None
    state.last_time = max(lasts) if lasts else None
    return state, stack


_JUDGE = analysis.Analyzer(None, None, keep_hangs=False)
STACK_PIECE = hangstore.HANG_COLUMNS.index("stack_piece")


def rejudge(hang_id, entries, stored_stack, stored_frames, incoming):
    """A stored hang judged again over all its pieces (store.merge_hangs's
    judge). Its frames are those of its first stack: still the stored ones when
    that stack was stored first, else the incoming batch's (that stack is then
    the first of the incoming ones, which the batch symbolized)."""
    state, stack = build_state(hang_id, entries)
    frames_text = modules = None
    if stack is None:
        frames = []
        if stored_stack:
            frames_text, modules = "[]", []
    elif stack == stored_stack and stored_frames is not None:
        frames = [Frame.from_json(f) for f in json.loads(stored_frames)]
    elif stack == incoming.row[STACK_PIECE]:
        frames = [Frame.from_json(f) for f in json.loads(incoming.frames)]
        frames_text, modules = incoming.frames, list(incoming.modules)
    else:
        frames = [Frame(name, offset, "0x%x" % offset, symbols=SymbolStatus(SymbolKind.NOT_SYMBOLIZED))
                  for name, offset in state.stacks[0].frames]
        frames_text, modules = hangstore.frames_json(frames_to_json(frames)), []
    hang = _JUDGE._hang(state, frames=frames)
    return hang_row(hang, 0.0, stack or ""), frames_text, modules


def hang_row(hang, ingested, stack_piece=""):
    """A judged hang (records.Hang) as a row of the hangs table."""
    stamp = hang.first_time if hang.first_time is not None else hang.last_time
    return (hangstore.text(hang.id), hangstore.text(hang.application), hangstore.text(hang.app_version),
            hang.hang_seconds if hang.recovered else None, hang.verdict.value, hangstore.text(hang.evidence),
            hangstore.text(hang.signature), hang.first_time, hang.last_time,
            int(stamp // 86400) if stamp is not None else None,
            ",".join(str(int(t)) for t in hang.response_types), hangstore.text(hang.source),
            ingested, stack_piece) + length_row(hang.length_ms, hang.length_source)


def length_row(length_ms, source):
    """The length columns of a hang: whole milliseconds (so that the report's
    tenths of a second are the same on SQLite and PostgreSQL) and the
    source's name, or two nulls when nothing measured it."""
    if source is None:
        return None, None
    return float(round(length_ms)), source.value


def stored_length(entries):
    """The length columns of a stored hang, judged from its pieces alone."""
    state, _ = build_state("", entries)
    return length_row(*analysis.hang_length(state.events, state.stacks))


def module_rows(hang_id, state):
    """(hang id, module, identity, database name, image path, outcome) of each
    module the hang's first stack names, from the document's image list."""
    if not state.stacks or not state.matches:
        return []
    images = state.stacks[0].images
    rows = []
    for name, match in state.matches.items():
        image = images.get(name) or ImageRecord()
        rows.append((hangstore.text(hang_id), hangstore.text(name), hangstore.text(image.signature),
                     hangstore.text(image.cv_data), hangstore.text(image.path), hangstore.text(match.status)))
    return rows


# The frames' JSON keys, as records declares them; read once, since the
# generic records.as_json costs more than all the rest of an ingest.
_FRAME_KEYS = [(f.name, f.metadata["json"]) for f in dataclasses.fields(Frame) if "json" in f.metadata]
_INLINED_KEYS = [(f.name, f.metadata["json"]) for f in dataclasses.fields(InlinedCall) if "json" in f.metadata]


def frames_to_json(frames):
    """Frames in their --json form (records.as_json's output, made faster)."""
    out = []
    for frame in frames:
        entry = {}
        for name, key in _FRAME_KEYS:
            value = getattr(frame, name)
            if name == "inlined_into":
                value = [{k: getattr(call, n) for n, k in _INLINED_KEYS} for call in value]
            elif name == "symbols":
                value = value.text
            entry[key] = value
        out.append(entry)
    return out


class Gathering:
    """The pieces of one hang read in this run, until its batch is written."""
    __slots__ = ("pieces", "stack", "types", "chain")

    def __init__(self):
        self.pieces = {}
        self.stack = self.chain = False
        self.types = set()

    def add(self, piece):
        digest, entry = piece_entry(piece)
        self.pieces[digest] = hangstore.merge_entry(self.pieces.get(digest), entry)
        if isinstance(piece, StackPiece):
            self.stack = True
        elif isinstance(piece, WaitChainPiece):
            self.chain = True
            self.types.add(analysis.ResponseType.parse(piece.fields.get("resptype")))
        else:
            self.types.add(analysis.ResponseType.parse(piece.fields.get("resptype")))

    def complete(self):
        # As the analyzer's rule: the stack and the recovery, and the wait chain
        # too when the hang reached detection. What comes later is merged then.
        return self.stack and ResponseType.RECOVERY in self.types and (
            ResponseType.DETECTION_TIMEOUT not in self.types or self.chain)


class Ingester(analysis.Analyzer):
    """The analyzer, merging each batch of hangs into the store instead of
    folding them into groups."""

    BATCH = BATCH

    def __init__(self, store, symbol_path, symbolizer, on_batch=None):
        analysis.Analyzer.__init__(self, symbol_path, symbolizer, keep_hangs=False)
        self.store = store
        self.added = 0
        self.judged = 0
        self.changed = 0
        self.on_batch = on_batch

    def add(self, piece):
        if not self.belongs_to_a_hang(piece):
            return
        key = hangstore.text(piece.trace or piece.source)
        gathering = self.ready.get(key)
        if gathering is not None:
            gathering.add(piece)  # written with the next batch: still in time
            return
        gathering = self.pending.get(key)
        if gathering is None:
            gathering = self.pending[key] = Gathering()
        gathering.add(piece)
        if gathering.complete():
            self.ready[key] = self.pending.pop(key)
            if len(self.ready) >= self.BATCH:
                self._flush()

    def _flush(self):
        # At the end every waiting hang is ready at once: still BATCH at a time,
        # each batch its own transaction.
        items, self.ready = list(self.ready.items()), {}
        for first in range(0, len(items), self.BATCH):
            self._store(items[first:first + self.BATCH])

    def _store(self, batch):
        states = [(key,) + build_state(key, gathering.pieces) + (gathering,) for key, gathering in batch]
        self._symbolize([state for _, state, _, _ in states])
        now = time.time()
        incoming = []
        for key, state, stack, gathering in states:
            hang = self._hang(state)
            row = hang_row(hang, now, stack or "")
            incoming.append(hangstore.Incoming(row[0], gathering.pieces, row,
                                               hangstore.frames_json(frames_to_json(hang.frames)),
                                               module_rows(hang.id, state)))
        new, stored, changed = self.store.merge_hangs(incoming, rejudge)
        self.added += new
        self.changed += changed
        self.judged += len(incoming)
        if self.on_batch:
            self.on_batch(self)


def resymbolize(store, symbol_path, symbolizer, progress=lambda text: None):
    """Names the stored frames of every module the symbol path now matches by
    identity and that was not matched at ingest. Returns (modules matched,
    hangs updated, frames named)."""
    analyzer = analysis.Analyzer(symbol_path, symbolizer, keep_hangs=False)
    unmatched = store.query("SELECT DISTINCT module, identity, pdb_name, image_path FROM hang_modules "
                            "WHERE status <> 'ok' AND status <> 'system'")
    matched = {}
    for module, identity, pdb_name, image_path in unmatched:
        match = symbol_path.match(module, image_path, pdb_name, identity)
        if match.status == "ok":
            matched[(module, identity)] = match
    hangs_updated = frames_named = 0
    for (module, identity), match in sorted(matched.items()):
        ids = [row[0] for row in store.query(
            "SELECT hang_id FROM hang_modules WHERE module = %s AND identity = %s AND status <> 'ok' ORDER BY hang_id",
            (module, identity))]
        for first in range(0, len(ids), BATCH):
            chunk = ids[first:first + BATCH]
            stored = store.query("SELECT hang_id, frames FROM hang_frames WHERE hang_id IN (%s)" % ",".join(
                ["%s"] * len(chunk)), tuple(chunk))
            pieces = []
            for hang_id, frames_text in stored:
                frames = [Frame.from_json(f) for f in json.loads(frames_text)]
                piece = types.SimpleNamespace(frames=tuple((f.module, f.offset) for f in frames if f.module == module))
                pieces.append((hang_id, frames, piece))
            symbolizer.resolve([(match.image, offset) for _, _, p in pieces for _, offset in p.frames])
            updates = []
            for hang_id, frames, piece in pieces:
                named = iter(analyzer._frames(piece, {module: match}))
                frames = [next(named) if f.module == module else f for f in frames]
                frames_named += sum(1 for f in frames if f.module == module and f.function)
                updates.append((hang_id, hangstore.text(analysis.signature(frames)),
                                hangstore.frames_json(frames_to_json(frames))))
            store.update_symbols(updates, [("ok", hang_id, module) for hang_id, _, _ in pieces])
            hangs_updated += len(updates)
            progress("%s %s: %d of %d hang(s) re-symbolized" % (module, identity, first + len(chunk), len(ids)))
    return len(matched), hangs_updated, frames_named
