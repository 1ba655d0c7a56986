"""From pieces to hangs and groups.

A hang is everything that carries one trace identifier: its response events
(types 0 to 3), its stack-walk documents and its block-info wait chain. A
stack document without a trace identifier is a hang of its own, named by its
file.

Verdict rule (stated in the README too), never claiming more than the fields
show:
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
import statistics

BUSY_CORES = 0.5
IDLE_CORES = 0.25
SIGNATURE_FRAMES = 3


class HangState:
    def __init__(self, key):
        self.key = key
        self.events = []
        self.stacks = []
        self.waitchain = None
        self.times = []
        self.source = None

    def add(self, piece):
        if self.source is None or piece.kind == "stack" and not self.stacks:
            self.source = piece.source
        if piece.time is not None:
            self.times.append(piece.time)
        if piece.kind == "event":
            self.events.append(piece.fields)
        elif piece.kind == "stack":
            if self.stacks:
                # Later documents only show whether the stack stayed the same.
                piece.stack = {"allFrame": [{"ImageName": f["ImageName"], "offset": f["offset"]}
                                            for f in piece.stack.get("allFrame") or []]}
                piece.crash = {}
            self.stacks.append(piece)
        elif piece.kind == "waitchain":
            self.waitchain = piece
            # The block-info document holds the detection event's fields.
            self.events.append(piece.fields)


def _int(text):
    try:
        return int(str(text).strip())
    except (TypeError, ValueError):
        return None


def _number(text):
    try:
        return float(str(text).strip())
    except (TypeError, ValueError):
        return None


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
        by_type.setdefault(_int(fields.get("resptype")), []).append(fields)
    for kind, what in ((0, "recovery event"), (1, "detection time-out event"),
                       (3, "high-frequency event (100 ms window)")):
        for fields in by_type.get(kind, []):
            usage, count = _number(fields.get("cpuusage")), _int(fields.get("cpucount"))
            if usage is None:
                continue
            if not count:
                return None, "the %s has cpuusage %s%% but no processor count" % (what, fields.get("cpuusage"))
            least, most = usage * count / 100.0, min(usage + 1, 100) * count / 100.0
            return (least, most), "the %s gives cpuusage %s%% of %d processors, %.2f to %.2f of one processor" % (
                what, fields.get("cpuusage"), count, least, most)
    return None, "no processor use measured during the hang"


def stack_stayed(state, events):
    if any(_int(f.get("resptype")) == 3 for f in events) or any(p.responseType == 3 for p in state.stacks):
        return True, "a high-frequency detection (sent only when two captures one pass apart are equal)"
    keys = [tuple((f.get("ImageName"), f.get("offset")) for f in (p.stack.get("allFrame") or []))
            for p in state.stacks]
    keys = [k for k in keys if k]
    if len(keys) >= 2 and len(set(keys)) == 1:
        return True, "%d stack documents with the same frames" % len(keys)
    return False, "no evidence that the stack stayed the same"


def verdict(state, events):
    notes = []
    chain = state.waitchain
    if chain is not None:
        threads = " -> ".join("%s tid %s" % (n.get("procName") or "?", n.get("tid")) for n in chain.nodes)
        if chain.deadlock:
            return "deadlock", "wait chain says isDeadLock \"true\"" + (" (%s)" % threads if threads else "")
        notes.append("wait chain: no cycle" + (" (%s)" % threads if threads else ", no threads listed"))
    cores, use_text = processor_use(events)
    if cores is not None and cores[0] >= BUSY_CORES:
        return "busy", "; ".join([use_text + ": the process was running"] + notes)
    same, same_text = stack_stayed(state, events)
    if same and cores is not None and cores[1] <= IDLE_CORES:
        return "blocked", "; ".join(["stack stayed the same: " + same_text, use_text + ": idle"] + notes)
    return "unknown", "; ".join([use_text, same_text] + notes)


def signature(frames):
    own = [f for f in frames if f["symbols"] != "system"]
    chosen = own[:SIGNATURE_FRAMES] or frames[:SIGNATURE_FRAMES]
    if not chosen:
        return "(no stack)"
    # The function the code was compiled into, not the inlined one at the address:
    # inlining decisions must not split a group.
    return " | ".join((f["inlined"][-1]["function"] if f["inlined"] else f["function"])
                      or "%s+0x%x" % (f["module"], f["offset"]) for f in chosen)


def _iso(seconds):
    import datetime
    if seconds is None:
        return ""
    return datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


class Analyzer:
    """Collects pieces by trace identifier; finish() symbolizes and groups."""

    def __init__(self, symbol_path, symbolizer, keep_hangs=True):
        self.symbol_path = symbol_path
        self.symbolizer = symbolizer
        self.keep_hangs = keep_hangs
        self.pending = {}
        self.ready = {}
        self.folded = set()
        self.late = 0
        self.overlimits = []
        self.groups = {}
        self.hangs = []

    def complete(self, state):
        """A hang can be judged before the end of the input once its stack and its
        recovery are in, and the wait chain too when the hang reached detection."""
        if not state.stacks:
            return False
        types = {_int(f.get("resptype")) for f in state.events}
        return 0 in types and (1 not in types or state.waitchain is not None)

    def add(self, piece):
        if piece.kind == "event" and piece.name != "stability_procmonresponse":
            if piece.name == "stability_procmon":
                self.overlimits.append(dict(piece.fields, source=piece.source))
            return
        key = piece.trace or piece.source
        if piece.trace is None and piece.kind != "stack":
            return  # a response event without a trace identifier belongs to no hang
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
        batch, self.ready = list(self.ready.values()), {}
        self._symbolize(batch)
        for state in batch:
            self._fold(self._hang(state))

    BATCH = 500

    def finish(self):
        self.ready.update(self.pending)
        self.pending = {}
        self._flush()
        return self.result()

    def _modules(self, stack):
        images = stack.get("allImage") or {}
        matches = {}
        for frame in stack.get("allFrame") or []:
            name = frame["ImageName"]
            if name not in matches:
                image = images.get(name, {})
                matches[name] = self.symbol_path.match(name, image.get("ImagePath", ""), image.get("CVData", ""),
                                                       image.get("PdbSig70", ""))
        return matches

    def _symbolize(self, states):
        requests = []
        for state in states:
            for piece in state.stacks[:1]:
                piece.matches = self._modules(piece.stack)
                for frame in piece.stack.get("allFrame") or []:
                    match = piece.matches[frame["ImageName"]]
                    if match.status == "ok":
                        requests.append((match.image, frame["offset"]))
        self.symbolizer.resolve(requests)

    def _frames(self, piece):
        frames = []
        for frame in piece.stack.get("allFrame") or []:
            match = piece.matches[frame["ImageName"]]
            offset = frame["offset"]
            entry = {"module": frame["ImageName"], "offset": offset, "address": "0x%x" % offset,
                     "function": None, "file": None, "line": None, "inlined": [], "symbols": match.status}
            if match.status == "ok":
                entry["address"] = "0x%x" % (match.image.image_base + offset)
                if offset >= match.image.image_size:
                    entry["symbols"] = "mismatch: offset 0x%x lies past the image's size 0x%x" % (
                        offset, match.image.image_size)
                else:
                    found = self.symbolizer.lookup(match.image, offset)
                    if found:
                        entry["function"], entry["file"], entry["line"] = found[0]
                        entry["inlined"] = [{"function": f, "file": s, "line": n} for f, s, n in found[1:]]
                    else:
                        entry["symbols"] = self.symbolizer.unnamed(match.image, offset)
            frames.append(entry)
        return frames

    def _hang(self, state):
        events = _unique_events(state.events)
        crash = state.stacks[0].crash if state.stacks else {}
        first_event = events[0] if events else {}
        recoveries = [_number(f.get("resptime")) for f in events if _int(f.get("resptype")) == 0]
        recoveries = [r for r in recoveries if r is not None]
        types = {_int(f.get("resptype")) for f in events} | {p.responseType for p in state.stacks}
        version = first_event.get("appver") or crash.get("buildid") or next(
            (p.suiteVersion for p in state.stacks if p.suiteVersion), "") or ""
        frames = self._frames(state.stacks[0]) if state.stacks else []
        name, evidence = verdict(state, events)
        return {
            "id": state.key,
            "source": state.source or "",
            "application": first_event.get("app") or crash.get("crashproj") or crash.get("expprocess") or "",
            "appVersion": version,
            "responseTypes": sorted(t for t in types if t is not None),
            "hangSeconds": max(recoveries) if recoveries else None,
            "recovered": bool(recoveries),
            "verdict": name,
            "evidence": evidence,
            "signature": signature(frames),
            "frames": frames,
            "_first": min(state.times) if state.times else None,
            "_last": max(state.times) if state.times else None,
        }

    def _fold(self, hang):
        group = self.groups.get(hang["signature"])
        if group is None:
            group = self.groups[hang["signature"]] = {
                "signature": hang["signature"], "count": 0, "types": set(), "durations": {}, "unrecovered": 0,
                "versions": set(), "first": None, "last": None, "verdicts": {}, "hangs": [],
                "representative": hang}
        group["count"] += 1
        group["types"].update(hang["responseTypes"])
        if hang["recovered"]:
            group["durations"][hang["hangSeconds"]] = group["durations"].get(hang["hangSeconds"], 0) + 1
        else:
            group["unrecovered"] += 1
        if hang["appVersion"]:
            group["versions"].add(hang["appVersion"])
        for key, pick in (("first", min), ("last", max)):
            stamp = hang["_first" if key == "first" else "_last"]
            if stamp is not None:
                group[key] = stamp if group[key] is None else pick(group[key], stamp)
        group["verdicts"][hang["verdict"]] = group["verdicts"].get(hang["verdict"], 0) + 1
        group["hangs"].append(hang["id"])
        if self.keep_hangs:
            self.hangs.append(hang)

    def result(self):
        groups = [self._group(g) for g in self.groups.values()]
        groups.sort(key=lambda g: (-g["count"], g["signature"]))
        hangs = [{k: v for k, v in h.items() if not k.startswith("_")} for h in self.hangs]
        return {"hangs": hangs, "groups": groups}

    @staticmethod
    def _group(group):
        values = sorted(group["durations"].items())
        total = sum(seconds * count for seconds, count in values)
        expanded_count = sum(count for _, count in values)

        def percentile(fraction):
            if not expanded_count:
                return None
            return _rank_value(values, max(1, -(-fraction * expanded_count // 1)))  # nearest rank

        median = None
        if expanded_count:
            lower = _rank_value(values, (expanded_count + 1) // 2)
            upper = _rank_value(values, expanded_count // 2 + 1)
            median = statistics.mean([lower, upper])
        verdicts = group["verdicts"]
        if len(verdicts) == 1:
            name = next(iter(verdicts))
            evidence = "all %d hangs: %s" % (group["count"], name)
        else:
            name = "unknown"
            evidence = "hangs disagree: " + ", ".join("%d %s" % (n, v) for v, n in sorted(verdicts.items()))
        representative = {k: v for k, v in group["representative"].items() if not k.startswith("_")}
        return {
            "signature": group["signature"], "count": group["count"],
            "responseTypes": sorted(group["types"]), "totalSeconds": total,
            "medianSeconds": median, "p95Seconds": percentile(0.95),
            "unrecovered": group["unrecovered"], "appVersions": sorted(group["versions"]),
            "firstSeen": _iso(group["first"]), "lastSeen": _iso(group["last"]),
            "verdict": name, "evidence": evidence, "hangs": group["hangs"],
            "representative": representative,
            "durations": [[seconds, count] for seconds, count in values],
        }


def _rank_value(values, rank):
    seen = 0
    for seconds, count in values:
        seen += count
        if seen >= rank:
            return seconds
    return values[-1][0]
