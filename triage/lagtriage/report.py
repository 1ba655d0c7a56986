"""The three ways of showing the result: a terminal table, JSON and HTML.

Text read from the documents may hold bytes that are not UTF-8 (kept as
surrogate escapes by the reader). The table and the HTML show such a byte
as \\xNN ("escape" error handler of PRINTED); --json writes it as the escape
\\udcNN (jsonbytes: ASCII, strict JSON, the bytes recoverable).
"""
import html

from . import jsonbytes
from .records import as_json
# What both reports show alike lives in shared; the names stay here for the
# folder report's callers (the demo reads frame_text and stack_table here).
from .shared import (COLOURS, LENGTH_RULE, PRINTED, bad_stalls_text, frame_text, left_out_text,  # noqa: F401
                     length_text, long_documents_text, peak_rss_mib, printable)


def _seconds(value):
    return "-" if value is None else ("%g" % value)


def _types(group):
    return ",".join(str(int(t)) for t in group.response_types)


def symbol_path_text(used):
    """Which symbol path was used, in words."""
    if used["from"] == "none":
        return "none (no --symbols, and _NT_SYMBOL_PATH is not set)"
    text = "from %s: %s" % (used["from"], "; ".join(used["folders"]) or "no local folder")
    if used.get("servers"):
        text += "; servers %s" % "; ".join("%s (cache %s)" % (s["server"], s["cache"]) for s in used["servers"])
    if used["leftOut"]:
        text += " (left out, nothing is downloaded: %s)" % "; ".join(used["leftOut"])
    return text


def table(result, out):
    groups, skipped = result.groups, result.skipped
    out.write("%d hang(s) in %d group(s); %d input(s) skipped\n" % (
        sum(g.count for g in groups), len(groups), len(skipped)))
    if result.symbol_path:
        out.write("symbol path %s\n" % symbol_path_text(result.symbol_path))
    out.write("\n")
    header = "%-5s %-8s %-7s %-7s %-7s %-5s %-9s  %s\n" % (
        "count", "verdict", "total", "median", "p95", "unrec", "types", "signature")
    out.write(header)
    out.write("-" * (len(header) + 20) + "\n")
    for group in groups:
        out.write("%-5d %-8s %-7s %-7s %-7s %-5d %-9s  %s\n" % (
            group.count, group.verdict.value, _seconds(group.total_seconds), _seconds(group.median_seconds),
            _seconds(group.p95_seconds), group.unrecovered, _types(group), group.signature))
    if groups:
        out.write("(total, median, p95: seconds of the probe's count at recovery; the hangs' lengths follow)\n")
    if result.versions:
        out.write("\n%s; per version:\n" % LENGTH_RULE)
        for entry in result.versions:
            out.write("  %s: %s\n" % (entry.version or "unknown", length_text(entry.length)))
    for number, group in enumerate(groups, 1):
        rep = group.representative
        out.write("\ngroup %d: %s\n" % (number, group.signature))
        out.write("  versions %s; first %s; last %s\n" % (", ".join(group.app_versions) or "-",
                                                       group.first_seen or "-", group.last_seen or "-"))
        out.write("  length: %s\n" % length_text(group.length))
        if len(group.length_per_version) > 1:
            for entry in group.length_per_version:
                out.write("    %s: %s\n" % (entry.version or "unknown", length_text(entry.length)))
        out.write("  verdict %s: %s\n" % (rep.verdict.value, rep.evidence))
        out.write("  representative %s:\n" % rep.id)
        for index, frame in enumerate(rep.frames):
            out.write("    #%-2d %s\n" % (index, frame_text(frame)))
            for inlined in frame.inlined_into:
                out.write("        inlined into %s  %s:%s\n" % (inlined.function, inlined.file, inlined.line))
        if rep.frames_left_out:
            out.write("    %s\n" % left_out_text(rep.frames_left_out))
    if result.over_limits:
        out.write("\n%d over-limit event(s):\n" % len(result.over_limits))
        for event in result.over_limits:
            out.write("  %s %s (%s)\n" % (event.get("apptype", "?"), event.get("overlimit", "?"),
                                          event.get("postact", "")))
    if skipped:
        out.write("\nskipped:\n")
        for entry in skipped:
            out.write("  %s: %s\n" % (entry.path, entry.reason))


def json_bytes(value):
    """The JSON of value (a record or plain data) as bytes, in the one form of
    every machine output (jsonbytes)."""
    return jsonbytes.dumps(as_json(value), indent=1).encode("ascii")


class HangSpool:
    """The --json output's hang list, written to a temporary file as the hangs
    are judged, so that memory does not grow with them."""

    def __init__(self):
        import tempfile
        self.file = tempfile.TemporaryFile()
        self.count = 0

    def __call__(self, hang):
        # Inside the output's "hangs" list a hang is indented by two blanks.
        text = json_bytes(hang).replace(b"\n", b"\n  ")
        self.file.write((b",\n  " if self.count else b"\n  ") + text)
        self.count += 1

    def copy_to(self, out):
        self.file.seek(0)
        while True:
            chunk = self.file.read(1 << 20)
            if not chunk:
                break
            out.write(chunk)
        self.file.close()


def to_json(result, out, spool=None):
    """out: a binary stream; spool: a HangSpool holding the hangs (then
    result.hangs is empty)."""
    data = json_bytes(result) + b"\n"
    if spool is None or not spool.count:
        out.write(data)
        return
    head, tail = data.split(b'"hangs": []', 1)
    out.write(head + b'"hangs": [')
    spool.copy_to(out)
    out.write(b"\n ]" + tail)


def duration_chart(groups):
    """Inline SVG: hangs per duration (seconds), one colour per group, bars side by side."""
    seconds = sorted({s for g in groups for s, _ in g.durations})
    if not seconds:
        return '<p class="nochart">No recovered hang: no durations to draw.</p>'
    counts = {(gi, s): c for gi, g in enumerate(groups) for s, c in g.durations}
    top = max(counts.values())
    width, height, left, bottom = 760, 260, 50, 40
    slot = (width - left - 10) / len(seconds)
    bar = max(2.0, slot * 0.8 / max(1, len(groups)))
    parts = ['<svg xmlns="http://www.w3.org/2000/svg" class="chart" width="%d" height="%d" role="img" '
             'aria-label="hang durations">' % (width, height)]
    parts.append('<line x1="%d" y1="%d" x2="%d" y2="%d" stroke="#000"/>' % (left, height - bottom, width - 10,
                                                                           height - bottom))
    for index, value in enumerate(seconds):
        x0 = left + index * slot + slot * 0.1
        for gi in range(len(groups)):
            count = counts.get((gi, value), 0)
            if not count:
                continue
            h = (height - bottom - 20) * count / top
            parts.append('<rect class="bar" data-group="%d" data-seconds="%g" data-count="%d" x="%.1f" y="%.1f" '
                         'width="%.1f" height="%.1f" fill="%s"><title>group %d: %d hang(s) of %g s</title></rect>' % (
                             gi + 1, value, count, x0 + gi * bar, height - bottom - h, bar, h,
                             COLOURS[gi % len(COLOURS)], gi + 1, count, value))
        parts.append('<text x="%.1f" y="%d" font-size="11" text-anchor="middle">%g</text>' % (
            x0 + slot * 0.4, height - bottom + 14, value))
    parts.append('<text x="%d" y="%d" font-size="12" text-anchor="middle">hang seconds</text>' % (
        (width + left) // 2, height - 6))
    parts.append('<text x="12" y="14" font-size="12">hangs (max %d)</text>' % top)
    parts.append("</svg>")
    # The legend: which colour is which group.
    parts.append("<ul class='legend'>")
    for gi, group in enumerate(groups):
        parts.append("<li class='legend-item' data-group='%d'><span class='swatch' style='background:%s'></span>"
                     "group %d: %s</li>" % (gi + 1, COLOURS[gi % len(COLOURS)], gi + 1, html.escape(group.signature)))
    parts.append("</ul>")
    return "".join(parts)


STACK_STYLE = ("table.stack{table-layout:fixed;width:100%}table.stack td{overflow-wrap:anywhere}"
               "table.stack th:nth-child(1){width:2.5em}table.stack th:nth-child(3){width:7em}"
               ".frame td{font-family:monospace}td.symbols{font-size:90%}.nosym{color:#777}")


def source_text(frame, place=None):
    """Where a frame's code is and the calls it was inlined into; place(file,
    line) writes a source place (default file:line)."""
    place = place or (lambda file, line: "%s:%s" % (file, line))
    text = place(frame.file, frame.line) if frame.file else ""
    for inlined in frame.inlined_into:
        text += " (inlined into %s %s)" % (inlined.function, place(inlined.file, inlined.line))
    return text


def stack_table(frames, place=None):
    """HTML table of a stack's frames (records.Frame), innermost first: number,
    module, offset, function, source and the symbols' status. Style: STACK_STYLE."""
    esc = html.escape
    rows = ["<table class='stack'><tr><th>#</th><th>module</th><th>offset</th><th>function</th><th>source</th>"
            "<th>symbols</th></tr>"]
    for index, f in enumerate(frames):
        rows.append("<tr class='frame%s'><td>%d</td><td class='module'>%s</td><td>0x%x</td>"
                    "<td class='function'>%s</td><td class='source'>%s</td><td class='symbols'>%s</td></tr>" % (
                        "" if f.function else " nosym", index, esc(f.module), max(f.offset, 0),
                        esc(f.function or ""), esc(source_text(f, place)), esc(f.symbols.text)))
    rows.append("</table>")
    return "".join(rows)


def write_html(result, path):
    esc = html.escape
    groups = result.groups
    body = ["<!DOCTYPE html><html><head><meta charset='utf-8'><title>lagscout triage</title><style>",
            "body{font-family:sans-serif;margin:1.5em}table{border-collapse:collapse}"
            "td,th{border:1px solid #bbb;padding:2px 6px;text-align:left;vertical-align:top}" + STACK_STYLE +
            ".verdict{font-weight:bold}#symbolpath{overflow-wrap:anywhere}"
            ".legend{list-style:none;padding:0}.legend li{margin:.2em 0}"
            ".swatch{display:inline-block;width:1em;height:1em;margin-right:.4em;vertical-align:middle}",
            "</style></head><body><h1>Hang triage</h1>"]
    body.append("<p id='summary'>%d hang(s) in %d group(s); %d input(s) skipped.</p>" % (
        sum(g.count for g in groups), len(groups), len(result.skipped)))
    if result.symbol_path:
        body.append("<p id='symbolpath'>Symbol path %s.</p>" % esc(symbol_path_text(result.symbol_path)))
    body.append("<h2>Hang durations</h2>" + duration_chart(groups))
    body.append("<h2>Groups</h2><table id='groups'><tr><th>#</th><th>count</th><th>verdict</th><th>total s</th>"
                "<th>median s</th><th>p95 s</th><th>unrecovered</th><th>types</th><th>signature</th></tr>")
    for number, g in enumerate(groups, 1):
        body.append("<tr class='grouprow'><td>%d</td><td class='count'>%d</td><td class='verdict'>%s</td><td>%s</td>"
                    "<td>%s</td><td>%s</td><td>%d</td><td>%s</td><td class='signature'>%s</td></tr>" % (
                        number, g.count, esc(g.verdict.value), _seconds(g.total_seconds),
                        _seconds(g.median_seconds), _seconds(g.p95_seconds), g.unrecovered,
                        _types(g), esc(g.signature)))
    body.append("</table>")
    for number, g in enumerate(groups, 1):
        rep = g.representative
        body.append("<section class='group' id='group-%d'><h3>Group %d: %s</h3>" % (number, number, esc(g.signature)))
        body.append("<p>%d hang(s); versions %s; first seen %s, last seen %s.</p>" % (
            g.count, esc(", ".join(g.app_versions) or "-"), esc(g.first_seen or "-"), esc(g.last_seen or "-")))
        body.append("<p class='length'>Length (%s): %s.</p>" % (esc(LENGTH_RULE), esc(length_text(g.length))))
        if len(g.length_per_version) > 1:
            body.append("<ul class='lengths'>%s</ul>" % "".join(
                "<li>%s: %s</li>" % (esc(v.version or "unknown"), esc(length_text(v.length)))
                for v in g.length_per_version))
        body.append("<p class='evidence'>Verdict <b>%s</b>: %s</p>" % (esc(rep.verdict.value), esc(rep.evidence)))
        body.append("<p>Representative stack of %s:</p>" % esc(rep.id))
        body.append(stack_table(rep.frames))
        if rep.frames_left_out:
            body.append("<p class='leftout'>%s</p>" % esc(left_out_text(rep.frames_left_out)))
        body.append("</section>")
    if result.skipped:
        body.append("<h2>Skipped inputs</h2><ul id='skipped'>")
        for entry in result.skipped:
            body.append("<li>%s: %s</li>" % (esc(entry.path), esc(entry.reason)))
        body.append("</ul>")
    body.append("</body></html>")
    with open(path, "w", encoding="utf-8", errors=PRINTED) as handle:
        handle.write("\n".join(body))
