#!/usr/bin/env python3
"""The triage tool over documents made here around the real built host
(build/bin/zyn.exe): frames are placed inside the host's chain functions, so
symbolization, identity checks, symbol stores, split debug files, grouping,
verdicts, bad input and the HTML report are all exercised natively.

Usage: test_triage.py <source dir> <bin dir> <work dir> [test names for unittest]
"""
import collections
import json
import re
import os
import re
import shutil
import subprocess
import sys
import time
import unittest
import zipfile

SOURCE, BIN, WORK = sys.argv[1:4]
sys.path.insert(0, os.path.join(SOURCE, "triage"))
from lagtriage import pe  # noqa: E402

HOST = os.path.join(BIN, "zyn.exe")
IMAGE = pe.read_image(HOST)


def symbol_rva(name, path=HOST):
    # The build ships its images stripped, with the symbol table in the
    # debug file beside each one.
    out = subprocess.run(["i686-w64-mingw32-nm", path + ".debug"], capture_output=True, text=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2] == "_" + name:
            return int(parts[0], 16) - pe.read_image(path).image_base
    raise KeyError(name)


def image_entry(path=HOST, signature=None):
    return {"CVData": "", "ImagePath": "Z:" + os.path.abspath(path).replace("/", "\\"),
            "ImageSize": str(IMAGE.image_size), "PdbSig70": signature or IMAGE.signature}


SYSTEM = {"CVData": "", "ImagePath": "C:\\windows\\system32\\kernel32.dll", "ImageSize": "1400832",
          "PdbSig70": "UNKNOW"}


def stack_doc(functions, extra_depth=0, signature=None):
    """Innermost first: a kernel32 frame, then a return address 8 bytes into each named host function."""
    frames = [{"ImageName": "kernel32.dll", "offset": 0x293E0}]
    frames += [{"ImageName": "zyn.exe", "offset": symbol_rva(f) + 8} for f in functions]
    frames += [{"ImageName": "zyn.exe", "offset": symbol_rva("hostDescend") + 12}] * extra_depth
    return {"allFrame": frames, "allImage": {"zyn.exe": image_entry(signature=signature), "kernel32.dll": SYSTEM},
            "chainid": "", "chainmodule": "zyn.exe", "errInfo": ""}


def crash_doc(trace):
    return {"appver": "1.09", "buildid": "12.1.0.1", "crashproj": "zyn", "crashtype": "7", "expprocess": "zyn",
            "traceid": trace, "restartapp": "-1", "launchdrive": "", "systemdrive": ""}


def trace_id(n):
    return "{%08x-0000-4000-8000-000000000000}" % n


def event(trace, kind, seconds, usage="0", count="4"):
    return {"name": "stability_procmonresponse",
            "fields": {"app": "zyn", "resptype": str(kind), "resptime": str(seconds), "traceid": trace,
                       "cpuusage": usage, "cpucount": count, "times": str(kind), "ver": "1.09"}}


def write_archive(folder, trace, stack, kind="StackWalkInfo", packed=None, crash=None):
    """packed: when the packer packed it (epoch seconds), else now; crash:
    fields of the crash information beside crash_doc's."""
    path = os.path.join(folder, "12.1_zyn%s%s.zip" % (kind, trace))
    with zipfile.ZipFile(path, "w") as archive:
        for name, document in (("crashinfo.json", dict(crash_doc(trace), **(crash or {}))), ("stackwalkinfo.json", stack)):
            member = zipfile.ZipInfo(name, time.gmtime(packed)[:6]) if packed else name
            archive.writestr(member, json.dumps(document))
    return path


def write_lines(path, records):
    with open(path, "w", encoding="utf-8") as handle:
        for record in records:
            handle.write(json.dumps(record) + "\n")


def run(*arguments, expect_ok=True, symbol_path=None, programs=None):
    # The symbol path of the environment only where a test sets it.
    environment = {k: v for k, v in os.environ.items() if k != "_NT_SYMBOL_PATH"}
    if symbol_path is not None:
        environment["_NT_SYMBOL_PATH"] = symbol_path
    if programs:
        environment["PATH"] = programs + os.pathsep + environment.get("PATH", "")
    done = subprocess.run([sys.executable, os.path.join(SOURCE, "triage", "triage.py")] + list(arguments),
                          capture_output=True, text=True, timeout=600, env=environment)
    if expect_ok and done.returncode != 0:
        raise AssertionError("triage failed: " + done.stderr)
    return done


def run_json(*arguments, symbol_path=None):
    return json.loads(run("--json", "--quiet", *arguments, symbol_path=symbol_path).stdout)


class Base(unittest.TestCase):
    def folder(self, name):
        path = os.path.join(WORK, self.id().rsplit(".", 1)[-1], name)
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(path)
        return path


class Symbolization(Base):
    def test_frames_resolve_to_function_file_and_line(self):
        docs = self.folder("docs")
        write_archive(docs, trace_id(1), stack_doc(["hostOpenDocumentWait", "hostOpenDocument", "hostDescend"]))
        hang = run_json("--symbols", BIN, docs)["hangs"][0]
        host = [f for f in hang["frames"] if f["module"] == "zyn.exe"]
        self.assertEqual([f["function"] for f in host], ["hostOpenDocumentWait", "hostOpenDocument", "hostDescend"])
        for frame in host:
            self.assertEqual(frame["symbols"], "ok")
            self.assertTrue(frame["file"].endswith("hostapp.cpp"), frame)
            self.assertGreater(frame["line"], 0)
            self.assertEqual(int(frame["address"], 16), IMAGE.image_base + frame["offset"])
        self.assertEqual(hang["frames"][0]["symbols"], "system")

    def test_cxx_names_are_demangled(self):
        docs = self.folder("docs")
        stack = stack_doc([])
        stack["allFrame"].append({"ImageName": "zyn.exe",
                                  "offset": symbol_rva("_ZN12_GLOBAL__N_112ScriptRunner3runERK7QStringS3_") + 8})
        write_archive(docs, trace_id(6), stack)
        frame = run_json("--symbols", BIN, docs)["hangs"][0]["frames"][1]
        self.assertEqual(frame["function"], "(anonymous namespace)::ScriptRunner::run(QString const&, QString const&)")

    def test_identity_decides_not_the_name(self):
        docs = self.folder("docs")
        wrong = "0" * 32 + "1"
        write_archive(docs, trace_id(2), stack_doc(["hostSaveDocumentWait"], signature=wrong))
        frame = run_json("--symbols", BIN, docs)["hangs"][0]["frames"][1]
        self.assertIsNone(frame["function"])
        self.assertTrue(frame["symbols"].startswith("mismatch: "), frame["symbols"])
        self.assertIn(IMAGE.signature, frame["symbols"])
        self.assertIn(wrong, frame["symbols"])

    def test_no_symbol_path_means_not_found(self):
        docs = self.folder("docs")
        write_archive(docs, trace_id(3), stack_doc(["hostSaveDocumentWait"]))
        frame = run_json(docs)["hangs"][0]["frames"][1]
        self.assertEqual(frame["symbols"], "not found")
        self.assertIsNone(frame["function"])

    def test_symbol_store_layout(self):
        store = self.folder("store")
        entry = os.path.join(store, "zyn.exe", IMAGE.signature)
        os.makedirs(entry)
        shutil.copy(HOST, entry)
        shutil.copy(HOST + ".debug", entry)
        other = self.folder("decoy")
        with open(HOST, "rb") as handle:
            data = bytearray(handle.read())
        data[data.find(b"RSDS") + 4] ^= 0xFF
        with open(os.path.join(other, "zyn.exe"), "wb") as handle:
            handle.write(bytes(data))
        docs = self.folder("docs")
        write_archive(docs, trace_id(4), stack_doc(["hostPrintDocumentWait"]))
        frame = run_json("--symbols", other, "--symbols", store, docs)["hangs"][0]["frames"][1]
        self.assertEqual(frame["symbols"], "ok")
        self.assertEqual(frame["function"], "hostPrintDocumentWait")

    def test_split_debug_file_through_debuglink(self):
        # The build ships every image stripped, with its debug information in
        # <image>.debug beside it, named by the image's debug link: without
        # that file the image alone gives no function, with it every frame
        # has its function and line.
        split = self.folder("split")
        stripped = os.path.join(split, "zyn.exe")
        shutil.copy(HOST, stripped)
        self.assertEqual(pe.read_image(stripped).signature, IMAGE.signature)
        docs = self.folder("docs")
        write_archive(docs, trace_id(5), stack_doc(["hostOpenDocumentWait", "hostOpenDocument"]))
        frames = run_json("--symbols", split, docs)["hangs"][0]["frames"][1:]
        self.assertEqual([f["function"] for f in frames], [None, None], frames)
        shutil.copy(HOST + ".debug", os.path.join(split, "zyn.exe.debug"))
        frames = run_json("--symbols", split, docs)["hangs"][0]["frames"][1:]
        self.assertEqual([f["function"] for f in frames], ["hostOpenDocumentWait", "hostOpenDocument"])
        self.assertTrue(all(f["file"] and f["file"].endswith("hostapp.cpp") and f["line"] for f in frames), frames)


RUNTIME_SOURCE = "__declspec(noinline) int runtimeHelper(int x) { return x ^ 0x55; }\n"


def build_with_database(folder, body, dwarf_runtime=False, optimise="-O1"):
    """A small image with its program database, by clang and lld-link; (image, database).
    dwarf_runtime: linked with an object carrying DWARF, as a C runtime built
    for mingw is, so the image holds DWARF sections beside its CodeView record."""
    source = os.path.join(folder, "suite.c")
    with open(source, "w") as handle:
        handle.write(body)
    objects = [os.path.join(folder, "suite.obj")]
    subprocess.run(["clang", "--target=i686-pc-windows-msvc", "-g", "-gcodeview", optimise, "-c", source, "-o",
                    objects[0]], check=True)
    if dwarf_runtime:
        runtime = os.path.join(folder, "runtime.c")
        with open(runtime, "w") as handle:
            handle.write(RUNTIME_SOURCE)
        objects.append(os.path.join(folder, "runtime.obj"))
        subprocess.run(["clang", "--target=i686-w64-mingw32", "-g", "-gdwarf", "-O1", "-c", runtime, "-o",
                        objects[1]], check=True)
    subprocess.run(["lld-link", "/debug", "/pdb:" + os.path.join(folder, "suite.pdb"), "/entry:mainCRTStartup",
                    "/subsystem:console", "/nodefaultlib", "/out:" + os.path.join(folder, "suite.exe")] + objects,
                   check=True, capture_output=True)
    return os.path.join(folder, "suite.exe"), os.path.join(folder, "suite.pdb")


SUITE_SOURCE = """__declspec(noinline) int suiteInner(int x) { return x * 3 + 1; }
__declspec(noinline) int suiteOuter(int x) { return suiteInner(x) + 2; }
int mainCRTStartup(void) { return suiteOuter(%d); }
"""
# Each call on a line of its own; waitForSpooler is inlined into renderPage,
# and its first call's range (line 5) is followed by its second's (line 6).
LINES_SOURCE = """__declspec(noinline) int spool(volatile int *x) { return *x; }
static inline int waitForSpooler(volatile int *p)
{
    int n = 0;
    n += spool(p);
    n += spool(p + 1) * 3;
    return n;
}
__declspec(noinline) int renderPage(volatile int *p)
{
    int a = 1;
    a += waitForSpooler(p);
    a *= spool(p + 2);
    return a;
}
__declspec(noinline) int plain(volatile int *p)
{
    int a = spool(p);
    a += spool(p + 1) << 2;
    return a;
}
int mainCRTStartup(void) { static volatile int v[4]; return renderPage(v) + plain(v); }
"""


NESTED_SOURCE = """__declspec(noinline) int spool(volatile int *x) { return *x; }
static inline int poll(volatile int *p)
{
    int k = spool(p);
    k += spool(p + 3) * 5;
    return k;
}
static inline int waitForSpooler(volatile int *p)
{
    int n = 0;
    n += poll(p);
    n += spool(p + 1) * 3;
    return n;
}
__declspec(noinline) int renderPage(volatile int *p)
{
    int a = 1;
    a += waitForSpooler(p);
    a *= spool(p + 2);
    return a;
}
int mainCRTStartup(void) { static volatile int v[4]; return renderPage(v); }
"""


def return_addresses(image):
    """The RVA after each call instruction of an image, in address order."""
    found = pe.read_image(image)
    listing = subprocess.run(["llvm-objdump", "-d", image], capture_output=True, text=True, check=True).stdout
    instructions = re.findall(r"^\s*([0-9a-f]+):\s+((?:[0-9a-f]{2} )+)\s*(\S+)", listing, re.M)
    return [int(address, 16) + len(code.split()) - found.image_base
            for address, code, mnemonic in instructions if mnemonic.startswith("call")]


# Another build whose first function lies where suiteInner lies in the first.
OTHER_SOURCE = "__declspec(noinline) int otherFirst(int x) { return x - 9; }\n" + SUITE_SOURCE % 5


class ProgramDatabase(Base):
    """The suite ships program databases: images found in a store with their database beside them."""

    def document(self, image):
        found = pe.read_image(image)
        stack = {"allFrame": [{"ImageName": "suite.exe", "offset": 0x1007}],
                 "allImage": {"suite.exe": {"CVData": found.pdb_name, "ImagePath": "C:\\suite\\suite.exe",
                                            "ImageSize": str(found.image_size), "PdbSig70": found.signature}},
                 "chainid": "", "chainmodule": "suite.exe", "errInfo": ""}
        docs = self.folder("docs")
        write_archive(docs, trace_id(40), stack)
        return docs, found

    def test_store_entry_with_database(self):
        image, database = build_with_database(self.folder("build"), SUITE_SOURCE % 4)
        docs, found = self.document(image)
        store = self.folder("store")
        entry = os.path.join(store, found.pdb_name, found.signature)
        os.makedirs(entry)
        shutil.copy(image, entry)
        shutil.copy(database, entry)
        os.remove(database)
        frame = run_json("--symbols", store, docs)["hangs"][0]["frames"][0]
        self.assertEqual((frame["symbols"], frame["function"]), ("ok", "suiteInner"), frame)
        self.assertTrue(frame["file"].endswith("suite.c") and frame["line"] == 1, frame)

    def test_database_of_another_build_is_refused(self):
        image, _ = build_with_database(self.folder("build"), SUITE_SOURCE % 4)
        _, other = build_with_database(self.folder("other"), SUITE_SOURCE % 5)
        docs, found = self.document(image)
        shutil.copy(other, os.path.join(os.path.dirname(image), "suite.pdb"))
        frame = run_json("--symbols", os.path.dirname(image), docs)["hangs"][0]["frames"][0]
        self.assertIsNone(frame["function"])
        self.assertTrue(frame["symbols"].startswith("mismatch: ") and "suite.pdb has build identity" in frame["symbols"],
                        frame["symbols"])
        self.assertEqual(pe.pdb_identities(other) & {found.signature}, set())

    def test_each_frame_at_the_line_of_its_call(self):
        # A frame of an inlined function was named one line late (line 16
        # where the call is at line 15): the tool's address one byte back
        # lies in the call, and the database's line table gives the call's
        # line; the symbolizer read the inline site's annotations one range
        # late. Every return address of a program-database build, inlined or
        # not, inlined one or two deep, is named at its call.
        for label, source, expected in (
                ("inlined once", LINES_SOURCE, [[("waitForSpooler", 5), ("renderPage", 12)],
                                                [("waitForSpooler", 6), ("renderPage", 12)],
                                                [("renderPage", 13)], [("plain", 18)], [("plain", 19)]]),
                ("inlined twice", NESTED_SOURCE, [[("poll", 4), ("waitForSpooler", 11), ("renderPage", 18)],
                                                  [("poll", 5), ("waitForSpooler", 11), ("renderPage", 18)],
                                                  [("waitForSpooler", 12), ("renderPage", 18)],
                                                  [("renderPage", 19)]])):
            with self.subTest(label):
                image, _ = build_with_database(self.folder("build"), source, optimise="-O2")
                calls = return_addresses(image)[:len(expected)]
                found = pe.read_image(image)
                stack = {"allFrame": [{"ImageName": "suite.exe", "offset": rva} for rva in calls],
                         "allImage": {"suite.exe": {"CVData": found.pdb_name, "ImagePath": "C:\\suite\\suite.exe",
                                                    "ImageSize": str(found.image_size), "PdbSig70": found.signature}},
                         "chainid": "", "chainmodule": "suite.exe", "errInfo": ""}
                docs = self.folder("docs")
                write_archive(docs, trace_id(41), stack)
                frames = run_json("--symbols", os.path.dirname(image), docs)["hangs"][0]["frames"]
                named = [[(f["function"], f["line"])] + [(i["function"], i["line"]) for i in f["inlined"]]
                         for f in frames]
                self.assertEqual(named, expected)

    def test_damaged_database_names_no_inlined_line(self):
        # The inline sites are read by the tool itself: a damaged database
        # gives no line of its own (the symbolizer's answer stands), never an
        # exception or a read past the file.
        import random
        from lagtriage import pdblines
        image, database = build_with_database(self.folder("build"), LINES_SOURCE, optimise="-O2")
        found = pe.read_image(image)
        with open(database, "rb") as handle:
            data = handle.read()
        rva = return_addresses(image)[0] - 1
        self.assertEqual(pdblines.Database(database, found.section_addresses).inlined_lines(rva), [5])
        rng = random.Random(24)
        damaged = os.path.join(self.folder("damaged"), "suite.pdb")
        answers = collections.Counter()
        for n in range(300):
            copy = bytearray(data[:rng.randrange(len(data))] if n % 3 == 0 else data)
            for _ in range(rng.randrange(1, 64)):
                if copy:
                    copy[rng.randrange(len(copy))] = rng.randrange(256)
            with open(damaged, "wb") as handle:
                handle.write(bytes(copy))
            lines = pdblines.Database(damaged, found.section_addresses).inlined_lines(rva)
            self.assertTrue(lines is None or all(isinstance(line, int) for line in lines), lines)
            answers[None if lines is None else tuple(lines)] += 1
        print("\n  300 damaged databases: %d gave no lines; lines given: %s" % (
            answers.pop(None, 0), ", ".join("%s %d time(s)" % (list(a), c) for a, c in sorted(answers.items()))))

    def test_database_checked_whatever_the_image_holds(self):
        # clang and lld images carry the C runtime's DWARF beside their
        # CodeView record: the database's identity went unchecked, and the
        # symbolizer named every frame "ok" from whatever database lay beside
        # the image. And a database found under another case was checked while
        # the symbolizer read the one at the image's recorded path.
        for dwarf in (True, False):
            image, database = build_with_database(self.folder("build"), SUITE_SOURCE % 4, dwarf_runtime=dwarf)
            found = pe.read_image(image)
            self.assertEqual(found.has_dwarf, dwarf)
            own = shutil.copy(database, database + ".own")
            _, other = build_with_database(self.folder("other"), OTHER_SOURCE, dwarf_runtime=dwarf)
            docs, _ = self.document(image)

            def frame_with(beside, at_recorded_path, name="suite.pdb"):
                folder = self.folder("symbols")
                shutil.copy(image, folder)
                if beside:
                    shutil.copy(beside, os.path.join(folder, name))
                if os.path.exists(database):
                    os.remove(database)
                if at_recorded_path:
                    shutil.copy(at_recorded_path, database)
                return run_json("--symbols", folder, docs)["hangs"][0]["frames"][0]
            with self.subTest("another build's database beside", dwarf=dwarf):
                frame = frame_with(other, None)
                self.assertEqual(frame["function"], None, frame)
                self.assertRegex(frame["symbols"], r"^mismatch: .*suite\.pdb has build identity [0-9A-F]+, "
                                                   r"its image records %s$" % found.signature)
            with self.subTest("another build's database at the recorded path", dwarf=dwarf):
                frame = frame_with(None, other)
                self.assertEqual(frame["function"], None, frame)
                self.assertTrue(frame["symbols"].startswith("mismatch: "), frame)
            with self.subTest("its own database beside", dwarf=dwarf):
                frame = frame_with(own, None)
                self.assertEqual((frame["symbols"], frame["function"], frame["line"]), ("ok", "suiteInner", 1), frame)
            with self.subTest("its own database beside in upper case, another build's at the recorded path",
                              dwarf=dwarf):
                frame = frame_with(own, other, name="SUITE.PDB")
                self.assertEqual((frame["symbols"], frame["function"], frame["line"]), ("ok", "suiteInner", 1), frame)
            with self.subTest("no database anywhere", dwarf=dwarf):
                frame = frame_with(None, None)
                self.assertEqual(frame["function"], None, frame)
                self.assertTrue(frame["symbols"].startswith("no debug information: its program database suite.pdb"),
                                frame)


LIBRARY = os.path.join(BIN, "lagscout.dll")


def library_hang(trace):
    """A good hang beside each bad case: a frame 8 bytes into the library's
    EntryPoint, and one into JsonCpp (linked into the library)."""
    image = pe.read_image(LIBRARY)
    frames = [{"ImageName": "lagscout.dll", "offset": symbol_rva("_ZN4Json10FastWriter10writeValueERKNS_5ValueE",
                                                                  LIBRARY) + 8},
              {"ImageName": "lagscout.dll", "offset": symbol_rva("EntryPoint@16", LIBRARY) + 8}]
    return {"allFrame": frames,
            "allImage": {"lagscout.dll": {"CVData": "", "ImagePath": "Z:\\\\bin\\\\lagscout.dll",
                                          "ImageSize": str(image.image_size), "PdbSig70": image.signature}},
            "chainid": "", "chainmodule": "lagscout.dll", "errInfo": ""}


HOST_CHAIN = ["hostOpenDocumentWait", "hostOpenDocument", "hostDescend"]

STRAY_SYMBOLIZER = r"""#!/usr/bin/env python3
import re, subprocess, sys
real = subprocess.Popen([%r] + sys.argv[1:], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
def ask(line):
    real.stdin.write(line)
    real.stdin.flush()
    sys.stdout.buffer.write(real.stdout.readline())
first = True
for line in sys.stdin.buffer:
    if first:
        ask(re.sub(rb"0x([0-9a-fA-F]+)\s*$", lambda m: b"0x%%x\n" %% (int(m.group(1), 16) - 0x10), line))
        first = False
    ask(line)
    sys.stdout.flush()
"""


# Symbolizers that stop answering: one reads its questions and never answers,
# one answers its first question (through the real one) and then only reads.
# Each notes its process id, so the test can see it was ended.
SILENT_SYMBOLIZER = r"""#!/usr/bin/env python3
import os, sys
with open(%r, "a") as pids:
    pids.write("%%d\n" %% os.getpid())
for line in sys.stdin.buffer:
    pass
"""

ONCE_SYMBOLIZER = r"""#!/usr/bin/env python3
import os, subprocess, sys
with open(%r, "a") as pids:
    pids.write("%%d\n" %% os.getpid())
real = subprocess.Popen([%r] + sys.argv[1:], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
real.stdin.write(sys.stdin.buffer.readline())
real.stdin.flush()
sys.stdout.buffer.write(real.stdout.readline())
sys.stdout.flush()
for line in sys.stdin.buffer:
    pass
"""


class SymbolFolders(Base):
    """What a symbol folder holds or is called never names a frame wrongly, and a
    frame without a name says why; each case beside a good hang."""

    def documents(self, host_stack=None):
        docs = self.folder("docs")
        write_archive(docs, trace_id(1), host_stack or stack_doc(HOST_CHAIN))
        write_archive(docs, trace_id(2), library_hang(trace_id(2)))
        return docs

    def check_good_hang(self, report):
        hang = [h for h in report["hangs"] if h["id"] == trace_id(2)][0]
        frames = [(f["function"], os.path.basename(f["file"] or ""), f["symbols"]) for f in hang["frames"]]
        self.assertEqual(frames, [("Json::FastWriter::writeValue(Json::Value const&)", "json_writer.cpp", "ok"),
                                  ("EntryPoint", "exports.cpp", "ok")], hang["frames"])
        self.assertTrue(all(f["line"] for f in hang["frames"]), hang["frames"])

    def host_frames(self, report):
        hang = [h for h in report["hangs"] if h["id"] == trace_id(1)][0]
        return [f for f in hang["frames"] if f["module"] == "zyn.exe"]

    def test_folder_names_cannot_shift_the_exchange(self):
        # A line feed in a folder's name made every later answer one frame
        # off; a double quote left the frames unnamed with "ok"; bytes that are
        # not UTF-8 ended the run with a UnicodeEncodeError.
        for label, name in (("line feed", "sym\nbols"), ("double quote", 'sym"bols'),
                            ("not UTF-8", os.fsdecode(b"sym\xd6\xd0bols")), ("plain", "symbols")):
            with self.subTest(label):
                folder = os.path.join(self.folder(label.replace(" ", "_")), name)
                os.makedirs(folder)
                for file_name in ("zyn.exe", "zyn.exe.debug"):
                    shutil.copy(os.path.join(BIN, file_name), folder)
                docs = self.documents()
                report = run_json("--symbols", folder, "--symbols", BIN, docs)
                self.assertEqual([(f["function"], f["symbols"]) for f in self.host_frames(report)],
                                 [(function, "ok") for function in HOST_CHAIN])
                self.check_good_hang(report)
                # Printed, the folder's name cannot stop the table or the page.
                table = run("--quiet", "--symbols", folder, docs)
                self.assertIn("hostOpenDocumentWait", table.stdout)
                run("--quiet", "--html", os.path.join(self.folder("html_" + label.replace(" ", "_")), "t.html"),
                    "--symbols", folder, docs)

    def test_answers_out_of_step_name_nothing(self):
        # A symbolizer that answers one stray line first, as a path with a line
        # feed made the real one do: every later answer was taken for the next
        # question's, hostOpenDocument shown as hostOpenDocumentWait.
        programs = self.folder("programs")
        fake = os.path.join(programs, "llvm-symbolizer")
        with open(fake, "w") as handle:
            handle.write(STRAY_SYMBOLIZER % shutil.which("llvm-symbolizer"))
        os.chmod(fake, 0o755)
        docs = self.documents()
        report = json.loads(run("--json", "--quiet", "--symbols", BIN, docs, programs=programs).stdout)
        self.assertEqual(sorted(h["id"] for h in report["hangs"]), [trace_id(1), trace_id(2)])
        expected = {"zyn.exe": HOST_CHAIN, "lagscout.dll": ["Json::FastWriter::writeValue(Json::Value const&)",
                                                             "EntryPoint"]}
        for hang in report["hangs"]:
            own = [f for f in hang["frames"] if f["symbols"] != "system"]
            for frame, function in zip(own, expected[own[0]["module"]]):
                self.assertIn(frame["function"], (None, function), frame)
                if frame["function"] is None:
                    self.assertTrue(frame["symbols"].startswith("no function: the symbolizer answered"), frame)
        # The real symbolizer, in the same run's place, names them all.
        self.check_good_hang(run_json("--symbols", BIN, docs))

    def fake_symbolizer(self, label, script):
        programs = self.folder("programs_" + re.sub(r"\W+", "_", label))
        pids = os.path.join(programs, "pids")
        fake = os.path.join(programs, "llvm-symbolizer")
        with open(fake, "w") as handle:
            handle.write(script % ((pids,) if script is SILENT_SYMBOLIZER else (pids, shutil.which("llvm-symbolizer"))))
        os.chmod(fake, 0o755)
        return programs, pids

    def assert_ended(self, pids):
        with open(pids) as handle:
            started = [int(line) for line in handle if line.strip()]
        self.assertTrue(started)
        for pid in started:
            with self.assertRaises(ProcessLookupError, msg="symbolizer %d still runs" % pid):
                os.kill(pid, 0)

    def tool(self, programs, *arguments, limit=120):
        environment = {k: v for k, v in os.environ.items() if k != "_NT_SYMBOL_PATH"}
        environment["PATH"] = programs + os.pathsep + environment.get("PATH", "")
        started = time.monotonic()
        try:
            done = subprocess.run([sys.executable, os.path.join(SOURCE, "triage", "triage.py")] + list(arguments),
                                  capture_output=True, timeout=limit, env=environment)
        except subprocess.TimeoutExpired:
            self.fail("the tool still waited for the symbolizer after %d s" % limit)
        print("\n  %s: ended in %.1f s" % (arguments[0], time.monotonic() - started), file=sys.stderr)
        self.assertEqual(done.returncode, 0, done.stderr.decode("utf-8", "replace")[-2000:])
        return done

    def test_a_symbolizer_that_stops_answering_is_ended(self):
        # Such a symbolizer kept the folder report and the ingest waiting for
        # ever, in a pipe read. Each exchange is now bounded: the process is
        # ended, the frames it owed say so, the rest of the run goes on.
        owed = "no function: the symbolizer did not answer in 1.5 s"
        first = {trace_id(1): "hostOpenDocumentWait",
                 trace_id(2): "Json::FastWriter::writeValue(Json::Value const&)"}
        for label, script in (("reads and never answers", SILENT_SYMBOLIZER),
                              ("answers once then stops", ONCE_SYMBOLIZER)):
            with self.subTest(label):
                programs, pids = self.fake_symbolizer(label, script)
                docs = self.documents()
                done = self.tool(programs, "--json", "--symbolizer-timeout", "1.5", "--symbols", BIN, docs)
                report = strict_json(done.stdout)
                self.assertEqual(sorted(h["id"] for h in report["hangs"]), [trace_id(1), trace_id(2)])
                for hang in report["hangs"]:
                    own = [f for f in hang["frames"] if f["symbols"] != "system"]
                    if script is ONCE_SYMBOLIZER:
                        # Its one answer was checked against its question: kept.
                        self.assertEqual((own[0]["function"], own[0]["symbols"]), (first[hang["id"]], "ok"), own)
                        own = own[1:]
                    self.assertEqual([(f["function"], f["symbols"]) for f in own], [(None, owed)] * len(own), own)
                self.assertIn(b"was ended: the symbolizer did not answer in 1.5 s", done.stderr)
                self.assert_ended(pids)

                store = os.path.join(self.folder("store_" + re.sub(r"\W+", "_", label)), "hangs.db")
                self.tool(programs, "ingest", "--store", store, "--symbolizer-timeout", "1.5", "--symbols", BIN, docs)
                stored = strict_json(self.tool(programs, "report", "--store", store, "--json").stdout)
                frames = [f for g in stored["groups"] for f in g["representative"]["frames"]
                          if f["symbols"] != "system" and f["function"] is None]
                self.assertTrue(frames and all(f["symbols"] == owed for f in frames), stored["groups"])
                self.assert_ended(pids)

    def test_module_without_recorded_identity(self):
        stack = stack_doc(HOST_CHAIN, signature="UNKNOW")
        report = run_json("--symbols", BIN, self.documents(stack))
        self.assertEqual({f["symbols"] for f in self.host_frames(report)}, {"no build identity recorded"})
        self.check_good_hang(report)

    def test_unnamed_frames_say_why(self):
        # A stripped image alone, or with another build's debug file beside it,
        # gave "ok" and no name.
        cases = [("debug file missing", None, "no debug information: ", "zyn.exe.debug is not beside it"),
                 ("another build's debug file", "lagscout.dll.debug", "mismatch: ", "has build identity"),
                 ("its own debug file", "zyn.exe.debug", "ok", "")]
        for label, debug, start, detail in cases:
            with self.subTest(label):
                folder = self.folder(label.replace(" ", "_").replace("'", ""))
                for file_name in ("zyn.exe", "lagscout.dll", "lagscout.dll.debug"):
                    shutil.copy(os.path.join(BIN, file_name), folder)
                if debug:
                    shutil.copy(os.path.join(BIN, debug), os.path.join(folder, "zyn.exe.debug"))
                report = run_json("--symbols", folder, self.documents())
                frames = self.host_frames(report)
                for frame in frames:
                    self.assertTrue(frame["symbols"].startswith(start) and detail in frame["symbols"], frame)
                    self.assertEqual(frame["function"] is None, start != "ok", frame)
                self.check_good_hang(report)

    def test_database_path_with_forward_slashes(self):
        # lld records the database path with '/'; the document keeps it whole.
        image, database = build_with_database(self.folder("build"), SUITE_SOURCE % 4)
        found = pe.read_image(image)
        store = self.folder("store")
        entry = os.path.join(store, "suite.pdb", found.signature)
        os.makedirs(entry)
        shutil.copy(image, entry)
        shutil.copy(database, entry)
        os.remove(database)
        shutil.copy(LIBRARY, store)
        shutil.copy(LIBRARY + ".debug", store)
        for label, recorded in (("as lld writes it", os.path.abspath(database)),
                                ("both separators", "C:\\\\build\\\\out/suite.pdb"), ("name only", "suite.pdb")):
            with self.subTest(label):
                stack = {"allFrame": [{"ImageName": "suite.exe", "offset": 0x1007}],
                         "allImage": {"suite.exe": {"CVData": recorded, "ImagePath": "C:\\\\suite\\\\suite.exe",
                                                    "ImageSize": str(found.image_size),
                                                    "PdbSig70": found.signature}},
                         "chainid": "", "chainmodule": "suite.exe", "errInfo": ""}
                report = run_json("--symbols", store, self.documents(stack))
                frame = [h for h in report["hangs"] if h["id"] == trace_id(1)][0]["frames"][0]
                self.assertEqual((frame["symbols"], frame["function"]), ("ok", "suiteInner"), frame)
                self.check_good_hang(report)

    def test_large_file_named_like_an_image(self):
        # A 200 MB file that is not an image, named like one, was read whole
        # (215 MiB); the image of the right identity in the next folder names
        # the frames.
        decoy = self.folder("decoy")
        with open(os.path.join(decoy, "zyn.exe"), "wb") as handle:
            handle.write(b"MZ" + bytes(62))
            handle.truncate(200 << 20)
        docs = self.documents()
        done = run("--json", "--symbols", decoy, "--symbols", BIN, docs)
        report = json.loads(done.stdout)
        self.assertEqual([f["function"] for f in self.host_frames(report)], HOST_CHAIN)
        self.check_good_hang(report)
        peak = float(re.search(r"peak RSS ([0-9.]+) MiB", done.stderr).group(1))
        print("\n    peak RSS of the tool with a 200 MB non-image in the symbol path: %.1f MiB" % peak)
        self.assertLess(peak, 100.0, "the file is checked through bounded reads, not read whole")

    def test_symbol_path_from_the_environment(self):
        # With no --symbols the Windows engineers' _NT_SYMBOL_PATH is read: the
        # local store of srv*<cache>*<server>, the folder of cache*<folder> and
        # plain folders; offline the server is left alone, and the output says
        # so (servers asked are test_symsrv's).
        cache = self.folder("cache")
        entry = os.path.join(cache, "zyn.exe", IMAGE.signature)
        os.makedirs(entry)
        shutil.copy(HOST, entry)
        shutil.copy(HOST + ".debug", entry)
        other, plain = self.folder("other"), self.folder("plain")
        shutil.copy(LIBRARY, plain)
        shutil.copy(LIBRARY + ".debug", plain)
        server = "https://symbols.invalid/download/symbols"
        value = "srv*%s*%s;cache*%s;%s" % (cache, server, other, plain)
        docs = self.documents()
        report = run_json("--offline", docs, symbol_path=value)
        self.assertEqual([(f["function"], f["symbols"]) for f in self.host_frames(report)],
                         [(function, "ok") for function in HOST_CHAIN])
        self.check_good_hang(report)
        self.assertEqual(report["symbolPath"], {"from": "_NT_SYMBOL_PATH", "folders": [cache, other, plain],
                                                "leftOut": [server]})
        table = run("--quiet", "--offline", docs, symbol_path=value).stdout
        self.assertIn("symbol path from _NT_SYMBOL_PATH: %s; %s; %s (left out, nothing is downloaded: %s)" % (
            cache, other, plain, server), table)
        # --symbols wins over the environment; neither gives none.
        self.assertEqual(run_json("--symbols", BIN, docs, symbol_path=value)["symbolPath"]["folders"], [BIN])
        nothing = run_json(docs)
        self.assertEqual(nothing["symbolPath"]["from"], "none")
        self.assertEqual({f["symbols"] for f in self.host_frames(nothing)}, {"not found"})


class Grouping(Base):
    def test_three_chains_from_many_depths(self):
        docs = self.folder("docs")
        chains = {"open": ["hostOpenDocumentWait", "hostOpenDocument"],
                  "save": ["hostSaveDocumentWait", "hostSaveDocument"],
                  "print": ["hostPrintDocumentWait", "hostPrintDocument"]}
        plan = {"open": [7, 8, 9, 12, 30], "save": [6, 6, 10], "print": [7, 11, 13, 20]}
        events, n = [], 0
        for chain, durations in plan.items():
            for depth, seconds in enumerate(durations):
                n += 1
                write_archive(docs, trace_id(n), stack_doc(chains[chain] + ["hostDescend"], extra_depth=depth * 3))
                events += [event(trace_id(n), 2, 3), event(trace_id(n), 0, seconds)]
        n += 1  # one save hang that never recovered
        write_archive(docs, trace_id(n), stack_doc(chains["save"] + ["hostDescend"], extra_depth=5))
        events.append(event(trace_id(n), 2, 3))
        write_lines(os.path.join(docs, "events.jsonl"), events)
        groups = {g["signature"].split(" | ")[0]: g for g in run_json("--symbols", BIN, docs)["groups"]}
        self.assertEqual(sorted(groups), ["hostOpenDocumentWait", "hostPrintDocumentWait", "hostSaveDocumentWait"])
        expect = {"hostOpenDocumentWait": (5, 66, 9, 30, 0), "hostSaveDocumentWait": (4, 22, 6, 10, 1),
                  "hostPrintDocumentWait": (4, 51, 12, 20, 0)}
        for name, (count, total, median, p95, unrecovered) in expect.items():
            group = groups[name]
            self.assertEqual((group["count"], group["totalSeconds"], group["medianSeconds"], group["p95Seconds"],
                              group["unrecovered"]), (count, total, median, p95, unrecovered), name)
            self.assertEqual(group["responseTypes"], [0, 2] if not unrecovered else [0, 2])
            self.assertEqual(group["appVersions"], ["12.1.0.1"])

    def test_without_symbols_the_signature_is_module_and_offset(self):
        docs = self.folder("docs")
        write_archive(docs, trace_id(1), stack_doc(["hostOpenDocumentWait"]))
        group = run_json(docs)["groups"][0]
        self.assertEqual(group["signature"], "zyn.exe+0x%x" % (symbol_rva("hostOpenDocumentWait") + 8))


# Three small corpora of the same five "open" hangs in two versions: every
# piece carrying the library's "stallms", none of them (a library that does
# not measure, or has it turned off), and some. Per hang: version, the
# recovery's (resptime s, stallms), the response timeout's (resptime s,
# stallms); None where the hang has no such event (4 never recovered, 5 is
# its stack alone).
LENGTH_HANGS = [
    (1, "12.1.0.1", (10, "17500"), (3, "3000")),
    (2, "12.1.0.1", (20, "31000"), (3, "3000")),
    (3, "12.1.0.2", (5, "12200"), (3, "3000")),
    (4, "12.1.0.2", None, (3, "9000")),
    (5, "12.1.0.2", None, None),
]


def figures(median, p95, total, event_loop, probe, unmeasured, hangs):
    return {"hangs": hangs, "medianMs": median, "p95Ms": p95, "totalMs": total, "fromEventLoop": event_loop,
            "fromProbe": probe, "unmeasured": unmeasured}


# (name, which hangs carry "stallms", the group's length, each version's)
LENGTH_CORPORA = [
    ("with the field", (1, 2, 3, 4, 5), figures(14850, 31000, 69700, 4, 0, 1, 5),
     {"12.1.0.1": figures(24250, 31000, 48500, 2, 0, 0, 2), "12.1.0.2": figures(10600, 12200, 21200, 2, 0, 1, 3)}),
    ("without the field", (), figures(7500, 20000, 38000, 0, 4, 1, 5),
     {"12.1.0.1": figures(15000, 20000, 30000, 0, 2, 0, 2), "12.1.0.2": figures(4000, 5000, 8000, 0, 2, 1, 3)}),
    ("mixed", (2, 3), figures(11100, 31000, 56200, 2, 2, 1, 5),
     {"12.1.0.1": figures(20500, 31000, 41000, 1, 1, 0, 2), "12.1.0.2": figures(7600, 12200, 15200, 1, 1, 1, 3)}),
]


def length_corpus(folder, measured, hangs=LENGTH_HANGS):
    """Writes hangs (as LENGTH_HANGS) into folder; those in measured carry "stallms"."""
    events = []
    for n, version, recovery, stage in hangs:
        trace = trace_id(700 + n)
        write_archive(folder, trace, stack_doc(HOST_CHAIN), crash={"buildid": version})
        for kind, figures_ in ((2, stage), (0, recovery)):
            if figures_ is not None:
                fields = dict(event(trace, kind, figures_[0])["fields"], appver=version)
                if n in measured:
                    fields["stallms"] = figures_[1]
                events.append({"name": "stability_procmonresponse", "fields": fields})
    write_lines(os.path.join(folder, "events.jsonl"), events)


class HangLengths(Base):
    # (name, events (resptype, resptime, stallms or None), the stack document's
    # crash information "stallms" or None, (lengthMs, lengthSource))
    CASES = [
        ("the recovery's stallms", [(2, 3, "9000"), (0, 40, "47250")], None, (47250, "eventLoop")),
        ("a recovery without it: the probe's count", [(2, 3, None), (0, 40, None)], None, (40000, "probe")),
        ("a recovery whose stallms is no count: its probe's count, not a stage's stallms",
         [(2, 3, "9000"), (0, 40, "4.5e4")], None, (40000, "probe")),
        ("never recovered: the largest stage's stallms", [(2, 3, "9000"), (1, 8, "14000")], "9100",
         (14000, "eventLoop")),
        ("never recovered: a stage's document measured most", [(2, 3, "9000")], "21000", (21000, "eventLoop")),
        ("never recovered, nothing measured by the event loop: the largest stage's count",
         [(2, 3, None), (1, 8, None)], None, (8000, "probe")),
        ("zero milliseconds is a measure", [(0, 5, "0")], None, (0, "eventLoop")),
        ("a stack alone: not measured", [], None, (None, None)),
        ("a negative count measures nothing", [(0, -3, None)], None, (None, None)),
    ] + [("stallms %r is no count of milliseconds: absent" % text, [(0, 40, text)], None, (40000, "probe"))
         for text in ("-5", "12.5", " 12", "12 ", "+12", "", "1e5", "0x10", "99999999999999999")]

    def test_each_hang_has_its_length_and_its_source(self):
        docs = self.folder("docs")
        events, bad = [], 0
        for number, (name, stages, crash_stall, expected) in enumerate(self.CASES):
            trace = trace_id(800 + number)
            write_archive(docs, trace, stack_doc(HOST_CHAIN),
                          crash={"stallms": crash_stall} if crash_stall is not None else None)
            for kind, seconds, stall in stages:
                fields = event(trace, kind, seconds)["fields"]
                if stall is not None:
                    fields["stallms"] = stall
                    bad += not stall.isdigit() or len(stall) > 16
                events.append({"name": "stability_procmonresponse", "fields": fields})
        write_lines(os.path.join(docs, "events.jsonl"), events)
        done = run("--json", "--symbols", BIN, docs)
        hangs = {h["id"]: h for h in json.loads(done.stdout)["hangs"]}
        for number, (name, stages, _, expected) in enumerate(self.CASES):
            with self.subTest(name):
                hang = hangs[trace_id(800 + number)]
                self.assertEqual((hang["lengthMs"], hang["lengthSource"]), expected)
                # The probe's own figure keeps its meaning beside it.
                recoveries = [seconds for kind, seconds, _ in stages if kind == 0]
                self.assertEqual(hang["hangSeconds"], max(recoveries) if recoveries else None)
        self.assertEqual(bad, 10)
        self.assertIn("triage: %d piece(s) carried a \"stallms\" that is not a count of milliseconds: read as not "
                      "measured" % bad, done.stderr)

    def test_group_and_version_figures_with_and_without_the_field(self):
        for name, measured, group_length, version_lengths in LENGTH_CORPORA:
            with self.subTest(name):
                docs = self.folder(name.replace(" ", "-"))
                length_corpus(docs, measured)
                done = run("--json", "--quiet", "--symbols", BIN, docs)
                report = json.loads(done.stdout)
                self.assertEqual(len(report["groups"]), 1)
                group = report["groups"][0]
                self.assertEqual(group["length"], group_length)
                self.assertEqual({v["version"]: v["length"] for v in group["lengthPerVersion"]}, version_lengths)
                self.assertEqual({v["version"]: v["length"] for v in report["versions"]}, version_lengths)
                # The probe's figures are what they were, whatever the library measured.
                self.assertEqual((group["count"], group["totalSeconds"], group["medianSeconds"], group["p95Seconds"],
                                  group["unrecovered"], group["durations"]), (5, 35, 10, 20, 2, [[5, 1], [10, 1], [20, 1]]))
                table = run("--quiet", "--symbols", BIN, docs).stdout
                self.assertIn("hang length: the event loop's \"stallms\" where the library measured it, else the "
                              "probe's \"resptime\"; per version:\n", table)
                self.assertIn("  length: median %g s, p95 %g s, users' time lost %g s; 5 hang(s): %d event loop, "
                              "%d probe, 1 unmeasured\n" % (group_length["medianMs"] / 1000.0,
                                                             group_length["p95Ms"] / 1000.0,
                                                             group_length["totalMs"] / 1000.0,
                                                             group_length["fromEventLoop"], group_length["fromProbe"]),
                              table)
                html_path = os.path.join(docs, "report.html")
                run("--quiet", "--symbols", BIN, "--html", html_path, docs)
                with open(html_path, encoding="utf-8") as handle:
                    page = handle.read()
                self.assertIn("<p class='length'>Length (", page)
                self.assertIn("%d event loop, %d probe" % (group_length["fromEventLoop"], group_length["fromProbe"]),
                              page)


class Verdicts(Base):
    CASES = [
        # name, events (type, seconds, cpuusage, cpucount), wait chain deadlock flag, expected verdict
        ("spin", [(2, 3, "0", "4"), (3, 3, "25", "4"), (0, 9, "25", "4")], None, "busy"),
        ("blocking wait", [(3, 3, "0", "4"), (2, 3, "0", "4"), (0, 9, "0", "4")], None, "blocked"),
        ("lock cycle", [(2, 3, "0", "4"), (1, 8, "0", "4")], True, "deadlock"),
        ("idle but stack unknown", [(2, 3, "0", "4"), (0, 9, "0", "4")], None, "unknown"),
        ("half a processor", [(3, 3, "12", "4"), (0, 9, "12", "4")], None, "unknown"),
        ("one of 15 processors, rounded down", [(3, 3, "0", "15"), (0, 9, "6", "15")], None, "busy"),
        ("zero of 64 processors may still be half of one", [(3, 3, "0", "64"), (0, 9, "0", "64")], None, "unknown"),
        ("no measurement during the hang", [(3, 3, "", "4"), (2, 3, "0", "4")], None, "unknown"),
        ("no processor count", [(3, 3, "0", ""), (0, 9, "0", "")], None, "unknown"),
        ("chain without cycle", [(3, 3, "0", "4"), (1, 8, "0", "4")], False, "blocked"),
    ]

    def test_rule(self):
        for name, events, deadlock, expected in self.CASES:
            with self.subTest(name):
                docs = self.folder(name.replace(" ", "_"))
                trace = trace_id(77)
                write_archive(docs, trace, stack_doc(["hostChainInner", "hostChainMiddle", "hostChainOuter"]))
                write_lines(os.path.join(docs, "events.jsonl"),
                            [event(trace, k, s, u, c) for k, s, u, c in events])
                if deadlock is not None:
                    nodes = [{"pid": "32", "procName": "zyn.exe", "tid": "36"},
                             {"pid": "32", "procName": "zyn.exe", "tid": "40"}]
                    with open(os.path.join(docs, "blockinfo.json"), "w") as handle:
                        json.dump({"app": "zyn", "resptype": "1", "resptime": "8", "traceid": trace,
                                   "waitchain": nodes + [{"isDeadLock": "true" if deadlock else "false"}]}, handle)
                report = run_json("--symbols", BIN, docs)
                hang = report["hangs"][0]
                self.assertEqual(hang["verdict"], expected, hang["evidence"])
                self.assertEqual(report["groups"][0]["verdict"], expected)
                self.assertTrue(hang["evidence"])


class BadInput(Base):
    def test_each_bad_file_is_one_line_and_the_rest_is_reported(self):
        docs = self.folder("docs")
        good = write_archive(docs, trace_id(1), stack_doc(["hostOpenDocumentWait"]))
        open(os.path.join(docs, "empty.zip"), "wb").close()
        truncated = write_archive(docs, trace_id(2), stack_doc(["hostOpenDocumentWait"]))
        with open(truncated, "rb") as handle:
            data = handle.read()
        with open(truncated, "wb") as handle:
            handle.write(data[:len(data) // 2])
        wrong = stack_doc(["hostSaveDocumentWait"])
        wrong["allFrame"][1]["offset"] = "0x1234"
        write_archive(docs, trace_id(3), wrong)
        past = stack_doc(["hostSaveDocumentWait"])
        past["allFrame"][1]["offset"] = IMAGE.image_size + 16
        write_archive(docs, trace_id(4), past)
        with open(os.path.join(docs, "notes.txt"), "w") as handle:
            handle.write("nothing to see\n")
        done = run("--json", "--symbols", BIN, docs)
        report = json.loads(done.stdout)
        reasons = {os.path.basename(s["path"]): s["reason"] for s in report["skipped"]}
        self.assertEqual(len(report["skipped"]), 5, report["skipped"])
        self.assertEqual(reasons["empty.zip"], "empty file")
        self.assertIn("truncated", reasons[os.path.basename(truncated)])
        self.assertIn("allFrame[1].offset is text, not number", reasons["12.1_zynStackWalkInfo%s.zip" % trace_id(3)])
        self.assertIn("past the end of its module", reasons["12.1_zynStackWalkInfo%s.zip" % trace_id(4)])
        self.assertIn("not a lagscout report", reasons["notes.txt"])
        self.assertEqual([h["id"] for h in report["hangs"]], [trace_id(1)])
        self.assertEqual(report["hangs"][0]["frames"][1]["function"], "hostOpenDocumentWait")
        self.assertTrue(os.path.exists(good))

    def test_unpacked_documents_and_wait_chain_without_trace(self):
        docs = self.folder("docs")
        unpacked = os.path.join(docs, "12.1_zynStackWalkInfo%s" % trace_id(11))
        os.makedirs(unpacked)
        with open(os.path.join(unpacked, "crashinfo.json"), "w") as handle:
            json.dump(crash_doc(trace_id(11)), handle)
        with open(os.path.join(unpacked, "stackwalkinfo.json"), "w") as handle:
            json.dump(stack_doc(["hostSaveDocumentWait", "hostSaveDocument"]), handle)
        with open(os.path.join(docs, "blockinfo.json"), "w") as handle:
            json.dump({"resptype": "1", "waitchain": [{"isDeadLock": "true"}]}, handle)
        report = run_json("--symbols", BIN, docs)
        self.assertEqual([(os.path.basename(s["path"]), s["reason"]) for s in report["skipped"]],
                         [("blockinfo.json", "block-info document without a traceid: it belongs to no hang")])
        hang = report["hangs"][0]
        self.assertEqual(hang["id"], trace_id(11))
        self.assertEqual(hang["appVersion"], "12.1.0.1")
        self.assertEqual(hang["responseTypes"], [2])
        self.assertEqual(hang["verdict"], "unknown")
        self.assertEqual(hang["signature"], "hostSaveDocumentWait | hostSaveDocument")

    def test_damaged_lines_keep_the_good_ones(self):
        docs = self.folder("docs")
        path = os.path.join(docs, "events.jsonl")
        write_lines(path, [event(trace_id(9), 2, 3), event(trace_id(9), 0, 7)])
        with open(path, "a") as handle:
            handle.write('{"name": "stability_procmonresponse", "fie')
        report = run_json(docs)
        self.assertEqual(len(report["skipped"]), 1)
        self.assertIn("1 damaged line", report["skipped"][0]["reason"])
        self.assertEqual(report["hangs"][0]["hangSeconds"], 7)


class Outputs(Base):
    def test_json_on_stdout_progress_on_stderr(self):
        docs = self.folder("docs")
        write_archive(docs, trace_id(1), stack_doc(["hostOpenDocumentWait"]))
        done = run("--json", "--symbols", BIN, docs)
        self.assertEqual(set(json.loads(done.stdout)), {"hangs", "groups", "skipped", "overLimits", "symbolPath",
                                                         "versions"})
        self.assertIn("triage:", done.stderr)
        quiet = run("--json", "--quiet", docs)
        self.assertEqual(quiet.stderr, "")
        table = run("--quiet", "--symbols", BIN, docs).stdout
        self.assertIn("hostOpenDocumentWait", table)
        self.assertIn("hostapp.cpp:", table)

    def test_demo_journal_fixture(self):
        fixture = os.path.join(SOURCE, "tests", "demo", "fixture")
        report = run_json("--symbols", BIN, fixture)
        # Each scenario folder holds the demo's own meta.json, and the fixture
        # the triage tool's recorded answer: one line each, nothing else refused.
        self.assertEqual(sorted((os.path.basename(os.path.dirname(s["path"])), s["reason"]) for s in report["skipped"]),
                         [(key, "JSON document is not a lagscout report")
                          for key in ("fixture", "freeze", "longhang", "overlimit", "stuck")])
        self.assertEqual(len(report["hangs"]), 3)
        self.assertEqual(len(report["overLimits"]), 1)
        # The fixture was recorded with another build of the host: refused, with the reason.
        host = [f for h in report["hangs"] for f in h["frames"] if f["module"] == "zyn.exe"]
        self.assertTrue(host and all(f["symbols"].startswith("mismatch: ") and f["function"] is None for f in host))
        longhang = [h for h in report["hangs"] if 1 in h["responseTypes"]]
        self.assertEqual(len(longhang), 1)

    def test_html_report_in_chromium(self):
        chromium = shutil.which("chromium") or shutil.which("chromium-browser")
        if not chromium:
            self.fail("headless Chromium is installed")
        docs = self.folder("docs")
        events = []
        for n, (functions, seconds) in enumerate([(["hostOpenDocumentWait"], 7), (["hostOpenDocumentWait"], 9),
                                                  (["hostSaveDocumentWait"], 12)], 1):
            write_archive(docs, trace_id(n), stack_doc(functions + ["hostDescend"]))
            events += [event(trace_id(n), 2, 3), event(trace_id(n), 0, seconds)]
        write_lines(os.path.join(docs, "events.jsonl"), events)
        page = os.path.join(self.folder("html"), "triage.html")
        run("--quiet", "--html", page, "--symbols", BIN, docs)
        profile = self.folder("profile")
        flags = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile]
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            flags.append("--no-sandbox")
        dom = subprocess.run([chromium] + flags + ["--dump-dom", "file://" + os.path.abspath(page)],
                             capture_output=True, text=True, timeout=90).stdout
        self.assertIn("<svg", dom)
        self.assertEqual(dom.count('class="bar"'), 3, "one bar per (group, duration)")
        self.assertIn('data-seconds="12"', dom)
        self.assertEqual(dom.count("class=\"grouprow\""), 2)
        self.assertIn("hostOpenDocumentWait", dom)
        self.assertRegex(dom, r"hostapp\.cpp:\d+")
        self.assertNotIn("http://", dom.replace('xmlns="http://www.w3.org/2000/svg"', ""))


def compact(value):
    """Bytes of value as the library's compact writer makes them: members in
    byte order of their names, no blanks, strings' bytes unchanged (UTF-8 or
    not) but for the quotation mark, the backslash and control characters.
    Strings are given as bytes or str (then UTF-8)."""
    if isinstance(value, dict):
        items = sorted((k.encode("utf-8") if isinstance(k, str) else k, v) for k, v in value.items())
        return b"{" + b",".join(compact(k) + b":" + compact(v) for k, v in items) + b"}"
    if isinstance(value, list):
        return b"[" + b",".join(compact(v) for v in value) + b"]"
    if value is None:
        return b"null"
    if isinstance(value, int):
        return str(value).encode("ascii")
    data = value.encode("utf-8") if isinstance(value, str) else value
    short = {0x22: b'\\"', 0x5C: b"\\\\", 0x08: b"\\b", 0x0C: b"\\f", 0x0A: b"\\n", 0x0D: b"\\r", 0x09: b"\\t"}
    return b'"' + b"".join(short.get(c, b"\\u%04x" % c if c < 0x20 else bytes([c])) for c in data) + b'"'


def write_raw_archive(folder, trace, stack_bytes, crash_bytes=None, name=None):
    path = os.path.join(folder, name or "12.1_zynStackWalkInfo%s.zip" % trace)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("crashinfo.json", crash_bytes if crash_bytes is not None else json.dumps(crash_doc(trace)))
        archive.writestr("stackwalkinfo.json", stack_bytes)
    return path


def strict_json(data):
    """JSON as RFC 8259 has it, in the tool's one form: ASCII (so UTF-8), no NaN
    or Infinity, bytes that are not UTF-8 written as \\udcNN escapes."""
    def refuse(name):
        raise ValueError("%s in the output" % name)
    return json.loads(data.decode("ascii"), parse_constant=refuse)


def jq_reads(data, program="."):
    """What jq makes of a JSON output (None when jq is not installed)."""
    jq = shutil.which("jq")
    if jq is None:
        return None
    done = subprocess.run([jq, "-c", program], input=data, capture_output=True, timeout=60)
    if done.returncode != 0:
        raise AssertionError("jq refused the output: %s" % done.stderr.decode("utf-8", "replace"))
    return json.loads(done.stdout)


DEEP = "[" * 10000 + "]" * 10000
GOOD_TIME = 1797961719.0  # 2026-12-22T17:48:39Z, what the good hang's events record


class EveryInput(Base):
    """A table of inputs that once stopped, hung or misled the tool, each in a
    folder beside one good hang that must still be reported right. Each row
    writes its input into the folder and says what the report must show."""

    def good_hang(self, docs):
        trace = trace_id(500)
        write_archive(docs, trace, stack_doc(["hostOpenDocumentWait", "hostOpenDocument", "hostDescend"]),
                      packed=GOOD_TIME + 2)
        write_lines(os.path.join(docs, "good-events.jsonl"),
                    [dict(event(trace, 2, 3), time=GOOD_TIME), dict(event(trace, 0, 9), time=GOOD_TIME + 6)])
        return trace

    def check_good(self, report, trace):
        hangs = [h for h in report["hangs"] if h["id"] == trace]
        self.assertEqual(len(hangs), 1, [h["id"] for h in report["hangs"]])
        hang = hangs[0]
        self.assertEqual([f["function"] for f in hang["frames"][1:4]],
                         ["hostOpenDocumentWait", "hostOpenDocument", "hostDescend"])
        self.assertEqual((hang["hangSeconds"], hang["responseTypes"]), (9, [0, 2]))
        group = [g for g in report["groups"] if trace in g["hangs"]][0]
        self.assertEqual((group["firstSeen"], group["lastSeen"]), ("2026-12-22T17:48:39Z", "2026-12-22T17:48:45Z"))

    # --- the rows: (name, write(folder) -> None, check(test, report, stdout bytes, folder))

    def row_database_path_in_a_legacy_code_page(self, docs):
        # The library writes a database name's bytes unchanged: here GBK, not UTF-8.
        stack = stack_doc(["hostSaveDocumentWait", "hostSaveDocument"])
        stack["allImage"]["zyn.exe"]["CVData"] = b"\xd6\xd0\xce\xc4.pdb"
        stack["allFrame"].append({"ImageName": b"caf\xe9.dll", "offset": 0x10})
        stack["allImage"][b"caf\xe9.dll"] = {"CVData": b"\xd6\xd0.pdb", "ImagePath": b"C:\\caf\xe9\\caf\xe9.dll",
                                             "ImageSize": "4096", "PdbSig70": "UNKNOW"}
        write_raw_archive(docs, trace_id(501), compact(stack))

        def check(report, out):
            hang = [h for h in report["hangs"] if h["id"] == trace_id(501)][0]
            self.assertEqual([f["function"] for f in hang["frames"][1:3]], ["hostSaveDocumentWait", "hostSaveDocument"])
            self.assertIn(b'"module": "caf\\udce9.dll"', out)  # the document's byte, as its escape
            self.assertEqual(hang["frames"][-1]["module"].encode("utf-8", "surrogateescape"), b"caf\xe9.dll")
            table = run("--quiet", "--symbols", BIN, docs).stdout
            self.assertIn("caf\\xe9.dll+0x10", table)  # escaped where printed
        return check

    def row_scrambled_compressed_data(self, docs):
        path = write_raw_archive(docs, trace_id(502), json.dumps(stack_doc(["hostSaveDocumentWait"])))
        with open(path, "rb") as handle:
            data = bytearray(handle.read())
        with zipfile.ZipFile(path) as archive:
            info = archive.getinfo("stackwalkinfo.json")
        start = info.header_offset + 30 + len(info.filename) + len(info.extra)
        data[start:start + 8] = b"\xff" * 8  # a deflate block of the reserved type
        with open(path, "wb") as handle:
            handle.write(bytes(data))
        return self.skipped_with(os.path.basename(path), "compressed data cannot be unpacked")

    def row_block_info_nested_10000_deep(self, docs):
        with open(os.path.join(docs, "blockinfo.json"), "w") as handle:
            handle.write('{"traceid": "%s", "waitchain": %s}' % (trace_id(503), DEEP))
        return self.skipped_with("blockinfo.json", "nested too deeply")

    def row_journal_line_nested_10000_deep(self, docs):
        with open(os.path.join(docs, "journal.jsonl"), "w") as handle:
            handle.write(json.dumps(event(trace_id(504), 2, 3)) + "\n" + DEEP + "\n")
        return self.skipped_with("journal.jsonl", "1 damaged line(s), the rest read; first: line 2: the line is nested too deeply")

    def row_archive_member_nested_10000_deep(self, docs):
        path = write_raw_archive(docs, trace_id(505), '{"allFrame": %s}' % DEEP)
        return self.skipped_with(os.path.basename(path), "stackwalkinfo.json is nested too deeply")

    def row_event_time_1e300(self, docs):
        with open(os.path.join(docs, "late.jsonl"), "w") as handle:
            handle.write(json.dumps(dict(event(trace_id(506), 2, 3), time=1e300)) + "\n")
            handle.write(json.dumps(dict(event(trace_id(506), 0, 5), time=GOOD_TIME)) + "\n")
        return self.skipped_with("late.jsonl", "line 1: time 1e+300 is not a date")

    def row_skipped_file_named_in_bytes(self, docs):
        with open(os.path.join(docs.encode(), b"notes-\xff.txt"), "w") as handle:
            handle.write("nothing\n")

        def check(report, out):
            self.assertIn(b'"path": "' + os.path.join(docs.encode(), b"notes-\\udcff.txt") + b'"', out)
            paths = [s["path"].encode("utf-8", "surrogateescape") for s in report["skipped"]]
            self.assertIn(os.path.join(docs.encode(), b"notes-\xff.txt"), paths)
            page = os.path.join(docs + "-html", "report.html")
            os.makedirs(os.path.dirname(page), exist_ok=True)
            run("--quiet", "--html", page, "--symbols", BIN, docs)
            with open(page, encoding="utf-8") as handle:
                self.assertIn("notes-\\xff.txt: not a lagscout report", handle.read())
        return check

    def row_named_pipe_as_block_info(self, docs):
        os.mkfifo(os.path.join(docs, "blockinfo.json"))
        return self.skipped_with("blockinfo.json", "not a regular file")

    def row_recovery_time_1e999(self, docs):
        write_lines(os.path.join(docs, "huge.jsonl"), [event(trace_id(507), 2, 3), event(trace_id(507), 0, "1e999")])
        write_archive(docs, trace_id(507), stack_doc(["hostPrintDocumentWait"]))

        def check(report, out):
            hang = [h for h in report["hangs"] if h["id"] == trace_id(507)][0]
            self.assertEqual((hang["hangSeconds"], hang["recovered"]), (None, False))
            self.assertNotIn(b"Infinity", out)
        return check

    def row_block_info_copied_three_days_later(self, docs):
        # A hang of the good one's chain whose block-info document and unpacked
        # documents record no time: their files' dates (three days on) must not
        # move "last seen"; its journal events say when it happened.
        trace = trace_id(508)
        with open(os.path.join(docs, "blockinfo.json"), "w") as handle:
            json.dump({"app": "zyn", "resptype": "1", "resptime": "8", "traceid": trace,
                       "waitchain": [{"isDeadLock": "false"}]}, handle)
        unpacked = os.path.join(docs, "12.1_zynStackWalkInfo%s" % trace)
        os.makedirs(unpacked)
        with open(os.path.join(unpacked, "stackwalkinfo.json"), "w") as handle:
            json.dump(stack_doc(["hostOpenDocumentWait", "hostOpenDocument", "hostDescend"]), handle)
        with open(os.path.join(unpacked, "crashinfo.json"), "w") as handle:
            json.dump(crash_doc(trace), handle)
        write_lines(os.path.join(docs, "other-events.jsonl"),
                    [dict(event(trace, k, s), time=GOOD_TIME + 1 + k) for k, s in ((2, 3), (1, 8), (0, 12))])
        later = GOOD_TIME + 3 * 86400
        for path in (os.path.join(docs, "blockinfo.json"), os.path.join(unpacked, "stackwalkinfo.json"),
                     os.path.join(unpacked, "crashinfo.json")):
            os.utime(path, (later, later))

        def check(report, out):
            group = [g for g in report["groups"] if trace in g["hangs"]][0]
            self.assertIn(trace_id(500), group["hangs"])
            self.assertEqual(group["lastSeen"], "2026-12-22T17:48:45Z")
        return check

    def skipped_with(self, name, reason):
        def check(report, out):
            reasons = [s["reason"] for s in report["skipped"] if os.path.basename(s["path"]) == name]
            self.assertEqual(len(reasons), 1, report["skipped"])
            self.assertIn(reason, reasons[0])
        return check

    def test_table(self):
        rows = sorted(name for name in dir(self) if name.startswith("row_"))
        for name in rows:
            with self.subTest(name[4:]):
                docs = self.folder(name[4:])
                trace = self.good_hang(docs)
                check = getattr(self, name)(docs)
                try:
                    done = subprocess.run([sys.executable, os.path.join(SOURCE, "triage", "triage.py"), "--json",
                                           "--quiet", "--html", docs + ".html", "--symbols", BIN, docs],
                                          capture_output=True, timeout=120)
                except subprocess.TimeoutExpired:
                    self.fail("the tool did not end within 120 s")
                self.assertEqual(done.returncode, 0, done.stderr.decode("utf-8", "replace")[-2000:])
                report = strict_json(done.stdout)
                counted = jq_reads(done.stdout, "[(.hangs | length), (.skipped | length)]")
                if counted is not None:
                    self.assertEqual(counted, [len(report["hangs"]), len(report["skipped"])])
                self.check_good(report, trace)
                check(report, done.stdout)

    def test_documents_the_library_can_write_read_back(self):
        # Stack-walk documents shaped as the native fuzzer makes them: UTF-8
        # texts of any characters (control characters escaped), database
        # names of any bytes, 64-bit offsets, 32-bit sizes.
        import random
        rng = random.Random(19)

        def text(limit, raw=False):
            if raw:
                return bytes(rng.randrange(256) for _ in range(rng.randrange(limit)))
            return "".join(chr(rng.choice([rng.randrange(0x20), rng.randrange(0x20, 0x7f), rng.randrange(0xa0, 0xd800),
                                           rng.randrange(0xe000, 0x110000)])) for _ in range(rng.randrange(limit)))
        docs = self.folder("docs")
        trace = self.good_hang(docs)
        for n in range(200):
            images = {}
            for _ in range(rng.randrange(7)):
                images[text(16)] = {"CVData": text(24, raw=rng.random() < 0.5), "ImagePath": text(40),
                                    "ImageSize": str(rng.randrange(1 << 32)), "PdbSig70": text(40)}
            names = list(images) + [text(24)]
            frames = []
            for _ in range(rng.randrange(9)):
                name = rng.choice(names)
                size = int(images[name]["ImageSize"]) if name in images else 1 << 64
                frames.append({"ImageName": name, "offset": rng.randrange(max(1, min(size, 1 << 64)))})
            stack = {"allFrame": frames or None, "allImage": images or None, "chainid": text(40),
                     "chainmodule": text(24), "errInfo": text(40)}
            write_raw_archive(docs, trace_id(1000 + n), compact(stack), compact(crash_doc(trace_id(1000 + n))))
        done = subprocess.run([sys.executable, os.path.join(SOURCE, "triage", "triage.py"), "--json", "--quiet",
                               "--symbols", BIN, docs], capture_output=True, timeout=300)
        self.assertEqual(done.returncode, 0, done.stderr[-2000:])
        report = strict_json(done.stdout)
        self.check_good(report, trace)
        self.assertEqual(report["skipped"], [])
        self.assertEqual(len(report["hangs"]), 201)


class JsonOfBytes(Base):
    """Folder and file names hold bytes that are not UTF-8: --json stays strict
    JSON for every reader, the bytes written as \\udcNN and recoverable, and the
    store report's JSON follows the same convention."""

    def test_folder_and_file_names_in_bytes(self):
        root = self.folder("docs")
        folder = os.path.join(root.encode(), b"hangs-\xff\xfe")
        os.makedirs(folder)
        docs = os.fsdecode(folder)
        trace = trace_id(70)
        archive = write_archive(docs, trace, stack_doc(HOST_CHAIN))
        named = os.path.join(folder, b"12.1_zynStackWalkInfo" + trace.encode() + b"-\xe9t\xe9.zip")
        os.rename(os.fsencode(archive), named)
        with open(os.path.join(folder, b"notes-\x81.txt"), "w") as handle:
            handle.write("nothing\n")
        done = subprocess.run([sys.executable, os.path.join(SOURCE, "triage", "triage.py"), "--json", "--quiet",
                               "--symbols", BIN, docs], capture_output=True, timeout=300)
        self.assertEqual(done.returncode, 0, done.stderr[-2000:])
        report = strict_json(done.stdout)  # ASCII, so UTF-8; Python's reader takes it whole
        (hang,) = report["hangs"]
        self.assertEqual(recover(hang["source"]), named)
        self.assertEqual([recover(s["path"]) for s in report["skipped"]], [os.path.join(folder, b"notes-\x81.txt")])
        self.assertEqual([f["function"] for f in hang["frames"] if f["module"] == "zyn.exe"], HOST_CHAIN)
        self.assertIn(b"hangs-\\udcff\\udcfe", done.stdout)
        read = jq_reads(done.stdout, "[.hangs[0].id, (.groups | length), .skipped[0].reason]")
        if read is not None:
            self.assertEqual(read, [trace, 1, report["skipped"][0]["reason"]])

    def test_one_convention_for_both_reports(self):
        from lagtriage import jsonbytes, report
        from lagtriage.store import report as storereport
        import io
        kept = b"C:\\caf\xe9\\\xd6\xd0.pdb".decode("utf-8", "surrogateescape")
        for label, value, expected in (
                ("kept bytes", kept, b"C:\\caf\xe9\\\xd6\xd0.pdb"),
                ("characters beyond ASCII", "\u4e2d\u6587 \U0001f600", "\u4e2d\u6587 \U0001f600".encode()),
                # A document's own escape naming no character is not a byte.
                ("lone high surrogate", "a\ud800b", "a\ufffdb".encode()),
                ("a pair of lone surrogates", "\ud83d\ude00", "\ufffd\ufffd".encode()),
                ("a backslash before text", "\\udcff", b"\\udcff")):
            with self.subTest(label):
                data = {"groups": [{"signature": value, "count": 1}], "skipped": [{"path": value}]}
                folder_text = report.json_bytes(data)
                out = io.StringIO()
                storereport.to_json(data, out)
                # The store's report is written group by group, so its layout
                # differs; every text in it is spelled as the folder report's.
                store_text = out.getvalue().encode("ascii")
                self.assertEqual(strict_json(store_text), strict_json(folder_text))
                spelled = jsonbytes.dumps(value).encode("ascii")
                self.assertEqual(store_text.count(spelled), folder_text.count(spelled))
                self.assertEqual(folder_text.count(spelled), 2)
                back = strict_json(folder_text)
                self.assertEqual(recover(back["skipped"][0]["path"]), expected)
                self.assertEqual(back, json.loads(jsonbytes.dumps(data)))
                read = jq_reads(folder_text, ".groups[0].count")
                if read is not None:
                    self.assertEqual(read, 1)


def recover(text):
    return text.encode("utf-8", "surrogateescape")


class SignatureAcrossBuilds(unittest.TestCase):
    """One chain is one group whichever compiler built it and whichever debug
    format named it."""

    def test_inlining_and_spellings(self):
        from lagtriage.analysis import signature
        from lagtriage.records import Frame, InlinedCall

        def frame(function, *inlined_into):
            return Frame("zyn.exe", 0x1000, "0x1000", function, "a.cpp", 1, [InlinedCall(f, "a.cpp", 2) for f in inlined_into],
                         "ok")
        dwarf = [frame("(anonymous namespace)::ScriptRunner::step(QString const&)"),
                 frame("(anonymous namespace)::ScriptRunner::run(QString const&, QString const&)"),
                 frame("main")]
        inlined = [frame("(anonymous namespace)::ScriptRunner::step(QString const&)",
                         "(anonymous namespace)::ScriptRunner::run(QString const&, QString const&)"), frame("main")]
        pdb = [frame("`anonymous namespace'::ScriptRunner::step"), frame("`anonymous namespace'::ScriptRunner::run"),
               frame("main")]
        msvc = [frame("void __cdecl `anonymous namespace'::ScriptRunner::step(class QString const &)"),
                frame("void __cdecl `anonymous namespace'::ScriptRunner::run(class QString const &,class QString const &)"),
                frame("int __cdecl main(int,char * *)")]
        expected = "(anonymous namespace)::ScriptRunner::step | (anonymous namespace)::ScriptRunner::run | main"
        for name, frames in (("DWARF", dwarf), ("inlined", inlined), ("PDB", pdb), ("MSVC names", msvc)):
            self.assertEqual(signature(frames), expected, name)
        templates = [frame("QList<std::pair<int, int> >::append(std::pair<int, int> const&)")]
        self.assertEqual(signature(templates), signature([frame("class QList<struct std::pair<int,int> >::append")]))
        self.assertNotEqual(signature(dwarf), signature(dwarf[1:]))


class SymbolStatusText(unittest.TestCase):
    # A frame's status is a kind and a reason, written as one text (the JSON's
    # "symbols", the store's frames): every text reads back as itself.
    CASES = [
        ("ok", "OK", ""), ("system", "SYSTEM", ""), ("no build identity recorded", "NO_IDENTITY", ""),
        ("not found", "NOT_FOUND", ""),
        ("not found: server x answered 404; server y timed out", "NOT_FOUND", "server x answered 404; server y timed out"),
        ("mismatch: a.pdb has build identity A1, its image records B2", "MISMATCH",
         "a.pdb has build identity A1, its image records B2"),
        ("no debug information: z.exe is stripped: and more", "NO_DEBUG_INFORMATION", "z.exe is stripped: and more"),
        ("no function: the symbolizer did not answer in 60 s", "NO_FUNCTION", "the symbolizer did not answer in 60 s"),
        ("not symbolized", "NOT_SYMBOLIZED", ""), ("unknown", "UNKNOWN", ""),
        ("ok: ", "OTHER", "ok: "), ("mismatch:no blank", "OTHER", "mismatch:no blank"), ("", "OTHER", ""),
        ("not in the triage tool's report", "OTHER", "not in the triage tool's report"),
    ]

    def test_kind_and_reason_of_each_text(self):
        from lagtriage.records import Frame, SymbolKind, SymbolStatus, as_json
        for text, kind, reason in self.CASES:
            with self.subTest(text=text):
                status = SymbolStatus.parse(text)
                self.assertEqual((status.kind, status.reason), (SymbolKind[kind], reason))
                self.assertEqual(str(status), text)
                frame = Frame.from_json({"module": "zyn.exe", "offset": 16, "symbols": text})
                self.assertEqual(as_json(frame)["symbols"], text)


class HtmlLayout(Base):
    def test_legend_and_the_stack_stays_on_the_page(self):
        chromium = shutil.which("chromium") or shutil.which("chromium-browser")
        if not chromium:
            self.fail("headless Chromium is installed")
        docs = self.folder("docs")
        events = []
        long_reason = os.path.join(self.folder("a" * 60), "b" * 80)
        for n, functions in enumerate([["hostOpenDocumentWait"], ["hostSaveDocumentWait"]], 1):
            stack = stack_doc(functions + ["hostDescend"])
            stack["allFrame"].append({"ImageName": "other.dll", "offset": 0x20})
            stack["allImage"]["other.dll"] = {"CVData": "", "ImagePath": "Z:" + long_reason.replace("/", "\\"),
                                              "ImageSize": "4096", "PdbSig70": "X" * 33}
            write_archive(docs, trace_id(n), stack)
            events += [event(trace_id(n), 2, 3), event(trace_id(n), 0, 7 + n)]
        write_lines(os.path.join(docs, "events.jsonl"), events)
        shutil.copy(HOST, os.path.join(os.path.dirname(long_reason), "other.dll"))
        page = os.path.join(self.folder("html"), "triage.html")
        run("--quiet", "--html", page, "--symbols", BIN, "--symbols", os.path.dirname(long_reason), docs)
        with open(page, encoding="utf-8") as handle:
            text = handle.read()
        self.assertIn("has build identity", text)  # the long reason the column has to hold
        measure = ("<pre id='measured'></pre><script>var r={page:document.documentElement.scrollWidth,"
                   "view:window.innerWidth,cells:[],legend:[]};"
                   "document.querySelectorAll('td.symbols').forEach(function(c){r.cells.push(c.getBoundingClientRect().right)});"
                   "document.querySelectorAll('.legend li').forEach(function(l){r.legend.push([l.textContent,"
                   "getComputedStyle(l.querySelector('.swatch')).backgroundColor])});"
                   "document.querySelectorAll('rect.bar').forEach(function(b){r.legend.push(['bar '+b.dataset.group,"
                   "getComputedStyle(b).fill])});"
                   "document.getElementById('measured').textContent=JSON.stringify(r);</script>")
        with open(page, "w", encoding="utf-8") as handle:
            handle.write(text.replace("</body>", measure + "</body>"))
        profile = self.folder("profile")
        flags = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--window-size=1000,800", "--user-data-dir=" + profile]
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            flags.append("--no-sandbox")
        dom = subprocess.run([chromium] + flags + ["--dump-dom", "file://" + os.path.abspath(page)],
                             capture_output=True, text=True, timeout=90).stdout
        import html as html_text
        found = re.search(r"<pre id=\"measured\">(.*?)</pre>", dom, re.S)
        self.assertTrue(found, dom[-500:])
        layout = json.loads(html_text.unescape(found.group(1)))
        self.assertLessEqual(layout["page"], layout["view"], "the page is wider than the window: %s" % layout)
        self.assertTrue(layout["cells"] and max(layout["cells"]) <= layout["view"], layout)
        legend = [entry for entry in layout["legend"] if not entry[0].startswith("bar ")]
        bars = dict(entry for entry in layout["legend"] if entry[0].startswith("bar "))
        self.assertEqual(len(legend), 2, layout["legend"])
        for number, (label, colour) in enumerate(legend, 1):
            self.assertTrue(label.startswith("group %d: host" % number), label)
            self.assertEqual(colour, bars["bar %d" % number])


class LargeInputs(Base):
    """Inputs far larger than any document: each read stops at its bound with
    a clear line, and the tool's peak memory (its own accounting, printed)
    stays far below the input's size."""

    def peak(self, *inputs):
        done = run("--json", "--symbols", BIN, *inputs)
        found = re.search(r"peak RSS ([0-9.]+) MiB", done.stderr)
        self.assertTrue(found, done.stderr)
        return json.loads(done.stdout), float(found.group(1))

    def test_bounds(self):
        docs = self.folder("docs")
        trace = EveryInput.good_hang(self, docs)
        mib = 1 << 20
        with zipfile.ZipFile(os.path.join(docs, "12.1_zynStackWalkInfo%s.zip" % trace_id(600)), "w",
                             zipfile.ZIP_DEFLATED) as archive:
            with archive.open("stackwalkinfo.json", "w", force_zip64=True) as member:
                member.write(b'{"allFrame": [], "errInfo": "')
                block = b" " * mib
                for _ in range(1024):
                    member.write(block)
                member.write(b'"}')
        with open(os.path.join(docs, "one-line.jsonl"), "wb") as handle:
            handle.write(b'{"name": "stability_procmonresponse", "fields": {"x": "')
            for _ in range(200):
                handle.write(b"y" * mib)
            handle.write(b'"}}\n')
            handle.write(json.dumps(event(trace_id(601), 2, 3)).encode() + b"\n")
        big = os.path.join(docs, "big")
        os.makedirs(big)
        with open(os.path.join(big, "stackwalkinfo.json"), "wb") as handle:
            handle.write(b'{"allFrame": [')
            for _ in range(200):
                handle.write(b'{"ImageName": "zyn.exe", "offset": 1},' * (mib // 38))
            handle.write(b'{"ImageName": "zyn.exe", "offset": 1}]}')
        report, peak = self.peak(docs)
        print("\n  peak RSS %.1f MiB over a member of 1 GiB, a line of 200 MiB and a document of 200 MiB" % peak)
        EveryInput.check_good(self, report, trace)
        reasons = {os.path.basename(s["path"]): s["reason"] for s in report["skipped"]}
        self.assertIn("unpacks to 1073741855 bytes, more than the 8388608 read",
                      reasons["12.1_zynStackWalkInfo%s.zip" % trace_id(600)])
        self.assertIn("line 1: longer than 8388608 bytes: not read", reasons["one-line.jsonl"])
        self.assertIn("larger than 8388608 bytes: not read", reasons["stackwalkinfo.json"])
        self.assertLess(peak, 300, "peak memory follows the input")

    def test_a_document_of_100000_frames(self):
        # One such document took 299 MiB (a good hang alone: 60 MiB), every
        # frame symbolized, kept and written out. A document holds at most the
        # 50 frames the library writes; of a longer one the innermost 50 are
        # read and every output says how many more it listed.
        docs = self.folder("docs")
        trace = EveryInput.good_hang(self, docs)
        alone, alone_peak = self.peak(docs)
        stack = stack_doc(HOST_CHAIN)
        deep = stack["allFrame"][3]
        stack["allFrame"] += [dict(deep, offset=deep["offset"] + n % 40) for n in range(100000 - len(stack["allFrame"]))]
        write_archive(docs, trace_id(610), stack, packed=GOOD_TIME + 3)
        write_lines(os.path.join(docs, "deep-events.jsonl"), [event(trace_id(610), 2, 3), event(trace_id(610), 0, 7)])
        report, peak = self.peak(docs)
        print("\n  peak RSS %.1f MiB with a document of 100,000 frames beside the good hang, %.1f MiB for the good "
              "hang alone" % (peak, alone_peak))
        EveryInput.check_good(self, report, trace)
        self.assertEqual(len(alone["hangs"]), 1)
        (hang,) = [h for h in report["hangs"] if h["id"] == trace_id(610)]
        self.assertEqual((len(hang["frames"]), hang["framesLeftOut"]), (50, 100000 - 50))
        self.assertEqual([f["function"] for f in hang["frames"][1:4]], HOST_CHAIN)
        self.assertTrue(all(f["function"] == "hostDescend" for f in hang["frames"][4:]), hang["frames"][4:])
        self.assertEqual([h["framesLeftOut"] for h in report["hangs"] if h["id"] != trace_id(610)], [0])
        done = run("--symbols", BIN, "--html", os.path.join(docs + "-page.html"), docs)
        self.assertIn("... 99950 more frame(s) in the document were not read (the library writes at most 50)",
                      done.stdout)
        self.assertIn("1 stack-walk document(s) listed more than 50 frames", done.stderr)
        with open(docs + "-page.html", encoding="utf-8") as handle:
            self.assertIn("99950 more frame(s) in the document were not read", handle.read())
        store = os.path.join(self.folder("store"), "hangs.db")
        done = run("ingest", "--store", store, "--symbols", BIN, docs)
        self.assertIn("1 stack-walk document(s) listed more than 50 frames", done.stderr)
        import sqlite3
        with sqlite3.connect(store) as database:
            stored = dict(database.execute("SELECT hang_id, frames FROM hang_frames"))
        self.assertEqual(len(json.loads(stored[trace_id(610)])), 50)

    def test_memory_of_waiting_hangs(self):
        # Hangs whose recovery may still come wait until the end of the input:
        # what each keeps is printed for 1,000 and 10,000 of them.
        figures = []
        for count in (1000, 10000):
            docs = self.folder("docs%d" % count)
            stack = json.dumps(stack_doc(["hostOpenDocumentWait", "hostOpenDocument", "hostDescend"], extra_depth=15))
            with open(os.path.join(docs, "journal.jsonl"), "w") as handle:
                for n in range(count):
                    crash = json.dumps(crash_doc(trace_id(n)))
                    handle.write(json.dumps({"src": "vintrasdk", "call": "apm_bufFileReport", "t": 1797961719859 + n,
                                             "args": {"archiveName": "12.1_zyn%s%s.zip" % ("StackWalkInfo", trace_id(n)),
                                                      "documents": {"crashinfo.json": crash,
                                                                    "stackwalkinfo.json": stack}}}) + "\n")
                    handle.write(json.dumps(event(trace_id(n), 2, 3)) + "\n")
            report, peak = self.peak(docs)
            self.assertEqual(sum(g["count"] for g in report["groups"]), count)
            figures.append(peak)
        print("\n  peak RSS %.1f MiB at 1,000 waiting hangs, %.1f MiB at 10,000 (%.2f MiB per 1,000 more)" % (
            figures[0], figures[1], (figures[1] - figures[0]) / 9))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[4:])
