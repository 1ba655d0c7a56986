"""Symbols for frames given as module + offset.

A module is looked up by its identity, never by its name alone: the CodeView
signature (GUID and age) that the document's image list records must equal
the one of the image found in the symbol path. The symbol path is a list of
folders, each either plain (the image itself, found by name regardless of
case) or laid out as a symbol store: <pdbname>/<SIGNATURE><AGE>/<file>, where
images without a database name are stored under their own file name. With no
folders given, the path comes from _NT_SYMBOL_PATH as Windows debuggers read
it. A module the folders do not name is asked of the symbol servers of
srv*/symsrv* elements (symsrv.py), into their cache, which is then read like
any store; offline, servers are left out.

Function, file and line come from llvm-symbolizer: one long-lived process per
symbol file, named on its command line (--obj), fed bare addresses in batches
on its standard input, answering one JSON line each that repeats the address
asked. No path travels through the exchange, so no name of a folder can shift
it, and when an answer does not repeat its question, none of that batch's
answers names a frame (they say why) and the next batch gets a new process. COFF wants a virtual address,
so an offset (an RVA) is added to the image base from the image's header.

Where the debug information lives is decided when the image is matched: for
an image that names a program database, that database (beside the image or
at its recorded path), whatever else the image holds, and only when its GUID
and age are the image's (the symbolizer is then handed exactly that file);
else DWARF in the image; <image>.debug (or the name in its .gnu_debuglink)
beside a stripped image, when it carries the image's identity (handed to the
symbolizer itself: same sections, the DWARF and the full symbol table, where
the stripped image would give C++ functions unqualified); the image's own
symbol table. An image of the right identity without any of these gets "no debug
information: <why>", a debug file of another build "mismatch: <why>", so no
frame shows "ok" without a name unless the symbols were read and hold no
function there (then the frame says that).

Results are cached by (image, offset).
"""
import collections
import json
import os
import posixpath
import select
import shutil
import subprocess
import tempfile
import time

from . import pdblines, pe, symsrv

SYSTEM_MARKERS = ("c:\\windows\\", "c:/windows/")
BATCH = 200
# Symbolizer processes kept at once (each holds one file's debug information).
LIVE_PROCESSES = 8
NO_IDENTITY = "no build identity recorded"


def is_system_path(path):
    """The library's own filter: a path inside C:\\Windows\\ is the system's."""
    lowered = (path or "").lower()
    return any(marker in lowered for marker in SYSTEM_MARKERS)


def shown(text):
    """Text for people: bytes that are not UTF-8 (file names keep them as
    surrogate escapes) written as \\xNN, so every output can encode it."""
    try:
        raw = text.encode("utf-8", "surrogateescape")
    except UnicodeEncodeError:
        return text.encode("utf-8", "backslashreplace").decode("utf-8")
    return raw.decode("utf-8", "backslashreplace")


class ModuleMatch:
    """The outcome of looking a module up: status text and the image to use."""

    def __init__(self, status, image=None):
        self.status = status
        self.image = image


class SymbolPath:
    def __init__(self, folders, origin="--symbols", left_out=(), fetcher=None):
        self.folders = [os.path.abspath(f) for f in folders]
        self.origin = origin
        self.left_out = list(left_out)
        # Asks symbol servers for what the folders do not hold (symsrv.Fetcher).
        self.fetcher = fetcher
        self._listings = {}
        self._images = {}
        self._matches = {}
        self._links = None

    @classmethod
    def from_options(cls, folders, environment=None, offline=False, limits=None, say=None):
        """The --symbols values given (each a folder, or symbol path elements
        such as srv*<cache>*<server>), else _NT_SYMBOL_PATH. Offline, servers
        are left out and nothing is downloaded."""
        origin = "--symbols"
        if folders:
            values = folders
        else:
            value = (os.environ if environment is None else environment).get("_NT_SYMBOL_PATH")
            if not value:
                return cls([], "none")
            values, origin = [value], "_NT_SYMBOL_PATH"
        found, chains, left_out = [], [], []
        for value in values:
            if origin == "--symbols" and symsrv.is_url(value):
                value = "srv*" + value
            elif origin == "--symbols" and (os.path.isdir(value) or "*" not in value):
                found.append(value)  # a folder, whatever characters its name holds
                continue
            more, servers, left = symsrv.parse_elements(value, offline=offline)
            found += more
            chains += servers
            left_out += left
        path = cls(found, origin, left_out)
        if chains:
            path.fetcher = symsrv.Fetcher(chains, limits, say, find_local=path._local_image)
        return path

    def describe(self):
        """What the output says of the path used: {"from", "folders", "leftOut"}
        and, with servers to ask, "servers" (each with the cache it fills)."""
        used = {"from": self.origin, "folders": [shown(f) for f in self.folders],
                "leftOut": [shown(e) for e in self.left_out]}
        if self.fetcher is not None:
            used["servers"] = [{"server": shown(s), "cache": shown(c.cache)}
                               for c in self.fetcher.chains for s in c.servers]
        return used

    def _local_image(self, name, signature):
        for candidate in self.candidates(name, "", signature):
            image = pe.read_image(candidate)
            if image is not None and (image.signature or "").upper() == signature.upper():
                return candidate
        return None

    def _askable(self, found):
        return self.fetcher is not None and found.status not in ("ok", "system", NO_IDENTITY)

    def prefetch(self, modules):
        """Asks the servers, a few at once, for the modules ((name, path,
        pdb name, signature)...) the folders do not name, before match() needs them."""
        wanted = []
        for name, path, pdb_name, signature in modules:
            if self.fetcher is None or (name.lower(), (signature or "").upper()) in self._matches:
                continue
            if self._askable(self._match(name, path, pdb_name, signature)):
                wanted.append((name, pdb_name or "", signature))
        if wanted:
            self.fetcher.prefetch(wanted)
            self._listings.clear()

    def _with_servers(self, found, name, path, pdb_name, signature):
        """A module the folders did not name, after asking the servers."""
        fetched, reasons = self.fetcher.fetch(name, pdb_name or "", signature)
        if fetched:
            self._listings.clear()  # the cache holds new entries
            found = self._match(name, path, pdb_name, signature)
        if found.status == "ok" or not reasons:
            return found
        said = "; ".join(reasons)
        if found.status != "not found":
            return ModuleMatch(found.status + "; " + said)
        if any(r.startswith("mismatch: ") for r in reasons):
            return ModuleMatch("mismatch: " + "; ".join(r[len("mismatch: "):] if r.startswith("mismatch: ") else r
                                                        for r in reasons))
        return ModuleMatch("not found: " + said)

    def _listing(self, folder):
        if folder not in self._listings:
            try:
                self._listings[folder] = {name.lower(): name for name in os.listdir(folder)}
            except OSError:
                self._listings[folder] = {}
        return self._listings[folder]

    def _find(self, folder, name):
        actual = self._listing(folder).get(name.lower())
        return os.path.join(folder, actual) if actual else None

    def _image(self, path):
        if path not in self._images:
            self._images[path] = pe.read_image(path)
        return self._images[path]

    def candidates(self, name, pdb_name, signature):
        """Paths of images that could be this module, store entries first."""
        # The document keeps the database path as the linker wrote it (lld
        # writes '/'); the store is keyed by its last element.
        pdb_name = pe.last_path_element(pdb_name or "")
        found = []
        for folder in self.folders:
            for store_name in [n for n in (pdb_name, name) if n]:
                store = self._find(folder, store_name)
                # Stores write an age of 0, which the documents leave out.
                for key in dict.fromkeys((signature.upper(), symsrv.store_key(signature))) if signature else ():
                    entry = self._find(store, key) if store and os.path.isdir(store) else None
                    if entry and os.path.isdir(entry):
                        image = self._find(entry, name)
                        if image and os.path.isfile(image):
                            found.append(image)
            plain = self._find(folder, name)
            if plain and os.path.isfile(plain):
                found.append(plain)
        return found

    def match(self, name, path, pdb_name, signature):
        key = (name.lower(), (signature or "").upper())
        if key not in self._matches:
            found = self._match(name, path, pdb_name, signature)
            if self._askable(found):
                found = self._with_servers(found, name, path, pdb_name, signature)
            self._matches[key] = found
        return self._matches[key]

    def _match(self, name, path, pdb_name, signature):
        if is_system_path(path):
            return ModuleMatch("system")
        recorded = (signature or "").upper()
        if not recorded or recorded == "UNKNOW":
            return ModuleMatch(NO_IDENTITY)
        candidates = self.candidates(name, pdb_name, signature)
        if not candidates:
            return ModuleMatch("not found")
        reasons, without_symbols = [], None
        for candidate in candidates:
            image = self._image(candidate)
            where = shown(candidate)
            if image is None:
                reasons.append("%s is not a readable PE image" % where)
            elif image.signature is None:
                reasons.append("%s carries no build identity, the document records %s" % (where, recorded))
            elif image.signature.upper() != recorded:
                reasons.append("%s has build identity %s, the document records %s" % (
                    where, image.signature, recorded))
            else:
                source, problem = self._symbol_source(candidate, image)
                if source is not None:
                    image.symbol_source = source
                    return ModuleMatch("ok", image)
                without_symbols = without_symbols or problem
        if without_symbols:
            return ModuleMatch(without_symbols)
        return ModuleMatch("mismatch: " + "; ".join(reasons[:2]))

    def _symbol_source(self, image_path, image):
        """(file to symbolize from, None), or (None, status saying why there is none)."""
        folder, where = os.path.dirname(image_path), shown(image_path)
        if image.pdb_name and image.pdb_name.lower().endswith(".pdb"):
            # The symbolizer takes names from an image's program database
            # whenever it finds one, before any DWARF the image holds (clang and
            # lld images carry the C runtime's DWARF beside their CodeView
            # record), and without a database it names nothing from the DWARF
            # either. So the database is checked whatever else the image holds.
            return self._database_source(folder, where, image_path, image)
        if image.has_dwarf:
            return image_path, None
        names = [n for n in (image.debuglink, os.path.basename(image_path) + ".debug") if n]
        refused = None
        for name in dict.fromkeys(names):
            debug = self._find(folder, name)
            if not debug or not os.path.isfile(debug):
                continue
            split = pe.read_image(debug)
            if split is None:
                refused = refused or "mismatch: %s is not a readable debug file" % shown(debug)
            elif split.signature != image.signature or split.image_base != image.image_base:
                refused = refused or "mismatch: %s has build identity %s, its image records %s" % (
                    shown(debug), split.signature or "none", image.signature)
            elif not split.has_dwarf:
                refused = refused or "no debug information: %s holds no DWARF" % shown(debug)
            else:
                return debug, None
        if refused:
            return None, refused
        if image.debuglink:
            return None, "no debug information: %s is stripped and its debug file %s is not beside it" % (
                where, shown(image.debuglink))
        if image.symbols:
            return image_path, None  # names from the image's symbol table, no lines
        return None, "no debug information: %s holds no DWARF, debug link, program database or symbol table" % where

    def _database_source(self, folder, where, image_path, image):
        beside = self._find(folder, image.pdb_name)
        recorded = image.pdb_path if image.pdb_path and os.path.isfile(image.pdb_path) else None
        database = beside or recorded
        if not database:
            return None, "no debug information: its program database %s is neither beside %s nor at %s" % (
                shown(image.pdb_name), where, shown(image.pdb_path))
        identities = pe.pdb_identities(database)
        if image.signature.upper() not in {i.upper() for i in identities}:
            return None, "mismatch: %s has build identity %s, its image records %s" % (
                shown(database), "/".join(sorted(identities)) or "none readable", image.signature)
        # The symbolizer looks for the database by itself: the exact name
        # beside the image, else the path the image records. When that is not
        # the file just checked (a name that differs in case, another build at
        # the recorded path), it is handed a folder where the name leads there.
        exact = os.path.join(folder, image.pdb_name)
        own = exact if os.path.exists(exact) else (
            image.pdb_path if image.pdb_path and os.path.exists(image.pdb_path) else None)
        image.database = database
        if own is not None and os.path.realpath(own) == os.path.realpath(database):
            return image_path, None
        try:
            return self._linked(image_path, database, image.pdb_name), None
        except OSError as error:
            return None, "no debug information: %s cannot be handed its database %s (%s)" % (
                where, shown(database), error.strerror or error)

    def _linked(self, image_path, database, pdb_name):
        """The image in a folder of its own beside a link named pdb_name to database."""
        if self._links is None:
            self._links = tempfile.TemporaryDirectory(prefix="lagtriage-symbols-")
        folder = os.path.join(self._links.name, str(len(os.listdir(self._links.name))))
        os.mkdir(folder)
        image = os.path.join(folder, os.path.basename(image_path))
        os.symlink(os.path.abspath(image_path), image)
        os.symlink(os.path.abspath(database), os.path.join(folder, pdb_name))
        return image


class SymbolizerError(RuntimeError):
    pass


class OutOfStep(Exception):
    """An answer that does not repeat its question's address."""


class NoAnswer(Exception):
    """The symbolizer did not answer a whole exchange (it stopped answering, or
    ended); answered holds the answers it gave before that, in order."""

    def __init__(self, text, answered):
        Exception.__init__(self, text)
        self.answered = answered


# What one exchange may leave unread without a line feed: far above the
# longest answer (an address inlined a hundred deep), so only a stuck or
# foreign program reaches it.
MAX_PENDING_ANSWER = 16 << 20
# How long a symbolizer told to end (its input closed) is given to exit.
CLOSE_WAIT = 5.0


class _Session:
    """One llvm-symbolizer process for one symbol file, named on its command line.
    Every exchange is bounded: the questions are written and the answers read
    without blocking, against a deadline."""

    def __init__(self, program, path):
        self.path = path
        self.program = program
        self.process = subprocess.Popen(
            [program, "--output-style=JSON", "--inlining", "--functions=linkage", "--demangle",
             b"--obj=" + os.fsencode(path)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, bufsize=0)
        os.set_blocking(self.process.stdin.fileno(), False)
        os.set_blocking(self.process.stdout.fileno(), False)
        self._unread = b""
        self._request = b""

    def ask(self, addresses, seconds):
        """[(frames, error)] for each address, each answer checked against its
        question; NoAnswer when the whole exchange is not answered within seconds."""
        deadline = time.monotonic() + seconds
        self._request = b"".join(b"0x%x\n" % a for a in addresses)
        answers = []
        for address in addresses:
            line = self._next_line(deadline)
            if line is None:
                raise NoAnswer("the symbolizer did not answer in %g s" % seconds, answers)
            if not line:
                raise NoAnswer("the symbolizer ended without answering (exit code %s)" % self._exit_code(),
                               answers)
            try:
                answer = json.loads(line.decode("utf-8", "backslashreplace"))
            except ValueError:
                answer = None
            if not isinstance(answer, dict) or answer.get("Address") != "0x%x" % address:
                raise OutOfStep("the symbolizer answered %s when asked for 0x%x: out of step, nothing named "
                                "from its answers" % (shown(line[:120].decode("utf-8", "surrogateescape")).strip(),
                                                      address))
            error = answer.get("Error")
            message = error.get("Message") if isinstance(error, dict) else None
            answers.append((_frames_of(answer), message))
        return answers

    def _next_line(self, deadline):
        """The next answer line, writing what is left of the questions meanwhile:
        b"" when the process ended, None when the deadline passed first."""
        stdin, stdout = self.process.stdin.fileno(), self.process.stdout.fileno()
        while True:
            end = self._unread.find(b"\n")
            if end >= 0:
                line, self._unread = self._unread[:end + 1], self._unread[end + 1:]
                return line
            if len(self._unread) > MAX_PENDING_ANSWER:
                line, self._unread = self._unread, b""
                return line  # no answer at all: out of step
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            poller = select.poll()
            poller.register(stdout, select.POLLIN)
            if self._request:
                poller.register(stdin, select.POLLOUT)
            for descriptor, _ in poller.poll(max(1, int(left * 1000))):
                if descriptor == stdin:
                    try:
                        self._request = self._request[os.write(stdin, self._request):]
                    except BlockingIOError:
                        pass
                    except OSError:
                        self._request = b""  # it stopped reading: what it wrote says the rest
                else:
                    try:
                        data = os.read(stdout, 1 << 16)
                    except BlockingIOError:
                        continue
                    if not data:
                        return b""
                    self._unread += data

    def _exit_code(self):
        try:
            return self.process.wait(timeout=1.0)
        except subprocess.TimeoutExpired:
            return None

    def close(self):
        """Ends the process: its input closed, then killed if it does not exit soon."""
        try:
            self.process.stdin.close()
        except OSError:
            pass
        try:
            self.process.wait(timeout=CLOSE_WAIT)
        except subprocess.TimeoutExpired:
            self.abandon()

    def abandon(self):
        """Ends a process whose answers are out of step or late (its pending output unread)."""
        self.process.kill()
        self.process.wait()
        for stream in (self.process.stdin, self.process.stdout):
            try:
                stream.close()
            except OSError:
                pass


class Symbolizer:
    """llvm-symbolizer processes, one per symbol file, asked in batches; answers cached.
    timeout: the seconds one exchange (a batch) may take; a symbolizer that
    does not answer in time is ended, the frames it owed say so, and its
    symbol file is not asked again in this run."""

    DEFAULT_TIMEOUT = 60.0

    def __init__(self, program=None, timeout=None):
        self.program = program or shutil.which("llvm-symbolizer") or "/usr/bin/llvm-symbolizer"
        self.cxxfilt = os.path.join(os.path.dirname(self.program), "llvm-cxxfilt")
        if not os.path.exists(self.cxxfilt):
            self.cxxfilt = shutil.which("llvm-cxxfilt") or "llvm-cxxfilt"
        self.timeout = float(timeout) if timeout is not None else self.DEFAULT_TIMEOUT
        self._demangled = {}
        self._sessions = collections.OrderedDict()
        self._cache = {}
        # Symbol file -> why its symbolizer gave up; such a file is not asked again.
        self.failed = collections.OrderedDict()
        self._databases = collections.OrderedDict()
        self.lookups = 0
        self.seconds = 0.0

    def _session(self, path):
        session = self._sessions.pop(path, None)
        if session is None:
            if len(self._sessions) >= LIVE_PROCESSES:
                _, oldest = self._sessions.popitem(last=False)
                oldest.close()
            session = _Session(self.program, path)
        self._sessions[path] = session
        return session

    def close(self):
        while self._sessions:
            _, session = self._sessions.popitem()
            session.close()

    def failures(self):
        """One line for each symbol file whose symbolizer gave up."""
        return ["the symbolizer of %s was ended: %s; its frames are unnamed" % (
            shown(source), why[len("no function: "):]) for source, why in self.failed.items()]

    def _exchange(self, source, addresses):
        """(answers, why the others have none) of one batch."""
        if source in self.failed:
            return [], self.failed[source]
        session = self._session(source)
        try:
            return session.ask(addresses, self.timeout), None
        except OutOfStep as error:
            # No answer of this exchange can be trusted: the frames say why
            # they have no name, and the next batch gets a new process.
            self._sessions.pop(source, None)
            session.abandon()
            return [], "no function: %s" % error
        except NoAnswer as error:
            # The answers given before it stopped were each checked: kept.
            self._sessions.pop(source, None)
            session.abandon()
            self.failed[source] = "no function: %s" % error
            return error.answered, self.failed[source]

    def resolve(self, requests):
        """requests: iterable of (image, offset). Fills the cache; returns nothing."""
        started = time.perf_counter()
        pending = collections.OrderedDict()
        for image, offset in requests:
            key = (image.path, offset)
            if key not in self._cache:
                pending.setdefault(image.symbol_source or image.path, {}).setdefault(key, image)
        for source, keys in pending.items():
            keys = list(keys.items())
            for first in range(0, len(keys), BATCH):
                chunk = keys[first:first + BATCH]
                # A return address points after its call: look up the call itself.
                addresses = [image.image_base + max(offset - 1, 0) for (_, offset), image in chunk]
                answered, stray = self._exchange(source, addresses)
                answers = list(answered) + [([], None)] * (len(chunk) - len(answered))
                names = self._demangle({f for frames, _ in answers for f, _, _ in frames if f and f.startswith("_Z")})
                for index, ((key, image), address, (frames, error)) in enumerate(zip(chunk, addresses, answers)):
                    named = self._inlined_lines(image, address, [(names.get(f, f), s, n) for f, s, n in frames])
                    if named:
                        self._cache[key] = (named, None)
                    elif index >= len(answered) and stray:
                        self._cache[key] = ([], stray)
                    elif error:
                        self._cache[key] = ([], "no function: the symbolizer cannot read %s (%s)" % (
                            shown(source), error))
                    else:
                        self._cache[key] = ([], "no function: the symbols of %s name none at 0x%x" % (
                            shown(source), address))
                self.lookups += len(chunk)
        self.seconds += time.perf_counter() - started

    def _inlined_lines(self, image, address, frames):
        """frames with the lines of inlined functions read from the program
        database's inline sites, which the symbolizer reads one range late
        (pdblines); the outermost frame's line comes from the function's own
        line table and is kept."""
        if len(frames) < 2 or not getattr(image, "database", None):
            return frames
        database = self._databases.get(image.database)
        if database is None:
            if len(self._databases) >= LIVE_PROCESSES:
                self._databases.pop(next(iter(self._databases)))
            database = self._databases[image.database] = pdblines.Database(image.database, image.section_addresses)
        lines = database.inlined_lines(address - image.image_base)
        if lines is None or len(lines) != len(frames) - 1:
            return frames
        return [(f, s, line) for (f, s, _), line in zip(frames, lines)] + frames[-1:]

    def _demangle(self, names):
        """C++ names in readable form. COFF line tables give linkage names and
        llvm-symbolizer leaves them mangled there; llvm-cxxfilt, from the same
        package, is asked once per batch (it does not answer line by line on a pipe)."""
        wanted = sorted(n for n in names if n not in self._demangled)
        if wanted:
            try:
                done = subprocess.run([self.cxxfilt] + wanted, capture_output=True, text=True, timeout=self.timeout)
            except subprocess.TimeoutExpired:
                done = None  # ended by run(); the names stay as the symbols spell them
            readable = done.stdout.splitlines() if done else []
            if done and done.returncode == 0 and len(readable) == len(wanted):
                self._demangled.update(zip(wanted, readable))
            else:
                self._demangled.update((n, n) for n in wanted)
        return {n: self._demangled[n] for n in names}

    def lookup(self, image, offset):
        return self._cache.get((image.path, offset), ([], None))[0]

    def unnamed(self, image, offset):
        """Why a matched frame has no function, or None when it has one."""
        return self._cache.get((image.path, offset), ([], "no function: not looked up"))[1]


def _seconds(text):
    import argparse
    try:
        value = float(text)
    except ValueError:
        value = None
    if value is None or not 0 < value <= 86400:
        raise argparse.ArgumentTypeError("%r is not a number of seconds between 0 and 86400" % text)
    return value


def add_timeout_option(parser):
    parser.add_argument("--symbolizer-timeout", metavar="SECONDS", type=_seconds, default=Symbolizer.DEFAULT_TIMEOUT,
                        help="the longest one exchange with the symbolizer may take before that symbolizer is "
                             "ended and the frames it owed are left unnamed (default %g)" % Symbolizer.DEFAULT_TIMEOUT)


def _frames_of(answer):
    """[(function, file, line)...] innermost first, from one JSON answer."""
    symbols = answer.get("Symbol")
    if not isinstance(symbols, list):
        return []
    frames = []
    for symbol in symbols:
        if not isinstance(symbol, dict):
            continue
        function = symbol.get("FunctionName") or None
        if function in ("??", ""):
            function = None
        file_name = symbol.get("FileName") or None
        if file_name and "/../" in file_name:
            # Headers reached through forwarding headers: include/QtCore/../../src/...
            file_name = posixpath.normpath(file_name)
        line = symbol.get("Line") or None
        if function or file_name:
            frames.append((function, file_name, line))
    return frames
