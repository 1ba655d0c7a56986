"""The three ways of showing the result: a terminal table, JSON and HTML."""
import html
import json


def _seconds(value):
    return "-" if value is None else ("%g" % value)


def frame_text(frame):
    where = frame["function"] or "%s+0x%x" % (frame["module"], frame["offset"])
    if frame["file"]:
        where += "  %s:%s" % (frame["file"], frame["line"] or "?")
    if frame["symbols"] not in ("ok",):
        where += "  [%s]" % frame["symbols"]
    return "%s!%s" % (frame["module"], where) if frame["function"] else where


def symbol_path_text(used):
    """Which symbol path was used, in words."""
    if used["from"] == "none":
        return "none (no --symbols, and _NT_SYMBOL_PATH is not set)"
    text = "from %s: %s" % (used["from"], "; ".join(used["folders"]) or "no local folder")
    if used["leftOut"]:
        text += " (left out, nothing is downloaded: %s)" % "; ".join(used["leftOut"])
    return text


def table(result, out):
    groups, skipped = result["groups"], result["skipped"]
    out.write("%d hang(s) in %d group(s); %d input(s) skipped\n" % (
        sum(g["count"] for g in groups), len(groups), len(skipped)))
    if result.get("symbolPath"):
        out.write("symbol path %s\n" % symbol_path_text(result["symbolPath"]))
    out.write("\n")
    header = "%-5s %-8s %-7s %-7s %-7s %-5s %-9s  %s\n" % (
        "count", "verdict", "total", "median", "p95", "unrec", "types", "signature")
    out.write(header)
    out.write("-" * (len(header) + 20) + "\n")
    for group in groups:
        out.write("%-5d %-8s %-7s %-7s %-7s %-5d %-9s  %s\n" % (
            group["count"], group["verdict"], _seconds(group["totalSeconds"]), _seconds(group["medianSeconds"]),
            _seconds(group["p95Seconds"]), group["unrecovered"], ",".join(map(str, group["responseTypes"])),
            group["signature"]))
    for number, group in enumerate(groups, 1):
        rep = group["representative"]
        out.write("\ngroup %d: %s\n" % (number, group["signature"]))
        out.write("  versions %s; first %s; last %s\n" % (", ".join(group["appVersions"]) or "-",
                                                       group["firstSeen"] or "-", group["lastSeen"] or "-"))
        out.write("  verdict %s: %s\n" % (rep["verdict"], rep["evidence"]))
        out.write("  representative %s:\n" % rep["id"])
        for index, frame in enumerate(rep["frames"]):
            out.write("    #%-2d %s\n" % (index, frame_text(frame)))
            for inlined in frame["inlined"]:
                out.write("        inlined into %s  %s:%s\n" % (inlined["function"], inlined["file"], inlined["line"]))
    if result.get("overLimits"):
        out.write("\n%d over-limit event(s):\n" % len(result["overLimits"]))
        for event in result["overLimits"]:
            out.write("  %s %s (%s)\n" % (event.get("apptype", "?"), event.get("overlimit", "?"),
                                          event.get("postact", "")))
    if skipped:
        out.write("\nskipped:\n")
        for entry in skipped:
            out.write("  %s: %s\n" % (entry["path"], entry["reason"]))


def to_json(result, out):
    json.dump(result, out, indent=1, sort_keys=False)
    out.write("\n")


COLOURS = ["#3465a4", "#cc0000", "#4e9a06", "#c4a000", "#75507b", "#ce5c00", "#06989a", "#555753"]


def duration_chart(groups):
    """Inline SVG: hangs per duration (seconds), one colour per group, bars side by side."""
    seconds = sorted({s for g in groups for s, _ in g["durations"]})
    if not seconds:
        return '<p class="nochart">No recovered hang: no durations to draw.</p>'
    counts = {(gi, s): c for gi, g in enumerate(groups) for s, c in g["durations"]}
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
    return "".join(parts)


def write_html(result, path):
    esc = html.escape
    groups = result["groups"]
    body = ["<!DOCTYPE html><html><head><meta charset='utf-8'><title>lagscout triage</title><style>",
            "body{font-family:sans-serif;margin:1.5em}table{border-collapse:collapse}"
            "td,th{border:1px solid #bbb;padding:2px 6px;text-align:left}.frame td{font-family:monospace}"
            ".nosym{color:#777}.verdict{font-weight:bold}",
            "</style></head><body><h1>Hang triage</h1>"]
    body.append("<p id='summary'>%d hang(s) in %d group(s); %d input(s) skipped.</p>" % (
        sum(g["count"] for g in groups), len(groups), len(result["skipped"])))
    if result.get("symbolPath"):
        body.append("<p id='symbolpath'>Symbol path %s.</p>" % esc(symbol_path_text(result["symbolPath"])))
    body.append("<h2>Hang durations</h2>" + duration_chart(groups))
    body.append("<h2>Groups</h2><table id='groups'><tr><th>#</th><th>count</th><th>verdict</th><th>total s</th>"
                "<th>median s</th><th>p95 s</th><th>unrecovered</th><th>types</th><th>signature</th></tr>")
    for number, g in enumerate(groups, 1):
        body.append("<tr class='grouprow'><td>%d</td><td class='count'>%d</td><td class='verdict'>%s</td><td>%s</td>"
                    "<td>%s</td><td>%s</td><td>%d</td><td>%s</td><td class='signature'>%s</td></tr>" % (
                        number, g["count"], esc(g["verdict"]), _seconds(g["totalSeconds"]),
                        _seconds(g["medianSeconds"]), _seconds(g["p95Seconds"]), g["unrecovered"],
                        ",".join(map(str, g["responseTypes"])), esc(g["signature"])))
    body.append("</table>")
    for number, g in enumerate(groups, 1):
        rep = g["representative"]
        body.append("<section class='group' id='group-%d'><h3>Group %d: %s</h3>" % (number, number, esc(g["signature"])))
        body.append("<p>%d hang(s); versions %s; first seen %s, last seen %s.</p>" % (
            g["count"], esc(", ".join(g["appVersions"]) or "-"), esc(g["firstSeen"] or "-"), esc(g["lastSeen"] or "-")))
        body.append("<p class='evidence'>Verdict <b>%s</b>: %s</p>" % (esc(rep["verdict"]), esc(rep["evidence"])))
        body.append("<p>Representative stack of %s:</p><table class='stack'>"
                    "<tr><th>#</th><th>module</th><th>offset</th><th>function</th><th>source</th><th>symbols</th></tr>"
                    % esc(rep["id"]))
        for index, f in enumerate(rep["frames"]):
            source = "%s:%s" % (f["file"], f["line"]) if f["file"] else ""
            for inlined in f["inlined"]:
                source += " (inlined into %s %s:%s)" % (inlined["function"], inlined["file"], inlined["line"])
            body.append("<tr class='frame%s'><td>%d</td><td class='module'>%s</td><td>0x%x</td>"
                        "<td class='function'>%s</td><td class='source'>%s</td><td class='symbols'>%s</td></tr>" % (
                            "" if f["function"] else " nosym", index, esc(f["module"]), f["offset"],
                            esc(f["function"] or ""), esc(source), esc(f["symbols"])))
        body.append("</table></section>")
    if result["skipped"]:
        body.append("<h2>Skipped inputs</h2><ul id='skipped'>")
        for entry in result["skipped"]:
            body.append("<li>%s: %s</li>" % (esc(entry["path"]), esc(entry["reason"])))
        body.append("</ul>")
    body.append("</body></html>")
    with open(path, "w", encoding="utf-8") as handle:
        handle.write("\n".join(body))
