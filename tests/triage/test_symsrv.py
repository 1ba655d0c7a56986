#!/usr/bin/env python3
"""Symbols from symbol servers: the triage tool against real HTTP servers
started here on free local ports, serving stores made by the publisher
(`triage.py symstore add`), well and badly.

Each case has a hang in the host (zyn.exe, only on the server) beside a good
hang in the library (named from a local folder): the host's frames are named
through a download or say why not, the library's hang stays complete, the run
ends within its bounds, and nothing bad is left in the cache.

Usage: test_symsrv.py <source dir> <bin dir> <work dir> [test names for unittest]
"""
import http.server
import json
import os
import shutil
import socket
import subprocess
import sys
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_triage as base  # noqa: E402  (reads the same three arguments)
from test_triage import (BIN, HOST, HOST_CHAIN, IMAGE, LIBRARY, SUITE_SOURCE, build_with_database,  # noqa: E402
                         library_hang, pe, stack_doc, trace_id, write_archive)

SOURCE, WORK = base.SOURCE, os.path.abspath(base.WORK)
TRIAGE = os.path.join(SOURCE, "triage", "triage.py")
KEY = IMAGE.signature


class Handler(http.server.BaseHTTPRequestHandler):
    """Serves the server's store folder, or misbehaves as the server's mode says."""
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        server = self.server
        with server.lock:
            server.asked.append(self.path)
            server.in_flight += 1
            server.most = max(server.most, server.in_flight)
        try:
            if server.mode == "slow" and self.path != "/index2.txt":
                time.sleep(1.0)
            return self.serve_one()
        finally:
            with server.lock:
                server.in_flight -= 1

    def serve_one(self):
        server = self.server
        mode = server.mode
        if mode == "404":
            return self.answer(404, b"")
        if mode == "500":
            return self.answer(500, b"broken")
        if mode == "loop":
            self.send_response(302)
            self.send_header("Location", self.path)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return None
        if mode == "redirect once" and not self.path.startswith("/moved/"):
            self.send_response(301)
            self.send_header("Location", "/moved" + self.path)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return None
        path = self.path[len("/moved"):] if self.path.startswith("/moved/") else self.path
        local = os.path.join(server.store, *[p for p in path.split("/") if p])
        if ".." in path.split("/") or not os.path.isfile(local):
            return self.answer(404, b"")
        with open(local, "rb") as handle:
            data = handle.read()
        if mode == "other identity" and path.lower().endswith("/zyn.exe"):
            data = other_build(data)
        if mode == "truncated":
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data[:len(data) // 2])
            self.wfile.flush()
            self.close_connection = True
            return None
        if mode == "undeclared length":
            # HTTP/1.0 style: no length, the body ends when the connection does.
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data)
            self.close_connection = True
            return None
        return self.answer(200, data)

    def answer(self, status, data):
        self.send_response(status)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        return None


def other_build(data):
    """The same image with another CodeView GUID."""
    data = bytearray(data)
    data[data.find(b"RSDS") + 4] ^= 0xFF
    return bytes(data)


class Quiet(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        pass  # a client that stops reading a refused body resets the connection: expected here


class Server:
    """An HTTP server on a free local port, in a thread of its own."""

    def __init__(self, store, mode="good"):
        self.httpd = Quiet(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.httpd.store, self.httpd.mode = store, mode
        self.httpd.asked, self.httpd.lock = [], threading.Lock()
        self.httpd.in_flight = self.httpd.most = 0
        self.url = "http://127.0.0.1:%d/" % self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    @property
    def asked(self):
        with self.httpd.lock:
            return list(self.httpd.asked)

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class Silent:
    """A port that accepts connections (the kernel completes them) and never answers."""

    def __init__(self):
        self.socket = socket.socket()
        self.socket.bind(("127.0.0.1", 0))
        self.socket.listen(64)
        self.url = "http://127.0.0.1:%d/" % self.socket.getsockname()[1]

    def stop(self):
        self.socket.close()


def absent_url():
    """A local port with nothing listening."""
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    return "http://127.0.0.1:%d/" % port


def publish(store, *files, expect=0):
    done = subprocess.run([sys.executable, TRIAGE, "symstore", "add", "--store", store] + list(files),
                          capture_output=True, text=True, timeout=120)
    if done.returncode != expect:
        raise AssertionError("symstore add gave %d: %s" % (done.returncode, done.stderr))
    return done


def triage(*arguments, environment=None):
    env = {k: v for k, v in os.environ.items() if k != "_NT_SYMBOL_PATH"}
    env.update(environment or {})
    started = time.monotonic()
    done = subprocess.run([sys.executable, TRIAGE, "--json"] + list(arguments), capture_output=True, text=True,
                          timeout=300, env=env)
    seconds = time.monotonic() - started
    if done.returncode != 0:
        raise AssertionError("triage failed: " + done.stderr)
    return json.loads(done.stdout), done.stderr, seconds


def files_under(folder):
    return sorted(os.path.relpath(os.path.join(d, f), folder) for d, _, names in os.walk(folder) for f in names)


class Base(unittest.TestCase):
    def folder(self, name):
        path = os.path.join(WORK, "symsrv", self.id().rsplit(".", 1)[-1], name)
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(path)
        return path

    def setUp(self):
        self.servers = []

    def tearDown(self):
        for server in self.servers:
            server.stop()

    def serve(self, store, mode="good"):
        server = Server(store, mode)
        self.servers.append(server)
        return server

    def host_store(self, name="store"):
        store = self.folder(name)
        publish(store, HOST)
        return store

    def documents(self):
        """A host hang (zyn.exe, served) and a library hang (lagscout.dll, in a local folder)."""
        docs = self.folder("docs")
        write_archive(docs, trace_id(1), stack_doc(HOST_CHAIN))
        write_archive(docs, trace_id(2), library_hang(trace_id(2)))
        local = self.folder("local")
        shutil.copy(LIBRARY, local)
        shutil.copy(LIBRARY + ".debug", local)
        return docs, local

    def frames(self, report, trace):
        return [f for h in report["hangs"] if h["id"] == trace for f in h["frames"]]

    def host_frames(self, report):
        return [f for f in self.frames(report, trace_id(1)) if f["module"] == "zyn.exe"]

    def check_rest(self, report, groups=2):
        """The library's hang and the system frame: the rest of the report is complete."""
        library = self.frames(report, trace_id(2))
        self.assertEqual([(f["function"], f["symbols"]) for f in library],
                         [("Json::FastWriter::writeValue(Json::Value const&)", "ok"), ("EntryPoint", "ok")])
        self.assertEqual(self.frames(report, trace_id(1))[0]["symbols"], "system")
        self.assertEqual(len(report["groups"]), groups)


class Downloads(Base):
    def test_named_through_a_download_then_from_the_cache(self):
        store = self.host_store()
        self.assertEqual(files_under(store), ["zyn.exe/%s/zyn.exe" % KEY, "zyn.exe/%s/zyn.exe.debug" % KEY])
        server = self.serve(store)
        docs, local = self.documents()
        cache = self.folder("cache")
        # Many hangs of one module: each file is asked for once.
        for n in range(3, 13):
            write_archive(docs, trace_id(n), stack_doc(HOST_CHAIN[1:]))
        report, stderr, _ = triage("--symbols", local, "--symbols", "srv*%s*%s" % (cache, server.url), docs)
        self.assertEqual([(f["function"], f["symbols"]) for f in self.host_frames(report)],
                         [(name, "ok") for name in HOST_CHAIN])
        self.check_rest(report, groups=3)
        self.assertEqual(sorted(server.asked), ["/index2.txt", "/zyn.exe/%s/zyn.exe" % KEY,
                                                "/zyn.exe/%s/zyn.exe.debug" % KEY])
        self.assertEqual(files_under(cache), ["zyn.exe/%s/zyn.exe" % KEY, "zyn.exe/%s/zyn.exe.debug" % KEY])
        self.assertIn("symbols: %szyn.exe/%s/zyn.exe: checked, kept as" % (server.url, KEY), stderr)
        self.assertIn("symbol servers: 3 request(s), 2 file(s) downloaded", stderr)
        self.assertEqual(report["symbolPath"]["servers"], [{"server": server.url, "cache": cache}])
        # The second run names them from the cache, without a request.
        again, stderr, _ = triage("--symbols", local, "--symbols", "srv*%s*%s" % (cache, server.url), docs)
        self.assertEqual([f["function"] for f in self.host_frames(again)], HOST_CHAIN)
        self.assertEqual(len(server.asked), 3, server.asked[3:])
        self.assertIn("symbol servers: 0 request(s)", stderr)

    def test_store_ingest_and_resymbolize_ask_the_server(self):
        """The store's commands take the same symbol path elements."""
        store = self.host_store()
        server = self.serve(store)
        docs, local = self.documents()
        cache = self.folder("cache")
        db = os.path.join(self.folder("db"), "hangs.sqlite")
        env = {k: v for k, v in os.environ.items() if k != "_NT_SYMBOL_PATH"}

        def run(*arguments):
            done = subprocess.run([sys.executable, TRIAGE] + list(arguments), capture_output=True, text=True,
                                  timeout=300, env=env)
            self.assertEqual(done.returncode, 0, done.stderr)
            return done

        # Ingested offline first: the host's frames stay unnamed ...
        run("ingest", "--store", db, "--offline", "--symbols", local, "--symbols",
            "srv*%s*%s" % (cache, server.url), docs)
        self.assertEqual(server.asked, [])
        before = json.loads(run("report", "--store", db, "--json").stdout)
        self.assertFalse(any(HOST_CHAIN[0] in g["signature"] for g in before["groups"]), before["groups"])
        # ... and named by resymbolize through the server.
        done = run("resymbolize", "--store", db, "--symbols", local, "--symbols", "srv*%s*%s" % (cache, server.url))
        self.assertIn("symbol servers: 3 request(s), 2 file(s) downloaded", done.stderr)
        after = json.loads(run("report", "--store", db, "--json").stdout)
        self.assertTrue(any(HOST_CHAIN[0] in g["signature"] for g in after["groups"]), after["groups"])
        self.assertEqual(files_under(cache), ["zyn.exe/%s/zyn.exe" % KEY, "zyn.exe/%s/zyn.exe.debug" % KEY])
        # A fresh store ingested through the server is named at once, from the cache.
        fresh = os.path.join(self.folder("db2"), "hangs.sqlite")
        done = run("ingest", "--store", fresh, "--symbols", local, "--symbols", "srv*%s*%s" % (cache, server.url),
                   docs)
        self.assertIn("symbol servers: 0 request(s)", done.stderr)
        report = json.loads(run("report", "--store", fresh, "--json").stdout)
        self.assertTrue(any(HOST_CHAIN[0] in g["signature"] for g in report["groups"]), report["groups"])

    def test_forms_of_a_store(self):
        # The compressed form, the pointer form, a two-tier store, a folder
        # as the server, a chain whose first server has nothing, a redirect,
        # _NT_SYMBOL_PATH with srv*<server> and its cache*<folder>.
        def compressed(store):
            entry = os.path.join(store, "zyn.exe", KEY)
            for name in ("zyn.exe", "zyn.exe.debug"):
                subprocess.run(["gcab", "-c", "-z", "-n", os.path.join(entry, name[:-1] + "_"),
                                os.path.join(entry, name)], check=True)
                os.remove(os.path.join(entry, name))

        def pointer(store):
            entry = os.path.join(store, "zyn.exe", KEY)
            moved = os.path.join(store, "builds", "12.1")
            os.makedirs(moved)
            shutil.move(os.path.join(entry, "zyn.exe"), moved)
            with open(os.path.join(entry, "file.ptr"), "w") as handle:
                handle.write("PATH:builds\\12.1\\zyn.exe")

        def two_tier(store):
            shutil.rmtree(store)
            os.makedirs(store)
            open(os.path.join(store, "index2.txt"), "w").close()
            publish(store, HOST)

        for label, change, mode, as_folder in (("compressed", compressed, "good", False),
                                               ("pointer", pointer, "good", False),
                                               ("two-tier", two_tier, "good", False),
                                               ("folder as server", None, None, True),
                                               ("compressed in a folder", compressed, None, True),
                                               ("redirect once", None, "redirect once", False)):
            with self.subTest(label):
                store = self.host_store(label.replace(" ", "_"))
                if change:
                    change(store)
                docs, local = self.documents()
                cache = self.folder("cache_" + label.replace(" ", "_"))
                server = store if as_folder else self.serve(store, mode).url
                report, stderr, _ = triage("--symbols", local, "--symbols", "srv*%s*%s" % (cache, server), docs)
                self.assertEqual([(f["function"], f["symbols"]) for f in self.host_frames(report)],
                                 [(name, "ok") for name in HOST_CHAIN], stderr)
                self.check_rest(report)
                self.assertEqual(files_under(cache), ["zyn.exe/%s/zyn.exe" % KEY, "zyn.exe/%s/zyn.exe.debug" % KEY])
        with self.subTest("two servers in one element, the first without the files"):
            empty, store = self.serve(self.folder("empty_first")), self.serve(self.host_store("second"))
            docs, local = self.documents()
            cache = self.folder("cache_two")
            report, _, _ = triage("--quiet", "--symbols", local, "--symbols",
                                  "srv*%s*%s*%s" % (cache, empty.url, store.url), docs)
            self.assertEqual([f["function"] for f in self.host_frames(report)], HOST_CHAIN)
            self.assertIn("/zyn.exe/%s/zyn.exe" % KEY, empty.asked)
            self.assertEqual(files_under(cache), ["zyn.exe/%s/zyn.exe" % KEY, "zyn.exe/%s/zyn.exe.debug" % KEY])
        with self.subTest("_NT_SYMBOL_PATH"):
            empty, store = self.serve(self.folder("empty")), self.serve(self.host_store("nt"))
            docs, local = self.documents()
            cache = self.folder("cache_nt")
            value = "%s;cache*%s;srv*%s;srv*%s" % (local, cache, empty.url, store.url)
            report, _, _ = triage("--quiet", docs, environment={"_NT_SYMBOL_PATH": value})
            self.assertEqual([f["function"] for f in self.host_frames(report)], HOST_CHAIN)
            self.check_rest(report)
            self.assertIn("/zyn.exe/%s/zyn.exe" % KEY, empty.asked)
            self.assertEqual(files_under(cache), ["zyn.exe/%s/zyn.exe" % KEY, "zyn.exe/%s/zyn.exe.debug" % KEY])
            offline, _, _ = triage("--quiet", "--offline", docs, environment={
                "_NT_SYMBOL_PATH": "%s;srv*%s*%s" % (local, self.folder("cache_offline"), store.url)})
            self.assertEqual({f["symbols"] for f in self.host_frames(offline)}, {"not found"})
            self.assertEqual(offline["symbolPath"]["leftOut"], [store.url])
            self.check_rest(offline)


    def test_a_few_requests_at_once(self):
        # Eight modules the folders do not hold, asked of a server that takes
        # a second for each answer: they are asked side by side, four at most.
        names = ["zyn.exe", "lagscout.dll", "Qt5Core.dll", "lumo.dll", "qmx.dll", "korbiel.dll", "ktracecap.dll",
                 "faultsnap.exe"]
        store = self.folder("store")
        publish(store, *[os.path.join(BIN, n) for n in names])
        server = self.serve(store, "slow")
        images = {n: pe.read_image(os.path.join(BIN, n)) for n in names}
        stack = {"allFrame": [{"ImageName": n, "offset": 0x1000} for n in names],
                 "allImage": {n: {"CVData": "", "ImagePath": "C:\\suite\\" + n, "ImageSize": str(i.image_size),
                                  "PdbSig70": i.signature} for n, i in images.items()},
                 "chainid": "", "chainmodule": "zyn.exe", "errInfo": ""}
        docs = self.folder("docs")
        write_archive(docs, trace_id(1), stack)
        cache = self.folder("cache")
        report, stderr, seconds = triage("--symbols", "srv*%s*%s" % (cache, server.url), docs)
        frames = report["hangs"][0]["frames"]
        # Matched, every one (an offset with no function there still says so).
        self.assertTrue(all(f["symbols"] == "ok" or f["symbols"].startswith("no function: ") for f in frames), frames)
        self.assertEqual(sorted({p.split("/")[1] for p in server.asked if p != "/index2.txt"}), sorted(names))
        self.assertEqual(server.asked.count("/index2.txt"), 1)
        print("\n  %d requests, at most %d at once, %.1f s" % (len(server.asked), server.httpd.most, seconds))
        self.assertLessEqual(server.httpd.most, 4)
        self.assertGreaterEqual(server.httpd.most, 2)

    def test_age_zero(self):
        # The documents leave an age of 0 out; stores write it as "0". A
        # download kept under the store's key is found there by the next run.
        build = self.folder("build")
        for name in ("zyn.exe", "zyn.exe.debug"):
            with open(os.path.join(BIN, name), "rb") as handle:
                data = bytearray(handle.read())
            at = data.find(b"RSDS")
            data[at + 20:at + 24] = b"\0\0\0\0"
            with open(os.path.join(build, name), "wb") as handle:
                handle.write(bytes(data))
        signature = pe.read_image(os.path.join(build, "zyn.exe")).signature
        self.assertEqual(len(signature), 32)
        store = self.folder("store")
        publish(store, os.path.join(build, "zyn.exe"))
        self.assertEqual(files_under(store), ["zyn.exe/%s0/zyn.exe" % signature, "zyn.exe/%s0/zyn.exe.debug" % signature])
        server = self.serve(store)
        docs = self.folder("docs")
        write_archive(docs, trace_id(1), stack_doc(HOST_CHAIN, signature=signature))
        cache = self.folder("cache")
        for run in ("download", "cache"):
            with self.subTest(run):
                report, _, _ = triage("--quiet", "--symbols", "srv*%s*%s" % (cache, server.url), docs)
                self.assertEqual([f["function"] for f in self.host_frames(report)], HOST_CHAIN)
        self.assertEqual(len([p for p in server.asked if p != "/index2.txt"]), 2, server.asked)


class Elements(unittest.TestCase):
    def test_symbol_path_elements(self):
        from lagtriage import symsrv
        default = symsrv.default_cache()
        for value, offline, folders, chains, left_out in (
                ("srv*/c*http://a/s", False, ["/c"], [("/c", ["http://a/s"])], []),
                ("srv*/c*http://a/s", True, ["/c"], [], ["http://a/s"]),
                ("srv*https://a/s", False, [default], [(default, ["https://a/s"])], []),
                ("srv**https://a/s", False, [default], [(default, ["https://a/s"])], []),
                ("cache*/k;srv*http://a/s", False, ["/k"], [("/k", ["http://a/s"])], []),
                ("symsrv*symsrv.dll*/c*http://a/s", False, ["/c"], [("/c", ["http://a/s"])], []),
                ("srv*/c*/share*http://a/s", False, ["/c"], [("/c", ["/share", "http://a/s"])], []),
                ("srv*/only", False, ["/only"], [], []),
                ("srv*/c*ftp://a/s;/plain;other*x", False, ["/c", "/plain"], [], ["ftp://a/s", "other*x"])):
            with self.subTest(value=value, offline=offline):
                found, servers, left = symsrv.parse_elements(value, offline=offline)
                self.assertEqual((found, [(c.cache, c.servers) for c in servers], left),
                                 (folders, chains, left_out))


class Misbehaving(Base):
    def test_each_failure_is_bounded_named_and_not_cached(self):
        store = self.host_store()
        limit = ["--download-limit", "0.05"]  # 50 KiB: less than the host image
        silent = Silent()
        self.servers.append(silent)
        cases = (
            ("404", "404", [], ["not found: ", "zyn.exe: not there (nor file.ptr nor zyn.ex_)"]),
            ("500", "500", [], ["not found: ", "HTTP 500"]),
            ("redirect loop", "loop", [], ["not found: ", "more than 3 redirects"]),
            ("truncated body", "truncated", [], ["not found: ", "truncated: the answer ended after"]),
            ("body of another identity", "other identity", [],
             ["mismatch: ", "zyn.exe has build identity", "the document records %s (refused, not kept)" % KEY]),
            ("larger than the limit", "good", limit, ["not found: ", "more than the limit of 52428 bytes per file"]),
            ("larger than the limit, no length", "undeclared length", limit,
             ["not found: ", "more than the limit of 52428 bytes per file: not kept"]),
            ("accepts, never answers", silent.url, [], ["not found: ", "no answer within 1 s"]),
            ("run's time spent", silent.url, ["--server-timeout", "60", "--download-time", "2"],
             ["not found: ", "no answer within 2 s"]),
            ("not there", absent_url(), [], ["not found: ", "connection refused"]),
        )
        figures = []
        for label, mode, options, expected in cases:
            with self.subTest(label):
                url = mode if mode.startswith("http://") else self.serve(store, mode).url
                docs, local = self.documents()
                cache = self.folder("cache_" + label.replace(" ", "_").replace("'", ""))
                report, stderr, seconds = triage("--server-timeout", "1", "--download-time", "30", *options,
                                                 "--symbols", local, "--symbols", "srv*%s*%s" % (cache, url), docs)
                figures.append("%s %.1f s" % (label, seconds))
                frames = self.host_frames(report)
                self.assertEqual([f["function"] for f in frames], [None] * len(HOST_CHAIN))
                for frame in frames:
                    for part in expected:
                        self.assertIn(part, frame["symbols"])
                self.check_rest(report)
                self.assertEqual(files_under(cache), [], "nothing bad is left in the cache")
                self.assertIn("symbol servers: ", stderr)
                # Bounded: the per-request and run time-outs, not the test's guard, ended it.
                self.assertLess(seconds, 30 + 60, label)
        print("\n  runs: " + ", ".join(figures))

    def test_a_name_lookup_that_never_answers_is_bounded(self):
        """The socket's time-out does not bound getaddrinfo: a resolver that
        never answers must not keep the run waiting."""
        from unittest import mock
        from lagtriage import symsrv
        release = threading.Event()

        def stuck(*arguments, **keywords):
            release.wait(30)
            raise OSError("released")

        parts = urllib.parse.urlsplit("http://symbols.invalid:8080/store")
        with mock.patch.object(symsrv.socket, "getaddrinfo", stuck):
            started = time.monotonic()
            connection = symsrv._connection(parts, 0.5)
            with self.assertRaises(TimeoutError) as raised:
                connection.request("GET", "/store/index2.txt")
            waited = time.monotonic() - started
        release.set()
        self.assertIn("was not looked up within 0.5 s", str(raised.exception))
        self.assertLess(waited, 20, "the lookup was waited for")  # far below the stuck resolver's 30 s
        self.assertEqual(symsrv._network_text(raised.exception, 0.5), "no answer within 0.5 s")

    def test_pointers_stay_inside_their_store(self):
        secret = os.path.join(self.folder("elsewhere"), "zyn.exe")
        shutil.copy(HOST, secret)  # even a file of the right identity is not read from there
        for label, text, as_folder, expected in (
                ("absolute path from a server", "PATH:" + secret, False, "a path outside the server"),
                ("parent path from a server", "PATH:..\\..\\zyn.exe", False, "a path outside the server"),
                ("another server", "PATH:http://127.0.0.2:1/zyn.exe", False, "on another server"),
                ("absolute path from a folder", "PATH:" + secret, True, "outside the store"),
                ("parent path from a folder", "PATH:../../elsewhere/zyn.exe", True, "outside the store"),
                ("a message", "MSG:withdrawn, see the release notes", False,
                 "the store says: withdrawn, see the release notes")):
            with self.subTest(label):
                store = self.host_store(label.replace(" ", "_"))
                entry = os.path.join(store, "zyn.exe", KEY)
                os.remove(os.path.join(entry, "zyn.exe"))
                with open(os.path.join(entry, "file.ptr"), "w") as handle:
                    handle.write(text)
                docs, local = self.documents()
                cache = self.folder("cache_" + label.replace(" ", "_"))
                server = store if as_folder else self.serve(store).url
                report, _, _ = triage("--quiet", "--symbols", local, "--symbols", "srv*%s*%s" % (cache, server), docs)
                for frame in self.host_frames(report):
                    self.assertIsNone(frame["function"])
                    self.assertIn(expected, frame["symbols"])
                self.check_rest(report)
                self.assertEqual(files_under(cache), [])


class Databases(Base):
    """Images with a program database: the database by its key, the image beside it."""

    def document(self, image):
        found = pe.read_image(image)
        stack = {"allFrame": [{"ImageName": "suite.exe", "offset": 0x1007}],
                 "allImage": {"suite.exe": {"CVData": found.pdb_path, "ImagePath": "C:\\suite\\suite.exe",
                                            "ImageSize": str(found.image_size), "PdbSig70": found.signature}},
                 "chainid": "", "chainmodule": "suite.exe", "errInfo": ""}
        docs = self.folder("docs")
        write_archive(docs, trace_id(40), stack)
        return docs, found

    def test_database_and_image(self):
        image, database = build_with_database(self.folder("build"), SUITE_SOURCE % 4)
        docs, found = self.document(image)
        store = self.folder("store")
        publish(store, image, database)
        key = found.signature
        self.assertIn("suite.pdb/%s/suite.pdb" % key, files_under(store))
        self.assertIn("suite.pdb/%s/suite.exe" % key, files_under(store))
        self.assertIn("suite.exe/%08X%X/suite.exe" % (found.time_stamp, found.image_size), files_under(store))
        os.remove(database)  # not at its recorded path: only the server has it
        server = self.serve(store)
        local = self.folder("local")
        shutil.copy(image, local)
        os.remove(image)
        for label, beside, folders, expected in (
                ("image beside the database", True, [], ("ok", "suiteInner")),
                ("image from a local folder", False, [local], ("ok", "suiteInner")),
                ("no image anywhere", False, [], (None, None))):
            with self.subTest(label):
                if not beside:
                    entry = os.path.join(store, "suite.pdb", key, "suite.exe")
                    if os.path.exists(entry):
                        os.remove(entry)
                cache = self.folder("cache_" + label.replace(" ", "_"))
                arguments = [a for f in folders for a in ("--symbols", f)]
                report, _, _ = triage("--quiet", *arguments, "--symbols", "srv*%s*%s" % (cache, server.url), docs)
                frame = report["hangs"][0]["frames"][0]
                if expected[0]:
                    self.assertEqual((frame["symbols"], frame["function"]), expected, frame)
                    self.assertEqual(sorted(files_under(cache)), ["suite.pdb/%s/suite.exe" % key,
                                                                  "suite.pdb/%s/suite.pdb" % key])
                else:
                    self.assertIsNone(frame["function"])
                    self.assertIn("time stamp, which the documents do not record", frame["symbols"])
        with self.subTest("database of another build"):
            _, other = build_with_database(self.folder("other"), SUITE_SOURCE % 5)
            wrong = self.folder("wrong")
            os.makedirs(os.path.join(wrong, "suite.pdb", key))
            shutil.copy(other, os.path.join(wrong, "suite.pdb", key, "suite.pdb"))
            cache = self.folder("cache_wrong")
            server = self.serve(wrong)
            report, _, _ = triage("--quiet", "--symbols", local, "--symbols", "srv*%s*%s" % (cache, server.url), docs)
            frame = report["hangs"][0]["frames"][0]
            self.assertIsNone(frame["function"])
            self.assertIn("mismatch: %ssuite.pdb/%s/suite.pdb has build identity" % (server.url, key),
                          frame["symbols"])
            self.assertEqual(files_under(cache), [])


class Publisher(Base):
    def test_idempotent_and_refusing(self):
        store = self.folder("store")
        junk = os.path.join(self.folder("junk"), "notes.dll")
        with open(junk, "wb") as handle:
            handle.write(b"MZ not really")
        done = publish(store, HOST, junk, LIBRARY, expect=1)
        self.assertIn("refused %s: not a PE image or program database" % junk, done.stderr)
        first = {p: os.path.getmtime(os.path.join(store, p)) for p in files_under(store)}
        library = pe.read_image(LIBRARY).signature
        self.assertEqual(sorted(first), sorted(["zyn.exe/%s/zyn.exe" % KEY, "zyn.exe/%s/zyn.exe.debug" % KEY,
                                                "lagscout.dll/%s/lagscout.dll" % library,
                                                "lagscout.dll/%s/lagscout.dll.debug" % library]))
        again = publish(store, HOST, LIBRARY, HOST + ".debug")
        self.assertIn("0 file(s) added, 5 already there", again.stderr)
        self.assertEqual({p: os.path.getmtime(os.path.join(store, p)) for p in files_under(store)}, first)
        # Another file under the same identity is kept, not overwritten.
        changed = os.path.join(self.folder("changed"), "zyn.exe")
        with open(HOST, "rb") as handle:
            data = handle.read()
        with open(changed, "wb") as handle:
            handle.write(data + b"\0")
        kept = publish(store, changed)
        self.assertIn("holds another file of the same identity: kept", kept.stderr)
        with open(os.path.join(store, "zyn.exe", KEY, "zyn.exe"), "rb") as handle:
            self.assertEqual(handle.read(), data)
        self.assertFalse([p for p in files_under(store) if ".publish-" in p])

    def test_two_tier_store(self):
        store = self.folder("store")
        open(os.path.join(store, "index2.txt"), "w").close()
        publish(store, HOST)
        self.assertEqual(files_under(store), ["index2.txt", "zy/zyn.exe/%s/zyn.exe" % KEY,
                                              "zy/zyn.exe/%s/zyn.exe.debug" % KEY])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[4:])
