"""Filling a hang store: ingest (read, symbolize, judge, add once) and
resymbolize (name the frames of an image that arrived later).

Ingest reads the inputs exactly as the folder report does and judges each
hang the same way; each batch the analyzer completes is one transaction.
"""
import json
import time
import types

from . import analysis, store as hangstore

BATCH = 500


def hang_row(hang, ingested):
    """A hang as the analyzer judged it, as a row of the hangs table."""
    first, last = hang.get("_first"), hang.get("_last")
    stamp = first if first is not None else last
    return (hangstore.text(hang["id"]), hangstore.text(hang["application"]), hangstore.text(hang["appVersion"]),
            hang["hangSeconds"] if hang["recovered"] else None, hang["verdict"], hangstore.text(hang["evidence"]),
            hangstore.text(hang["signature"]), first, last, int(stamp // 86400) if stamp is not None else None,
            ",".join(str(t) for t in hang["responseTypes"]), hangstore.text(hang["source"]),
            hangstore.frames_json(hang["frames"]), ingested)


def module_rows(hang_id, piece):
    """(hang id, module, identity, database name, image path, outcome) of each
    module the hang's stack names, from the document's image list."""
    if piece is None or not getattr(piece, "matches", None):
        return []
    images = piece.stack.get("allImage") or {}
    rows = []
    for name, match in piece.matches.items():
        image = images.get(name, {})
        rows.append((hangstore.text(hang_id), hangstore.text(name), hangstore.text(image.get("PdbSig70", "")),
                     hangstore.text(image.get("CVData", "")), hangstore.text(image.get("ImagePath", "")),
                     hangstore.text(match.status)))
    return rows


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
        batch, self.ready = list(self.ready.values()), {}
        if not batch:
            return
        self._symbolize(batch)
        now = time.time()
        rows, modules = [], {}
        for state in batch:
            hang = self._hang(state)
            row = hang_row(hang, now)
            rows.append(row)
            modules[row[0]] = module_rows(hang["id"], state.stacks[0] if state.stacks else None)
        self.added += self.store.add_hangs(rows, modules)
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
            stored = store.query("SELECT id, frames FROM hangs WHERE id IN (%s)" % ",".join(["%s"] * len(chunk)),
                                 tuple(chunk))
            pieces = []
            for hang_id, frames_text in stored:
                frames = json.loads(frames_text)
                own = [f for f in frames if f["module"] == module]
                piece = types.SimpleNamespace(
                    stack={"allFrame": [{"ImageName": f["module"], "offset": f["offset"]} for f in own]},
                    matches={module: match})
                pieces.append((hang_id, frames, piece))
            symbolizer.resolve([(match.image, f["offset"]) for _, _, p in pieces for f in p.stack["allFrame"]])
            updates = []
            for hang_id, frames, piece in pieces:
                named = iter(analyzer._frames(piece))
                frames = [next(named) if f["module"] == module else f for f in frames]
                frames_named += sum(1 for f in frames if f["module"] == module and f["function"])
                updates.append((hang_id, hangstore.text(analysis.signature(frames)), hangstore.frames_json(frames)))
            store.update_symbols(updates, [("ok", hang_id, module) for hang_id, _, _ in pieces])
            hangs_updated += len(updates)
            progress("%s %s: %d of %d hang(s) re-symbolized" % (module, identity, first + len(chunk), len(ids)))
    return len(matched), hangs_updated, frames_named
