"""Symbols for frames given as module + offset.

A module is looked up by its identity, never by its name alone: the CodeView
signature (GUID and age) that the document's image list records must equal
the one of the image found in the symbol path. The symbol path is a list of
folders, each either plain (the image itself, found by name regardless of
case) or laid out as a symbol store: <pdbname>/<SIGNATURE><AGE>/<file>, where
images without a database name are stored under their own file name.

Function, file and line come from one long-lived llvm-symbolizer fed
addresses in batches on its standard input. It reads DWARF kept in the image
or in a separate file that the image names with .gnu_debuglink. COFF wants a
virtual address, so an offset (an RVA) is added to the image base from the
image's own header.

Our builds ship stripped images with <image>.debug beside them. Given the
image, the symbolizer follows the debug link for DWARF but names functions
from the image's own (stripped) symbol table, so C++ functions come out
unqualified or, for some GCC member functions, as the enclosing function.
Where <image>.debug is there and carries the image's identity, it is the
file handed to the symbolizer: same sections, the DWARF and the full symbol
table.

Results are cached by (module identity, offset). A module that cannot be
matched gets status "not found" or "mismatch: <why>" and no names.
"""
import json
import os
import shutil
import subprocess

from . import pe

SYSTEM_MARKERS = ("c:\\windows\\", "c:/windows/")
BATCH = 200


def is_system_path(path):
    """The library's own filter: a path inside C:\\Windows\\ is the system's."""
    lowered = (path or "").lower()
    return any(marker in lowered for marker in SYSTEM_MARKERS)


class ModuleMatch:
    """The outcome of looking a module up: status text and the image to use."""

    def __init__(self, status, image=None):
        self.status = status
        self.image = image


class SymbolPath:
    def __init__(self, folders):
        self.folders = [os.path.abspath(f) for f in folders]
        self._listings = {}
        self._images = {}
        self._matches = {}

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
        found = []
        for folder in self.folders:
            for store_name in [n for n in (pdb_name, name) if n]:
                store = self._find(folder, store_name)
                if store and os.path.isdir(store) and signature:
                    entry = self._find(store, signature)
                    if entry and os.path.isdir(entry):
                        image = self._find(entry, name)
                        if image:
                            found.append(image)
            plain = self._find(folder, name)
            if plain and os.path.isfile(plain):
                found.append(plain)
        return found

    def match(self, name, path, pdb_name, signature):
        key = (name.lower(), (signature or "").upper())
        if key not in self._matches:
            self._matches[key] = self._match(name, path, pdb_name, signature)
        return self._matches[key]

    def _match(self, name, path, pdb_name, signature):
        if is_system_path(path):
            return ModuleMatch("system")
        candidates = self.candidates(name, pdb_name, signature)
        if not candidates:
            return ModuleMatch("not found")
        recorded = (signature or "").upper()
        reasons = []
        for candidate in candidates:
            image = self._image(candidate)
            if image is None:
                reasons.append("%s is not a readable PE image" % candidate)
            elif not recorded or recorded == "UNKNOW":
                reasons.append("the document records no build identity for %s (found %s)" % (name, candidate))
            elif image.signature is None:
                reasons.append("%s carries no build identity, the document records %s" % (candidate, recorded))
            elif image.signature.upper() != recorded:
                reasons.append("%s has build identity %s, the document records %s" % (
                    candidate, image.signature, recorded))
            else:
                database = self._database_problem(candidate, image)
                if database is None:
                    return ModuleMatch("ok", image)
                reasons.append(database)
        return ModuleMatch("mismatch: " + "; ".join(reasons[:2]))

    def _database_problem(self, image_path, image):
        """None when the program database beside the image (the symbolizer reads the
        one there) is absent or of the image's identity, else why it is refused."""
        if not image.pdb_name or not image.pdb_name.lower().endswith(".pdb"):
            return None
        database = self._find(os.path.dirname(image_path), image.pdb_name)
        if not database:
            return None
        identities = pe.pdb_identities(database)
        if image.signature.upper() in {i.upper() for i in identities}:
            return None
        return "%s has build identity %s, its image records %s" % (
            database, "/".join(sorted(identities)) or "none readable", image.signature)


class SymbolizerError(RuntimeError):
    pass


def _quote(path):
    return '"%s"' % path.replace('"', '')


class Symbolizer:
    """One llvm-symbolizer process, asked in batches; answers cached."""

    def __init__(self, program=None):
        self.program = program or shutil.which("llvm-symbolizer") or "/usr/bin/llvm-symbolizer"
        self.cxxfilt = os.path.join(os.path.dirname(self.program), "llvm-cxxfilt")
        if not os.path.exists(self.cxxfilt):
            self.cxxfilt = shutil.which("llvm-cxxfilt") or "llvm-cxxfilt"
        self._demangled = {}
        self._process = None
        self._cache = {}
        self._sources = {}
        self.lookups = 0
        self.seconds = 0.0

    def _start(self):
        self._process = subprocess.Popen(
            [self.program, "--output-style=JSON", "--inlining", "--functions=linkage", "--demangle"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, bufsize=1)

    def close(self):
        if self._process:
            self._process.stdin.close()
            self._process.wait()
            self._process = None

    def resolve(self, requests):
        """requests: iterable of (image, offset). Fills the cache; returns nothing."""
        import time
        pending = []
        seen = set()
        for image, offset in requests:
            key = (image.path, offset)
            if key not in self._cache and key not in seen:
                seen.add(key)
                pending.append(key)
        if not pending:
            return
        started = time.perf_counter()
        if self._process is None:
            self._start()
        images = {}
        for image, _ in requests:
            if image.path not in images:
                # Reading the debug file's identity means reading the file:
                # once per image for the symbolizer's life, not per batch.
                if image.path not in self._sources:
                    self._sources[image.path] = symbol_file(image)
                images[image.path] = (image, self._sources[image.path])
        for first in range(0, len(pending), BATCH):
            chunk = pending[first:first + BATCH]
            lines = []
            for path, offset in chunk:
                # A return address points after its call: look up the call itself.
                image, source = images[path]
                address = image.image_base + max(offset - 1, 0)
                lines.append("%s 0x%x\n" % (_quote(source), address))
            self._process.stdin.write("".join(lines))
            self._process.stdin.flush()
            answers = []
            for key in chunk:
                answer = self._process.stdout.readline()
                if not answer:
                    raise SymbolizerError("%s ended without answering (exit code %s)" % (
                        self.program, self._process.poll()))
                answers.append(_frames_of(answer))
            names = self._demangle({f for frames in answers for f, _, _ in frames if f and f.startswith("_Z")})
            for key, frames in zip(chunk, answers):
                self._cache[key] = [(names.get(f, f), s, n) for f, s, n in frames]
            self.lookups += len(chunk)
        self.seconds += time.perf_counter() - started

    def _demangle(self, names):
        """C++ names in readable form. COFF line tables give linkage names and
        llvm-symbolizer leaves them mangled there; llvm-cxxfilt, from the same
        package, is asked once per batch (it does not answer line by line on a pipe)."""
        wanted = sorted(n for n in names if n not in self._demangled)
        if wanted:
            done = subprocess.run([self.cxxfilt] + wanted, capture_output=True, text=True)
            readable = done.stdout.splitlines()
            if done.returncode == 0 and len(readable) == len(wanted):
                self._demangled.update(zip(wanted, readable))
            else:
                self._demangled.update((n, n) for n in wanted)
        return {n: self._demangled[n] for n in names}

    def lookup(self, image, offset):
        return self._cache.get((image.path, offset), [])


def symbol_file(image):
    """The file to symbolize image from: its <image>.debug when that carries the
    image's identity, else the image itself."""
    debug = image.path + ".debug"
    if image.signature and os.path.isfile(debug):
        split = pe.read_image(debug)
        if split is not None and split.signature == image.signature and split.image_base == image.image_base:
            return debug
    return image.path


def _frames_of(answer):
    """[(function, file, line)...] innermost first, from one JSON answer line."""
    try:
        symbols = json.loads(answer).get("Symbol", [])
    except (ValueError, AttributeError):
        return []
    frames = []
    for symbol in symbols:
        function = symbol.get("FunctionName") or None
        if function in ("??", ""):
            function = None
        file_name = symbol.get("FileName") or None
        line = symbol.get("Line") or None
        if function or file_name:
            frames.append((function, file_name, line))
    return frames
