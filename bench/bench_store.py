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

The PostgreSQL server is the tests' own: a temporary cluster on a Unix
socket, stopped at the end (tests/triage/pgserver.py).

Usage: bench_store.py <bin dir> [work dir] [hangs=100000]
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
from lagtriage import store as hangstore  # noqa: E402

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


def ingest(label, url, bin_dir, files, sample=5.0):
    """Runs one ingester per file at once; prints samples of the ingesters'
    resident memory beside the store's size, then the rate and each
    ingester's own peak (its getrusage, which it prints; llvm-symbolizer is a
    process of its own)."""
    started = time.perf_counter()
    processes = [subprocess.Popen([sys.executable, TRIAGE, "ingest", "--store", url, "--symbols", bin_dir, path],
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
    return added / wall


def multiply(url, copies):
    """Copies every stored hang (with its frames and modules) copies times under new identifiers."""
    with hangstore.open_store(url) as opened:
        columns = ", ".join(hangstore.HANG_COLUMNS)
        rest = ", ".join(hangstore.HANG_COLUMNS[1:])
        modules = ", ".join(hangstore.MODULE_COLUMNS[1:])
        for copy in range(1, copies + 1):
            opened.begin(write=True)
            cursor = opened.connection.cursor()
            cursor.execute("INSERT INTO hangs (%s) SELECT id || '#%d', %s FROM hangs WHERE id NOT LIKE '%%#%%'" % (
                columns, copy, rest))
            cursor.execute("INSERT INTO hang_frames (hang_id, frames) SELECT hang_id || '#%d', frames FROM hang_frames "
                           "WHERE hang_id NOT LIKE '%%#%%'" % copy)
            cursor.execute("INSERT INTO hang_modules (%s) SELECT hang_id || '#%d', %s FROM hang_modules "
                           "WHERE hang_id NOT LIKE '%%#%%'" % (", ".join(hangstore.MODULE_COLUMNS), copy, modules))
            opened.commit()
        if isinstance(opened, hangstore.PostgreSQLStore):
            opened.connection.autocommit = True
            opened.connection.cursor().execute("ANALYZE")
        else:
            opened.connection.execute("ANALYZE")
        return opened.count()


def report_time(url, repeats=3):
    best = None
    for _ in range(repeats):
        started = time.perf_counter()
        done = subprocess.run([sys.executable, TRIAGE, "report", "--store", url, "--json"], capture_output=True,
                              text=True)
        wall = time.perf_counter() - started
        if done.returncode != 0:
            return "FAILED: " + done.stderr.strip()
        best = wall if best is None else min(best, wall)
    result = json.loads(done.stdout)
    regressed = [(g["signature"].split(" | ")[0], [r["version"] for r in g["regressedIn"]])
                 for g in result["groups"] if g["regressedIn"]]
    return "%.2f s (best of %d) for %d hangs in %d groups; regressed: %s" % (
        best, repeats, result["hangs"], len(result["groups"]), regressed)


def main():
    # Started in the background the benchmark may inherit an ignored SIGINT:
    # either signal ends it through the finally that stops the server.
    for number in (signal.SIGINT, signal.SIGTERM):
        signal.signal(number, lambda *_: sys.exit(130))
    bin_dir = sys.argv[1]
    work = sys.argv[2] if len(sys.argv) > 2 else os.path.join(os.path.dirname(os.path.abspath(bin_dir)), "bench-store")
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 100000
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
    server = pgserver.PostgresServer().start()
    print("PostgreSQL: a cluster of its own on port %d (the kernel's free pick), Unix socket in %s" % (
        server.port, server.socket_dir), flush=True)
    try:
        stores = [("SQLite", os.path.join(work, "hangs.sqlite")), ("PostgreSQL", server.create_database("bench_one"))]
        for label, url in stores:
            print("\n== %s, one ingester, %d hangs" % (label, count), flush=True)
            ingest("%s one ingester" % label, url, bin_dir, [whole])
        print("\n== PostgreSQL, four ingesters at once, a quarter each", flush=True)
        four = server.create_database("bench_four")
        ingest("PostgreSQL four ingesters", four, bin_dir, quarters)
        for label, url in stores + [("PostgreSQL (four)", four)]:
            print("%s: the same hangs one by one and four at once: %d stored" % (label, stored(url)))
        print("\n== report", flush=True)
        for label, url in stores:
            print("%s report over %d stored hangs: %s" % (label, stored(url), report_time(url)), flush=True)
        for label, url in stores:
            t0 = time.perf_counter()
            total = multiply(url, 9)
            print("%s: copied to %d hangs in %.1f s (INSERT ... SELECT in the database)" % (
                label, total, time.perf_counter() - t0), flush=True)
            print("%s report over %d stored hangs: %s" % (label, total, report_time(url)), flush=True)
        print("\n== %d new hangs into the stores of %d" % (count // 10, 10 * count), flush=True)
        for label, url in stores:
            ingest("%s one ingester, store of %d" % (label, stored(url)), url, bin_dir, [extra], sample=2.0)
        print("\ngoals: ingest >= 1,000 hangs/s per core; report over 10^6 in seconds (printed above, not asserted)")
    finally:
        server.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
