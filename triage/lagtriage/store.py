"""The store of hang reports: every hang ingested once, kept across versions.

A store is named by a URL: a file path (or sqlite:///path) is an SQLite file,
postgresql://... a PostgreSQL database. Both hold the same tables:

- lagscout_store: one row, the store's kind ("lagscout hang store") and its
  schema version. A database with tables of its own but not this one, or of
  a newer schema, is refused and left as it is.
- hangs: one row per hang, keyed by its trace identifier (a stack document
  without one is keyed by its file): application, version, seconds (the
  recovery event's "resptime", null when it never recovered), verdict and
  evidence, signature, the times that recorded it and its UTC day; rows
  small enough that the report's scans over millions of them stay quick.
- hang_frames: per hang its frames as the triage tool's JSON (names, lines
  and each frame's identity check in "symbols").
- hang_modules: per hang and module, the identity the document recorded
  (PdbSig70, database name, image path) and the outcome of matching it, so
  that an image arriving later finds the frames it can name.

Writes go in batches, one transaction each, with INSERT ... ON CONFLICT DO
NOTHING: ingesting the same hang again adds nothing, two ingesters at once
lose and duplicate nothing, and an interrupted ingest leaves whole batches
only. Rows of a batch are written in identifier order, so two PostgreSQL
transactions that meet on the same hangs wait for each other in the same
order and never deadlock.
"""
import json
import os
import re
import time

from .report import printable

STORE_KIND = "lagscout hang store"
SCHEMA_VERSION = 1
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
        ingested DOUBLE PRECISION NOT NULL)""",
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
    # No index on the hangs beyond their key: the report reads them all in one
    # scan, and an index the planner would walk instead makes it slower.
    "CREATE INDEX hang_modules_by_identity ON hang_modules (module, identity)",
]
OUR_TABLES = {"lagscout_store", "hangs", "hang_frames", "hang_modules"}

HANG_COLUMNS = ("id", "application", "version", "seconds", "verdict", "evidence", "signature", "first_time",
                "last_time", "day", "response_types", "source", "ingested")
FRAME_COLUMNS = ("hang_id", "frames")
MODULE_COLUMNS = ("hang_id", "module", "identity", "pdb_name", "image_path", "status")


class StoreError(Exception):
    """A store that cannot be used: the message says why, for the user."""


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
        self.url = url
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
    def check_schema(self, create):
        """Creates the tables in an empty database (when create), else refuses
        what is not ours or is newer; StoreError says why. An ingester takes the
        write lock first: a read that turned into the creating write could meet
        another ingester's creation between the two."""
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
            missing = OUR_TABLES - tables
            if missing:
                raise StoreError("%s is a damaged lagscout hang store (missing %s)" % (
                    self.url, ", ".join(sorted(missing))))
            self.rollback()
        except BaseException:
            self.rollback()
            raise

    # -- writing ------------------------------------------------------------
    def add_hangs(self, hangs, frames, modules):
        """hangs: rows in HANG_COLUMNS order; frames: {hang id: frames JSON};
        modules: {hang id: [rows in MODULE_COLUMNS order]}. One transaction;
        returns the number of hangs that were new. Hangs already stored are
        left as they are."""
        hangs = sorted(hangs, key=lambda row: row[0])
        self.begin(write=True)
        try:
            added = sorted(self.insert_new(hangs))
            self.insert_rows("hang_frames", FRAME_COLUMNS, [(hang_id, frames[hang_id]) for hang_id in added],
                             "(hang_id)")
            rows = sorted((row for hang_id in added for row in modules.get(hang_id, ())),
                          key=lambda row: (row[0], row[1]))
            if rows:
                self.insert_rows("hang_modules", MODULE_COLUMNS, rows, "(hang_id, module)")
            self.commit()
        except BaseException:
            self.rollback()
            raise
        return len(added)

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

    def insert_new(self, hangs):
        # The write lock is ours until COMMIT: what is not there now is ours to add.
        cursor = self.connection.cursor()
        present = set()
        ids = [row[0] for row in hangs]
        for first in range(0, len(ids), 500):
            chunk = ids[first:first + 500]
            cursor.execute("SELECT id FROM hangs WHERE id IN (%s)" % ",".join("?" * len(chunk)), chunk)
            present.update(row[0] for row in cursor.fetchall())
        new = [row for row in hangs if row[0] not in present]
        self.insert_rows("hangs", HANG_COLUMNS, new, "(id)")
        return [row[0] for row in new]

    def insert_rows(self, table, columns, rows, key):
        self.connection.executemany(
            "INSERT INTO %s (%s) VALUES (%s) ON CONFLICT %s DO NOTHING" % (
                table, ", ".join(columns), ", ".join("?" * len(columns)), key), rows)


class PostgreSQLStore(Store):
    def begin(self, write=False):
        pass  # psycopg2 opens a transaction with the first statement

    def commit(self):
        self.connection.commit()

    def rollback(self):
        if self.connection is not None and not self.connection.closed:
            self.connection.rollback()

    def check_schema(self, create):
        if create:
            # Two ingesters starting on an empty database must not both create it.
            self.connection.cursor().execute("SELECT pg_advisory_xact_lock(%s)", (ADVISORY_LOCK,))
        Store.check_schema(self, create)

    def table_names(self):
        return {row[0] for row in self.query(
            "SELECT table_name FROM information_schema.tables WHERE table_schema = current_schema()")}

    def insert_new(self, hangs):
        from psycopg2.extras import execute_values
        cursor = self.connection.cursor()
        added = execute_values(
            cursor, "INSERT INTO hangs (%s) VALUES %%s ON CONFLICT (id) DO NOTHING RETURNING id" % ", ".join(HANG_COLUMNS),
            hangs, page_size=max(1, len(hangs)), fetch=True)
        return [row[0] for row in added]

    def insert_rows(self, table, columns, rows, key):
        from psycopg2.extras import execute_values
        execute_values(self.connection.cursor(), "INSERT INTO %s (%s) VALUES %%s ON CONFLICT %s DO NOTHING" % (
            table, ", ".join(columns), key), rows, page_size=1000)


def copy_hangs(source, target, progress=lambda text: None, batch=2000):
    """Adds every hang of source (with its frames and modules) to target, in
    identifier order, one transaction per batch; hangs target has are left as
    they are. Returns (hangs read, hangs added)."""
    seen = added = 0
    last = ""
    while True:
        rows = source.query("SELECT %s FROM hangs WHERE id > %%s ORDER BY id LIMIT %d" % (
            ", ".join(HANG_COLUMNS), batch), (last,))
        if not rows:
            source.rollback()
            return seen, added
        span = (rows[0][0], rows[-1][0])
        frames = dict(source.query("SELECT hang_id, frames FROM hang_frames WHERE hang_id >= %s AND hang_id <= %s",
                                   span))
        modules = {}
        for row in source.query("SELECT %s FROM hang_modules WHERE hang_id >= %%s AND hang_id <= %%s" % (
                ", ".join(MODULE_COLUMNS)), span):
            modules.setdefault(row[0], []).append(tuple(row))
        source.rollback()
        last = span[1]
        added += target.add_hangs([tuple(row) for row in rows], frames, modules)
        seen += len(rows)
        progress("%d hang(s) copied, %d new" % (seen, added))


def open_store(url, create=False):
    """The store at url, its schema checked (and created in an empty database
    when create). Raises StoreError with the reason, nothing else."""
    if is_postgresql(url):
        try:
            import psycopg2
        except ImportError:
            raise StoreError("a PostgreSQL store needs python3-psycopg2 (Debian package); not installed")
        try:
            connection = psycopg2.connect(url)
        except psycopg2.Error as error:
            raise StoreError("cannot connect to %s: %s" % (_redacted(url), str(error).strip()))
        store = PostgreSQLStore(_redacted(url), connection, "%s")
        errors = (psycopg2.Error,)
    else:
        import sqlite3
        path = sqlite_path(url)
        if not create and not os.path.exists(path):
            raise StoreError("no store at %s (ingest creates one)" % path)
        if os.path.exists(path) and not os.path.isfile(path):
            raise StoreError("%s is not a file" % path)
        connection = None
        try:
            connection = sqlite3.connect(path, timeout=120, isolation_level=None)
            store = SQLiteStore(path, connection, "?")
            mode = _wal(connection)
            connection.execute("PRAGMA synchronous=NORMAL")
            if mode.lower() != "wal":
                raise StoreError("%s: the SQLite file cannot be put in WAL mode (%s)" % (path, mode))
        except sqlite3.OperationalError as error:
            if connection is not None:
                connection.close()
            raise StoreError("%s cannot be used: %s" % (path, error))
        except sqlite3.DatabaseError as error:
            if connection is not None:
                connection.close()
            raise StoreError("%s is not a lagscout hang store (not an SQLite database: %s); refused" % (path, error))
        errors = (sqlite3.Error,)
    try:
        store.check_schema(create)
    except errors as error:
        store.close()
        raise StoreError("%s cannot be used: %s" % (store.url, str(error).strip()))
    except StoreError:
        store.close()
        raise
    return store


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


def _redacted(url):
    return re.sub(r"//([^:/@]*):[^@/]*@", r"//\1:***@", url)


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
