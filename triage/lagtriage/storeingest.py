"""Filling a hang store: ingest (read, symbolize, judge, add once) and
resymbolize (name the frames of an image that arrived later).

Ingest reads the inputs exactly as the folder report does and judges each
hang the same way; each batch the analyzer completes is one transaction.
"""
import dataclasses
import json
import time
import types

from . import analysis, store as hangstore
from .records import Frame, ImageRecord, InlinedCall

BATCH = 500


def hang_row(hang, ingested):
    """A judged hang (records.Hang) as a row of the hangs table."""
    stamp = hang.first_time if hang.first_time is not None else hang.last_time
    return (hangstore.text(hang.id), hangstore.text(hang.application), hangstore.text(hang.app_version),
            hang.hang_seconds if hang.recovered else None, hang.verdict, hangstore.text(hang.evidence),
            hangstore.text(hang.signature), hang.first_time, hang.last_time,
            int(stamp // 86400) if stamp is not None else None,
            ",".join(str(int(t)) for t in hang.response_types), hangstore.text(hang.source),
            ingested)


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
            entry[key] = value
        out.append(entry)
    return out


class Ingester(analysis.Analyzer):
    """The analyzer, writing each batch of judged hangs to the store instead of
    folding them into groups."""

    BATCH = BATCH

    def __init__(self, store, symbol_path, symbolizer, on_batch=None):
        analysis.Analyzer.__init__(self, symbol_path, symbolizer, keep_hangs=False)
        self.store = store
        self.added = 0
        self.judged = 0
        self.on_batch = on_batch

    def _flush(self):
        # At the end every waiting hang is ready at once: still BATCH at a time,
        # each batch its own transaction.
        states, self.ready = list(self.ready.values()), {}
        for first in range(0, len(states), self.BATCH):
            self._store(states[first:first + self.BATCH])

    def _store(self, batch):
        self._symbolize(batch)
        now = time.time()
        rows, frames, modules = [], {}, {}
        for state in batch:
            hang = self._hang(state)
            row = hang_row(hang, now)
            rows.append(row)
            frames[row[0]] = hangstore.frames_json(frames_to_json(hang.frames))
            modules[row[0]] = module_rows(hang.id, state)
        self.added += self.store.add_hangs(rows, frames, modules)
        self.judged += len(rows)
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
