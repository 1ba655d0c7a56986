"""The store of hang reports: every hang ingested once, kept across versions.

A store is named by a URL: a file path (or sqlite:///path) is an SQLite file,
postgresql://... a PostgreSQL database. Both hold the same tables:

- lagscout_store: one row, the store's kind ("lagscout hang store") and its
  schema version. A database with tables of its own but not this one, or of
  a newer schema, is refused and left as it is.
- hangs: one row per hang, keyed by its trace identifier (a stack document
  without one is keyed by its file): application, version, seconds (the
  recovery event's "resptime", null when it never recovered), its length
  in milliseconds and where that came from (length_ms, length_source: the
  event loop's "stallms", else the probe's "resptime"; null when nothing
  measured it), verdict and evidence, signature, the times that recorded it
  and its UTC day; rows
  small enough that the report's scans over millions of them stay quick.
- hang_frames: per hang its frames as the triage tool's JSON (names, lines
  and each frame's identity check in "symbols").
- hang_modules: per hang and module, the identity the document recorded
  (PdbSig70, database name, image path) and the outcome of matching it, so
  that an image arriving later finds the frames it can name.
- hang_pieces: every piece of a hang (a stack document, a response event, a
  wait chain) as the judgment reads it, keyed by a digest of its content, with
  the earliest and latest time and the first source (in text order) it was
  seen with. A hang's row is its judgment over all of its stored pieces; the
  row names the piece its frames were symbolized from (stack_piece).

Writes go in batches, one transaction each. A batch first takes its hangs'
rows in identifier order (an upsert that inserts the new ones and locks the
stored ones), so two PostgreSQL writers meeting on the same hangs wait for
each other in one order and never deadlock, and the second one to get a
hang reads the first one's pieces before judging it again: no update is
lost. Merging a piece is a set union with min/max of its times and the least
source, so it is commutative and idempotent: any split of the input, in any
order or at once, gives the same rows. An interrupted ingest leaves whole
batches only.
"""
import json
import os
import re
import select
import time
import urllib.parse

from ..shared import printable

STORE_KIND = "lagscout hang store"
# 2: the pieces of each hang are kept (hang_pieces, hangs.stack_piece) and
# merged whenever they arrive. A store of schema 1 kept only the first
# ingest's judgment and no pieces to merge a later one into: it is reported,
# never written to.
# 3: each hang's length and its source (hangs.length_ms, length_source). A
# store of schema 2 is read as it is (its lengths the probe's, from seconds)
# and brought to 3 in place by the first command that writes to it: its
# pieces hold what the lengths are judged from.
SCHEMA_VERSION = 3
WRITABLE_FROM = 2
ADVISORY_LOCK = 0x6C616773  # serialises schema creation between PostgreSQL clients

TABLES = [
    """CREATE TABLE lagscout_store (kind TEXT NOT NULL, schema_version INTEGER NOT NULL)""",
    """CREATE TABLE hangs (
        id TEXT PRIMARY KEY,
        application TEXT NOT NULL,
        version TEXT NOT NULL,
        seconds DOUBLE PRECISION,
        verdict TEXT NOT NULL,
        evidence TEXT NOT NULL,
        signature TEXT NOT NULL,
        first_time DOUBLE PRECISION,
        last_time DOUBLE PRECISION,
        day INTEGER,
        response_types TEXT NOT NULL,
        source TEXT NOT NULL,
        ingested DOUBLE PRECISION NOT NULL,
        stack_piece TEXT NOT NULL,
        length_ms DOUBLE PRECISION,
        length_source TEXT)""",
    """CREATE TABLE hang_frames (
        hang_id TEXT PRIMARY KEY REFERENCES hangs(id),
        frames TEXT NOT NULL)""",
    """CREATE TABLE hang_modules (
        hang_id TEXT NOT NULL REFERENCES hangs(id),
        module TEXT NOT NULL,
        identity TEXT NOT NULL,
        pdb_name TEXT NOT NULL,
        image_path TEXT NOT NULL,
        status TEXT NOT NULL,
        PRIMARY KEY (hang_id, module))""",
    """CREATE TABLE hang_pieces (
        hang_id TEXT NOT NULL REFERENCES hangs(id),
        piece TEXT NOT NULL,
        kind TEXT NOT NULL,
        first_time DOUBLE PRECISION,
        last_time DOUBLE PRECISION,
        source TEXT NOT NULL,
        content TEXT NOT NULL,
        PRIMARY KEY (hang_id, piece))""",
    # No index on the hangs beyond their key: the report reads them all in one
    # scan, and an index the planner would walk instead makes it slower.
    "CREATE INDEX hang_modules_by_identity ON hang_modules (module, identity)",
]
OUR_TABLES = {"lagscout_store", "hangs", "hang_frames", "hang_modules", "hang_pieces"}
V1_TABLES = {"lagscout_store", "hangs", "hang_frames", "hang_modules"}

HANG_COLUMNS = ("id", "application", "version", "seconds", "verdict", "evidence", "signature", "first_time",
                "last_time", "day", "response_types", "source", "ingested", "stack_piece", "length_ms",
                "length_source")
LENGTH_COLUMNS = ("length_ms", "length_source")  # since schema 3
# What a judgment writes (the key and the first ingest's time stay).
JUDGED_COLUMNS = HANG_COLUMNS[1:12] + ("stack_piece",) + LENGTH_COLUMNS
PIECE_COLUMNS = ("hang_id", "piece", "kind", "first_time", "last_time", "source", "content")
FRAME_COLUMNS = ("hang_id", "frames")
MODULE_COLUMNS = ("hang_id", "module", "identity", "pdb_name", "image_path", "status")


class StoreError(Exception):
    """A store that cannot be used: the message says why, for the user."""


class StoreTimeout(StoreError):
    """The server did not answer within the stated bound."""


# What a PostgreSQL store waits for, in seconds (settable: storecli's
# --connect-timeout and --statement-timeout; a URL's own connect_timeout and
# keepalives parameters are kept). The statement bound is kept twice: by the
# server (statement_timeout), and by the client, a little later, for a server
# that stops answering altogether (its processes stopped, or a listener that
# accepts and never answers), which the server's own bound cannot end.
CONNECT_TIMEOUT = 15
STATEMENT_TIMEOUT = 600
KEEPALIVE_IDLE, KEEPALIVE_INTERVAL, KEEPALIVE_COUNT = 30, 10, 3
CLIENT_GRACE = 5

_SECRET = re.compile(r"(?i)(//[^/@\s:]*:)[^@/\s]*@|(password\s*=\s*)('(?:[^'\\]|\\.)*'|[^&\s]+)")


def redact(text):
    """text with every password in it replaced by ***: a URL's user:password@,
    a ?password= or &password= parameter, a libpq keyword password=..."""
    return _SECRET.sub(lambda m: m.group(1) + "***@" if m.group(1) else m.group(2) + "***", str(text))


def one_line(text):
    """A driver's message as one line (libpq continues its text on a second)."""
    return " ".join(str(text).split())


def text(value):
    """Text a database column can hold: bytes the documents carried that are not
    UTF-8 (kept as surrogates) and NUL come out as \\xNN escapes, as the table
    prints them. The frames' JSON keeps them exactly (it is ASCII with \\u
    escapes)."""
    value = "" if value is None else str(value)
    if value.isascii() and "\x00" not in value:
        return value
    return printable(value).replace("\x00", "\\x00")


def frames_json(frames):
    return json.dumps(frames, ensure_ascii=True, separators=(",", ":"))


def is_postgresql(url):
    return url.startswith(("postgresql://", "postgres://"))


def sqlite_path(url):
    if url.startswith("sqlite:///"):
        return url[len("sqlite://"):]
    if url.startswith("sqlite:"):
        return url[len("sqlite:"):]
    return url


class Store:
    """One connection to a store. Use open_store()."""

    def __init__(self, url, connection, placeholder):
        self.url = redact(url)
        self.schema = SCHEMA_VERSION
        self.connection = connection
        self.placeholder = placeholder

    # -- plumbing -----------------------------------------------------------
    def sql(self, statement):
        return statement if self.placeholder == "%s" else statement.replace("%s", self.placeholder)

    def query(self, statement, parameters=()):
        cursor = self.connection.cursor()
        try:
            # Without parameters the statement goes as it is: psycopg2 would
            # otherwise read a LIKE pattern's % as a placeholder.
            if parameters:
                cursor.execute(self.sql(statement), parameters)
            else:
                cursor.execute(statement)
            return cursor.fetchall()
        finally:
            cursor.close()

    def close(self):
        if self.connection is not None:
            self.connection.close()
            self.connection = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # -- schema -------------------------------------------------------------
    def check_schema(self, create, write=None):
        """Creates the tables in an empty database (when create), else refuses
        what is not ours or is newer, and for writing (write, which create
        implies) a store of a schema that kept no pieces; StoreError says why.
        An ingester takes the write lock first: a read that turned into the
        creating write could meet another ingester's creation between the
        two."""
        write = create if write is None else write
        self.begin(write=create)
        try:
            tables = self.table_names()
            if not tables and create:
                for statement in TABLES:
                    self.connection.cursor().execute(statement)
                self.connection.cursor().execute(
                    self.sql("INSERT INTO lagscout_store (kind, schema_version) VALUES (%s, %s)"),
                    (STORE_KIND, SCHEMA_VERSION))
                self.commit()
                return
            if not tables:
                raise StoreError("%s holds no hang store yet (ingest creates one)" % self.url)
            if "lagscout_store" not in tables:
                raise StoreError("%s is not a lagscout hang store (it holds other tables: %s); refused, "
                                 "nothing changed" % (self.url, ", ".join(sorted(tables)[:5])))
            rows = self.query("SELECT kind, schema_version FROM lagscout_store")
            if len(rows) != 1 or rows[0][0] != STORE_KIND:
                raise StoreError("%s is not a lagscout hang store (its lagscout_store table does not say so); "
                                 "refused, nothing changed" % self.url)
            if rows[0][1] > SCHEMA_VERSION:
                raise StoreError("%s was written by a newer triage tool (store schema %d; this one knows up to %d); "
                                 "refused, nothing changed" % (self.url, rows[0][1], SCHEMA_VERSION))
            self.schema = rows[0][1]
            if self.schema < WRITABLE_FROM and write:
                raise StoreError("%s is a store of schema %d, which kept no pieces of its hangs to merge later ones "
                                 "into; this triage tool writes schema %d: ingest the inputs again into a new store "
                                 "(report still reads this one); refused, nothing changed" % (
                                     self.url, self.schema, SCHEMA_VERSION))
            missing = (OUR_TABLES if self.schema >= 2 else V1_TABLES) - tables
            if missing:
                raise StoreError("%s is a damaged lagscout hang store (missing %s)" % (
                    self.url, ", ".join(sorted(missing))))
            self.rollback()
        except BaseException:
            self.rollback()
            raise

    # -- writing ------------------------------------------------------------
    def merge_hangs(self, batch, judge):
        """batch: [Incoming] (distinct ids). One transaction: a hang the store
        lacks is added as judged from its incoming pieces; a stored one gets the
        pieces it lacks and, when any arrived or a known one was seen earlier,
        later or from a lower source, is judged again over all its pieces by
        judge(hang id, {piece: entry}, stored stack piece, stored frames JSON,
        incoming) -> (row in HANG_COLUMNS order, frames JSON or None when
        unchanged, module rows or None when unchanged). Returns (new, stored,
        stored hangs that changed)."""
        batch = sorted(batch, key=lambda item: item.id)
        self.begin(write=True)
        try:
            stored = self.lock_hangs([item.row for item in batch])
            new = [item for item in batch if item.id not in stored]
            pieces = [(item.id, key) + tuple(entry) for item in new for key, entry in sorted(item.pieces.items())]
            self.insert_rows("hang_pieces", PIECE_COLUMNS, pieces, "(hang_id, piece)")
            self.insert_rows("hang_frames", FRAME_COLUMNS, [(item.id, item.frames) for item in new], "(hang_id)")
            modules = sorted((row for item in new for row in item.modules), key=lambda row: (row[0], row[1]))
            if modules:
                self.insert_rows("hang_modules", MODULE_COLUMNS, modules, "(hang_id, module)")
            changed = self._merge_stored([item for item in batch if item.id in stored], judge)
            self.commit()
        except BaseException:
            self.rollback()
            raise
        return len(new), len(batch) - len(new), changed

    def _merge_stored(self, items, judge):
        changed = 0
        for first in range(0, len(items), 250):
            chunk = items[first:first + 250]
            ids = tuple(item.id for item in chunk)
            marks = ",".join(["%s"] * len(ids))
            have = {}
            for row in self.query("SELECT %s FROM hang_pieces WHERE hang_id IN (%s)" % (
                    ", ".join(PIECE_COLUMNS), marks), ids):
                have.setdefault(row[0], {})[row[1]] = tuple(row[2:])
            stacks = dict(self.query("SELECT id, stack_piece FROM hangs WHERE id IN (%s)" % marks, ids))
            merged, writes = {}, []
            for item in chunk:
                known = have.get(item.id, {})
                union = dict(known)
                for key, entry in item.pieces.items():
                    union[key] = merge_entry(union.get(key), entry)
                updates = [(item.id, key) + tuple(entry) for key, entry in sorted(union.items())
                           if known.get(key) != entry]
                if updates:
                    merged[item.id] = union
                    writes += updates
            if not merged:
                continue
            frames = dict(self.query("SELECT hang_id, frames FROM hang_frames WHERE hang_id IN (%s)" % ",".join(
                ["%s"] * len(merged)), tuple(sorted(merged))))
            self.upsert_pieces(writes)
            rows, frame_rows, module_ids, module_rows = [], [], [], []
            for item in chunk:
                if item.id not in merged:
                    continue
                row, new_frames, new_modules = judge(item.id, merged[item.id], stacks.get(item.id, ""),
                                                     frames.get(item.id), item)
                rows.append(row)
                if new_frames is not None:
                    frame_rows.append((item.id, new_frames))
                if new_modules is not None:
                    module_ids.append(item.id)
                    module_rows += new_modules
            cursor = self.connection.cursor()
            cursor.executemany(self.sql("UPDATE hangs SET %s WHERE id = %%s" % ", ".join(
                "%s = %%s" % column for column in JUDGED_COLUMNS)),
                [tuple(row[HANG_COLUMNS.index(c)] for c in JUDGED_COLUMNS) + (row[0],) for row in rows])
            if frame_rows:
                cursor.executemany(self.sql("UPDATE hang_frames SET frames = %s WHERE hang_id = %s"),
                                   [(text_, hang_id) for hang_id, text_ in frame_rows])
            if module_ids:
                cursor.executemany(self.sql("DELETE FROM hang_modules WHERE hang_id = %s"),
                                   [(hang_id,) for hang_id in module_ids])
                if module_rows:
                    self.insert_rows("hang_modules", MODULE_COLUMNS,
                                     sorted(module_rows, key=lambda r: (r[0], r[1])), "(hang_id, module)")
            changed += len(rows)
        return changed

    def update_symbols(self, hangs, modules):
        """hangs: [(id, signature, frames)]; modules: [(status, hang_id, module)]."""
        self.begin(write=True)
        try:
            cursor = self.connection.cursor()
            hangs = sorted(hangs)
            cursor.executemany(self.sql("UPDATE hangs SET signature = %s WHERE id = %s"),
                               [(signature, hang_id) for hang_id, signature, _ in hangs])
            cursor.executemany(self.sql("UPDATE hang_frames SET frames = %s WHERE hang_id = %s"),
                               [(frames, hang_id) for hang_id, _, frames in hangs])
            cursor.executemany(self.sql("UPDATE hang_modules SET status = %s WHERE hang_id = %s AND module = %s"),
                               sorted(modules, key=lambda row: (row[1], row[2])))
            self.commit()
        except BaseException:
            self.rollback()
            raise

    def count(self):
        return self.query("SELECT COUNT(*) FROM hangs")[0][0]

    def length_columns(self, table=""):
        """SQL of a hang's length (ms) and its source: the columns, or in a
        store of schema 2 the probe's count the row has (seconds); table: the
        hangs' alias in the query, if any."""
        name = (table + ".") if table else ""
        if self.schema >= 3:
            return tuple(name + column for column in LENGTH_COLUMNS)
        return ("(%sseconds * 1000)" % name, "CASE WHEN %sseconds IS NULL THEN NULL ELSE 'probe' END" % name)

    def lock_schema(self):
        """Serialises schema changes between writers (SQLite: BEGIN IMMEDIATE does)."""

    def upgrade(self, length_of):
        """Brings a store of schema 2 to this schema in one transaction: the
        length columns, each hang's length judged from its stored pieces by
        length_of({piece: entry}) -> (ms, source text), then the version. A
        writer that finds it done by another leaves it."""
        self.begin(write=True)
        try:
            self.lock_schema()
            if self.query("SELECT schema_version FROM lagscout_store")[0][0] < SCHEMA_VERSION:
                cursor = self.connection.cursor()
                for column in ("length_ms DOUBLE PRECISION", "length_source TEXT"):
                    cursor.execute("ALTER TABLE hangs ADD COLUMN " + column)
                last = ""
                while True:
                    ids = [row[0] for row in self.query("SELECT id FROM hangs WHERE id > %s ORDER BY id LIMIT 2000",
                                                        (last,))]
                    if not ids:
                        break
                    pieces = {}
                    for row in self.query("SELECT %s FROM hang_pieces WHERE hang_id >= %%s AND hang_id <= %%s" % (
                            ", ".join(PIECE_COLUMNS)), (ids[0], ids[-1])):
                        pieces.setdefault(row[0], {})[row[1]] = tuple(row[2:])
                    cursor.executemany(self.sql("UPDATE hangs SET length_ms = %s, length_source = %s WHERE id = %s"),
                                       [tuple(length_of(pieces.get(i, {}))) + (i,) for i in ids])
                    last = ids[-1]
                cursor.execute(self.sql("UPDATE lagscout_store SET schema_version = %s"), (SCHEMA_VERSION,))
            self.commit()
        except BaseException:
            self.rollback()
            raise
        self.schema = SCHEMA_VERSION


class Incoming:
    """One hang of a batch: its id, its pieces {digest: entry} and its judgment
    over those pieces alone (the row, the frames' JSON, the module rows)."""
    __slots__ = ("id", "pieces", "row", "frames", "modules")

    def __init__(self, hang_id, pieces, row, frames, modules):
        self.id, self.pieces, self.row, self.frames, self.modules = hang_id, pieces, row, frames, modules


def _least(a, b):
    return b if a is None else a if b is None else min(a, b)


def _most(a, b):
    return b if a is None else a if b is None else max(a, b)


def merge_entry(old, new):
    """Two sightings of one piece, (kind, first time, last time, source,
    content), as one: commutative and idempotent."""
    if old is None:
        return tuple(new)
    return (old[0], _least(old[1], new[1]), _most(old[2], new[2]), min(old[3], new[3]), old[4])


class SQLiteStore(Store):
    def begin(self, write=False):
        # IMMEDIATE takes the write lock at once: no upgrade that could fail
        # half-way; the busy timeout lets a second ingester wait its turn.
        self.connection.execute("BEGIN IMMEDIATE" if write else "BEGIN")

    def commit(self):
        self.connection.execute("COMMIT")

    def rollback(self):
        if self.connection is not None and self.connection.in_transaction:
            self.connection.execute("ROLLBACK")

    def table_names(self):
        return {row[0] for row in self.query("SELECT name FROM sqlite_master WHERE type = 'table'")}

    def lock_hangs(self, rows):
        # The write lock is ours until COMMIT: what is not there now is ours to
        # add, and what is there no one else changes meanwhile.
        cursor = self.connection.cursor()
        present = set()
        ids = [row[0] for row in rows]
        for first in range(0, len(ids), 500):
            chunk = ids[first:first + 500]
            cursor.execute("SELECT id FROM hangs WHERE id IN (%s)" % ",".join("?" * len(chunk)), chunk)
            present.update(row[0] for row in cursor.fetchall())
        self.insert_rows("hangs", HANG_COLUMNS, [row for row in rows if row[0] not in present], "(id)")
        return present

    def insert_rows(self, table, columns, rows, key):
        self.connection.executemany(
            "INSERT INTO %s (%s) VALUES (%s) ON CONFLICT %s DO NOTHING" % (
                table, ", ".join(columns), ", ".join("?" * len(columns)), key), rows)

    def upsert_pieces(self, rows):
        self.connection.executemany(
            "INSERT INTO hang_pieces (%s) VALUES (%s) ON CONFLICT (hang_id, piece) DO UPDATE SET "
            "first_time = excluded.first_time, last_time = excluded.last_time, source = excluded.source" % (
                ", ".join(PIECE_COLUMNS), ", ".join("?" * len(PIECE_COLUMNS))), rows)


class PostgreSQLStore(Store):
    def begin(self, write=False):
        pass  # psycopg2 opens a transaction with the first statement

    def commit(self):
        self.connection.commit()

    def rollback(self):
        if self.connection is not None and not self.connection.closed:
            try:
                self.connection.rollback()
            except Exception:
                # A connection that timed out or was lost has nothing left to
                # roll back: the server ends the transaction with it.
                self.connection.close()

    def check_schema(self, create, write=None):
        if create:
            # Two ingesters starting on an empty database must not both create it.
            self.lock_schema()
        Store.check_schema(self, create, write)

    def lock_schema(self):
        self.connection.cursor().execute("SELECT pg_advisory_xact_lock(%s)", (ADVISORY_LOCK,))

    def table_names(self):
        return {row[0] for row in self.query(
            "SELECT table_name FROM information_schema.tables WHERE table_schema = current_schema()")}

    def lock_hangs(self, rows):
        # One statement in identifier order: it inserts the new hangs and locks
        # the stored ones (DO UPDATE takes the row), waiting for another writer's
        # uncommitted row of the same hang and then seeing what it committed.
        # xmax is 0 only in a row this statement inserted.
        from psycopg2.extras import execute_values
        if not rows:
            return set()
        cursor = self.connection.cursor()
        done = execute_values(
            cursor, "INSERT INTO hangs (%s) VALUES %%s ON CONFLICT (id) DO UPDATE SET ingested = hangs.ingested "
                    "RETURNING id, xmax = 0" % ", ".join(HANG_COLUMNS),
            rows, page_size=max(1, len(rows)), fetch=True)
        return {hang_id for hang_id, inserted in done if not inserted}

    def insert_rows(self, table, columns, rows, key):
        from psycopg2.extras import execute_values
        if rows:
            execute_values(self.connection.cursor(), "INSERT INTO %s (%s) VALUES %%s ON CONFLICT %s DO NOTHING" % (
                table, ", ".join(columns), key), rows, page_size=1000)

    def upsert_pieces(self, rows):
        from psycopg2.extras import execute_values
        if rows:
            execute_values(self.connection.cursor(), "INSERT INTO hang_pieces (%s) VALUES %%s ON CONFLICT "
                           "(hang_id, piece) DO UPDATE SET first_time = EXCLUDED.first_time, "
                           "last_time = EXCLUDED.last_time, source = EXCLUDED.source" % ", ".join(PIECE_COLUMNS),
                           rows, page_size=1000)


def check_copy_source(source):
    if source.schema < WRITABLE_FROM:
        raise StoreError("%s is a store of schema %d, which kept no pieces of its hangs to merge: ingest its inputs "
                         "into the other store instead; refused, nothing changed" % (source.url, source.schema))


def copy_hangs(source, target, judge, length_of, progress=lambda text: None, batch=2000):
    """Merges every hang of source (its pieces, with its judgment, frames and
    modules) into target, in identifier order, one transaction per batch, as an
    ingest of the same pieces would. A source of schema 2 has no lengths: each
    is judged from the hang's pieces by length_of (as upgrade does). Returns
    (hangs read, hangs new to target)."""
    check_copy_source(source)
    seen = added = 0
    last = ""
    columns = HANG_COLUMNS if source.schema >= 3 else HANG_COLUMNS[:-len(LENGTH_COLUMNS)] + ("NULL", "NULL")
    while True:
        rows = source.query("SELECT %s FROM hangs WHERE id > %%s ORDER BY id LIMIT %d" % (
            ", ".join(columns), batch), (last,))
        if not rows:
            source.rollback()
            return seen, added
        span = (rows[0][0], rows[-1][0])
        frames = dict(source.query("SELECT hang_id, frames FROM hang_frames WHERE hang_id >= %s AND hang_id <= %s",
                                   span))
        modules, pieces = {}, {}
        for row in source.query("SELECT %s FROM hang_modules WHERE hang_id >= %%s AND hang_id <= %%s" % (
                ", ".join(MODULE_COLUMNS)), span):
            modules.setdefault(row[0], []).append(tuple(row))
        for row in source.query("SELECT %s FROM hang_pieces WHERE hang_id >= %%s AND hang_id <= %%s" % (
                ", ".join(PIECE_COLUMNS)), span):
            pieces.setdefault(row[0], {})[row[1]] = tuple(row[2:])
        source.rollback()
        if source.schema < 3:
            rows = [tuple(row[:-len(LENGTH_COLUMNS)]) + tuple(length_of(pieces.get(row[0], {}))) for row in rows]
        last = span[1]
        new, _, _ = target.merge_hangs([Incoming(row[0], pieces.get(row[0], {}), tuple(row), frames.get(row[0], "[]"),
                                                 modules.get(row[0], [])) for row in rows], judge)
        added += new
        seen += len(rows)
        progress("%d hang(s) copied, %d new" % (seen, added))


class Limits:
    """How long a PostgreSQL store waits for its server (seconds)."""

    def __init__(self, connect=CONNECT_TIMEOUT, statement=STATEMENT_TIMEOUT):
        self.connect = connect
        self.statement = statement


def _bounded_wait(connection):
    """psycopg2's wait callback: every exchange with the server (connecting
    and each statement) waits at most the connection's bound, then raises
    StoreTimeout and leaves the connection closed; the server rolls back the
    transaction it belonged to."""
    import psycopg2.extensions as ext
    # The callback is the process's: a connection opened otherwise (a test's,
    # a benchmark's own) waits as psycopg2 would without it.
    limit = getattr(connection, "wait_limit", None)
    what = getattr(connection, "wait_what", "connecting")
    deadline = time.monotonic() + limit if limit else None
    while True:
        state = connection.poll()
        if state == ext.POLL_OK:
            return
        left = deadline - time.monotonic() if deadline is not None else None
        if left is not None and left <= 0:
            _abandon(connection)
            raise StoreTimeout("the server did not answer in %g s (%s); nothing of the unfinished batch was "
                               "stored" % (limit, what))
        fileno = connection.fileno()
        if state == ext.POLL_READ:
            select.select([fileno], [], [], left)
        elif state == ext.POLL_WRITE:
            select.select([], [fileno], [], left)
        else:
            raise StoreError("unexpected state %r of the PostgreSQL connection" % (state,))


def _abandon(connection):
    """Cuts the connection's socket, so that nothing more waits on it: closing
    the connection here would wait for the statement under way (psycopg2
    holds the connection while its wait callback runs)."""
    import socket
    try:
        duplicate = socket.socket(fileno=os.dup(connection.fileno()))
    except (OSError, ValueError, Exception):
        return
    try:
        duplicate.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    finally:
        duplicate.close()


def _pg_connect(url, limits):
    import psycopg2
    import psycopg2.extensions as ext

    class BoundedConnection(ext.connection):
        wait_limit = limits.connect
        wait_what = "connecting"

    try:
        given = ext.parse_dsn(url)
    except psycopg2.Error as error:
        raise StoreError("%s is not a PostgreSQL address (%s)" % (redact(url), one_line(error)))
    settings = {"connect_timeout": str(max(1, int(round(limits.connect)))), "keepalives": "1",
                "keepalives_idle": str(KEEPALIVE_IDLE), "keepalives_interval": str(KEEPALIVE_INTERVAL),
                "keepalives_count": str(KEEPALIVE_COUNT), "tcp_user_timeout": str(int(limits.statement * 1000))}
    settings.update(given)
    options = "-c statement_timeout=%d" % int(limits.statement * 1000)
    settings["options"] = (settings.get("options", "") + " " + options).strip()
    ext.set_wait_callback(_bounded_wait)
    connection = psycopg2.connect(connection_factory=BoundedConnection, **settings)
    connection.wait_limit = limits.statement + CLIENT_GRACE
    connection.wait_what = "a statement, bound %g s" % limits.statement
    return connection


def open_store(url, create=False, write=None, limits=None):
    """The store at url, its schema checked (and created in an empty database
    when create). write (create implies it) opens it for writing; otherwise
    it is opened read-only, so that a store one may only read can be
    reported. Raises StoreError with the reason, nothing else."""
    write = create if write is None else write
    limits = limits or Limits()
    if is_postgresql(url):
        try:
            import psycopg2
        except ImportError:
            raise StoreError("a PostgreSQL store needs python3-psycopg2 (Debian package); not installed")
        try:
            connection = _pg_connect(url, limits)
        except StoreTimeout as error:
            raise StoreTimeout("cannot connect to %s: %s" % (redact(url), error))
        except psycopg2.Error as error:
            raise StoreError("cannot connect to %s: %s" % (redact(url), one_line(error)))
        if not write:
            connection.set_session(readonly=True)
        store = PostgreSQLStore(url, connection, "%s")
        errors = (psycopg2.Error,)
    else:
        import sqlite3
        path = sqlite_path(url)
        store = _open_sqlite(path, create, write)
        errors = (sqlite3.Error,)
    try:
        store.check_schema(create, write)
        if write and store.schema < SCHEMA_VERSION:
            from .ingest import stored_length
            store.upgrade(stored_length)
    except errors as error:
        store.close()
        raise StoreError("%s cannot be used: %s" % (store.url, one_line(error)))
    except StoreError:
        store.close()
        raise
    return store


SQLITE_HEADER = b"SQLite format 3\x00"


def _open_sqlite(path, create, write):
    """An SQLite store: a file that exists is read first through a read-only
    connection, and only a store of ours (or an empty database) is opened for
    writing and put in WAL mode: a foreign file is refused before anything
    could write to it."""
    import sqlite3
    exists = os.path.exists(path)
    if not exists and not create:
        raise StoreError("no store at %s (ingest creates one)" % path)
    if exists and not os.path.isfile(path):
        raise StoreError("%s is not a file" % path)
    if exists:
        try:
            with open(path, "rb") as handle:
                head = handle.read(len(SQLITE_HEADER))
        except OSError as error:
            raise StoreError("%s cannot be read: %s" % (path, error.strerror or error))
        if head and head != SQLITE_HEADER:
            raise StoreError("%s is not a lagscout hang store (not an SQLite database: file is not a database); "
                             "refused, nothing changed" % path)
        if head:
            store = _sqlite_connection(path, read_only=True)
            try:
                store.check_schema(create=False, write=write)
            except StoreError as error:
                store.close()
                if "holds no hang store yet" not in str(error) or not create:
                    raise
            except sqlite3.Error as error:
                store.close()
                raise StoreError("%s cannot be used: %s" % (path, one_line(error)))
            else:
                if not write:
                    return store
                store.close()
    return _sqlite_connection(path, read_only=not write)


def _sqlite_connection(path, read_only):
    import sqlite3
    connection = None
    try:
        if read_only:
            address = "file:%s?mode=ro" % urllib.parse.quote(os.path.abspath(path))
            try:
                connection = sqlite3.connect(address, uri=True, timeout=120, isolation_level=None)
                connection.execute("SELECT COUNT(*) FROM sqlite_master").fetchall()
            except sqlite3.OperationalError:
                # A store in WAL mode in a folder one may not write to (no -shm
                # to share): read as it is on disk, since no one writes it.
                if connection is not None:
                    connection.close()
                connection = sqlite3.connect(address + "&immutable=1", uri=True, timeout=120, isolation_level=None)
            connection.execute("PRAGMA query_only=ON")
            return SQLiteStore(path, connection, "?")
        connection = sqlite3.connect(path, timeout=120, isolation_level=None)
        store = SQLiteStore(path, connection, "?")
        mode = _wal(connection)
        connection.execute("PRAGMA synchronous=NORMAL")
        if mode.lower() != "wal":
            raise StoreError("%s: the SQLite file cannot be put in WAL mode (%s)" % (path, mode))
        return store
    except sqlite3.OperationalError as error:
        if connection is not None:
            connection.close()
        raise StoreError("%s cannot be used: %s" % (path, one_line(error)))
    except sqlite3.DatabaseError as error:
        if connection is not None:
            connection.close()
        raise StoreError("%s is not a lagscout hang store (not an SQLite database: %s); refused, nothing changed" % (
            path, one_line(error)))
    except StoreError:
        if connection is not None:
            connection.close()
        raise


def _wal(connection, wait=120.0):
    """Puts the file in WAL mode (it stays so) and returns the mode. Two
    processes opening a new file at once can find it locked while the other
    switches: the busy handler does not cover that, so wait here (bounded)."""
    import sqlite3
    deadline = time.monotonic() + wait
    while True:
        try:
            return connection.execute("PRAGMA journal_mode=WAL").fetchone()[0]
        except sqlite3.OperationalError as error:
            if "locked" not in str(error) or time.monotonic() > deadline:
                raise
            time.sleep(0.02)


def database_errors():
    """The exception classes a store operation can raise from its database."""
    import sqlite3
    errors = [sqlite3.Error]
    try:
        import psycopg2
        errors.append(psycopg2.Error)
    except ImportError:
        pass
    return tuple(errors)
