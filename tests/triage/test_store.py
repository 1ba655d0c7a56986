#!/usr/bin/env python3
"""The triage tool's hang store, every case against an SQLite file and against
a PostgreSQL server of the test's own (a temporary cluster on a Unix socket,
stopped at the end): each hang once whatever is ingested again or at the same
moment, "new in" and "regressed in" over three versions, foreign and newer
stores refused, an interrupted ingest leaving whole batches only, bad input,
frames named later by resymbolize.

Documents are placed in the built host's functions (build/bin/zyn.exe), as
test_triage does.

Usage: test_store.py <source dir> <bin dir> <work dir> [unittest names...]
"""
import calendar
import contextlib
import html.parser
import io
import itertools
import json
import os
import re
import shutil
import subprocess
import sys
import time
import unittest
import zipfile

SOURCE, BIN, WORK = sys.argv[1:4]
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(SOURCE, "triage"))
import pgserver  # noqa: E402
import test_triage as docs  # noqa: E402  (its document makers; its cases are not run here)
from lagtriage.store import cli as storecli, db as hangstore  # noqa: E402

TRIAGE = os.path.join(SOURCE, "triage", "triage.py")
SERVER = None
DAY = 86400


def setUpModule():
    global SERVER
    SERVER = pgserver.PostgresServer().start()


def tearDownModule():
    if SERVER is not None:
        SERVER.stop()


def triage(*arguments):
    return subprocess.run([sys.executable, TRIAGE] + list(arguments), capture_output=True, text=True, timeout=600)


CHAINS = {
    "open": ["hostOpenDocumentWait", "hostOpenDocument", "hostDescend"],
    "save": ["hostSaveDocumentWait", "hostSaveDocument", "hostDescend"],
    "print": ["hostPrintDocumentWait", "hostPrintDocument", "hostDescend"],
    "descend": ["hostOpenDocument", "hostDescend"],
    "chain": ["hostChainInner", "hostChainMiddle", "hostChainOuter"],
}


def journal(path, hangs):
    """hangs: [(trace, chain, version, seconds, epoch time)] written as one JSON-lines
    file: the library's document hand-over record and the hang's two events."""
    stacks = {name: docs.stack_doc(functions) for name, functions in CHAINS.items()}
    with open(path, "w", encoding="utf-8") as out:
        for trace, chain, version, seconds, when in hangs:
            crash = dict(docs.crash_doc(trace), buildid=version, appver=version)
            out.write(json.dumps({"src": "vintrasdk", "call": "apm_bufFileReport", "t": int(when * 1000),
                                  "args": {"archiveName": "12.1_zynStackWalkInfo%s.zip" % trace, "kind": 2,
                                           "documents": {"crashinfo.json": json.dumps(crash),
                                                         "stackwalkinfo.json": json.dumps(stacks[chain])}}}) + "\n")
            for kind, value in ((2, 3), (0, seconds)):
                fields = dict(docs.event(trace, kind, value)["fields"], appver=version)
                out.write(json.dumps({"name": "stability_procmonresponse", "fields": fields, "time": when}) + "\n")
    return path


def bulk(path, count, first=0):
    chains = sorted(CHAINS)
    return journal(path, [(docs.trace_id(first + n), chains[n % len(chains)], "12.1.0.%d" % (n % 3), 5 + n % 7,
                           1767225600 + n * 60) for n in range(count)])


def piece_corpus(folder):
    """Hangs whose pieces each lie in a file of their own, over four days, as
    the installed base delivers them (the events through the data-collection
    service, the documents through the upload, at other times). Returns
    [(path, hang number, kind, day)]. Which pieces a hang has decides its
    judgment: a busy recovery, a second (high-frequency) capture that makes it
    blocked, a deadlocked wait chain, events without any stack, a stack
    without events, and two archives delivered twice (two copies, one
    piece)."""
    start = calendar.timegm((2026, 4, 1, 9, 0, 0))
    chains = sorted(CHAINS)
    files = []

    def place(n, kind, day, name):
        path = os.path.join(folder, "h%02d" % n, kind, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        files.append((path, n, kind, day))
        return path

    def archive(n, kind, day, trace, stack, name_kind, copy=""):
        path = place(n, kind + copy, day, "12.1_zyn%s%s.zip" % (name_kind, trace))
        with zipfile.ZipFile(path, "w") as out:
            for name, document in (("crashinfo.json", dict(docs.crash_doc(trace), buildid=version(n))),
                                   ("stackwalkinfo.json", stack)):
                out.writestr(zipfile.ZipInfo(name, time.gmtime(start + day * DAY + n * 60)[:6]), json.dumps(document))

    def version(n):
        return "12.1.0.%d" % (1 + n % 2)

    for n in range(12):
        trace, day = docs.trace_id(900 + n), n % 4
        stack = docs.stack_doc(CHAINS[chains[n % len(chains)]])
        if n % 5 != 4:
            archive(n, "stack", day, trace, stack, "StackWalkInfo")
            if n in (3, 8):
                archive(n, "stack", day, trace, stack, "StackWalkInfo", copy="-copy")
        if n % 4 == 1:
            archive(n, "highfreq", day, trace, stack, "HighFreqStackWalkInfo")
        if n == 7:
            continue  # the stack alone: its events never came
        usage = "60" if n % 3 == 0 else "0"
        kinds = [(2, 3), (0, 5 + n)] + ([(1, 8)] if n % 4 == 2 else [])
        for kind, seconds in kinds:
            path = place(n, "event%d" % kind, min(3, day + (kind == 0)), "event.jsonl")
            fields = dict(docs.event(trace, kind, seconds, usage=usage)["fields"], appver=version(n))
            with open(path, "w") as out:
                out.write(json.dumps({"name": "stability_procmonresponse", "fields": fields,
                                      "time": start + min(3, day + (kind == 0)) * DAY + n * 60 + kind}) + "\n")
        if n % 4 == 2:
            path = place(n, "waitchain", min(3, day + 2), "blockinfo.json")
            with open(path, "w") as out:
                json.dump({"app": "zyn", "resptype": "1", "resptime": "8", "traceid": trace,
                           "waitchain": [{"pid": "32", "procName": "zyn.exe", "tid": "36"},
                                         {"isDeadLock": "true"}]}, out)
    return files


def splits(files):
    """The same pieces cut four ways, three parts each."""
    ordered = sorted(files)
    return {
        "by hang": [[f[0] for f in ordered if f[1] % 3 == k] for k in range(3)],
        "by piece": [[f[0] for f in ordered[k::3]] for k in range(3)],
        "by day": [[f[0] for f in ordered if min(f[3], 2) == k] for k in range(3)],
        "by piece type": [[f[0] for f in ordered if f[2].startswith(kind)] for kind in ("stack", "event", "wait")]
                         [:2] + [[f[0] for f in ordered if f[2].startswith(("highfreq", "wait"))]],
    }


def ingest_here(url, paths):
    """An ingest in this process (the merge cases run dozens)."""
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        code = storecli.main(["ingest", "--quiet", "--store", url, "--symbols", BIN] + list(paths))
    return code, out.getvalue(), err.getvalue()


class StoreCases:
    """Every case, run once per kind of store (the subclasses say which)."""

    def dump(self, url):
        """Everything a store holds, but when each row was written."""
        tables = {}
        with hangstore.open_store(url) as opened:
            columns = [c for c in hangstore.HANG_COLUMNS if c != "ingested"]
            for table, select in (("hangs", ", ".join(columns)), ("hang_frames", "hang_id, frames"),
                                  ("hang_modules", ", ".join(hangstore.MODULE_COLUMNS)),
                                  ("hang_pieces", ", ".join(hangstore.PIECE_COLUMNS))):
                tables[table] = sorted(tuple(row) for row in opened.query("SELECT %s FROM %s" % (select, table)))
        return tables

    def assertSameStore(self, url, union, union_report, what):
        report = self.report(url)
        report.pop("store")
        self.assertEqual(report, union_report, what)
        got = self.dump(url)
        for table in union:
            self.assertEqual(got[table], union[table], "%s: %s" % (what, table))

    def test_pieces_merge_whatever_the_split_the_order_or_the_ingesters(self):
        files = piece_corpus(self.folder("docs"))
        everything = [f[0] for f in files]
        url = self.new_store(name="union")
        code, out, err = ingest_here(url, everything)
        self.assertEqual(code, 0, err)
        union, union_report = self.dump(url), self.report(url)
        union_report.pop("store")
        # What the union itself shows: every stack kept, each judgment from
        # all of a hang's pieces.
        self.assertEqual(union_report["hangs"], 12)
        signatures = {g["signature"]: g for g in union_report["groups"]}
        self.assertEqual(signatures["(no stack)"]["count"], 1)  # hang 4 never had one
        verdicts = {row[0]: row[4] for row in union["hangs"]}
        expect = {0: "busy", 1: "blocked", 2: "deadlock", 3: "busy", 5: "blocked", 6: "deadlock", 9: "busy",
                  10: "deadlock"}
        for n, verdict in expect.items():
            self.assertEqual(verdicts[docs.trace_id(900 + n)], verdict, n)
        self.assertEqual([(v["version"], v["hangs"]) for v in union_report["versions"]],
                         [("12.1.0.1", 6), ("12.1.0.2", 6)])
        self.assertEqual(len([p for p in union["hang_pieces"] if p[2] == "stack"]), 13)  # two copies are one piece
        # The same again changes nothing.
        code, out, err = ingest_here(url, everything)
        self.assertIn("ingested 0 new hang(s)", out)
        self.assertIn("12 already there (0 of them judged again", out)
        self.assertSameStore(url, union, union_report, "the union twice")
        for split, parts in splits(files).items():
            self.assertEqual(sorted(p for part in parts for p in part), sorted(everything), split)
            for order in itertools.permutations(range(len(parts))):
                url = self.new_store(name="%s %s" % (split, order))
                for index in order:
                    code, out, err = ingest_here(url, parts[index])
                    self.assertEqual(code, 0, err)
                self.assertSameStore(url, union, union_report, "%s in the order %s" % (split, order))
            # Every part by an ingester of its own, all at once.
            url = self.new_store(name="%s at once" % split)
            processes = [subprocess.Popen([sys.executable, TRIAGE, "ingest", "--quiet", "--store", url, "--symbols",
                                           BIN] + part, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                         for part in parts]
            for process in processes:
                _, err = process.communicate(timeout=600)
                self.assertEqual(process.returncode, 0, err)
            self.assertSameStore(url, union, union_report, "%s at once" % split)

    def folder(self, name):
        path = os.path.join(WORK, type(self).__name__, self.id().rsplit(".", 1)[-1], name)
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(path)
        return path

    def query(self, url, statement):
        with hangstore.open_store(url) as opened:
            return opened.query(statement)

    def ingest(self, url, *inputs, symbols=True):
        done = triage("ingest", "--quiet", "--store", url, *((["--symbols", BIN] if symbols else []) + list(inputs)))
        self.assertEqual(done.returncode, 0, done.stderr)
        return done

    def report(self, url, *arguments):
        done = triage("report", "--store", url, "--json", *arguments)
        self.assertEqual(done.returncode, 0, done.stderr)
        return json.loads(done.stdout)

    def test_ingesting_the_same_corpus_twice_adds_each_hang_once(self):
        url = self.new_store()
        corpus = bulk(os.path.join(self.folder("docs"), "journal.jsonl"), 1203)
        first = self.ingest(url, corpus)
        self.assertIn("ingested 1203 new hang(s)", first.stdout)
        again = self.ingest(url, corpus)
        self.assertIn("ingested 0 new hang(s)", again.stdout)
        self.assertIn("1203 already there", again.stdout)
        self.assertEqual(self.query(url, "SELECT COUNT(*), COUNT(DISTINCT id) FROM hangs"), [(1203, 1203)])
        result = self.report(url)
        self.assertEqual(result["hangs"], 1203)
        self.assertEqual(sum(g["count"] for g in result["groups"]), 1203)
        self.assertEqual(len(result["groups"]), len(CHAINS))
        # Frames were symbolized at ingest, with their identity check.
        frame = result["groups"][0]["representative"]["frames"][1]
        self.assertEqual(frame["symbols"], "ok")
        self.assertTrue(frame["function"].startswith("host") and frame["file"].endswith("hostapp.cpp"), frame)

    def test_two_ingesters_at_once_lose_and_duplicate_nothing(self):
        url = self.new_store()
        folder = self.folder("docs")
        # Both see every hang, each in another order of files, and start on an empty store.
        bulk(os.path.join(folder, "a.jsonl"), 1500)
        bulk(os.path.join(folder, "b.jsonl"), 1500, first=1500)
        other = self.folder("docs-reversed")
        shutil.copy(os.path.join(folder, "b.jsonl"), os.path.join(other, "a.jsonl"))
        shutil.copy(os.path.join(folder, "a.jsonl"), os.path.join(other, "b.jsonl"))
        processes = [subprocess.Popen([sys.executable, TRIAGE, "ingest", "--quiet", "--store", url, "--symbols", BIN,
                                       source], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                     for source in (folder, other)]
        outputs = [p.communicate(timeout=600) for p in processes]
        added = 0
        for process, (out, err) in zip(processes, outputs):
            self.assertEqual(process.returncode, 0, err)
            added += int(out.split("ingested ", 1)[1].split(" ", 1)[0])
        self.assertEqual(added, 3000, outputs)
        self.assertEqual(self.query(url, "SELECT COUNT(*), COUNT(DISTINCT id) FROM hangs"), [(3000, 3000)])
        self.assertEqual(self.query(url, "SELECT COUNT(*) FROM hangs h WHERE NOT EXISTS "
                                         "(SELECT 1 FROM hang_modules m WHERE m.hang_id = h.id)"), [(0,)])
        self.assertEqual(self.query(url, "SELECT COUNT(*) FROM hang_frames"), [(3000,)])

    def three_versions(self):
        """Three versions, ordered only by number (12.1.0.10 after 12.1.0.2):
        "open" steady in count (its share falls), "save" rising sharply in .10,
        "print" new in .2, "descend" new in .10, "chain" rising by a hang or two
        only (not a regression)."""
        plan = {"12.1.0.1": {"open": 20, "save": 5},
                "12.1.0.2": {"open": 20, "save": 5, "print": 10, "chain": 1},
                "12.1.0.10": {"open": 20, "save": 25, "print": 10, "descend": 5, "chain": 3}}
        days = {"12.1.0.1": "2026-01-01", "12.1.0.2": "2026-02-01", "12.1.0.10": "2026-03-01"}
        hangs, n = [], 0
        for version, chains in plan.items():
            start = calendar.timegm(tuple(int(x) for x in days[version].split("-")) + (10, 0, 0))
            for chain, count in chains.items():
                for k in range(count):
                    n += 1
                    hangs.append((docs.trace_id(n), chain, version, 4 + k % 5, start + n))
        return journal(os.path.join(self.folder("docs"), "versions.jsonl"), hangs), plan

    def group(self, result, chain):
        wanted = " | ".join(CHAINS[chain][:3])
        found = [g for g in result["groups"] if g["signature"] == wanted]
        self.assertEqual(len(found), 1, [g["signature"] for g in result["groups"]])
        return found[0]

    def test_new_in_and_regressed_in_over_three_versions(self):
        url = self.new_store()
        corpus, plan = self.three_versions()
        self.ingest(url, corpus)
        result = self.report(url)
        self.assertEqual([v["version"] for v in result["versions"]], ["12.1.0.1", "12.1.0.2", "12.1.0.10"])
        self.assertEqual([v["hangs"] for v in result["versions"]], [25, 36, 63])
        self.assertEqual(result["focus"], "12.1.0.10")
        save = self.group(result, "save")
        self.assertEqual(save["newIn"], "")
        self.assertEqual(len(save["regressedIn"]), 1, save["regressedIn"])
        rise = save["regressedIn"][0]
        self.assertEqual((rise["version"], rise["previous"], rise["count"], rise["hangs"], rise["previousCount"],
                          rise["previousHangs"]), ("12.1.0.10", "12.1.0.2", 25, 63, 5, 36))
        self.assertGreater(rise["z"], 2)
        self.assertEqual([(v["version"], v["count"], v["totalSeconds"]) for v in save["perVersion"]],
                         [("12.1.0.1", 5, 30.0), ("12.1.0.2", 5, 30.0), ("12.1.0.10", 25, 150.0)])
        self.assertEqual(self.group(result, "print")["newIn"], "12.1.0.2")
        self.assertEqual(self.group(result, "descend")["newIn"], "12.1.0.10")
        for steady in ("open", "print", "chain", "descend"):
            self.assertEqual(self.group(result, steady)["regressedIn"], [], steady)
        opened = self.group(result, "open")
        self.assertEqual((opened["firstVersion"], opened["lastVersion"]), ("12.1.0.1", "12.1.0.10"))
        self.assertEqual((opened["firstSeen"][:10], opened["lastSeen"][:10]), ("2026-01-01", "2026-03-01"))
        self.assertEqual(opened["totalSeconds"], 3 * (4 + 5 + 6 + 7 + 8) * 4)
        self.assertEqual(opened["verdict"], "unknown")
        self.assertIn("no evidence that the stack stayed the same", opened["evidence"])
        self.assertEqual([f["function"] for f in opened["representative"]["frames"][1:4]], CHAINS["open"])
        self.assertEqual(sorted(result["newInFocus"]), [" | ".join(CHAINS["descend"])])
        self.assertEqual(result["regressedInFocus"], [" | ".join(CHAINS["save"])])
        # One version, and a date: the groups and figures follow.
        only = self.report(url, "--version", "12.1.0.2")
        self.assertEqual(sorted(g["signature"].split(" | ")[0] for g in only["groups"]),
                         ["hostChainInner", "hostOpenDocumentWait", "hostPrintDocumentWait", "hostSaveDocumentWait"])
        self.assertEqual(sorted(only["newInFocus"]), sorted(" | ".join(CHAINS[c][:3]) for c in ("print", "chain")))
        # Only that version's hangs are counted, at the top and in each group.
        self.assertEqual(only["hangs"], 36)
        self.assertEqual(sorted((g["signature"].split(" | ")[0], g["count"], g["totalSeconds"])
                                for g in only["groups"]),
                         [("hostChainInner", 1, 4.0), ("hostOpenDocumentWait", 20, 120.0),
                          ("hostPrintDocumentWait", 10, 60.0), ("hostSaveDocumentWait", 5, 30.0)])
        self.assertEqual(sum(sum(d["count"] for d in g["perDay"]) for g in only["groups"]), 36)
        self.assertEqual(sum(g["count"] for g in only["groups"]) + only["rest"]["hangs"], 36)
        late = self.report(url, "--since", "2026-02-15")
        self.assertEqual(late["hangs"], 63)
        self.assertEqual([v["version"] for v in late["versions"]], ["12.1.0.10"])
        table = triage("report", "--store", url)
        self.assertEqual(table.returncode, 0, table.stderr)
        self.assertIn("regressed in 12.1.0.10: 25 of 63 hangs (39.7 %) against 5 of 36 (13.9 %) in 12.1.0.2", table.stdout)
        self.assertIn("new in 12.1.0.2", table.stdout)

    def test_since_marks_new_only_what_its_version_had_not_shown_before(self):
        # 12.1.0.2 runs from February into March, 12.1.0.10 starts in March.
        # "descend" was seen in .10 on March 1st, before the day asked for;
        # "save" in .1 in January; "chain" first on March 10th in .10.
        def at(day):
            return calendar.timegm(tuple(int(x) for x in day.split("-")) + (10, 0, 0))
        plan = [("open", "12.1.0.1", "2026-01-05", 5), ("save", "12.1.0.1", "2026-01-05", 2),
                ("print", "12.1.0.2", "2026-02-01", 3), ("print", "12.1.0.2", "2026-03-06", 3),
                ("open", "12.1.0.2", "2026-03-06", 4), ("descend", "12.1.0.10", "2026-03-01", 2),
                ("descend", "12.1.0.10", "2026-03-10", 2), ("save", "12.1.0.10", "2026-03-10", 3),
                ("chain", "12.1.0.10", "2026-03-10", 2), ("open", "12.1.0.10", "2026-03-10", 4)]
        hangs, n = [], 0
        for chain, version, day, count in plan:
            for k in range(count):
                n += 1
                hangs.append((docs.trace_id(n), chain, version, 4, at(day) + n))
        url = self.new_store()
        self.ingest(url, journal(os.path.join(self.folder("docs"), "since.jsonl"), hangs))
        late = self.report(url, "--since", "2026-03-05")
        self.assertEqual(late["hangs"], 18)
        new = {g["signature"].split(" | ")[0]: g["newIn"] for g in late["groups"]}
        self.assertEqual(new, {"hostOpenDocumentWait": "", "hostPrintDocumentWait": "", "hostOpenDocument": "",
                               "hostSaveDocumentWait": "", "hostChainInner": "12.1.0.10"})
        self.assertEqual(late["newInFocus"], [" | ".join(CHAINS["chain"])])
        # Over the whole store "descend" is new in .10, "print" in .2.
        whole = {g["signature"].split(" | ")[0]: g["newIn"] for g in self.report(url)["groups"]}
        self.assertEqual((whole["hostOpenDocument"], whole["hostPrintDocumentWait"], whole["hostSaveDocumentWait"]),
                         ("12.1.0.10", "12.1.0.2", ""))
        self.assertBothWaysAgree(url, [[], ["--since", "2026-03-05"], ["--version", "12.1.0.2"],
                                       ["--version", "12.1.0.10", "--since", "2026-03-05", "--groups", "2"]])

    def test_html_charts_per_version_and_per_day_with_a_legend(self):
        url = self.new_store()
        corpus, plan = self.three_versions()
        self.ingest(url, corpus)
        page = os.path.join(self.folder("html"), "store.html")
        done = triage("report", "--store", url, "--html", page)
        self.assertEqual(done.returncode, 0, done.stderr)
        bars, legends = {}, {}

        class Reader(html.parser.HTMLParser):
            def handle_starttag(self, tag, attributes):
                attributes = dict(attributes)
                if tag == "svg":
                    self.chart = attributes.get("data-chart")
                elif tag == "rect" and attributes.get("class") == "bar":
                    bars.setdefault(self.chart, {})[(int(attributes["data-group"]), attributes["data-category"])] = \
                        int(attributes["data-count"])
                elif tag == "ul" and attributes.get("class") == "legend":
                    self.legend = attributes.get("data-chart")
                    legends[self.legend] = 0
                elif tag == "li" and getattr(self, "legend", None):
                    legends[self.legend] += 1

            def handle_endtag(self, tag):
                if tag == "ul":
                    self.legend = None

        with open(page, encoding="utf-8") as handle:
            Reader().feed(handle.read())
        self.assertEqual(legends, {"version": 5, "day": 5})
        expected = sum(len(chains) for chains in plan.values())
        self.assertEqual(len(bars["version"]), expected)
        self.assertEqual(len(bars["day"]), expected)  # one day per version in this corpus
        self.assertEqual(sum(bars["version"].values()), 124)
        result = self.report(url)
        save = [n for n, g in enumerate(result["groups"], 1) if g["signature"].startswith("hostSaveDocumentWait")][0]
        self.assertEqual(bars["version"][(save, "12.1.0.10")], 25)
        self.assertEqual(bars["day"][(save, "2026-03-01")], 25)

    def test_html_charts_fit_the_window_with_a_value_axis_and_whole_figures(self):
        # The page's body has a margin of 1.5em on each side: a chart of at most
        # 1180 px fits a window 1280 px wide with its scroll bar.
        for days in (8, 90):
            with self.subTest(days=days):
                url = self.new_store(name="d%d" % days)
                chains = sorted(CHAINS)
                hangs = [(docs.trace_id(n + 1), chains[n % 5], "12.1.0.%d" % (n % 2), 5, 1767225600 + n * DAY // 3)
                         for n in range(days * 3)]
                self.ingest(url, journal(os.path.join(self.folder("docs-%d" % days), "j.jsonl"), hangs))
                page = os.path.join(self.folder("html-%d" % days), "store.html")
                done = triage("report", "--store", url, "--html", page)
                self.assertEqual(done.returncode, 0, done.stderr)
                charts = {}

                class Reader(html.parser.HTMLParser):
                    def handle_starttag(self, tag, attributes):
                        attributes = dict(attributes)
                        if tag == "svg":
                            self.chart = charts.setdefault(attributes["data-chart"], {
                                "width": float(attributes["width"]), "bars": [], "ticks": [], "labels": []})
                        elif tag == "rect" and attributes.get("class") == "bar":
                            self.chart["bars"].append((float(attributes["x"]), float(attributes["width"]),
                                                       int(attributes["data-count"])))
                        elif tag == "line" and attributes.get("class") == "tick":
                            self.chart["ticks"].append(int(attributes["data-value"]))
                        elif tag == "text" and attributes.get("class") == "category":
                            self.chart["labels"].append(float(attributes["x"]))

                with open(page, encoding="utf-8") as handle:
                    text = handle.read()
                Reader().feed(text)
                day = charts["day"]
                self.assertEqual(len({round(x) for x, _, _ in day["bars"]}) >= days, True)
                self.assertLessEqual(day["width"], 1180)
                self.assertTrue(all(x + w <= day["width"] for x, w, _ in day["bars"]), day["width"])
                for name, chart in charts.items():
                    self.assertEqual(chart["ticks"][0], 0, name)
                    self.assertGreaterEqual(chart["ticks"][-1], max(c for _, _, c in chart["bars"]), name)
                    self.assertEqual(chart["ticks"], sorted(set(chart["ticks"])), name)
                    gaps = [b - a for a, b in zip(chart["labels"], chart["labels"][1:])]
                    self.assertGreaterEqual(min(gaps or [99]), 14, name)  # the names of the days do not overlap
                # Words and figures are never broken: only the long names wrap.
                style = text.split("<style>", 1)[1].split("</style>", 1)[0]
                self.assertNotIn("break-all", style)
                self.assertIn("td.wrap{overflow-wrap:anywhere", style)
                self.assertNotRegex(style, r"td,th\{[^}]*overflow-wrap:anywhere")
                cells = re.findall(r"<td class='(count|verdict)[^']*'", text)
                self.assertTrue(cells)
                self.assertNotIn("wrap", "".join(re.findall(r"<td class='((?:count|verdict)[^']*)'", text)))

    def test_a_foreign_store_is_refused_and_left_alone(self):
        url = self.foreign_store()
        corpus = bulk(os.path.join(self.folder("docs"), "journal.jsonl"), 3)
        for command in (["ingest", "--store", url, corpus], ["report", "--store", url]):
            done = triage(*command)
            self.assertEqual(done.returncode, 2, done.stderr)
            self.assertIn("is not a lagscout hang store", done.stderr)
            self.assertIn("refused", done.stderr)
            self.assertNotIn("Traceback", done.stderr)
        self.assertEqual(self.foreign_tables(url), {"customers"})

    def test_a_store_of_a_newer_schema_is_refused(self):
        url = self.new_store()
        corpus = bulk(os.path.join(self.folder("docs"), "journal.jsonl"), 3)
        self.ingest(url, corpus)
        with hangstore.open_store(url, write=True) as opened:
            opened.begin(write=True)
            opened.connection.cursor().execute("UPDATE lagscout_store SET schema_version = 7")
            opened.commit()
        for command in (["ingest", "--store", url, corpus], ["report", "--store", url]):
            done = triage(*command)
            self.assertEqual(done.returncode, 2, done.stderr)
            self.assertIn("written by a newer triage tool (store schema 7; this one knows up to %d)"
                          % hangstore.SCHEMA_VERSION, done.stderr)
            self.assertNotIn("Traceback", done.stderr)
        with self.assertRaises(hangstore.StoreError):
            hangstore.open_store(url)

    def test_an_interrupted_ingest_leaves_whole_batches(self):
        url = self.new_store()
        corpus = bulk(os.path.join(self.folder("docs"), "journal.jsonl"), 1200)
        # The process is killed in its second batch, after that batch's hangs
        # are written and before their modules are: nothing of it may remain.
        child = subprocess.run([sys.executable, "-c", """
import os, signal, sys
sys.path.insert(0, sys.argv[1])
from lagtriage.store import cli as storecli, db as store
calls = []
for kind in (store.SQLiteStore, store.PostgreSQLStore):
    original = kind.insert_rows
    def insert_rows(self, table, columns, rows, key, original=original):
        if table == "hang_modules":
            calls.append(len(rows))
            if len(calls) == 2:
                os.kill(os.getpid(), signal.SIGKILL)
        return original(self, table, columns, rows, key)
    kind.insert_rows = insert_rows
storecli.main(["ingest", "--quiet", "--store", sys.argv[2], "--symbols", sys.argv[3], sys.argv[4]])
""", os.path.join(SOURCE, "triage"), url, BIN, corpus], capture_output=True, text=True, timeout=600)
        self.assertEqual(child.returncode, -9, child.stderr)
        self.assertEqual(self.query(url, "SELECT COUNT(*) FROM hangs"), [(500,)])
        orphans = ("SELECT COUNT(*) FROM hangs h WHERE NOT EXISTS (SELECT 1 FROM hang_modules m WHERE m.hang_id = h.id) "
                   "OR NOT EXISTS (SELECT 1 FROM hang_frames f WHERE f.hang_id = h.id)")
        self.assertEqual(self.query(url, orphans), [(0,)])
        done = self.ingest(url, corpus)
        self.assertIn("ingested 700 new hang(s)", done.stdout)
        self.assertEqual(self.query(url, "SELECT COUNT(*), COUNT(DISTINCT id) FROM hangs"), [(1200, 1200)])
        self.assertEqual(self.query(url, orphans), [(0,)])

    def test_a_store_of_schema_1_is_reported_but_never_written(self):
        url = self.new_store()
        corpus = bulk(os.path.join(self.folder("docs"), "journal.jsonl"), 20)
        self.ingest(url, corpus)
        with hangstore.open_store(url, write=True) as opened:
            opened.begin(write=True)
            opened.connection.cursor().execute("UPDATE lagscout_store SET schema_version = 1")
            opened.connection.cursor().execute("DROP TABLE hang_pieces")
            opened.commit()
        before = self.query(url, "SELECT COUNT(*) FROM hangs")
        more = bulk(os.path.join(self.folder("more"), "journal.jsonl"), 5, first=100)
        target = os.path.join(self.folder("target"), "new.sqlite")
        for command in (["ingest", "--store", url, more], ["resymbolize", "--store", url, "--symbols", BIN],
                        ["copy", "--store", url, "--to", target]):
            done = triage(*command)
            self.assertEqual(done.returncode, 2, done.stderr)
            self.assertIn("is a store of schema 1, which kept no pieces", done.stderr)
            self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
        self.assertEqual(self.query(url, "SELECT COUNT(*) FROM hangs"), before)
        self.assertFalse(os.path.exists(target))
        self.assertEqual(self.report(url)["hangs"], 20)

    def test_hang_lengths_with_and_without_the_field(self):
        # The folder report's corpora and figures (test_triage): the store says the same.
        for name, measured, group_length, version_lengths in docs.LENGTH_CORPORA:
            with self.subTest(name):
                folder = self.folder(name.replace(" ", "-"))
                docs.length_corpus(folder, measured)
                url = self.new_store(name=name)
                self.ingest(url, folder)
                result = self.report(url)
                self.assertEqual(len(result["groups"]), 1)
                group = result["groups"][0]
                self.assertEqual(group["length"], group_length)
                self.assertEqual({v["version"]: v["length"] for v in group["perVersion"]}, version_lengths)
                self.assertEqual({v["version"]: v["length"] for v in result["versions"]}, version_lengths)
                self.assertEqual((group["count"], group["totalSeconds"], group["unrecovered"]), (5, 35, 2))
                representative = group["representative"]
                self.assertEqual(representative["id"], docs.trace_id(701))  # the least identifier of its verdict
                self.assertEqual((representative["lengthMs"], representative["lengthSource"]),
                                 (17500, "eventLoop") if 1 in measured else (10000, "probe"))
                # One version's report: the group's figures are that version's.
                older = self.report(url, "--version", "12.1.0.1")
                self.assertEqual(older["groups"][0]["length"], version_lengths["12.1.0.1"])
                table = triage("report", "--store", url).stdout
                self.assertIn("  length: median %g s, p95 %g s, users' time lost %g s; 5 hang(s): %d event loop, "
                              "%d probe, 1 unmeasured\n" % (group_length["medianMs"] / 1000.0,
                                                             group_length["p95Ms"] / 1000.0,
                                                             group_length["totalMs"] / 1000.0,
                                                             group_length["fromEventLoop"], group_length["fromProbe"]),
                              table)

    def test_hang_lengths_between_steps_are_the_folder_reports(self):
        # Lengths that fall between the steps the database counts in: the
        # store's figures are still the folder report's, to the millisecond.
        hangs = [(1, "12.1.0.1", (10, "17549"), (3, "2999")), (2, "12.1.0.1", (20, "31051"), (3, "3001")),
                 (3, "12.1.0.2", (5, "12250"), (3, "3000")), (4, "12.1.0.2", None, (3, "9099")),
                 (6, "12.1.0.2", (7, "12299"), (3, "3000"))]
        folder = self.folder("docs")
        docs.length_corpus(folder, (1, 2, 3, 4), hangs)
        url = self.new_store()
        self.ingest(url, folder)
        stored = self.report(url)
        done = triage("--json", "--quiet", "--symbols", BIN, folder)
        self.assertEqual(done.returncode, 0, done.stderr)
        folder_report = json.loads(done.stdout)
        group, stored_group = folder_report["groups"][0], stored["groups"][0]
        self.assertEqual(stored_group["length"], group["length"])
        self.assertEqual(group["length"]["totalMs"], 17549 + 31051 + 12250 + 9099 + 7000)
        self.assertEqual({v["version"]: v["length"] for v in stored_group["perVersion"]},
                         {v["version"]: v["length"] for v in group["lengthPerVersion"]})
        self.assertEqual({v["version"]: v["length"] for v in stored["versions"]},
                         {v["version"]: v["length"] for v in folder_report["versions"]})

    def downgrade(self, url):
        """The store as one of schema 2 lies: no length columns."""
        with hangstore.open_store(url, write=True) as opened:
            opened.begin(write=True)
            cursor = opened.connection.cursor()
            for column in hangstore.LENGTH_COLUMNS:
                cursor.execute("ALTER TABLE hangs DROP COLUMN %s" % column)
            cursor.execute("UPDATE lagscout_store SET schema_version = 2")
            opened.commit()

    def test_a_store_of_schema_2_is_read_as_it_is_and_brought_to_3_by_its_first_writer(self):
        with_length, without_length = docs.LENGTH_CORPORA[0][2], docs.LENGTH_CORPORA[1][2]
        url = self.new_store()
        old = self.folder("without")
        docs.length_corpus(old, ())
        self.ingest(url, old)
        self.downgrade(url)
        # Read as it is: the probe's counts it kept, of the hangs that recovered.
        self.assertEqual(self.report(url)["groups"][0]["length"], docs.figures(10000, 20000, 35000, 0, 3, 2, 5))
        self.assertEqual(self.query(url, "SELECT schema_version FROM lagscout_store"), [(2,)])
        # Copied, each length is judged from the pieces.
        target = self.new_store(name="copy")
        done = triage("copy", "--quiet", "--store", url, "--to", target)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.report(target)["groups"][0]["length"], without_length)
        # The first writer brings it to schema 3, the lengths judged from its pieces.
        self.ingest(url, self.folder("nothing"))
        self.assertEqual(self.query(url, "SELECT schema_version FROM lagscout_store"), [(hangstore.SCHEMA_VERSION,)])
        self.assertEqual(self.report(url)["groups"][0]["length"], without_length)
        # The same hangs' pieces from a library that measures: their lengths.
        new = self.folder("with")
        docs.length_corpus(new, (1, 2, 3, 4, 5))
        self.ingest(url, new)
        self.assertEqual(self.report(url)["groups"][0]["length"], with_length)

    def test_the_report_shows_the_largest_groups_and_sums_up_the_rest(self):
        # 1,500 hangs in 300 groups (frames not named: each signature is an
        # offset), group k holding k % 9 + 1 hangs.
        url = self.new_store()
        stacks, n = [], 0
        for k in range(300):
            for _ in range(k % 9 + 1):
                n += 1
                stacks.append((docs.trace_id(n), k))
        path = os.path.join(self.folder("docs"), "groups.jsonl")
        with open(path, "w") as out:
            for trace, k in stacks:
                stack = {"allFrame": [{"ImageName": "zyn.exe", "offset": 0x1000 + 16 * k}],
                         "allImage": {"zyn.exe": docs.image_entry()}, "chainid": "", "chainmodule": "zyn.exe",
                         "errInfo": ""}
                out.write(json.dumps({"src": "vintrasdk", "call": "apm_bufFileReport", "t": 1767225600000,
                                      "args": {"archiveName": "12.1_zynStackWalkInfo%s.zip" % trace, "kind": 2,
                                               "documents": {"crashinfo.json": json.dumps(docs.crash_doc(trace)),
                                                             "stackwalkinfo.json": json.dumps(stack)}}}) + "\n")
        self.ingest(url, path, symbols=False)
        total = len(stacks)
        for arguments, shown in (([], 50), (["--groups", "7"], 7), (["--groups", "1000"], 300)):
            with self.subTest(arguments=arguments):
                result = self.report(url, *arguments)
                self.assertEqual((result["hangs"], result["groupCount"], result["groupsShown"]), (total, 300, shown))
                self.assertEqual(len(result["groups"]), shown)
                counts = [g["count"] for g in result["groups"]]
                self.assertEqual(counts, sorted(counts, reverse=True))
                self.assertEqual(counts[:min(shown, 33)], [9] * min(shown, 33))  # 34 groups of 9 hangs
                self.assertEqual(result["rest"], {"groups": 300 - shown, "hangs": total - sum(counts),
                                                  "totalSeconds": 0.0})
                table = triage("report", "--store", url, *arguments)
                self.assertEqual(table.returncode, 0, table.stderr)
                if shown < 300:
                    self.assertIn("the largest %d group(s) shown; %d more group(s) with %d hang(s)" % (
                        shown, 300 - shown, total - sum(counts)), table.stdout)
                self.assertEqual(table.stdout.count("\ngroup "), shown)
        self.assertBothWaysAgree(url, [[], ["--groups", "7"], ["--groups", "1000"], ["--version", "12.1.0.1"]])
        # Out of memory is one line, not a traceback.
        code, out, err = self.in_process(["report", "--store", url, "--json"], "build", MemoryError)
        self.assertEqual(code, 2)
        self.assertEqual(err, "triage: out of memory (report fewer groups with --groups)\n")

    def assertBothWaysAgree(self, url, cases):
        """The report counted in one scan and, as for a store of very many
        groups, top groups first: the same figures."""
        from lagtriage.store import report as storereport
        for arguments in cases:
            with self.subTest(arguments=arguments):
                results = []
                for cells in (storereport.MAX_CELLS, 3):
                    original, storereport.MAX_CELLS = storereport.MAX_CELLS, cells
                    out, err = io.StringIO(), io.StringIO()
                    try:
                        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
                            code = storecli.main(["report", "--store", url, "--json"] + arguments)
                    finally:
                        storereport.MAX_CELLS = original
                    self.assertEqual(code, 0, err.getvalue())
                    results.append(json.loads(out.getvalue()))
                self.assertEqual(results[0], results[1])

    def in_process(self, arguments, failing, error):
        """storecli run here, storereport's `failing` function raising error."""
        from lagtriage.store import report as storereport
        original = getattr(storereport, failing)

        def fail(*_, **__):
            raise error
        setattr(storereport, failing, fail)
        out, err = io.StringIO(), io.StringIO()
        try:
            with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
                code = storecli.main(arguments)
        finally:
            setattr(storereport, failing, original)
        return code, out.getvalue(), err.getvalue()

    def test_bad_input_is_one_line_per_file_and_the_run_goes_on(self):
        url = self.new_store()
        folder = self.folder("docs")
        docs.write_archive(folder, docs.trace_id(1), docs.stack_doc(CHAINS["open"]))
        open(os.path.join(folder, "empty.zip"), "wb").close()
        with open(os.path.join(folder, "notes.txt"), "w") as handle:
            handle.write("nothing to see\n")
        docs.write_archive(folder, docs.trace_id(2), docs.stack_doc(CHAINS["save"]))
        done = triage("ingest", "--store", url, "--symbols", BIN, folder)
        self.assertEqual(done.returncode, 0, done.stderr)
        skipped = [line for line in done.stderr.splitlines() if line.startswith("triage: skipped ")]
        self.assertEqual(len(skipped), 2, done.stderr)
        self.assertTrue(any("empty.zip: empty file" in line for line in skipped), skipped)
        self.assertTrue(any("notes.txt: not a lagscout report" in line for line in skipped), skipped)
        self.assertIn("ingested 2 new hang(s)", done.stdout)
        self.assertIn("2 input(s) skipped", done.stdout)

    def test_bytes_that_are_not_utf8_are_stored_and_read_back(self):
        # The library writes such bytes unchanged (a database path in a legacy
        # code page, a module's name): kept exactly in the frames, escaped in
        # the text columns, never a failed batch.
        url = self.new_store()
        folder = self.folder("docs")
        stack = docs.stack_doc(CHAINS["open"])
        stack["allImage"]["l@E9@gacy.dll"] = dict(docs.SYSTEM, ImagePath="D:\\suite\\l@E9@gacy.dll",
                                                   CVData="@D6D0CEC4@.pdb")
        stack["allFrame"].append({"ImageName": "l@E9@gacy.dll", "offset": 0x1234})
        data = json.dumps(stack).encode().replace(b"@E9@", b"\xe9").replace(b"@D6D0CEC4@", b"\xd6\xd0\xce\xc4")
        trace = docs.trace_id(61)
        with zipfile.ZipFile(os.path.join(folder, "12.1_zynStackWalkInfo%s.zip" % trace), "w") as archive:
            archive.writestr("crashinfo.json", json.dumps(docs.crash_doc(trace)))
            archive.writestr("stackwalkinfo.json", data)
        done = self.ingest(url, folder)
        self.assertIn("ingested 1 new hang(s)", done.stdout)
        self.assertEqual(self.query(url, "SELECT module, pdb_name FROM hang_modules WHERE module LIKE 'l%'"),
                         [("l\\xe9gacy.dll", "\\xd6\\xd0\\xce\\xc4.pdb")])
        result = self.report(url)
        frame = result["groups"][0]["representative"]["frames"][-1]
        self.assertEqual(frame["module"].encode("utf-8", "surrogateescape"), b"l\xe9gacy.dll")
        table = triage("report", "--store", url)
        self.assertEqual(table.returncode, 0, table.stderr)
        self.assertIn("l\\xe9gacy.dll+0x1234", table.stdout)

    def test_resymbolize_names_the_frames_of_an_image_found_later(self):
        url = self.new_store()
        corpus = bulk(os.path.join(self.folder("docs"), "journal.jsonl"), 30)
        self.ingest(url, corpus, symbols=False)
        before = self.report(url)
        self.assertTrue(all(g["signature"].startswith("zyn.exe+0x") for g in before["groups"]), before["groups"])
        frame = before["groups"][0]["representative"]["frames"][1]
        self.assertEqual((frame["symbols"], frame["function"]), ("not found", None))
        # A folder with a copy of another build is no match: nothing changes.
        decoy = self.folder("decoy")
        with open(os.path.join(BIN, "zyn.exe"), "rb") as handle:
            data = bytearray(handle.read())
        data[data.find(b"RSDS") + 4] ^= 0xFF
        with open(os.path.join(decoy, "zyn.exe"), "wb") as handle:
            handle.write(bytes(data))
        done = triage("resymbolize", "--store", url, "--symbols", decoy)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("0 module identit(ies) newly matched", done.stderr)
        done = triage("resymbolize", "--store", url, "--symbols", BIN)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("1 module identit(ies) newly matched; 30 hang(s) updated", done.stderr)
        after = self.report(url)
        self.assertEqual(sorted(g["signature"] for g in after["groups"]),
                         sorted(" | ".join(c[:3]) for c in CHAINS.values()))
        self.assertEqual([g["count"] for g in after["groups"]], [6] * 5)
        frame = after["groups"][0]["representative"]["frames"][1]
        self.assertEqual(frame["symbols"], "ok")
        self.assertTrue(frame["file"].endswith("hostapp.cpp") and frame["line"], frame)
        self.assertEqual(after["groups"][0]["representative"]["frames"][0]["symbols"], "system")
        again = triage("resymbolize", "--store", url, "--symbols", BIN)
        self.assertIn("0 module identit(ies) newly matched", again.stderr)


class SQLiteStore(StoreCases, unittest.TestCase):
    def new_store(self, name="hangs"):
        return os.path.join(self.folder("store-" + "".join(c if c.isalnum() else "_" for c in name)), "hangs.sqlite")

    def foreign_store(self):
        import sqlite3
        path = os.path.join(self.folder("store"), "other.sqlite")
        connection = sqlite3.connect(path)
        connection.execute("CREATE TABLE customers (name TEXT)")
        connection.commit()
        connection.close()
        return path

    def foreign_tables(self, path):
        import sqlite3
        connection = sqlite3.connect(path)
        try:
            return {row[0] for row in connection.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
        finally:
            connection.close()

    def test_value_axis_marks(self):
        # Store-independent: run once.
        from lagtriage.store import report as storereport
        for top, marks in ((1, [0, 1]), (5, [0, 1, 2, 3, 4, 5]), (7, [0, 2, 4, 6, 8]), (16, [0, 5, 10, 15, 20]),
                           (100, [0, 20, 40, 60, 80, 100]), (101, [0, 50, 100, 150]), (40000, [0, 10000, 20000,
                                                                                               30000, 40000])):
            with self.subTest(top=top):
                self.assertEqual(storereport.value_ticks(top), marks)

    def test_a_foreign_database_is_refused_before_anything_writes_to_it(self):
        # A database of another program, as it lies on disk (not in WAL mode):
        # not one byte of it changes, whichever command opens it.
        path = self.foreign_store()
        with open(path, "rb") as handle:
            original = handle.read()
        self.assertEqual(original[18:20], b"\x01\x01")
        corpus = bulk(os.path.join(self.folder("docs"), "journal.jsonl"), 3)
        for command in (["ingest", "--store", path, corpus], ["report", "--store", path],
                        ["resymbolize", "--store", path, "--symbols", BIN],
                        ["copy", "--store", path, "--to", os.path.join(self.folder("to"), "x.sqlite")],
                        ["copy", "--store", self.new_store(), "--to", path]):
            with self.subTest(command=command[0]):
                if command[0] == "copy" and command[-1] == path:
                    self.ingest(command[2], corpus)
                done = triage(*command)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn("is not a lagscout hang store", done.stderr)
                with open(path, "rb") as handle:
                    self.assertEqual(handle.read(), original)
                self.assertFalse(os.path.exists(path + "-wal") or os.path.exists(path + "-shm"))

    def test_a_store_one_may_only_read_is_reported(self):
        url = self.new_store()
        self.ingest(url, bulk(os.path.join(self.folder("docs"), "journal.jsonl"), 40))
        with open(url, "rb") as handle:
            original = handle.read()
        folder = os.path.dirname(url)
        command = [sys.executable, os.path.abspath(TRIAGE), "report", "--store", os.path.abspath(url), "--json"]
        if os.geteuid() == 0:
            # root writes whatever the modes say: the report runs as nobody.
            command = ["runuser", "-u", "nobody", "--"] + command
            os.chmod(os.path.dirname(folder), 0o755)
            os.chmod(os.path.dirname(os.path.dirname(folder)), 0o755)
        os.chmod(url, 0o444)
        os.chmod(folder, 0o555)
        try:
            done = subprocess.run(command, capture_output=True, text=True, timeout=120, cwd="/")
        finally:
            os.chmod(folder, 0o755)
            os.chmod(url, 0o644)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(json.loads(done.stdout)["hangs"], 40)
        with open(url, "rb") as handle:
            self.assertEqual(handle.read(), original)

    def test_a_file_that_is_not_a_database_is_refused(self):
        path = os.path.join(self.folder("store"), "notes.sqlite")
        with open(path, "w") as handle:
            handle.write("these are notes, not a database\n" * 100)
        done = triage("ingest", "--store", path, bulk(os.path.join(self.folder("docs"), "j.jsonl"), 2))
        self.assertEqual(done.returncode, 2, done.stderr)
        self.assertIn("is not a lagscout hang store (not an SQLite database", done.stderr)
        with open(path) as handle:
            self.assertEqual(handle.read(), "these are notes, not a database\n" * 100)
        missing = triage("report", "--store", os.path.join(self.folder("none"), "absent.sqlite"))
        self.assertEqual(missing.returncode, 2)
        self.assertIn("no store at", missing.stderr)


class PostgreSQLStore(StoreCases, unittest.TestCase):
    def database(self, name=""):
        label = "".join(c if c.isalnum() else "_" for c in name)
        name = ("t_" + self.id().rsplit(".", 1)[-1])[:60 - len(label)] + label
        return SERVER.create_database(name[:63])

    def new_store(self, name=""):
        return self.database(name)

    def foreign_store(self):
        import psycopg2
        url = self.database()
        connection = psycopg2.connect(url)
        connection.cursor().execute("CREATE TABLE customers (name TEXT)")
        connection.commit()
        connection.close()
        return url

    def test_a_file_store_moves_to_the_server_with_the_same_report(self):
        source = os.path.join(self.folder("file"), "hangs.sqlite")
        corpus, _ = self.three_versions()
        self.ingest(source, corpus)
        target = self.new_store()
        done = triage("copy", "--quiet", "--store", source, "--to", target)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("copied 124 new hang(s) of 124", done.stdout)
        self.assertIn("copied 0 new hang(s) of 124", triage("copy", "--store", source, "--to", target).stdout)
        mine, theirs = self.report(source), self.report(target)
        for result in (mine, theirs):
            result.pop("store")
        self.assertEqual(mine, theirs)
        for table in ("hangs", "hang_frames", "hang_modules"):
            self.assertEqual(self.query(source, "SELECT COUNT(*) FROM " + table),
                             self.query(target, "SELECT COUNT(*) FROM " + table), table)
        # A server that has some of the hangs already gets the pieces it lacks
        # merged in: the same rows as one store that ingested both inputs.
        busy = SERVER.create_database("t_copy_into_a_busy_store")
        more = bulk(os.path.join(self.folder("more"), "j.jsonl"), 5, first=1)
        self.ingest(busy, more)
        done = triage("copy", "--quiet", "--store", source, "--to", busy)
        self.assertIn("copied 119 new hang(s) of 124", done.stdout)
        both = SERVER.create_database("t_copy_both_ingested")
        self.ingest(both, more, corpus)
        self.assertEqual(self.dump(busy), self.dump(both))
        self.assertEqual(self.query(busy, "SELECT COUNT(*) FROM hangs"), [(124,)])
        # Trace 5 is a "save" hang there, an "open" hang in the file: it has both stacks now.
        self.assertEqual(self.query(busy, "SELECT COUNT(*) FROM hang_pieces WHERE kind = 'stack' AND hang_id = '%s'"
                                    % docs.trace_id(5)), [(2,)])

    def with_password(self, url, secret):
        return url.replace("postgresql://%s@" % SERVER.user, "postgresql://%s:%s@" % (SERVER.user, secret))

    def test_a_lost_connection_is_one_line_without_the_password_and_whole_batches(self):
        # The server ends the ingester's connection in its second batch (as a
        # restart or an administrator would); the server trusts the socket, so
        # the password in the URL is only there to be kept secret.
        url = self.with_password(self.new_store(), "Sekr1t-pw")
        corpus = bulk(os.path.join(self.folder("docs"), "journal.jsonl"), 1200)
        child = subprocess.run([sys.executable, "-c", """
import sys
sys.path.insert(0, sys.argv[1])
from lagtriage.store import cli as storecli, db as store
calls = []
original = store.PostgreSQLStore.insert_rows
def insert_rows(self, table, columns, rows, key):
    if table == "hang_modules":
        calls.append(len(rows))
        if len(calls) == 2:
            self.connection.cursor().execute("SELECT pg_terminate_backend(pg_backend_pid())")
    return original(self, table, columns, rows, key)
store.PostgreSQLStore.insert_rows = insert_rows
sys.exit(storecli.main(["ingest", "--quiet", "--store", sys.argv[2], "--symbols", sys.argv[3], sys.argv[4]]))
""", os.path.join(SOURCE, "triage"), url, BIN, corpus], capture_output=True, text=True, timeout=600)
        self.assertEqual(child.returncode, 2, child.stderr)
        self.assertEqual(len(child.stderr.splitlines()), 1, child.stderr)
        self.assertNotIn("Sekr1t-pw", child.stderr)
        self.assertIn(":***@", child.stderr)
        self.assertEqual(self.query(url, "SELECT COUNT(*) FROM hangs"), [(500,)])

    def test_cannot_connect_is_one_line_and_names_no_password(self):
        absent = os.path.join(self.folder("nowhere"), "socket")
        os.makedirs(absent)
        base = "postgresql://%s@/hangs?host=%s" % (SERVER.user, absent)
        for url in (base.replace("@", ":Sekr1t-pw@", 1), base + "&password=Sekr1t-pw",
                    base + "&password=Sekr1t-pw&port=5433", base + "&sslmode=disable&password='Sekr1t pw'"):
            for command in (["report", "--store", url], ["ingest", "--store", url, absent],
                            ["copy", "--store", os.path.join(absent, "none.sqlite"), "--to", url]):
                with self.subTest(url=url, command=command[0]):
                    done = triage(*command)
                    self.assertEqual(done.returncode, 2, done.stderr)
                    self.assertNotIn("Sekr1t", done.stderr)
                    self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                    if command[0] != "copy":
                        self.assertIn("cannot connect to", done.stderr)
                        self.assertIn("***", done.stderr)

    def test_a_listener_that_never_answers_ends_the_run_within_its_bound(self):
        import socket
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        accepted = []
        import threading

        def accept():
            while True:
                try:
                    accepted.append(listener.accept()[0])  # and never a word
                except OSError:
                    return
        threading.Thread(target=accept, daemon=True).start()
        url = "postgresql://lag:Sekr1t-pw@127.0.0.1:%d/hangs" % listener.getsockname()[1]
        corpus = bulk(os.path.join(self.folder("docs"), "journal.jsonl"), 3)
        try:
            for command in (["report", "--store", url], ["ingest", "--store", url, corpus]):
                with self.subTest(command=command[0]):
                    started = time.monotonic()
                    done = triage(*(command + ["--connect-timeout", "2"]))
                    took = time.monotonic() - started
                    self.assertEqual(done.returncode, 2, done.stderr)
                    self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                    self.assertIn("did not answer in 2 s", done.stderr)
                    self.assertNotIn("Sekr1t", done.stderr)
                    self.assertLess(took, 60)  # the bound is 2 s; anything but for ever passes
        finally:
            listener.close()
            for connection in accepted:
                connection.close()

    def server_processes(self):
        with open(os.path.join(SERVER.data, "postmaster.pid")) as handle:
            postmaster = int(handle.readline())
        found = [postmaster]
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    with open("/proc/%s/stat" % entry) as handle:
                        parent = int(handle.read().rsplit(")", 1)[1].split()[1])
                except (OSError, ValueError, IndexError):
                    continue
                if parent == postmaster:
                    found.append(int(entry))
        return found

    def test_a_stopped_server_ends_the_ingest_within_its_bound_with_whole_batches(self):
        import signal
        url = self.new_store()
        corpus = bulk(os.path.join(self.folder("docs"), "journal.jsonl"), 6000)
        ingester = subprocess.Popen([sys.executable, TRIAGE, "ingest", "--quiet", "--store", url, "--symbols", BIN,
                                     "--statement-timeout", "3", corpus],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        stopped = []
        try:
            deadline = time.monotonic() + 300
            while not self.stored(url):  # stopped once its first batch is in
                self.assertIsNone(ingester.poll(), "the ingest ended before the server could be stopped")
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.05)
            for pid in self.server_processes():
                os.kill(pid, signal.SIGSTOP)
                stopped.append(pid)
            started = time.monotonic()
            out, err = ingester.communicate(timeout=120)
            took = time.monotonic() - started
        finally:
            for pid in stopped:
                os.kill(pid, signal.SIGCONT)
            if ingester.poll() is None:
                ingester.kill()
                ingester.communicate()
        self.assertEqual(ingester.returncode, 2, err)
        self.assertEqual(len(err.splitlines()), 1, err)
        self.assertIn("did not answer in 8 s", err)  # the statement's 3 s and the client's grace
        self.assertLess(took, 60)
        stored = self.query(url, "SELECT COUNT(*) FROM hangs")[0][0]
        self.assertEqual(stored % 500, 0, stored)
        self.assertGreater(stored, 0)
        self.assertLess(stored, 6000)
        orphans = ("SELECT COUNT(*) FROM hangs h WHERE NOT EXISTS (SELECT 1 FROM hang_modules m WHERE m.hang_id = h.id) "
                   "OR NOT EXISTS (SELECT 1 FROM hang_frames f WHERE f.hang_id = h.id) "
                   "OR NOT EXISTS (SELECT 1 FROM hang_pieces p WHERE p.hang_id = h.id)")
        self.assertEqual(self.query(url, orphans), [(0,)])

    def stored(self, url):
        try:
            return self.query(url, "SELECT COUNT(*) FROM hangs")[0][0]
        except hangstore.StoreError:
            return 0  # not created yet

    def foreign_tables(self, url):
        import psycopg2
        connection = psycopg2.connect(url)
        try:
            cursor = connection.cursor()
            cursor.execute("SELECT table_name FROM information_schema.tables WHERE table_schema = current_schema()")
            return {row[0] for row in cursor.fetchall()}
        finally:
            connection.close()


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[4:])
