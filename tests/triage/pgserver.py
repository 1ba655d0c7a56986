"""A PostgreSQL server of our own for the store's tests and benchmark: a
temporary cluster in a temporary folder, reachable only on a Unix socket
there (no TCP), stopped and removed by stop(). Its port number, which
names the socket and seeds the server's shared-memory key, is one the
kernel hands out as free at the start, so two runs on one machine (a test
suite beside a benchmark) never meet, even where a fixed number would.

The server refuses to run as root, so when we are root (as the test
sessions are) initdb and pg_ctl run as the `postgres` user (Debian's
package creates it) through runuser, and the folder is handed to that user.
"""
import glob
import os
import pwd
import shutil
import socket
import subprocess
import tempfile
import time


def server_bin():
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/pg_ctl"),
                   key=lambda p: [int(x) if x.isdigit() else 0 for x in p.split("/")[4].split(".")])
    if not found:
        raise RuntimeError("PostgreSQL's server is not installed (Debian package postgresql)")
    return os.path.dirname(found[-1])


def free_port():
    """A port number no socket of this machine holds now (the kernel's pick)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class PostgresServer:
    def __init__(self, port=None):
        self.port = port if port is not None else free_port()
        self.folder = None

    def _run(self, *command, **options):
        if os.geteuid() == 0:
            command = ("runuser", "-u", "postgres", "--") + command
        return subprocess.run(command, capture_output=True, text=True, timeout=options.get("timeout", 120))

    def start(self):
        binaries = server_bin()
        self.folder = tempfile.mkdtemp(prefix="lagscout-pg-")
        os.chmod(self.folder, 0o755)
        self.data = os.path.join(self.folder, "data")
        self.socket_dir = os.path.join(self.folder, "socket")
        os.makedirs(self.socket_dir)
        if os.geteuid() == 0:
            user = pwd.getpwnam("postgres")
            for path in (self.folder, self.socket_dir):
                os.chown(path, user.pw_uid, user.pw_gid)
        self.user = "postgres" if os.geteuid() == 0 else pwd.getpwuid(os.geteuid()).pw_name
        done = self._run(os.path.join(binaries, "initdb"), "-D", self.data, "-A", "trust", "-U", self.user,
                         "-E", "UTF8", "--no-sync", "--locale=C")
        if done.returncode != 0:
            raise RuntimeError("initdb failed: " + done.stderr + done.stdout)
        self.log = os.path.join(self.folder, "server.log")
        options = "-k %s -c listen_addresses='' -p %d -c fsync=off -c max_connections=50" % (self.socket_dir, self.port)
        done = self._run(os.path.join(binaries, "pg_ctl"), "-D", self.data, "-l", self.log, "-o", options,
                         "-w", "-t", "120", "start")
        if done.returncode != 0:
            log = open(self.log).read() if os.path.exists(self.log) else ""
            raise RuntimeError("pg_ctl start failed: " + done.stderr + done.stdout + log)
        self.binaries = binaries
        return self

    def url(self, database):
        return "postgresql://%s@/%s?host=%s&port=%d" % (self.user, database, self.socket_dir, self.port)

    def create_database(self, name):
        import psycopg2
        connection = psycopg2.connect(self.url("postgres"))
        connection.autocommit = True
        try:
            connection.cursor().execute('DROP DATABASE IF EXISTS "%s"' % name)
            connection.cursor().execute('CREATE DATABASE "%s"' % name)
        finally:
            connection.close()
        return self.url(name)

    def drop_database(self, name):
        import psycopg2
        connection = psycopg2.connect(self.url("postgres"))
        connection.autocommit = True
        try:
            connection.cursor().execute('DROP DATABASE IF EXISTS "%s"' % name)
        finally:
            connection.close()

    def stop(self):
        if self.folder is None:
            return
        try:
            if os.path.exists(os.path.join(self.data, "postmaster.pid")):
                self._run(os.path.join(self.binaries, "pg_ctl"), "-D", self.data, "-m", "fast", "-w", "-t", "60", "stop")
        finally:
            for _ in range(50):
                if not os.path.exists(os.path.join(self.data, "postmaster.pid")):
                    break
                time.sleep(0.1)
            shutil.rmtree(self.folder, ignore_errors=True)
            self.folder = None
