#!/usr/bin/env python3
"""Hang store benchmark: ingest and report, SQLite and PostgreSQL side by side.

- 100,000 hangs (a stack document of 30 frames in the host and the library,
  symbolized, and its two response events each; ten chains over five
  versions and sixty days) ingested by `triage.py ingest` into an SQLite
  file, into PostgreSQL by one ingester, and into PostgreSQL by four
  ingesters at once (each a quarter of the documents). Printed: the rate,
  the tool's resident memory sampled every few seconds beside the number
  of hangs in the store, and the peak.
- The report's time over the 10^5 stored hangs, then over 10^6: the stored
  rows are copied nine times inside the database under new identifiers
  (INSERT ... SELECT, the versions and days kept), which gives the report
  the same groups and ten times the rows without reading 900,000 documents.
- 10,000 new hangs ingested into each store at 10^6: rate and memory do not
  follow the store's size.

Goals (printed, not asserted): ingest at least 1,000 hangs per second per
core; the report over 10^6 hangs in seconds.

With --beside DIR (a folder holding another version of the tool's triage/,
say `git archive d790903 triage | tar -x -C DIR`) the same runs are made
with that tool too, on stores of its own, one after the other on the same
corpus, and the figures are printed side by side at the end.

The PostgreSQL server is the tests' own: a temporary cluster on a Unix
socket, stopped at the end (tests/triage/pgserver.py).

Usage: bench_store.py <bin dir> [work dir] [hangs=100000] [--beside DIR]
"""
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "triage"))
sys.path.insert(0, os.path.join(ROOT, "tests", "triage"))
sys.path.insert(0, os.path.join(ROOT, "bench"))
import pgserver  # noqa: E402
from bench_triage import functions  # noqa: E402
from lagtriage.store import db as hangstore  # noqa: E402

TRIAGE = os.path.join(ROOT, "triage", "triage.py")
FRAMES = 30
VERSIONS = ["12.1.0.8", "12.1.0.9", "12.1.0.10", "12.2.0.1", "12.2.0.2"]
START = 1767225600  # 2026-01-01


def corpus(paths, count, bin_dir, first=0, seed=11):
    """count hangs spread over the files in paths (round robin)."""
    rng = random.Random(seed)
    modules = {name: functions(os.path.join(bin_dir, name)) for name in ("zyn.exe", "lagscout.dll")}
    images = {name: {"CVData": "", "ImagePath": "Z:\\bench\\" + name, "ImageSize": str(image.image_size),
                     "PdbSig70": image.signature} for name, (image, _) in modules.items()}
    places = [[rng.choice(modules["zyn.exe"][1]) for _ in range(3)] for _ in range(10)]
    outs = [open(p, "w", encoding="utf-8") for p in paths]
    try:
        for n in range(first, first + count):
            trace = "{%08x-0000-4000-8000-%012x}" % (n, seed)
            version = VERSIONS[n % len(VERSIONS)]
            # Chain 7 grows with the versions: the report has a regression to find.
            chain = 7 if rng.random() < 0.05 * (1 + VERSIONS.index(version)) else n % 10
            frames = [{"ImageName": "zyn.exe", "offset": a + 1 + (n % 4) * 4 % max(1, s - 1)} for a, s in places[chain]]
            while len(frames) < FRAMES:
                name = "lagscout.dll" if rng.random() < 0.5 else "zyn.exe"
                a, s = rng.choice(modules[name][1][:300])
                frames.append({"ImageName": name, "offset": a + rng.randrange(1, s) // 16 * 16 + 1})
            stack = {"allFrame": frames, "allImage": images, "chainid": "", "chainmodule": "zyn.exe", "errInfo": ""}
            crash = {"traceid": trace, "crashproj": "zyn", "buildid": version}
            when = START + (n * 52) % (60 * 86400)
            out = outs[n % len(outs)]
            out.write(json.dumps({"src": "vintrasdk", "call": "apm_bufFileReport", "t": when * 1000,
                                  "args": {"archiveName": "12.1_zynStackWalkInfo%s.zip" % trace, "kind": 2,
                                           "documents": {"crashinfo.json": json.dumps(crash),
                                                         "stackwalkinfo.json": json.dumps(stack)}}}) + "\n")
            for kind, seconds in ((2, 3), (0, 6 + n % 17)):
                out.write(json.dumps({"name": "stability_procmonresponse", "time": when,
                                      "fields": {"traceid": trace, "resptype": str(kind), "resptime": str(seconds),
                                                 "cpuusage": "0", "cpucount": "4", "app": "zyn",
                                                 "appver": version}}) + "\n")
    finally:
        for out in outs:
            out.close()


def rss(pid):
    try:
        with open("/proc/%d/status" % pid) as handle:
            for line in handle:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return None


def stored(url):
    try:
        with hangstore.open_store(url) as opened:
            return opened.count()
    except Exception:  # the store may not exist yet at the first sample
        return 0


def ingest(label, url, bin_dir, files, sample=5.0, triage=TRIAGE):
    """Runs one ingester per file at once; prints samples of the ingesters'
    resident memory beside the store's size, then the rate and each
    ingester's own peak (its getrusage, which it prints; llvm-symbolizer is a
    process of its own)."""
    started = time.perf_counter()
    processes = [subprocess.Popen([sys.executable, triage, "ingest", "--store", url, "--symbols", bin_dir, path],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                 for path in files]
    before = stored(url)
    next_sample = started + sample
    while any(p.poll() is None for p in processes):
        time.sleep(0.2)
        now = time.perf_counter()
        if now >= next_sample:
            next_sample = now + sample
            sizes = [rss(p.pid) for p in processes if p.poll() is None]
            print("    %6.1f s: %7d hangs in the store; tool RSS %s MiB" % (
                now - started, stored(url), "/".join("%.0f" % s for s in sizes if s is not None)), flush=True)
    wall = time.perf_counter() - started
    failed, peaks = 0, []
    for process in processes:
        _, err = process.communicate()
        found = re.search(r"peak RSS ([0-9.]+) MiB", err)
        if found:
            peaks.append(found.group(1))
        if process.returncode != 0:
            failed += 1
            print("    ingester FAILED (%d): %s" % (process.returncode, err.strip()[-400:]))
    added = stored(url) - before
    print("%s: %d hangs added in %.1f s: %.0f hangs/s (%.0f per ingester); tool's peak RSS %s MiB%s" % (
        label, added, wall, added / wall, added / wall / len(files), "/".join(peaks) or "?",
        "; %d FAILED" % failed if failed else ""), flush=True)
    return added / wall, max([float(p) for p in peaks] or [0.0])


def _columns(cursor, table):
    cursor.execute("SELECT * FROM %s LIMIT 0" % table)
    return [d[0] for d in cursor.description]


def multiply(url, copies):
    """Copies every stored hang (with its frames, modules and pieces, what the
    store's schema has) copies times under new identifiers, through a
    connection of its own (the store may be of an older schema)."""
    if hangstore.is_postgresql(url):
        import psycopg2
        connection = psycopg2.connect(url)
    else:
        import sqlite3
        connection = sqlite3.connect(hangstore.sqlite_path(url), isolation_level=None)
    try:
        cursor = connection.cursor()
        tables = [("hangs", "id")] + [(t, "hang_id") for t in ("hang_frames", "hang_modules", "hang_pieces")]
        present = []
        for table, key in tables:
            try:
                present.append((table, key, _columns(cursor, table)))
            except Exception:  # an older schema without it
                if hangstore.is_postgresql(url):
                    connection.rollback()
        for copy in range(1, copies + 1):
            if not hangstore.is_postgresql(url):
                cursor.execute("BEGIN IMMEDIATE")
            for table, key, columns in present:
                rest = ", ".join(c for c in columns if c != key)
                cursor.execute("INSERT INTO %s (%s, %s) SELECT %s || '#%d', %s FROM %s WHERE %s NOT LIKE '%%#%%'" % (
                    table, key, rest, key, copy, rest, table, key))
            if hangstore.is_postgresql(url):
                connection.commit()
            else:
                cursor.execute("COMMIT")
        if hangstore.is_postgresql(url):
            connection.autocommit = True
        cursor.execute("ANALYZE")
        cursor.execute("SELECT COUNT(*) FROM hangs")
        return cursor.fetchone()[0]
    finally:
        connection.close()


def regroup(path, groups):
    import sqlite3
    connection = sqlite3.connect(path, isolation_level=None)
    try:
        connection.execute("UPDATE hangs SET signature = substr(signature, 1, instr(signature || ' #', ' #') - 1) "
                           "|| ' #' || (rowid %% %d)" % groups)
    finally:
        connection.close()


def report_time(url, repeats=3, triage=TRIAGE):
    """(text, best seconds, peak MiB of the report's process)."""
    best = peak = None
    for _ in range(repeats):
        started = time.perf_counter()
        done = subprocess.run(["/usr/bin/time", "-f", "%M", sys.executable, triage, "report", "--store", url, "--json"],
                              capture_output=True, text=True)
        wall = time.perf_counter() - started
        if done.returncode != 0:
            return "FAILED: " + done.stderr.strip(), None, None
        best = wall if best is None else min(best, wall)
        try:
            peak = max(peak or 0.0, int(done.stderr.strip().splitlines()[-1]) / 1024.0)
        except (ValueError, IndexError):
            pass
    result = json.loads(done.stdout)
    regressed = [(g["signature"].split(" | ")[0], [r["version"] for r in g["regressedIn"]])
                 for g in result["groups"] if g["regressedIn"]]
    return "%.2f s (best of %d), peak %s MiB, for %d hangs in %d groups; regressed: %s" % (
        best, repeats, "%.1f" % peak if peak else "?", result["hangs"], result.get("groupCount", len(result["groups"])),
        regressed), best, peak


def run_tool(tag, triage, server, work, bin_dir, count, whole, quarters, extra):
    """Every figure of one tool, on stores of its own; the stores are removed
    at the end (ten of them at 10^6 would not fit many disks)."""
    figures = {}
    sqlite_file = os.path.join(work, "hangs-%s.sqlite" % tag)
    stores = [("SQLite", sqlite_file), ("PostgreSQL", server.create_database("bench_one_" + tag))]
    try:
        for label, url in stores:
            print("\n== [%s] %s, one ingester, %d hangs" % (tag, label, count), flush=True)
            figures[(label, "ingest")] = ingest("[%s] %s one ingester" % (tag, label), url, bin_dir, [whole],
                                                triage=triage)
        print("\n== [%s] PostgreSQL, four ingesters at once, a quarter each" % tag, flush=True)
        four = server.create_database("bench_four_" + tag)
        figures[("PostgreSQL", "four")] = ingest("[%s] PostgreSQL four ingesters" % tag, four, bin_dir, quarters,
                                                 triage=triage)
        for label, url in stores + [("PostgreSQL (four)", four)]:
            print("[%s] %s: the same hangs one by one and four at once: %d stored" % (tag, label, stored(url)))
        server.drop_database("bench_four_" + tag)
        print("\n== [%s] report" % tag, flush=True)
        for label, url in stores:
            text, best, peak = report_time(url, triage=triage)
            figures[(label, "report5")] = (best, peak)
            print("[%s] %s report over %d stored hangs: %s" % (tag, label, stored(url), text), flush=True)
        for label, url in stores:
            t0 = time.perf_counter()
            total = multiply(url, 9)
            print("[%s] %s: copied to %d hangs in %.1f s (INSERT ... SELECT in the database)" % (
                tag, label, total, time.perf_counter() - t0), flush=True)
            text, best, peak = report_time(url, triage=triage)
            figures[(label, "report6")] = (best, peak)
            print("[%s] %s report over %d stored hangs: %s" % (tag, label, total, text), flush=True)
        print("\n== [%s] %d new hangs into the stores of %d" % (tag, count // 10, 10 * count), flush=True)
        for label, url in stores:
            figures[(label, "extra")] = ingest("[%s] %s one ingester, store of %d" % (tag, label, stored(url)), url,
                                               bin_dir, [extra], sample=2.0, triage=triage)
        figures["sqlite size"] = os.path.getsize(sqlite_file) / 2.0 ** 20
        # Many groups: the same hangs cut into about G groups by their row.
        # The tool of before this bound took 0.5 GB at 10^4 groups and ended in
        # a MemoryError beyond 10^5, so it is given 10^4 only.
        for groups in ((10000, 100000) if tag == "this" else (10000,)):
            t0 = time.perf_counter()
            regroup(sqlite_file, groups)
            t0 = time.perf_counter() - t0
            text, best, peak = report_time(sqlite_file, repeats=1, triage=triage)
            figures[("SQLite", "groups%d" % groups)] = (best, peak)
            print("[%s] SQLite, %d hangs cut into %d groups (%.0f s to cut): report %s" % (
                tag, stored(sqlite_file), groups, t0, text), flush=True)
    finally:
        try:
            server.drop_database("bench_one_" + tag)
        except Exception as error:  # an ingester still connected: the server goes at the end anyway
            print("[%s] could not drop the store: %s" % (tag, " ".join(str(error).split())))
        for suffix in ("", "-wal", "-shm"):
            if os.path.exists(sqlite_file + suffix):
                os.remove(sqlite_file + suffix)
    return figures


def side_by_side(results):
    """The tools' figures in one table."""
    tags = list(results)
    rows = [("all hangs into an empty store, one ingester: hangs/s (peak MiB)", "ingest"),
            ("four ingesters at once: hangs/s (peak MiB)", "four"),
            ("report over all: s (peak MiB)", "report5"), ("report over ten times as many: s (peak MiB)", "report6"),
            ("a tenth more into the store of ten times: hangs/s (peak MiB)", "extra"),
            ("report over ten times as many in 10^4 groups: s (peak MiB)", "groups10000"),
            ("report over ten times as many in 10^5 groups: s (peak MiB)", "groups100000")]
    print("\n== side by side (%s)" % ", ".join(tags))
    for label in ("SQLite", "PostgreSQL"):
        for text, key in rows:
            cells = []
            for tag in tags:
                value = results[tag].get((label, key))
                if value is None or value[0] is None:
                    cells.append("-")
                elif key.startswith(("report", "groups")):
                    cells.append("%.2f s (%s)" % (value[0], "%.0f" % value[1] if value[1] else "?"))
                else:
                    cells.append("%.0f/s (%.0f)" % value)
            if any(c != "-" for c in cells):
                print("  %-10s %-55s %s" % (label, text, " | ".join("%s: %s" % (t, c) for t, c in zip(tags, cells))))
    print("  SQLite file at the end: %s" % " | ".join("%s: %.0f MiB" % (t, results[t].get("sqlite size", 0))
                                                        for t in tags))


def main():
    # Started in the background the benchmark may inherit an ignored SIGINT:
    # either signal ends it through the finally that stops the server.
    for number in (signal.SIGINT, signal.SIGTERM):
        signal.signal(number, lambda *_: sys.exit(130))
    arguments = list(sys.argv[1:])
    beside = None
    if "--beside" in arguments:
        at = arguments.index("--beside")
        beside = os.path.abspath(arguments[at + 1])
        del arguments[at:at + 2]
    bin_dir = arguments[0]
    work = arguments[1] if len(arguments) > 1 else os.path.join(os.path.dirname(os.path.abspath(bin_dir)),
                                                                "bench-store")
    count = int(arguments[2]) if len(arguments) > 2 else 100000
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    print("machine: %d processors, load average %s" % (os.cpu_count(), " ".join("%.1f" % x for x in os.getloadavg())))
    started = time.perf_counter()
    whole = os.path.join(work, "all.jsonl")
    quarters = [os.path.join(work, "quarter-%d.jsonl" % i) for i in range(4)]
    corpus([whole], count, bin_dir)
    corpus(quarters, count, bin_dir)
    extra = os.path.join(work, "extra.jsonl")
    corpus([extra], count // 10, bin_dir, first=10 * count + 1)
    print("corpus: %d hangs x %d frames written twice (one file, four quarters) in %.1f s" % (
        count, FRAMES, time.perf_counter() - started), flush=True)
    tools = [("this", TRIAGE)]
    if beside:
        tools.append((os.path.basename(beside.rstrip("/")) or "beside", os.path.join(beside, "triage", "triage.py")))
    server = pgserver.PostgresServer().start()
    print("PostgreSQL: a cluster of its own on port %d (the kernel's free pick), Unix socket in %s" % (
        server.port, server.socket_dir), flush=True)
    results = {}
    try:
        for tag, triage in tools:
            results[tag] = run_tool(re.sub(r"\W", "_", tag), triage, server, work, bin_dir, count, whole, quarters,
                                    extra)
            print("machine: load average now %s" % " ".join("%.1f" % x for x in os.getloadavg()), flush=True)
        side_by_side(results)
        print("\ngoals: ingest >= 1,000 hangs/s per core; report over 10^6 in seconds (printed above, not asserted)")
    finally:
        server.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
