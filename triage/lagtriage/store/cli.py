"""The store's commands of the triage tool:

  triage.py ingest --store URL [--symbols PATH]... [--symbolizer-timeout S] [--offline] [--quiet] INPUT...
  triage.py resymbolize --store URL --symbols PATH... [--symbolizer-timeout S] [--offline] [--quiet]
  triage.py report --store URL [--version V] [--since DATE] [--groups N] [--json] [--html FILE]
  triage.py copy --store URL --to URL [--quiet]

URL is an SQLite file (a path, or sqlite:///path) or postgresql://...; every
command also takes --connect-timeout and --statement-timeout (seconds, for a
PostgreSQL store). Exit status: 0 done, 2 the store refused or failed (one
line on stderr says why, with any password in it replaced by ***), 1 bad
arguments.
"""
import argparse
import sys
import time

from .. import inputs, shared, symbols, symsrv
from . import db as hangstore, ingest as storeingest, report as storereport

COMMANDS = ("ingest", "resymbolize", "report", "copy")


def _seconds(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("%r is not a number of seconds" % text)
    if not 0 < value <= 86400:
        raise argparse.ArgumentTypeError("%r: give a number of seconds above 0, at most a day" % text)
    return value


def _count(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("%r is not a number" % text)
    if value < 1:
        raise argparse.ArgumentTypeError("%r: give at least 1" % text)
    return value


def _parser():
    parser = argparse.ArgumentParser(prog="triage.py", description="The hang store of lagscout's triage tool.")
    waits = argparse.ArgumentParser(add_help=False)
    waits.add_argument("--connect-timeout", type=_seconds, default=hangstore.CONNECT_TIMEOUT, metavar="SECONDS",
                       help="PostgreSQL: how long to wait for a connection (default %(default)s)")
    waits.add_argument("--statement-timeout", type=_seconds, default=hangstore.STATEMENT_TIMEOUT, metavar="SECONDS",
                       help="PostgreSQL: how long one statement (one batch's part) may take before the run fails "
                            "(default %(default)s)")
    commands = parser.add_subparsers(dest="command", required=True)
    ingest = commands.add_parser("ingest", parents=[waits], help="read documents and add each hang once")
    ingest.add_argument("--store", required=True, metavar="URL")
    ingest.add_argument("--symbols", metavar="PATH", action="append", default=[],
                        help="a folder, a symbol store, or symbol path elements such as srv*CACHE*https://server/")
    ingest.add_argument("--quiet", action="store_true")
    symbols.add_timeout_option(ingest)
    symsrv.add_server_options(ingest)
    ingest.add_argument("inputs", nargs="+", metavar="INPUT")
    again = commands.add_parser("resymbolize", parents=[waits], help="name stored frames of images found now")
    again.add_argument("--store", required=True, metavar="URL")
    again.add_argument("--symbols", metavar="PATH", action="append", required=True,
                       help="a folder, a symbol store, or symbol path elements such as srv*CACHE*https://server/")
    again.add_argument("--quiet", action="store_true")
    symbols.add_timeout_option(again)
    symsrv.add_server_options(again)
    show = commands.add_parser("report", parents=[waits], help="groups across every stored hang")
    show.add_argument("--store", required=True, metavar="URL")
    show.add_argument("--version", metavar="V")
    show.add_argument("--since", metavar="DATE", help="YYYY-MM-DD (UTC) or YYYY-MM-DDTHH:MM:SSZ")
    show.add_argument("--groups", type=_count, default=storereport.TOP_REPORTED, metavar="N",
                      help="groups reported in full, the largest first (default %(default)s; the rest summarised)")
    show.add_argument("--json", action="store_true")
    show.add_argument("--html", metavar="FILE")
    copy = commands.add_parser("copy", parents=[waits],
                               help="merge every hang of one store into another (say, a file into a server)")
    copy.add_argument("--store", required=True, metavar="URL")
    copy.add_argument("--to", required=True, metavar="URL")
    copy.add_argument("--quiet", action="store_true")
    return parser


def _symbol_path(options, parser, say):
    """The frames' symbol path of ingest and resymbolize: the --symbols values
    only (the store's commands never read _NT_SYMBOL_PATH), servers among
    them asked within the stated limits."""
    return symbols.SymbolPath.from_options(
        options.symbols, environment={}, offline=options.offline, limits=symsrv.limits_from(options, parser),
        say=lambda text: say("symbols: " + text))


def _close_fetcher(symbol_path, say):
    if symbol_path.fetcher is not None:
        symbol_path.fetcher.close()
        sys.stderr.write("triage: %s\n" % symbol_path.fetcher.summary())


def main(argv):
    parser = _parser()
    options = parser.parse_args(argv)
    # Names and texts from the documents may hold bytes that are not UTF-8: shown escaped.
    for stream in (sys.stdout, sys.stderr):
        if hasattr(stream, "reconfigure"):
            stream.reconfigure(errors=shared.PRINTED)
    started = time.time()

    def say(text):
        if not getattr(options, "quiet", False):
            sys.stderr.write("triage: %s\n" % text)
            sys.stderr.flush()

    since = None
    if options.command == "report" and options.since:
        try:
            since = storereport.parse_date(options.since)
        except ValueError as error:
            sys.stderr.write("triage: --since: %s\n" % error)
            return 1
    def fail(text):
        # Every line that may name a store goes through here: no secret is printed.
        sys.stderr.write("triage: %s\n" % hangstore.one_line(hangstore.redact(text)))
        return 2

    limits = hangstore.Limits(options.connect_timeout, options.statement_timeout)
    try:
        writes = options.command in ("ingest", "resymbolize")
        with hangstore.open_store(options.store, create=options.command == "ingest", write=writes,
                                  limits=limits) as opened:
            if options.command == "ingest":
                return _ingest(opened, options, say, started, _symbol_path(options, parser, say))
            if options.command == "copy":
                hangstore.check_copy_source(opened)  # before the target is touched
                with hangstore.open_store(options.to, create=True, limits=limits) as target:
                    seen, added = hangstore.copy_hangs(opened, target, storeingest.rejudge, storeingest.stored_length,
                                                       say)
                print("copied %d new hang(s) of %d from %s into %s" % (added, seen, opened.url, target.url))
                return 0
            if options.command == "resymbolize":
                symbolizer = symbols.Symbolizer(timeout=options.symbolizer_timeout)
                symbol_path = _symbol_path(options, parser, say)
                try:
                    matched, hangs, frames = storeingest.resymbolize(opened, symbol_path, symbolizer, say)
                finally:
                    symbolizer.close()
                    _close_fetcher(symbol_path, say)
                for line in symbolizer.failures():
                    sys.stderr.write("triage: %s\n" % line)
                say("%d module identit(ies) newly matched; %d hang(s) updated, %d frame(s) named" % (
                    matched, hangs, frames))
                return 0
            result = storereport.build(opened, version=options.version, since=since, top=options.groups)
            if options.html:
                storereport.write_html(result, options.html)
            if options.json:
                storereport.to_json(result, sys.stdout)
            else:
                storereport.table(result, sys.stdout)
            return 0
    except hangstore.StoreTimeout as error:
        text = str(error)
        return fail(text if text.startswith("cannot connect") else "the store %s failed: %s" % (options.store, text))
    except hangstore.StoreError as error:
        return fail(str(error))
    except hangstore.database_errors() as error:
        return fail("the store %s failed: %s" % (options.store, error))
    except (OSError, symbols.SymbolizerError) as error:
        return fail(str(error))
    except MemoryError:
        return fail("out of memory (report fewer groups with --groups)" if options.command == "report"
                    else "out of memory")


def _ingest(opened, options, say, started, symbol_path):
    skipped = []

    def skip(path, reason):
        skipped.append(path)
        # One line per bad file, as it is found; the run goes on.
        sys.stderr.write("triage: skipped %s: %s\n" % (path, reason))

    last = [0.0]

    def batch_done(ingester):
        now = time.time()
        if now - last[0] >= 1.0:
            last[0] = now
            say("%d hang(s) judged, %d new in the store" % (ingester.judged, ingester.added))

    symbolizer = symbols.Symbolizer(timeout=options.symbolizer_timeout)
    try:
        ingester = storeingest.Ingester(opened, symbol_path, symbolizer, batch_done)
        for piece in inputs.read_inputs(options.inputs, skip):
            ingester.add(piece)
        ingester.finish()
    finally:
        symbolizer.close()
        _close_fetcher(symbol_path, say)
    for line in symbolizer.failures():
        sys.stderr.write("triage: %s\n" % line)
    print("ingested %d new hang(s) into %s; %d already there (%d of them judged again over new pieces); "
          "%d input(s) skipped" % (ingester.added, opened.url, ingester.judged - ingester.added, ingester.changed,
                                   len(skipped)))
    if ingester.long_documents:
        say(shared.long_documents_text(ingester.long_documents))
    if ingester.bad_stalls:
        say(shared.bad_stalls_text(ingester.bad_stalls))
    say("done in %.1f s; peak RSS %.1f MiB" % (time.time() - started, shared.peak_rss_mib()))
    return 0
