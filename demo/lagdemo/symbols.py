"""The build's symbols as a symbol server: the images of the bin folder and
their .debug files published to a store folder (the triage tool's own
publisher), and that folder served over HTTP on a free local port for as
long as the demo (or a test) names frames, so the frames are named through a
download into a fresh cache, as an engineer's are from the build's server.
"""
import functools
import http.server
import os
import shutil
import threading

from .journal import ROOT  # noqa: F401 (puts the triage tool on the path)
from lagtriage import pe, symstore  # noqa: E402


class _Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a client that gives up on a body is the client's business


# The bin folder's test, benchmark and robustness programs run in no host's
# process: a build publishes what it ships.
NOT_SHIPPED = ("test_", "bench_", "robustness_")


def publish(bin_dir, store):
    """Every image of the bin folder that the suite's processes load and that
    carries a build identity, with the .debug file beside it; (files placed
    or already there, images without an identity)."""
    images = sorted(os.path.join(bin_dir, name) for name in os.listdir(bin_dir)
                    if name.lower().endswith((".exe", ".dll")) and not name.lower().startswith(NOT_SHIPPED))
    with_identity = [path for path in images if (pe.read_image(path) or pe.PeImage(path, 0, 0, None, None)).signature]
    counts = symstore.add(store, with_identity)
    return counts["added"] + counts["already there"] + counts["kept"], len(images) - len(with_identity)


class SymbolServer:
    """A store folder served over HTTP on 127.0.0.1 (a free port); stop() ends it."""

    def __init__(self, store, cache):
        self.store = os.path.abspath(store)
        self.cache = os.path.abspath(cache)
        shutil.rmtree(self.cache, ignore_errors=True)  # fresh: every file comes through the server
        self.httpd = _Server(("127.0.0.1", 0), functools.partial(_Handler, directory=self.store))
        self.url = "http://127.0.0.1:%d/" % self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    @property
    def symbol_path(self):
        return "srv*%s*%s" % (self.cache, self.url)

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()
