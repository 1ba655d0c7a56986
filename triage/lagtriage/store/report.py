"""The report over a hang store: groups across every ingested hang and version.

Per group: hangs and total hang seconds per version (the users' time lost),
first and last version and date seen, "new in V" (first seen in version V),
"regressed in V", the verdicts with their evidence and a representative
stack. The counting is done by the database (one GROUP BY scan); only the
groups' figures per version, verdict and day and one representative hang
per verdict come back to Python.

Versions are ordered by numeric dotted comparison (12.9 before 12.10);
parts that are not numbers sort after numbers, by text. A group regressed in
V when its share of V's hangs is higher than its share of the previous
version's hangs (the previous one in that order among the stored versions),
with a two-proportion z of at least REGRESSION_Z, so that a handful of hangs
in a small version does not count as a rise. A group first seen in V is new
in V, not regressed. Hangs without a version are counted but take no part in
"new in" and "regressed in".
"""
import calendar
import datetime
import html
import json
import math

from .. import analysis, jsonbytes, shared
from ..records import Frame, LengthFigures, LengthSource, Verdict, as_json
from ..shared import LENGTH_RULE, length_text, version_key

REGRESSION_Z = 2.0
TOP_GROUPS = 8


def parse_date(text):
    """Epoch seconds of YYYY-MM-DD (UTC) or of an ISO time; ValueError otherwise."""
    text = text.strip()
    for layout in ("%Y-%m-%d", "%Y-%m-%dT%H:%M:%SZ", "%Y-%m-%dT%H:%M:%S", "%Y-%m-%d %H:%M:%S"):
        try:
            return float(calendar.timegm(datetime.datetime.strptime(text, layout).timetuple()))
        except ValueError:
            pass
    raise ValueError("%r is not a date (YYYY-MM-DD or YYYY-MM-DDTHH:MM:SSZ)" % text)


def _iso(seconds):
    if seconds is None:
        return ""
    return datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def _day(day):
    return (datetime.date(1970, 1, 1) + datetime.timedelta(days=int(day))).isoformat()


def _share_z(count, total, previous_count, previous_total):
    pooled = (count + previous_count) / float(total + previous_total)
    spread = math.sqrt(pooled * (1 - pooled) * (1.0 / total + 1.0 / previous_total))
    if spread == 0:
        return 0.0
    return (count / float(total) - previous_count / float(previous_total)) / spread


# Groups reported in full unless --groups says otherwise: the largest ones;
# the rest are summarised (how many groups and hangs), so the report's memory
# and time follow this number, not the number of groups in the store.
TOP_REPORTED = 50
_SIGNATURES_PER_QUERY = 5000
# Rows of figures (group x version x verdict x day) read in one go at most.
MAX_CELLS = 50000


def build(store, version=None, since=None, top=TOP_REPORTED):
    """The report as one JSON-ready object: the top groups (at most top, the
    largest first) of the hangs since `since` (epoch seconds) of `version`.
    The database counts: the versions, the top groups and the figures of those
    groups come back, never a row per hang or per group of the store."""
    stamp = "COALESCE(first_time, last_time)"
    window = ("%s >= %%s" % stamp) if since is not None else "1 = 1"
    window_args = (since,) if since is not None else ()
    # The groups' figures per version, verdict, day and whether in the window,
    # over the whole store ("new in" looks at the time before the window).
    detail = ("SELECT signature, version, verdict, day, CASE WHEN %s THEN 1 ELSE 0 END, COUNT(*), SUM(seconds), "
              "COUNT(seconds), MIN(%s), MAX(COALESCE(last_time, first_time)), MIN(id) FROM hangs{where} "
              "GROUP BY 1, 2, 3, 4, 5" % (window, stamp))
    # Most stores have few groups: one scan gives every figure. (One plain
    # scan: three GROUP BY queries, or one along an index, took three times as
    # long.) Only when that would bring back more than MAX_CELLS rows does the
    # database pick the top groups first.
    cells = store.query(detail.replace("{where}", "") + " LIMIT %d" % (MAX_CELLS + 1), window_args)
    groups, versions, stored_versions = {}, {}, set()
    if len(cells) <= MAX_CELLS:
        for cell in cells:
            _fold(groups, cell, version)
            stored_versions.add(cell[1])
            if cell[4]:
                totals = versions.setdefault(cell[1], {"version": cell[1], "hangs": 0, "totalSeconds": 0.0})
                totals["hangs"] += cell[5]
                totals["totalSeconds"] += float(cell[6] or 0)
        del cells
        ranked = sorted((g for g in groups.values() if g["count"]),
                        key=lambda g: (-g["count"], -g["totalSeconds"], g["signature"]))
        group_count = len(ranked)
        groups = {g["signature"]: g for g in ranked[:top]}
    else:
        del cells
        group_count = _top_groups(store, groups, versions, stored_versions, detail, window, window_args, version,
                                  top)
    _lengths(store, groups, versions, window, window_args, version)
    store.rollback()

    ordered_all = sorted((v for v in stored_versions if v), key=version_key)
    ordered = sorted((v for v in versions if v), key=version_key)
    previous = dict(zip(ordered[1:], ordered))
    examples = {v["example"] for g in groups.values() for v in g["verdicts"].values()}
    stored = _hangs(store, sorted(examples))

    result = []
    for group in groups.values():
        known = sorted((v for v in group["versions"] if v), key=version_key)
        regressed = []
        for name in known:
            before = previous.get(name)
            if before is None or (known[0] == name):
                continue
            count, total = group["versions"][name]["count"], versions[name]["hangs"]
            old = group["versions"].get(before, {"count": 0})["count"]
            old_total = versions[before]["hangs"]
            z = _share_z(count, total, old, old_total)
            if count / float(total) > old / float(old_total) and z >= REGRESSION_Z:
                regressed.append({"version": name, "previous": before, "count": count, "hangs": total,
                                  "share": count / float(total), "previousCount": old, "previousHangs": old_total,
                                  "previousShare": old / float(old_total), "z": round(z, 2)})
        verdicts = sorted(group["verdicts"].values(), key=lambda v: (-v["count"], v["verdict"]))
        for entry in verdicts:
            entry["evidence"] = stored.get(entry["example"], {}).get("evidence", "")
        if len(verdicts) == 1:
            verdict, evidence = verdicts[0]["verdict"], "all %d hangs: %s (e.g. %s: %s)" % (
                group["count"], verdicts[0]["verdict"], verdicts[0]["example"], verdicts[0]["evidence"])
        else:
            verdict = Verdict.UNKNOWN.value
            evidence = "hangs disagree: " + ", ".join("%d %s" % (v["count"], v["verdict"]) for v in verdicts)
        representative = stored.get(verdicts[0]["example"], {}) if verdicts else {}
        # New in its first version (over the whole store, not said of the
        # oldest stored version), and with --since only when none of its hangs
        # in that version came before the window.
        history = sorted((v for v in group["history"] if v), key=version_key)
        new_in = ""
        if history and history[0] != ordered_all[0]:
            earliest = group["history"][history[0]]
            if since is None or (earliest is not None and earliest >= since):
                new_in = history[0]
        result.append({
            "signature": group["signature"], "count": group["count"], "totalSeconds": group["totalSeconds"],
            "unrecovered": group["unrecovered"], "length": group["length"],
            "firstVersion": known[0] if known else "", "lastVersion": known[-1] if known else "",
            "firstSeen": _iso(group["first"]), "lastSeen": _iso(group["last"]),
            "newIn": new_in,
            "regressedIn": regressed,
            "perVersion": [group["versions"][v] for v in sorted(group["versions"], key=version_key)],
            "perDay": [{"day": _day(d), "count": c} for d, c in sorted(group["days"].items())],
            "verdict": verdict, "evidence": evidence, "verdicts": verdicts,
            "representative": representative,
        })
    result.sort(key=lambda g: (-g["count"], -g["totalSeconds"], g["signature"]))
    focus = version or (ordered[-1] if ordered else None)
    in_scope = [v for n, v in versions.items() if version is None or n == version]
    hangs = sum(v["hangs"] for v in in_scope)
    seconds = sum(v["totalSeconds"] for v in in_scope)
    return {
        "store": store.url, "version": version, "since": _iso(since) if since is not None else None,
        "hangs": hangs,
        "versions": [versions[v] for v in sorted(versions, key=version_key)],
        "focus": focus,
        "newInFocus": [g["signature"] for g in result if focus and g["newIn"] == focus],
        "regressedInFocus": [g["signature"] for g in result if any(r["version"] == focus for r in g["regressedIn"])],
        "groupCount": group_count,
        "groupsShown": len(result),
        "rest": {"groups": group_count - len(result), "hangs": hangs - sum(g["count"] for g in result),
                 "totalSeconds": max(0.0, seconds - sum(g["totalSeconds"] for g in result))},
        "groups": result,
    }


def _top_groups(store, groups, versions, stored_versions, detail, window, window_args, version, top):
    """The many-group case: per version (in the window and before it), then
    the top groups by the database, then those groups' figures. Fills
    groups, versions and stored_versions; returns the number of groups."""
    for name, inside, count, seconds in store.query(
            "SELECT version, CASE WHEN %s THEN 1 ELSE 0 END, COUNT(*), SUM(seconds) FROM hangs GROUP BY 1, 2" % window,
            window_args):
        stored_versions.add(name)
        if inside:
            versions[name] = {"version": name, "hangs": count, "totalSeconds": float(seconds or 0)}
    scope = [window] + (["version = %s"] if version is not None else [])
    scope_args = window_args + ((version,) if version is not None else ())
    order = 'signature COLLATE "C"' if isinstance(store, _postgresql()) else "signature"
    tops = store.query(
        "SELECT signature, COUNT(*), COALESCE(SUM(seconds), 0), COUNT(*) OVER () FROM hangs WHERE %s "
        "GROUP BY signature ORDER BY 2 DESC, 3 DESC, %s LIMIT %d" % (" AND ".join(scope), order, int(top)),
        scope_args)
    signatures = [row[0] for row in tops]
    for first in range(0, len(signatures), _SIGNATURES_PER_QUERY):
        chunk = tuple(signatures[first:first + _SIGNATURES_PER_QUERY])
        where = " WHERE signature IN (%s)" % ",".join(["%s"] * len(chunk))
        for cell in store.query(detail.replace("{where}", where),
                                window_args + chunk):
            _fold(groups, cell, version)
    return tops[0][3] if tops else 0


# The median and 95th percentile of hang lengths come from a histogram in
# the folder report's steps, counted by the database (what comes back
# follows the groups and the range of the lengths, not the hangs); the
# users' time lost is the exact sum.
LENGTH_STEP_MS = analysis.LENGTH_STEP_MS


def _figures(histogram, count):
    """The JSON of records.LengthFigures from {(source, step): [hangs, ms]} of
    `count` hangs (those not in it unmeasured)."""
    values = {}
    sources = {source.value: 0 for source in LengthSource}
    total = 0.0
    for (source, step), (hangs, ms) in histogram.items():
        values[step * LENGTH_STEP_MS] = values.get(step * LENGTH_STEP_MS, 0) + hangs
        sources[source] = sources.get(source, 0) + hangs
        total += ms
    _, median, p95 = analysis.histogram_figures(sorted(values.items()))
    measured = sum(sources.values())
    return as_json(LengthFigures(hangs=count, median_ms=median, p95_ms=p95, total_ms=total,
                                 from_event_loop=sources[LengthSource.EVENT_LOOP.value],
                                 from_probe=sources[LengthSource.PROBE.value], unmeasured=count - measured))


def _lengths(store, groups, versions, window, window_args, version):
    """Puts "length" (records.LengthFigures) into each shown group, each of its
    versions and each version of the store (in the window), from histograms
    the database counts: the real length where measured, else the probe's."""
    length, source = store.length_columns()
    step = "CAST(%s AS BIGINT) / %d" % (length, LENGTH_STEP_MS)
    measured = "%s IS NOT NULL AND %s" % (length, window)
    per_version = {}
    for name, kind, bucket, hangs, ms in store.query(
            "SELECT version, %s, %s, COUNT(*), SUM(%s) FROM hangs WHERE %s GROUP BY 1, 2, 3" % (
                source, step, length, measured), window_args):
        per_version.setdefault(name, {})[(kind, bucket)] = (hangs, float(ms or 0))
    for name, entry in versions.items():
        entry["length"] = _figures(per_version.get(name, {}), entry["hangs"])
    per_group = {}
    signatures = sorted(groups)
    for first in range(0, len(signatures), _SIGNATURES_PER_QUERY):
        chunk = tuple(signatures[first:first + _SIGNATURES_PER_QUERY])
        for signature, name, kind, bucket, hangs, ms in store.query(
                "SELECT signature, version, %s, %s, COUNT(*), SUM(%s) FROM hangs WHERE %s AND signature IN (%s) "
                "GROUP BY 1, 2, 3, 4" % (source, step, length, measured, ",".join(["%s"] * len(chunk))),
                window_args + chunk):
            per_group.setdefault(signature, {}).setdefault(name, {})[(kind, bucket)] = (hangs, float(ms or 0))
    for signature, group in groups.items():
        cells = per_group.get(signature, {})
        for name, entry in group["versions"].items():
            entry["length"] = _figures(cells.get(name, {}), entry["count"])
        # The group's own figures are of the versions its count is of.
        merged = {}
        for name, histogram in cells.items():
            if version is None or name == version:
                for key, (hangs, ms) in histogram.items():
                    old = merged.get(key, (0, 0.0))
                    merged[key] = (old[0] + hangs, old[1] + ms)
        group["length"] = _figures(merged, group["count"])


def _postgresql():
    from .db import PostgreSQLStore
    return PostgreSQLStore


def _fold(groups, cell, version):
    signature, name, verdict, day, inside, count, seconds, recovered, first, last, example = cell
    group = groups.get(signature)
    if group is None:
        group = groups[signature] = {"signature": signature, "count": 0, "totalSeconds": 0.0, "unrecovered": 0,
                                     "first": None, "last": None, "versions": {}, "days": {}, "verdicts": {},
                                     "history": {}}
    # When the group was first seen in each version, in the window or before.
    if name not in group["history"] or (first is not None and (group["history"][name] is None
                                                               or first < group["history"][name])):
        group["history"][name] = first if first is not None else group["history"].get(name)
    if not inside:
        return
    seconds = float(seconds or 0)
    cell_ = group["versions"].setdefault(name, {"version": name, "count": 0, "totalSeconds": 0.0})
    cell_["count"] += count
    cell_["totalSeconds"] += seconds
    if version is not None and name != version:
        return  # the other versions' figures are context only
    group["count"] += count
    group["totalSeconds"] += seconds
    group["unrecovered"] += count - recovered
    if first is not None:
        group["first"] = first if group["first"] is None else min(group["first"], first)
    if last is not None:
        group["last"] = last if group["last"] is None else max(group["last"], last)
    entry = group["verdicts"].setdefault(verdict, {"verdict": verdict, "count": 0, "example": example})
    entry["count"] += count
    entry["example"] = min(entry["example"], example)
    if day is not None:
        group["days"][day] = group["days"].get(day, 0) + count


def _hangs(store, ids):
    found = {}
    length = store.length_columns("h")
    for first in range(0, len(ids), 500):
        chunk = ids[first:first + 500]
        for row in store.query("SELECT h.id, h.application, h.version, h.seconds, h.verdict, h.evidence, h.source, "
                               "f.frames, h.first_time, %s FROM hangs h JOIN hang_frames f ON f.hang_id = h.id "
                               "WHERE h.id IN (%s)" % (", ".join(length), ",".join(["%s"] * len(chunk))), tuple(chunk)):
            found[row[0]] = {"id": row[0], "application": row[1], "appVersion": row[2], "hangSeconds": row[3],
                             "lengthMs": row[9], "lengthSource": row[10],
                             "verdict": row[4], "evidence": row[5], "source": row[6], "frames": json.loads(row[7]),
                             "seen": _iso(row[8])}
    return found


def _length_text(figures):
    """A "length" object of the report in words."""
    return length_text(LengthFigures(figures["hangs"], figures["medianMs"], figures["p95Ms"], figures["totalMs"],
                                     figures["fromEventLoop"], figures["fromProbe"], figures["unmeasured"]))


def _regression_text(entry):
    return "regressed in %s: %d of %d hangs (%.1f %%) against %d of %d (%.1f %%) in %s, z %.1f" % (
        entry["version"], entry["count"], entry["hangs"], 100 * entry["share"], entry["previousCount"],
        entry["previousHangs"], 100 * entry["previousShare"], entry["previous"], entry["z"])


def table(result, out):
    groups = result["groups"]
    out.write("%d hang(s) in %d group(s) in the store %s%s%s\n" % (
        result["hangs"], result["groupCount"], result["store"],
        "; version %s" % result["version"] if result["version"] else "",
        "; since %s" % result["since"] if result["since"] else ""))
    out.write("versions: %s\n" % (", ".join("%s (%d hangs, %g s)" % (v["version"] or "unknown", v["hangs"],
                                                                     v["totalSeconds"])
                                            for v in result["versions"]) or "-"))
    if result["versions"]:
        out.write("%s; per version:\n" % LENGTH_RULE)
        for entry in result["versions"]:
            out.write("  %s: %s\n" % (entry["version"] or "unknown", _length_text(entry["length"])))
    if result["focus"]:
        out.write("new in %s: %d group(s); regressed in %s: %d group(s)\n" % (
            result["focus"], len(result["newInFocus"]), result["focus"], len(result["regressedInFocus"])))
    header = "%-6s %-9s %-8s %-17s %-23s  %s\n" % ("count", "total s", "verdict", "versions", "flags", "signature")
    out.write("\n" + header + "-" * (len(header) + 20) + "\n")
    for group in groups:
        flags = []
        if group["newIn"]:
            flags.append("new in " + group["newIn"])
        flags += ["regressed in " + r["version"] for r in group["regressedIn"]]
        out.write("%-6d %-9g %-8s %-17s %-23s  %s\n" % (
            group["count"], group["totalSeconds"], group["verdict"],
            "%s..%s" % (group["firstVersion"] or "?", group["lastVersion"] or "?"), ", ".join(flags) or "-",
            group["signature"]))
    out.write(_rest_text(result) + "\n")
    for number, group in enumerate(groups, 1):
        out.write("\ngroup %d: %s\n" % (number, group["signature"]))
        out.write("  seen %s .. %s; versions %s .. %s; %d unrecovered\n" % (
            group["firstSeen"] or "-", group["lastSeen"] or "-", group["firstVersion"] or "-",
            group["lastVersion"] or "-", group["unrecovered"]))
        out.write("  per version: %s\n" % ", ".join("%s %d hangs %g s" % (v["version"] or "unknown", v["count"],
                                                                         v["totalSeconds"])
                                                  for v in group["perVersion"]))
        out.write("  length: %s\n" % _length_text(group["length"]))
        if len(group["perVersion"]) > 1:
            for entry in group["perVersion"]:
                out.write("    %s: %s\n" % (entry["version"] or "unknown", _length_text(entry["length"])))
        if group["newIn"]:
            out.write("  new in %s\n" % group["newIn"])
        for entry in group["regressedIn"]:
            out.write("  %s\n" % _regression_text(entry))
        out.write("  verdict %s: %s\n" % (group["verdict"], group["evidence"]))
        for entry in group["verdicts"] if len(group["verdicts"]) > 1 else []:
            out.write("    %d %s, e.g. %s: %s\n" % (entry["count"], entry["verdict"], entry["example"],
                                                     entry["evidence"]))
        rep = group["representative"]
        out.write("  representative %s (%s):\n" % (rep.get("id", "?"), rep.get("appVersion") or "no version"))
        for index, frame in enumerate(rep.get("frames", [])):
            out.write("    #%-2d %s\n" % (index, shared.frame_text(Frame.from_json(frame))))


def _rest_text(result):
    rest = result["rest"]
    if not rest["groups"]:
        return "(all %d group(s) shown)" % result["groupsShown"]
    return ("(the largest %d group(s) shown; %d more group(s) with %d hang(s), %g s, not shown: "
            "--groups N shows more)" % (result["groupsShown"], rest["groups"], rest["hangs"], rest["totalSeconds"]))


def to_json(result, out):
    """One JSON object, written group by group: the text is never held whole.
    Strict JSON in the tool's one convention for bytes that are not UTF-8
    (jsonbytes)."""
    out.write("{")
    for key, value in result.items():
        if key != "groups":
            out.write("\n %s: %s," % (jsonbytes.dumps(key), jsonbytes.dumps(value)))
    out.write('\n "groups": [')
    for number, group in enumerate(result["groups"]):
        out.write(",\n" if number else "\n")
        out.write(jsonbytes.dumps(group, indent=1))
    out.write("\n ]\n}\n")


# The widest a chart is drawn: with the page's margins it fits a window 1280
# pixels wide, however many days or versions it shows (the bars get thinner,
# and only every so many categories is named).
CHART_WIDTH = 1180


def value_ticks(top):
    """Round values for the value axis: 0 up to at least top, in 1, 2 or 5
    times a power of ten, at most six marks."""
    top = max(1, int(top))
    step = 1
    while True:
        for factor in (1, 2, 5):
            if top / float(step * factor) <= 5:
                step *= factor
                return [step * n for n in range(0, -(-top // step) + 1)]
        step *= 10


def bar_chart(categories, series, label, name):
    """Inline SVG: categories along x, one bar per series in each, a value axis
    with its marks, and a legend. series: [(legend text, {category: count})]."""
    if not categories:
        return "<p class='nochart'>Nothing to draw.</p>"
    ticks = value_ticks(max([c for _, counts in series for c in counts.values()] or [1]))
    top = ticks[-1]
    width = max(420, min(CHART_WIDTH, 70 + 28 * len(categories) * max(1, len(series))))
    left, bottom, height = 56, 64, 280
    plot = height - bottom - 24
    slot = (width - left - 10) / float(len(categories))
    bar = max(0.5, slot * 0.8 / max(1, len(series)))
    every = max(1, int(-(-16 // max(slot, 0.001))))  # a label needs about 16 px along the axis
    parts = ['<svg xmlns="http://www.w3.org/2000/svg" class="chart" data-chart="%s" width="%d" height="%d" '
             'role="img" aria-label="%s">' % (name, width, height, html.escape(label))]
    for value in ticks:
        y = height - bottom - plot * value / float(top)
        parts.append('<line class="tick" data-value="%d" x1="%d" y1="%.1f" x2="%d" y2="%.1f" stroke="%s"/>' % (
            value, left - 4, y, width - 10, y, "#000" if value == 0 else "#ddd"))
        parts.append('<text class="ticklabel" x="%d" y="%.1f" font-size="10" text-anchor="end">%d</text>' % (
            left - 6, y + 3, value))
    parts.append('<line x1="%d" y1="%d" x2="%d" y2="%d" stroke="#000"/>' % (left, height - bottom, left, 20))
    parts.append('<text x="12" y="%d" font-size="11" transform="rotate(-90 12 %d)" text-anchor="middle">hangs</text>'
                 % (height - bottom - plot // 2, height - bottom - plot // 2))
    for index, category in enumerate(categories):
        x0 = left + index * slot + slot * 0.1
        for number, (_, counts) in enumerate(series):
            count = counts.get(category, 0)
            if not count:
                continue
            h = plot * count / float(top)
            parts.append('<rect class="bar" data-group="%d" data-category="%s" data-count="%d" x="%.1f" y="%.1f" '
                         'width="%.1f" height="%.1f" fill="%s"><title>group %d: %d hang(s) in %s</title></rect>' % (
                             number + 1, html.escape(category), count, x0 + number * bar, height - bottom - h, bar, h,
                             shared.COLOURS[number % len(shared.COLOURS)], number + 1, count, html.escape(category)))
        if index % every == 0:
            parts.append('<text class="category" x="%.1f" y="%d" font-size="10" text-anchor="end" '
                         'transform="rotate(-35 %.1f %d)">%s</text>' % (
                             x0 + slot * 0.4, height - bottom + 14, x0 + slot * 0.4, height - bottom + 14,
                             html.escape(category or "unknown")))
    parts.append('<text x="%d" y="14" font-size="12">%s</text>' % (left, html.escape(label)))
    parts.append("</svg>")
    legend = ["<ul class='legend' data-chart='%s'>" % name]
    for number, (text, _) in enumerate(series):
        legend.append("<li><span class='swatch' style='background:%s'></span>group %d: %s</li>" % (
            shared.COLOURS[number % len(shared.COLOURS)], number + 1, html.escape(text)))
    legend.append("</ul>")
    return "".join(parts) + "".join(legend)


def write_html(result, path):
    esc = html.escape
    groups = result["groups"]
    top = groups[:TOP_GROUPS]
    body = ["<!DOCTYPE html><html><head><meta charset='utf-8'><title>lagscout hang store</title><style>",
            # Figures, verdicts and flags are never broken inside a word; only
            # the long names (signatures, functions, files) wrap, anywhere.
            "body{font-family:sans-serif;margin:1.5em}table{border-collapse:collapse;max-width:100%}"
            "td,th{border:1px solid #bbb;padding:2px 6px;text-align:left;overflow-wrap:normal;word-break:normal}"
            "th{white-space:nowrap}td.wrap{overflow-wrap:anywhere;min-width:16em}"
            ".frame td{font-family:monospace}.legend{list-style:none;padding:0}"
            ".swatch{display:inline-block;width:12px;height:12px;margin-right:6px}.flag{color:#a40000}",
            "</style></head><body><h1>Hang store report</h1>"]
    body.append("<p id='summary'>%d hang(s) in %d group(s) in %s%s%s.</p>" % (
        result["hangs"], result["groupCount"], esc(result["store"]),
        "; version %s" % esc(result["version"]) if result["version"] else "",
        "; since %s" % esc(result["since"]) if result["since"] else ""))
    versions = [v["version"] for v in result["versions"]]
    days = sorted({d["day"] for g in top for d in g["perDay"]})
    series_version = [(g["signature"], {v["version"]: v["count"] for v in g["perVersion"]}) for g in top]
    series_day = [(g["signature"], {d["day"]: d["count"] for d in g["perDay"]}) for g in top]
    body.append("<h2>Top groups' hangs per version</h2>" + bar_chart(versions, series_version, "hangs per version",
                                                                     "version"))
    body.append("<h2>Top groups' hangs per day</h2>" + bar_chart(days, series_day, "hangs per day", "day"))
    body.append("<h2>Groups</h2><table id='groups'><tr><th>#</th><th>count</th><th>total s</th><th>verdict</th>"
                "<th>versions</th><th>seen</th><th>flags</th><th>signature</th></tr>")
    for number, g in enumerate(groups, 1):
        flags = (["new in " + g["newIn"]] if g["newIn"] else []) + [_regression_text(r) for r in g["regressedIn"]]
        body.append("<tr class='grouprow'><td>%d</td><td class='count'>%d</td><td>%g</td><td class='verdict'>%s</td>"
                    "<td>%s .. %s</td><td>%s .. %s</td><td class='flag wrap'>%s</td>"
                    "<td class='signature wrap'>%s</td></tr>" % (
                        number, g["count"], g["totalSeconds"], esc(g["verdict"]), esc(g["firstVersion"]),
                        esc(g["lastVersion"]), esc(g["firstSeen"]), esc(g["lastSeen"]), esc("; ".join(flags)),
                        esc(g["signature"])))
    body.append("</table><p id='rest'>%s</p>" % esc(_rest_text(result)))
    for number, g in enumerate(top, 1):
        rep = g["representative"]
        body.append("<section class='group' id='group-%d'><h3>Group %d: %s</h3>" % (number, number, esc(g["signature"])))
        body.append("<p>Per version: %s.</p>" % esc(", ".join("%s %d hangs %g s" % (
            v["version"] or "unknown", v["count"], v["totalSeconds"]) for v in g["perVersion"])))
        body.append("<p class='length'>Length (%s): %s.</p>" % (esc(LENGTH_RULE), esc(_length_text(g["length"]))))
        body.append("<ul class='lengths'>%s</ul>" % "".join(
            "<li>%s: %s</li>" % (esc(v["version"] or "unknown"), esc(_length_text(v["length"])))
            for v in g["perVersion"]))
        body.append("<p class='evidence'>Verdict <b>%s</b>: %s</p>" % (esc(g["verdict"]), esc(g["evidence"])))
        body.append("<p>Representative stack of %s:</p><table class='stack'><tr><th>#</th><th>module</th>"
                    "<th>offset</th><th>function</th><th>source</th><th>symbols</th></tr>" % esc(rep.get("id", "")))
        for index, f in enumerate(rep.get("frames", [])):
            source = "%s:%s" % (f["file"], f["line"]) if f["file"] else ""
            body.append("<tr class='frame'><td>%d</td><td>%s</td><td>0x%x</td><td class='function wrap'>%s</td>"
                        "<td class='wrap'>%s</td><td>%s</td></tr>" % (
                            index, esc(f["module"]), f["offset"], esc(f["function"] or ""), esc(source),
                            esc(f["symbols"])))
        body.append("</table></section>")
    body.append("</body></html>")
    with open(path, "w", encoding="utf-8", errors="backslashreplace") as handle:
        handle.write("\n".join(body))
