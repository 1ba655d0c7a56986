"""The demo's HTML report: per scenario a timeline of the hang (the UI
thread's stop, the monitor's re-checks, events, documents, dump programs)
with the named stack beside it, the journal lines, the events' fields, each
stack document as the triage tool's stack table and the dump program's
command line."""
import datetime
import html

from .frames import FrameNames, frame_of, panel_entry, source_place
from .journal import args_of, exit_text, progress_line, seconds, stack_documents, stage_of
from lagtriage import report as triage_report  # noqa: E402 (journal puts the triage tool on the path)

UI_STOPS = ("hang", "spin", "lockheap")
# Lanes of a scenario's timeline, top to bottom: (kind of marker, label).
LANES = (("ui", "UI thread"), ("event", "events"), ("doc", "documents"), ("dump", "dump programs"),
         ("host", "host"))


def timeline(result):
    """What a scenario's timeline draws, in seconds since the scenario started:
    the spans in which the UI thread did not pump, the monitor's logged
    re-checks and one marker per event, document, dump program and host
    life event."""
    started, records = result["started"], result["records"]
    spans, rechecks, markers = [], [], []
    stopped = {}
    for record in records:
        src, call, args, at = record.get("src"), record.get("call"), args_of(record), seconds(record, started)
        if src == "host" and call == "step" and str(args.get("step", "")).split(" ")[0] in UI_STOPS:
            stopped[record.get("pid")] = (at, args.get("step"))
        elif src == "host" and call == "resumed" and record.get("pid") in stopped:
            begin, step = stopped.pop(record.get("pid"))
            spans.append({"from": begin, "to": at, "recovered": True,
                          "label": "UI thread stopped (%s) from %.1f s to %.1f s" % (step, begin, at)})
        elif src == "qmxlite" and call == "log":
            message = str(args.get("message", ""))
            for prefix, outcome in (("ResponseTimeout Detected, time: ", "still hung"),
                                    ("ResponseTimeout Recovered, time: ", "answers again")):
                if message.startswith(prefix):
                    rechecks.append({"at": at, "label": "%.1f s: re-check at hang second %s, %s" % (
                        at, message[len(prefix):], outcome)})
        elif src == "qmxlite" and call == "postGeneralEvent":
            fields = args.get("fields", {})
            if args.get("name") == "stability_procmonresponse":
                kind = str(fields.get("resptype"))
                markers.append({"lane": "event", "kind": "resp resp%s" % kind, "at": at, "short": kind,
                                "label": "%.1f s: response type %s (%s) at hang second %s" % (
                                    at, kind, stage_of(kind), fields.get("resptime"))})
            else:
                markers.append({"lane": "event", "kind": "over", "at": at, "short": "limit",
                                "label": "%.1f s: %s %s, post action %s" % (
                                    at, args.get("name"), fields.get("overlimit", ""), fields.get("postact", ""))})
        elif src == "vintrasdk":
            document = call == "apm_bufFileReport"
            what = args.get("archiveName", args.get("name", ""))
            markers.append({"lane": "doc", "kind": "doc" if document else "apm", "at": at,
                            "short": "stack" if document else "APM",
                            "label": "%.1f s: %s %s" % (at, "stack document" if document else "APM " + str(call), what)})
        elif src == "faultsnap" and call == "started":
            tag = [a for a in args.get("arguments", []) if str(a).startswith("-dumptype=")]
            markers.append({"lane": "dump", "kind": "dump", "at": at, "short": "dump",
                            "label": "%.1f s: dump program started %s" % (at, " ".join(tag))})
        elif src in ("host", "launcher"):
            line = progress_line(record, started)
            if src == "host" and call == "exit":
                line = "host ended with exit code %s" % exit_text(args.get("code"))
            if line and not line.startswith("host: "):
                markers.append({"lane": "host", "kind": "host", "at": at, "short": "",
                                "label": "%.1f s: %s" % (at, line)})
    end = max([seconds(r, started) for r in records] + [1.0])
    for pid, (begin, step) in stopped.items():
        spans.append({"from": begin, "to": end, "recovered": False,
                      "label": "UI thread stopped (%s) from %.1f s, not resumed by the end" % (step, begin)})
    return {"end": end, "spans": spans, "rechecks": rechecks, "markers": markers}


def timeline_svg(result):
    line = timeline(result)
    step = 5 if line["end"] <= 60 else 10
    span = step * (int(line["end"] // step) + 1)
    left, width, lane_height = 130, 960, 34
    lanes = [key for key, _ in LANES if key == "ui" or any(m["lane"] == key for m in line["markers"])]
    height = 24 + lane_height * len(lanes)

    def x(at):
        return left + (width - left - 20) * max(0.0, at) / span

    def y(key):
        return 12 + lane_height * lanes.index(key) + lane_height / 2

    out = ["<svg class='chart' viewBox='0 0 %d %d' width='100%%' role='img' aria-label='timeline'>" % (width, height)]
    for key, label in LANES:
        if key in lanes:
            out.append("<text class='lane' x='4' y='%.1f'>%s</text>" % (y(key) + 4, label))
            out.append("<line class='laneline' x1='%d' x2='%d' y1='%.1f' y2='%.1f'/>" % (left, width - 20, y(key), y(key)))
    for tick in range(0, span + 1, step):
        out.append("<g class='tick'><line x1='%.1f' x2='%.1f' y1='8' y2='%d'/><text x='%.1f' y='%d'>%d s</text></g>" % (
            x(tick), x(tick), height - 14, x(tick), height - 2, tick))
    for hang in line["spans"]:
        out.append("<rect class='span%s' x='%.1f' y='%.1f' width='%.1f' height='16'><title>%s</title></rect>" % (
            "" if hang["recovered"] else " open", x(hang["from"]), y("ui") - 8,
            max(1.0, x(hang["to"]) - x(hang["from"])), html.escape(hang["label"])))
    for recheck in line["rechecks"]:
        out.append("<line class='recheck' x1='%.1f' x2='%.1f' y1='%.1f' y2='%.1f'><title>%s</title></line>" % (
            x(recheck["at"]), x(recheck["at"]), y("ui") - 13, y("ui") + 13, html.escape(recheck["label"])))
    for marker in line["markers"]:
        cx, cy = x(marker["at"]), y(marker["lane"])
        if marker["lane"] == "doc":
            shape = "<rect class='dot' x='%.1f' y='%.1f' width='12' height='12'/>" % (cx - 6, cy - 6)
        elif marker["lane"] == "dump":
            shape = "<path class='dot' d='M%.1f %.1fl7 7l-7 7l-7 -7z'/>" % (cx, cy - 7)
        else:
            shape = "<circle class='dot' cx='%.1f' cy='%.1f' r='6'/>" % (cx, cy)
        out.append("<g class='marker %s'><title>%s</title>%s<text class='short' x='%.1f' y='%.1f'>%s</text></g>" % (
            marker["kind"], html.escape(marker["label"]), shape, cx + 8, cy - 7, html.escape(marker["short"])))
    out.append("</svg>")
    out.append("<p class='caption'>The bar is the time the UI thread did not pump messages; the strokes on it "
               "are the monitor's re-checks as its log records them (from the response timeout on). Markers: "
               "events (the number is the response type), stack documents, dump programs and the host's own "
               "end and relaunch. Hover over a marker for its details.</p>")
    out.append("<ul class='legend'>")
    for item in sorted([dict(m, cls="marker-item") for m in line["markers"]] +
                       [dict(h, at=h["from"], cls="span-item") for h in line["spans"]], key=lambda m: m["at"]):
        out.append("<li class='%s'>%s</li>" % (item["cls"], html.escape(item["label"])))
    out.append("</ul>")
    return "\n".join(out)


def stack_panel(result):
    """The symbolized stacks beside the timeline, innermost frame first."""
    names = result.get("frames") or FrameNames(reason="not symbolized")
    out = ["<div class='stacks'>"]
    if names.note:
        out.append("<p class='note'>%s</p>" % html.escape(names.note))
    documents = stack_documents(result["records"])
    if not documents:
        out.append("<p>No stack document in this scenario.</p>")
    for record, stack in documents:
        out.append("<h4>%.1f s: <code>%s</code></h4><ol class='symbolized' start='0'>" % (
            seconds(record, result["started"]), html.escape(args_of(record).get("archiveName", ""))))
        for frame in stack.get("allFrame") or []:
            shown = panel_entry(frame_of(frame, names))
            if shown["function"]:
                inner = "".join("<div class='inlined'>inlined: <span class='fn'>%s</span> <span class='src'>%s</span></div>" % (
                    html.escape(function), html.escape(place)) for function, place in shown["inlined"])
                out.append("<li class='sym'><span class='fn'>%s</span> <span class='src'>%s</span>%s</li>" % (
                    html.escape(shown["function"]), html.escape(shown["place"]), inner))
            else:
                out.append("<li class='nosym'><span class='raw'>%s</span> <span class='why'>(no symbols: %s)</span></li>" % (
                    html.escape(shown["raw"]), html.escape(shown["missing"])))
        out.append("</ol>")
    out.append("</div>")
    return "\n".join(out)


STYLE = (triage_report.STACK_STYLE + "body{font-family:sans-serif;margin:2em;max-width:90em}"
         "h2{border-bottom:1px solid #ccc}.view{display:flex;gap:1.5em;align-items:flex-start}"
         ".view>.when{flex:3;min-width:0}.view>.stacks{flex:2;font-size:85%}"
         ".stacks ol{font-family:monospace;padding-left:2.5em;margin:.3em 0}.stacks .src{color:#666}"
         ".stacks .why{color:#a30}.inlined{padding-left:1em;color:#555}.note{color:#a30}"
         ".caption{font-size:85%;color:#555;margin:.3em 0}.chart{font-size:12px;background:#fafafa;border:1px solid #ddd}"
         ".chart .lane{fill:#333;font-weight:bold}.chart .laneline{stroke:#ddd}"
         ".chart .tick line{stroke:#eee}.chart .tick text{fill:#666;text-anchor:middle}"
         ".chart .span{fill:#f6b26b}.chart .span.open{fill:#e06666}.chart .recheck{stroke:#444;stroke-width:1.5}"
         ".chart .resp .dot{fill:#a30}.chart .resp0 .dot{fill:#393}.chart .over .dot{fill:#a0a}"
         ".chart .doc .dot,.chart .apm .dot{fill:#060}.chart .dump .dot{fill:#06a}.chart .host .dot{fill:#888}"
         ".chart .short{fill:#333}.legend{font-size:85%;columns:2}"
         ".log{border-left:3px solid #36c;margin:1em 0;padding-left:1em}"
         ".ev{margin:.3em 0}.t{display:inline-block;width:5em;color:#666}"
         ".resp{color:#a30}.over{color:#a0a}.doc{color:#060}.dump{color:#06a}"
         "table{border-collapse:collapse}td,th{border:1px solid #ccc;padding:2px 6px;font-size:90%}"
         "code{font-size:90%}")


def html_report(results, path):
    parts = ["<!DOCTYPE html><html><head><meta charset='utf-8'><title>lagscout demo report</title>",
             "<style>%s</style></head><body>" % STYLE,
             "<h1>lagscout demo report</h1>",
             "<p>Generated %s. Each scenario ran the host application stand-in under Wine with "
             "lagscout.dll loaded; everything below was read back from what the suite's stand-ins "
             "received. Stack frames are named by the triage tool (<code>scripts/triage.sh</code>) "
             "from the build's own symbols.</p>" % html.escape(datetime.datetime.now().isoformat(timespec="seconds"))]
    for result in results:
        scenario = result["scenario"]
        names = result.get("frames") or FrameNames(reason="not symbolized")
        parts.append("<section class='scenario' id='%s'><h2>%s</h2><p>%s</p>" % (
            html.escape(scenario.key), html.escape(scenario.title), html.escape(scenario.story)))
        parts.append("<p>Host exit code: <b class='exit'>%s</b></p>" % html.escape(exit_text(result["exit"])))
        parts.append("<div class='view'><div class='when'>%s</div>%s</div>" % (timeline_svg(result), stack_panel(result)))
        parts.append("<details><summary>Journal lines</summary><div class='log'>")
        for record in result["records"]:
            line = progress_line(record, result["started"])
            if not line:
                continue
            cls = "ev"
            if "procmonresponse" in line:
                cls += " resp"
            elif "stability_procmon" in line:
                cls += " over"
            elif line.startswith("APM"):
                cls += " doc"
            elif line.startswith("dump"):
                cls += " dump"
            parts.append("<div class='%s'><span class='t'>%.1f s</span>%s</div>" % (
                cls, seconds(record, result["started"]), html.escape(line)))
        parts.append("</div></details>")
        for record in result["records"]:
            if record.get("call") == "postGeneralEvent":
                args = args_of(record)
                parts.append("<h3>Event %s</h3><table class='fields'>" % html.escape(args.get("name", "")))
                for key, value in sorted(args.get("fields", {}).items()):
                    parts.append("<tr><th>%s</th><td>%s</td></tr>" % (html.escape(key), html.escape(str(value))))
                parts.append("</table>")
        for record, stack in stack_documents(result["records"]):
            args = args_of(record)
            parts.append("<h3>Stack document <code>%s</code></h3>" % html.escape(args.get("archiveName", "")))
            parts.append("<p>Chain: <code class='chain'>%s</code></p>" % html.escape(str(stack.get("chainid", ""))))
            parts.append(triage_report.stack_table([frame_of(f, names) for f in stack.get("allFrame") or []],
                                                   place=source_place))
        for record in result["records"]:
            if record.get("src") == "faultsnap" and record.get("call") == "started":
                parts.append("<h3>Dump program</h3><p><code class='dumpcmd'>%s</code></p>" % html.escape(
                    " ".join(args_of(record).get("arguments", []))))
        parts.append("</section>")
    parts.append("</body></html>")
    with open(path, "w", encoding="utf-8") as handle:
        handle.write("\n".join(parts))
