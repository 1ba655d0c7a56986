"""Symbols from symbol servers: the srv*, symsrv* and cache* elements of a
symbol path, asked over HTTP(S) or read from a folder laid out as a store.

A module the local folders do not name is asked for by the identity its
document records, never by name alone:
- a module with a program database name: <pdbname>/<KEY>/<pdbname>, then the
  image beside it under the same key (where this tool's publisher puts it);
- a module without one (this project's own images): <file>/<KEY>/<file>,
  then its split debug file <file>/<KEY>/<debug link name>.
<KEY> is the recorded signature (GUID and age in upper-case hex; an age of 0,
which the documents leave out, is written "0" as stores write it). Windows
stores key an image by <file>/<TIMESTAMP><SIZEOFIMAGE>/<file>; the documents
record the size but not the time stamp, so that key is never asked: the
image of a program database comes from beside it or from a local folder
(copied into the cache beside the database), and llvm-symbolizer cannot read
a database without its image, so without one the frame says so.

For each file: the file itself, then <file>.ptr, then the compressed form
(the name with its last character replaced by "_", a cabinet unpacked with
gcab). A pointer "PATH:<target>" is followed only inside the store it came
from: for a folder store a path that resolves inside that folder, for an HTTP
store a URL of the same scheme, host and port or a path relative to the
store; a pointer naming any other local path is refused (outside input must
not choose a file of this machine to read). "MSG:<text>" is shown as the
reason. Pointers are not followed further than one step.

Everything fetched is written to a temporary name in the cache, checked
(image: its CodeView signature and age; split debug file: the same; program
database: its GUID and age) and only then renamed into its place in the
cache's layout; a file that fails is removed and its reason given to the
frame. Nothing fetched is ever run: it is read by the bounded PE and MSF
readers, unpacked by gcab into a fresh folder and read by llvm-symbolizer.

Bounds: each connection and each read waits at most `request_timeout`
seconds; the whole run's fetching stops after `run_timeout` seconds (no
request starts after it, a running one is cut); a file larger than
`max_bytes` is refused (from its Content-Length, or while reading); at most
`parallel` requests run at once; redirects are followed `MAX_REDIRECTS`
times, to http or https only; each identity is asked once per run and each
answer (also "not there") is remembered; a server that cannot be reached or
does not answer in time is not asked again in the run.
"""
import concurrent.futures
import http.client
import os
import posixpath
import re
import shutil
import socket
import ssl
import struct
import subprocess
import tempfile
import threading
import time
import urllib.parse

from . import pe

MAX_REDIRECTS = 3
REQUEST_TIMEOUT = 30.0
RUN_TIMEOUT = 600.0
MAX_BYTES = 1 << 30
PARALLEL = 4
CHUNK = 1 << 16
MAX_POINTER = 4096
INCOMING = ".incoming"
SIGNATURE = re.compile(r"^[0-9A-F]{32}[0-9A-F]{0,8}$")


def default_cache():
    """The cache of srv*<server> and symsrv elements that name none: under the
    user's cache folder, as $XDG_CACHE_HOME/lagscout-symbols."""
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "lagscout-symbols")


def store_key(signature):
    """The key folder of a recorded signature: stores always write the age,
    the documents leave an age of 0 out."""
    signature = (signature or "").upper()
    return signature + "0" if len(signature) == 32 else signature


def is_url(store):
    return store.lower().startswith(("http://", "https://"))


def safe_element(name):
    """A name usable as one element of a store path, or None: the names come
    from the documents, so a '..', a separator or a drive must not move a
    download out of its place in the cache."""
    if not name or len(name) > 255 or name in (".", "..") or name.startswith("."):
        return None
    if any(c in name for c in "/\\:\0") or any(ord(c) < 32 for c in name):
        return None
    return name


def compressed_name(name):
    return name[:-1] + "_"


class Chain:
    """One srv*/symsrv* element: the cache first, then the servers in order."""

    def __init__(self, cache, servers, element):
        self.cache = cache
        self.servers = servers
        self.element = element


def parse_elements(value, offline=False, cache_default=None):
    """(folders, chains, left out) of a symbol path text (elements separated by
    ';'). A srv* or symsrv* element's first store is its cache (downloads go
    there, and it is read as a local store); the stores after it, URLs or
    folders, are servers asked in order. srv*<server> alone uses the folder of
    an earlier cache*<folder> element, else the default cache. symsrv's client
    library name is not used: this tool is the client. Offline, servers are
    left out and folder stores are read in place, as before downloads were
    known."""
    folders, chains, left_out = [], [], []
    cache_for_rest = None
    for element in value.split(";"):
        element = element.strip()
        if not element:
            continue
        parts = element.split("*")
        kind = parts[0].lower()
        if len(parts) == 1:
            folders.append(element)
            continue
        if kind not in ("srv", "symsrv", "cache"):
            left_out.append(element)
            continue
        stores = []
        for store in parts[2:] if kind == "symsrv" else parts[1:]:
            if "://" in store and not is_url(store):
                left_out.append(store)  # a scheme this client does not speak
            else:
                stores.append(store)
        if kind == "cache":
            for store in stores:
                if store and not is_url(store):
                    folders.append(store)
                    cache_for_rest = cache_for_rest or store
                elif store:
                    left_out.append(store)
            continue
        if offline:
            for store in stores:
                if store:
                    (left_out if is_url(store) else folders).append(store)
            continue
        named = [store for store in stores if store]
        if not any(is_url(store) for store in named) and len(named) <= 1:
            folders += named  # srv*<folder>: a store read in place, nothing to fetch
            continue
        if len(stores) >= 2 and stores[0] and not is_url(stores[0]):
            cache, servers = stores[0], [s for s in stores[1:] if s]
        elif len(stores) >= 2 and not stores[0]:
            cache, servers = None, [s for s in stores[1:] if s]
        else:
            cache, servers = None, [s for s in stores if s]
        if cache is None:
            cache = cache_for_rest or cache_default or default_cache()
        folders.append(cache)
        if servers:
            chains.append(Chain(os.path.abspath(cache), servers, element))
    return list(dict.fromkeys(folders)), chains, left_out


class Outcome:
    """What asking for one file gave: a checked file, or why not."""

    def __init__(self, path=None, reason=None, there=True, where=None):
        self.path = path
        self.reason = reason
        self.there = there  # False: the server answered that it has no such file
        self.where = where


class Limits:
    def __init__(self, request_timeout=REQUEST_TIMEOUT, run_timeout=RUN_TIMEOUT, max_bytes=MAX_BYTES,
                 parallel=PARALLEL):
        self.request_timeout = float(request_timeout)
        self.run_timeout = float(run_timeout)
        self.max_bytes = int(max_bytes)
        self.parallel = max(1, int(parallel))


def add_server_options(parser):
    """The options of symbol-server use, shared by every command that names
    frames: --offline and the three limits."""
    parser.add_argument("--offline", action="store_true",
                        help="ask no symbol server: only local folders and stores are read")
    parser.add_argument("--server-timeout", metavar="SECONDS", type=float, default=REQUEST_TIMEOUT,
                        help="longest wait for a symbol server to connect or send more (default %(default)g)")
    parser.add_argument("--download-time", metavar="SECONDS", type=float, default=RUN_TIMEOUT,
                        help="time for all symbol downloads of the run (default %(default)g)")
    parser.add_argument("--download-limit", metavar="MIB", type=float, default=MAX_BYTES / 1048576,
                        help="largest file taken from a symbol server, in MiB (default %(default)g)")


def limits_from(options, parser):
    """The Limits of add_server_options' values; a value not above 0 is
    refused through the parser."""
    for name in ("server_timeout", "download_time", "download_limit"):
        if not getattr(options, name) > 0:
            parser.error("--%s must be above 0" % name.replace("_", "-"))
    return Limits(options.server_timeout, options.download_time, options.download_limit * 1048576)


class _Refused(Exception):
    """A file that must not be used, with the reason; its temporary copy goes."""


class _Down(Exception):
    """A server that cannot be reached or did not answer in time."""


def _mib(count):
    return "%.1f MiB" % (count / 1048576.0) if count >= 1048576 else "%d bytes" % count


class Fetcher:
    """Fetches the files of module identities from the chains' servers into
    their caches; one fetch per identity per run, a few at once."""

    def __init__(self, chains, limits=None, say=None, gcab=None, find_local=None):
        self.chains = chains
        self.limits = limits or Limits()
        self.say = say or (lambda text: None)
        self.gcab = gcab or shutil.which("gcab") or "/usr/bin/gcab"
        # find_local(name, signature) -> a local image of that identity, or None.
        self.find_local = find_local or (lambda name, signature: None)
        self.deadline = None
        self._lock = threading.Lock()
        self._identities = {}
        self._answers = {}
        self._down = {}
        self._down_noted = set()
        self._tiers = {}
        self.downloaded = []   # (where, bytes)
        self.refused = []      # (where, reason)
        self.failed = []       # (where, reason)
        self.not_there = 0
        self.requests = 0
        self._pool = None

    # ---- the run's bounds -------------------------------------------------

    def _start(self):
        with self._lock:
            if self.deadline is None:
                self.deadline = time.monotonic() + self.limits.run_timeout

    def _remaining(self):
        return self.deadline - time.monotonic()

    def _grace(self):
        """How long a caller still waits for a fetch: a running request ends by
        the run's deadline plus one wait of a request (a pending read)."""
        self._start()
        return max(0.0, self._remaining() + self.limits.request_timeout + 5)

    # ---- identities -----------------------------------------------------

    def prefetch(self, identities):
        """Fetches several identities at once (at most `parallel` requests)."""
        identities = [i for i in dict.fromkeys(identities) if self._key(*i) not in self._identities]
        if not identities or not self.chains:
            return
        self._start()
        if self._pool is None:
            self._pool = concurrent.futures.ThreadPoolExecutor(self.limits.parallel,
                                                               thread_name_prefix="symsrv")
        futures = [self._pool.submit(self.fetch, *identity) for identity in identities]
        concurrent.futures.wait(futures, timeout=self._grace())

    def close(self):
        if self._pool is not None:
            self._pool.shutdown(wait=False, cancel_futures=True)
            self._pool = None
        for chain in self.chains:
            try:
                os.rmdir(os.path.join(chain.cache, INCOMING))
            except OSError:
                pass

    @staticmethod
    def _key(name, pdb_name, signature):
        return ((name or "").lower(), (pdb_name or "").lower(), (signature or "").upper())

    def fetch(self, name, pdb_name, signature):
        """(fetched, reasons): whether a checked file of this identity was put
        into a cache, and what the servers said where they did not help."""
        key = self._key(name, pdb_name, signature)
        with self._lock:
            slot = self._identities.get(key)
            if slot is None:
                slot = self._identities[key] = {"event": threading.Event(), "result": (False, [])}
                mine = True
            else:
                mine = False
        if not mine:
            slot["event"].wait(self._grace())
            return slot["result"]
        try:
            self._start()
            slot["result"] = self._fetch(name, pdb_name, signature)
        except Exception as error:  # a fault here must cost the frame its name, not the run
            slot["result"] = (False, ["not fetched: %s" % error])
        finally:
            slot["event"].set()
        return slot["result"]

    def _fetch(self, name, pdb_name, signature):
        pdb_name = pe.last_path_element(pdb_name or "")
        if not SIGNATURE.match((signature or "").upper()):
            return False, ["not asked: the recorded identity %s is not a store key" % signature]
        if not safe_element(name) or (pdb_name and not safe_element(pdb_name)):
            return False, ["not asked: the module name %r cannot be a store path" % (pdb_name or name)]
        key = store_key(signature)
        reasons, fetched = [], False
        for chain in self.chains:
            if pdb_name and pdb_name.lower().endswith(".pdb"):
                done, why = self._fetch_with_database(chain, name, pdb_name, key, signature)
            else:
                done, why = self._fetch_image(chain, name, key, signature)
            reasons += why
            if done:
                fetched = True
                break
        return fetched, reasons

    def _fetch_image(self, chain, name, key, signature):
        """The image under its own name, then its split debug file."""
        entry = os.path.join(chain.cache, name, key)
        image = _existing(entry, name)
        reasons = []
        if image is None:
            outcome = self._file(chain, name, key, name, lambda path: _check_image(path, signature))
            if outcome.path is None:
                return False, [outcome.reason]
            image = outcome.path
        found = pe.read_image(image)
        if found is None or found.has_dwarf or found.pdb_name and found.pdb_name.lower().endswith(".pdb"):
            return True, reasons
        debug = found.debuglink or name + ".debug"
        if not safe_element(debug):
            return True, ["not asked: the debug link %r cannot be a store path" % debug]
        if _existing(entry, debug) is None:
            outcome = self._file(chain, name, key, debug, lambda path: _check_debug(path, found))
            if outcome.path is None:
                reasons.append(outcome.reason)
        return True, reasons

    def _fetch_with_database(self, chain, name, pdb_name, key, signature):
        """The program database, and its image beside it or from a local folder."""
        entry = os.path.join(chain.cache, pdb_name, key)
        reasons = []
        if _existing(entry, pdb_name) is None:
            outcome = self._file(chain, pdb_name, key, pdb_name, lambda path: _check_database(path, signature))
            if outcome.path is None:
                return False, [outcome.reason]
        if _existing(entry, name) is None:
            outcome = self._file(chain, pdb_name, key, name, lambda path: _check_image(path, signature))
            if outcome.path is None:
                local = self.find_local(name, signature)
                if local:
                    _copy_into(local, entry, name, chain.cache)
                else:
                    reasons.append("%s; the image %s is not in a local folder either (a server keys it by its "
                                   "time stamp, which the documents do not record, and the symbolizer needs "
                                   "it to read the database)" % (outcome.reason, name))
        return True, reasons

    # ---- one file -------------------------------------------------------

    def _file(self, chain, folder, key, name, check):
        """A checked file in the cache's layout, asked of each server in turn:
        the file, its pointer, its compressed form."""
        reasons = []
        for server in chain.servers:
            outcome = self._from_server(chain, server, folder, key, name, check)
            if outcome.path is not None:
                return outcome
            reasons.append(outcome.reason)
        return Outcome(reason="; ".join(reasons))

    def _from_server(self, chain, server, folder, key, name, check):
        where = _join(server, folder, key, name)
        down = self._down.get(server)
        if down:
            return Outcome(reason="%s: not asked, the server failed earlier in this run (%s)" % (where, down))
        tried = []
        for variant, kind in ((name, "file"), ("file.ptr", "pointer"), (compressed_name(name), "cabinet")):
            try:
                lead = self._lead(chain, server, folder)
                where = _join(server, *(lead + (folder, key, name)))
                outcome = self._variant(chain, server, lead + (folder, key), name, variant, kind, check)
            except _Down as error:
                with self._lock:
                    first = server not in self._down_noted
                    self._down_noted.add(server)
                    self._down.setdefault(server, str(error))
                if first:
                    self._note_failed(server, str(error))
                return Outcome(reason="%s: %s" % (_join(server, folder, key, variant), error))
            if outcome.there:
                return outcome
            tried.append(variant)
        self.not_there += 1
        return Outcome(reason="%s: not there (nor %s)" % (where, " nor ".join(tried[1:])), there=False)

    def _lead(self, chain, server, folder):
        """() for a flat store, (first two characters,) for a two-tier store:
        one that has index2.txt at its root, asked once per server."""
        with self._lock:
            probe = self._tiers.setdefault(server, [threading.Lock(), None])
        with probe[0]:  # one probe per server, the other fetches wait for its answer
            if server in self._down:
                raise _Down(self._down[server])
            if probe[1] is None:
                try:
                    answer = self._fetch_raw(chain, server, ("index2.txt",), note=False)
                except _Down as error:
                    self._down[server] = str(error)
                    raise
                if answer.path is not None:
                    _remove(answer.path)
                probe[1] = answer.path is not None
        return (folder[:2].lower(),) if probe[1] else ()

    def _variant(self, chain, server, parts, name, variant, kind, check):
        folder, key = parts[-2], parts[-1]
        where = _join(server, *(parts + (variant,)))
        answer = self._fetch_raw(chain, server, parts + (variant,))
        if answer.path is None:
            return answer
        try:
            if kind == "pointer":
                answer = self._follow_pointer(chain, server, where, answer.path)
                if answer.path is None:
                    return answer
                where = answer.where
            elif kind == "cabinet":
                self._unpack(answer.path, name, chain.cache)
            problem = check(answer.path)
            if problem:
                raise _Refused("mismatch: %s %s (refused, not kept)" % (where, problem))
            placed = _place(answer.path, os.path.join(chain.cache, folder, key), name)
            self.say("%s: checked, kept as %s" % (where, placed))
            return Outcome(placed, where=where)
        except _Refused as error:
            _remove(answer.path)
            reason = str(error) if where in str(error) else "%s: %s" % (where, error)
            self._note(self.refused, where, reason)
            return Outcome(reason=reason)
        except OSError as error:
            _remove(answer.path)
            self._note_failed(where, str(error))
            return Outcome(reason="%s: %s" % (where, error))

    def _note(self, table, where, reason):
        with self._lock:
            table.append((where, reason))
        self.say(reason if where in reason else "%s: %s" % (where, reason))

    def _note_failed(self, where, reason):
        self._note(self.failed, where, reason)

    def _fetch_raw(self, chain, server, parts, url=None, note=True):
        """An Outcome holding a temporary file with the bytes, or there=False
        when the server has no such file, or the reason it failed. Remembered
        for the run (a file given once is not asked for again)."""
        remembered = (server, url or "/".join(parts).lower())
        answer = self._answers.get(remembered)
        if answer is not None and answer.path is None:
            return answer
        where = url or _join(server, *parts)
        if self._remaining() <= 0:
            answer = Outcome(reason="%s: not asked, the run's %g s for downloads are spent" % (
                where, self.limits.run_timeout))
        else:
            with self._lock:
                self.requests += 1
            try:
                if is_url(server):
                    answer = self._http(where, chain.cache)
                else:
                    answer = self._copy(server, parts, chain.cache)
            except _Refused as error:
                self._note_failed(where, str(error))
                answer = Outcome(reason="%s: %s" % (where, error))
        if answer.path is not None:
            if note:
                with self._lock:
                    self.downloaded.append((where, os.path.getsize(answer.path)))
        self._answers[remembered] = Outcome(reason=answer.reason, there=answer.there) if answer.path is None \
            else Outcome(reason="%s: already fetched in this run and refused" % where)
        return answer

    def _http(self, url, cache):
        """GET with redirects, bounded in time and size, into a temporary file."""
        for _ in range(MAX_REDIRECTS + 1):
            parts = urllib.parse.urlsplit(url)
            if parts.scheme not in ("http", "https") or not parts.hostname:
                raise _Refused("a redirect to %s, which is not an http or https address, is not followed" % url)
            ends = self.deadline
            waited = min(self.limits.request_timeout, max(0.01, self._remaining()))
            try:
                connection = _connection(parts, waited)
                target = (parts.path or "/") + ("?" + parts.query if parts.query else "")
                connection.request("GET", target, headers={"User-Agent": "lagscout-triage",
                                                           "Accept-Encoding": "identity"})
                response = connection.getresponse()
            except (OSError, http.client.HTTPException, ssl.SSLError) as error:
                raise _Down(_network_text(error, waited))
            try:
                if response.status in (301, 302, 303, 307, 308):
                    location = response.getheader("Location")
                    if not location:
                        raise _Refused("HTTP %d without a Location" % response.status)
                    url = urllib.parse.urljoin(url, location)
                    continue
                if response.status in (404, 410):
                    return Outcome(there=False, reason="%s: not there" % url)
                if response.status != 200:
                    raise _Refused("HTTP %d %s" % (response.status, (response.reason or "")[:80]))
                length = response.getheader("Content-Length")
                length = int(length) if length and length.strip().isdigit() else None
                if length is not None and length > self.limits.max_bytes:
                    raise _Refused("%s, more than the limit of %s per file: not downloaded" % (
                        _mib(length), _mib(self.limits.max_bytes)))
                self.say("%s: downloading%s" % (url, " %s" % _mib(length) if length is not None else ""))
                return Outcome(self._body(connection, response, length, cache, ends), where=url)
            finally:
                connection.close()
        raise _Refused("more than %d redirects: not followed further" % MAX_REDIRECTS)

    def _body(self, connection, response, length, cache, ends):
        handle, path = _temporary(cache)

        def read(total):
            remaining = ends - time.monotonic()
            if remaining <= 0:
                raise _Refused("cut after %s: the run's %g s for downloads are spent" % (
                    _mib(total), self.limits.run_timeout))
            waited = min(self.limits.request_timeout, remaining)
            if connection.sock is not None:
                connection.sock.settimeout(waited)
            try:
                return response.read(min(CHUNK, self.limits.max_bytes + 1 - total))
            except http.client.IncompleteRead as error:
                raise _Refused("truncated: the answer ended after %s of %s" % (
                    _mib(total + len(error.partial)), _mib(length or 0)))
            except (OSError, http.client.HTTPException) as error:
                raise _Refused("cut after %s: %s" % (_mib(total), _network_text(error, waited)))

        try:
            with os.fdopen(handle, "wb") as out:
                total = self._fill(out, read)
            if length is not None and total != length:
                raise _Refused("truncated: the answer ended after %s of %s" % (_mib(total), _mib(length)))
            return path
        except BaseException:
            _remove(path)
            raise

    def _fill(self, out, read):
        """Writes what read(bytes so far) gives until it gives nothing, and
        refuses a file over the size limit; the bytes written."""
        total = 0
        while True:
            data = read(total)
            if not data:
                return total
            total += len(data)
            if total > self.limits.max_bytes:
                raise _Refused("more than the limit of %s per file: not kept" % _mib(self.limits.max_bytes))
            out.write(data)

    def _copy(self, root, parts, cache):
        """A file of a folder store, found by name in any case, copied with the same bounds."""
        folder = os.path.abspath(root)
        for part in parts:
            found = _find(folder, part)
            if found is None:
                return Outcome(there=False, reason="%s: not there" % _join(root, *parts))
            folder = found
        return Outcome(self._copy_file(folder, cache), where=folder)

    def _copy_file(self, path, cache):
        source = pe.open_regular(path)
        if source is None:
            raise _Refused("not a regular file")
        handle, temporary = _temporary(cache)
        try:
            with source, os.fdopen(handle, "wb") as out:
                self._fill(out, lambda total: source.read(CHUNK))
            return temporary
        except BaseException:
            _remove(temporary)
            raise

    # ---- pointers and cabinets -------------------------------------------

    def _follow_pointer(self, chain, server, where, path):
        try:
            with open(path, "rb") as handle:
                text = handle.read(MAX_POINTER + 1)
        finally:
            _remove(path)
        if len(text) > MAX_POINTER:
            raise _Refused("refused: the pointer %s is longer than %d bytes" % (where, MAX_POINTER))
        text = text.decode("utf-8", "replace").strip()
        if text.upper().startswith("MSG:"):
            return Outcome(reason="%s: the store says: %s" % (where, _printable(text[4:])))
        if not text.upper().startswith("PATH:"):
            raise _Refused("refused: the pointer %s says neither PATH: nor MSG:" % where)
        target = text[5:].strip()
        if is_url(server):
            if is_url(target):
                url = target
            elif not _relative_inside(target):
                raise _Refused("refused: the pointer %s names %s, a path outside the server" % (
                    where, _printable(target)))
            else:
                url = server.rstrip("/") + "/" + "/".join(
                    urllib.parse.quote(p, safe="") for p in target.replace("\\", "/").split("/") if p)
            if _origin(url) != _origin(server):
                raise _Refused("refused: the pointer %s names %s, on another server" % (where, _printable(target)))
            answer = self._fetch_raw(chain, server, (), url=url)
            if answer.path is None:
                return Outcome(reason="%s points to %s: %s" % (where, url, answer.reason))
            return Outcome(answer.path, where=url)
        root = os.path.realpath(server)
        local = target.replace("\\", "/")
        resolved = os.path.realpath(local if os.path.isabs(local) else os.path.join(root, local))
        if os.path.commonpath([root, resolved]) != root:
            raise _Refused("refused: the pointer %s names %s, outside the store %s" % (
                where, _printable(target), server))
        if not os.path.isfile(resolved):
            return Outcome(reason="%s points to %s: not there" % (where, resolved))
        return Outcome(self._copy_file(resolved, chain.cache), where=resolved)

    def _unpack(self, path, name, cache):
        """The one file of a cabinet, unpacked by gcab into a fresh folder and
        put in the cabinet's place; its name and size are read from the
        cabinet's own table first, so it cannot unpack anything else or more."""
        members = _cabinet_members(path)
        if members is None:
            raise _Refused("refused: %s is not a cabinet" % name)
        if len(members) != 1 or members[0][0].lower() != name.lower():
            raise _Refused("refused: the cabinet holds %s, not %s alone" % (
                ", ".join(_printable(m) for m, _ in members[:3]) or "nothing", name))
        if members[0][1] > self.limits.max_bytes:
            raise _Refused("refused: the cabinet unpacks to %s, more than the limit of %s per file" % (
                _mib(members[0][1]), _mib(self.limits.max_bytes)))
        folder = tempfile.mkdtemp(prefix=".unpack-", dir=os.path.join(cache, INCOMING))
        try:
            try:
                done = subprocess.run([self.gcab, "-x", "-n", "-C", folder, path], stdin=subprocess.DEVNULL,
                                      capture_output=True,
                                      timeout=max(1.0, min(self._remaining(), self.limits.request_timeout * 4)))
            except FileNotFoundError:
                raise _Refused("refused: the cabinet cannot be unpacked, gcab is not installed")
            except subprocess.TimeoutExpired:
                raise _Refused("refused: gcab did not unpack the cabinet in time")
            names = os.listdir(folder)
            if done.returncode != 0 or len(names) != 1 or names[0].lower() != name.lower():
                raise _Refused("refused: gcab could not unpack the cabinet (%s)" % _printable(
                    done.stderr.decode("utf-8", "replace").strip()[:160] or "exit code %d" % done.returncode))
            unpacked = os.path.join(folder, names[0])
            if os.path.getsize(unpacked) > self.limits.max_bytes:
                raise _Refused("refused: the cabinet unpacks to more than the limit")
            os.replace(unpacked, path)
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    # ---- the run's summary --------------------------------------------------

    def summary(self):
        total = sum(size for _, size in self.downloaded)
        text = "symbol servers: %d request(s), %d file(s) downloaded (%s), %d refused, %d failed, %d not there" % (
            self.requests, len(self.downloaded), _mib(total), len(self.refused), len(self.failed), self.not_there)
        if self.refused:
            text += "; refused: " + "; ".join(reason for _, reason in self.refused[:3])
        if self.failed:
            text += "; failed: " + "; ".join("%s: %s" % item for item in self.failed[:3])
        return text


# ---- helpers ------------------------------------------------------------------

def _join(server, *parts):
    if is_url(server):
        return server.rstrip("/") + "/" + "/".join(urllib.parse.quote(p, safe="") for p in parts)
    return os.path.join(server, *parts)


def _origin(url):
    parts = urllib.parse.urlsplit(url)
    port = parts.port or (443 if parts.scheme == "https" else 80)
    return parts.scheme.lower(), (parts.hostname or "").lower(), port


def _relative_inside(target):
    parts = [p for p in target.replace("\\", "/").split("/") if p]
    return bool(parts) and not target.startswith(("/", "\\")) and ":" not in target and ".." not in parts


def _resolve(host, port, timeout):
    """The addresses of host, within timeout: a socket's time-out does not
    bound the name lookup (getaddrinfo may wait on a resolver for half a
    minute or more), so it is asked on a thread of its own. A lookup that
    runs out is left to finish on that thread; nothing waits for it."""
    found = {}

    def ask():
        try:
            found["addresses"] = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM)
        except Exception as error:  # handed to the caller below
            found["error"] = error

    asker = threading.Thread(target=ask, name="symsrv-resolve", daemon=True)
    asker.start()
    asker.join(timeout)
    if asker.is_alive():
        raise TimeoutError("the name %s was not looked up within %.3g s" % (host, timeout))
    if "error" in found:
        raise found["error"]
    return found["addresses"]


def _bounded_connect(address, timeout, source_address=None):
    """socket.create_connection with the name lookup bounded as well."""
    host, port = address
    started = time.monotonic()
    last = None
    for family, kind, proto, _, where in _resolve(host, port, timeout):
        sock = socket.socket(family, kind, proto)
        try:
            sock.settimeout(max(0.01, timeout - (time.monotonic() - started)))
            if source_address:
                sock.bind(source_address)
            sock.connect(where)
            sock.settimeout(timeout)
            return sock
        except OSError as error:
            sock.close()
            last = error
    raise last or OSError("no address for %s" % host)


def _connection(parts, timeout):
    if parts.scheme == "https":
        connection = http.client.HTTPSConnection(parts.hostname, parts.port, timeout=timeout,
                                                 context=ssl.create_default_context())
    else:
        connection = http.client.HTTPConnection(parts.hostname, parts.port, timeout=timeout)
    connection._create_connection = _bounded_connect  # the one place http.client opens its socket
    return connection


def _network_text(error, timeout):
    if isinstance(error, TimeoutError) or "timed out" in str(error):
        return "no answer within %.3g s" % timeout
    if isinstance(error, ConnectionRefusedError):
        return "connection refused: no server there"
    if isinstance(error, http.client.RemoteDisconnected):
        return "the server closed the connection without answering"
    return (getattr(error, "strerror", None) or str(error) or type(error).__name__)[:160]


def _printable(text):
    return "".join(c if c.isprintable() else "?" for c in text)[:200]


def _find(folder, name):
    try:
        for entry in os.listdir(folder):
            if entry.lower() == name.lower():
                return os.path.join(folder, entry)
    except OSError:
        pass
    return None


def _existing(entry, name):
    found = _find(entry, name)
    return found if found and os.path.isfile(found) else None


def _temporary(cache):
    incoming = os.path.join(cache, INCOMING)
    os.makedirs(incoming, exist_ok=True)
    return tempfile.mkstemp(prefix="fetch-", suffix=".part", dir=incoming)


def _remove(path):
    try:
        os.remove(path)
    except OSError:
        pass


def _place(temporary, entry, name):
    """The checked file renamed into its place (the rename is the only step
    that makes it visible, so a cut run leaves nothing half-written there)."""
    os.makedirs(entry, exist_ok=True)
    final = os.path.join(entry, name)
    os.chmod(temporary, 0o644)
    os.replace(temporary, final)
    return final


def _copy_into(local, entry, name, cache):
    handle, temporary = _temporary(cache)
    try:
        with os.fdopen(handle, "wb") as out, open(local, "rb") as source:
            shutil.copyfileobj(source, out)
        _place(temporary, entry, name)
    except BaseException:
        _remove(temporary)
        raise


def _check_image(path, signature):
    image = pe.read_image(path)
    if image is None:
        return "is not a readable PE image"
    if image.signature is None:
        return "carries no build identity, the document records %s" % signature
    if image.signature.upper() != signature.upper():
        return "has build identity %s, the document records %s" % (image.signature, signature)
    return None


def _check_debug(path, image):
    split = pe.read_image(path)
    if split is None:
        return "is not a readable debug file"
    if split.signature != image.signature or split.image_base != image.image_base:
        return "has build identity %s, its image records %s" % (split.signature or "none", image.signature)
    if not split.has_dwarf:
        return "holds no DWARF"
    return None


def _check_database(path, signature):
    identities = pe.pdb_identities(path)
    if signature.upper() in {i.upper() for i in identities}:
        return None
    return "has build identity %s, the document records %s" % ("/".join(sorted(identities)) or "none readable",
                                                                signature)


def _cabinet_members(path):
    """[(name, unpacked size)] from a cabinet's file table, or None."""
    try:
        with open(path, "rb") as handle:
            head = handle.read(36)
            if len(head) < 36 or head[:4] != b"MSCF":
                return None
            files_at = struct.unpack_from("<I", head, 16)[0]
            count = struct.unpack_from("<H", head, 28)[0]
            if count > 64:
                return None
            handle.seek(files_at)
            table = handle.read(count * (16 + 256))
    except (OSError, struct.error):
        return None
    members, at = [], 0
    for _ in range(count):
        if at + 16 > len(table):
            return None
        size = struct.unpack_from("<I", table, at)[0]
        end = table.find(b"\0", at + 16)
        if end < 0:
            return None
        members.append((table[at + 16:end].decode("utf-8", "replace").replace("\\", "/").rsplit("/", 1)[-1], size))
        at = end + 1
    return members
