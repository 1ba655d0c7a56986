#!/usr/bin/env python3
"""lagscout's triage tool: symbolized stacks, hang groups and a verdict.

Usage: triage.py [--json] [--html FILE] [--symbols PATH]... [--symbolizer-timeout S] [--offline]
                 [--server-timeout S] [--download-time S] [--download-limit MIB] [--quiet] INPUT...
       triage.py symstore add --store DIR FILE... (publish images and debug files to a store)
       triage.py ingest|resymbolize|report --store URL ... (the hang store, see lagtriage/store/cli.py)

Inputs are folders, stack-walk/crash-info archives (or their unpacked
documents), block-info documents and JSON lines of events (the stand-ins'
journal among them). The terminal table goes to stdout unless --json;
progress goes to stderr unless --quiet.
"""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from lagtriage import analysis, inputs, report, symbols, symsrv, symstore  # noqa: E402
from lagtriage.store import cli as storecli  # noqa: E402
from lagtriage.records import Skipped  # noqa: E402


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if argv and argv[0] in storecli.COMMANDS:
        return storecli.main(argv)
    if argv and argv[0] == "symstore":
        return symstore.main(argv[1:])
    parser = argparse.ArgumentParser(description="Symbolize, group and judge lagscout hang reports.")
    parser.add_argument("--json", action="store_true", help="print one JSON object on stdout")
    parser.add_argument("--html", metavar="FILE", help="write an HTML report")
    parser.add_argument("--symbols", metavar="PATH", action="append", default=[],
                        help="a folder of images, a symbol store, or symbol path elements such as "
                             "srv*CACHE*https://server/symbols (may be repeated); without it, _NT_SYMBOL_PATH")
    symsrv.add_server_options(parser)
    parser.add_argument("--quiet", action="store_true", help="no progress on stderr")
    symbols.add_timeout_option(parser)
    parser.add_argument("inputs", nargs="+", metavar="INPUT")
    options = parser.parse_args(argv)
    # Names and texts from the input may hold bytes that are not UTF-8: shown escaped.
    for stream in (sys.stdout, sys.stderr):
        if hasattr(stream, "reconfigure"):
            stream.reconfigure(errors=report.PRINTED)

    started = time.time()
    last_note = [0.0]

    def progress(text, force=False):
        now = time.time()
        if options.quiet or (not force and now - last_note[0] < 1.0):
            return
        last_note[0] = now
        sys.stderr.write("triage: %s\n" % text)
        sys.stderr.flush()

    skipped = []

    def skip(path, reason):
        skipped.append(Skipped(path, reason))

    symbolizer = symbols.Symbolizer(timeout=options.symbolizer_timeout)
    spool = report.HangSpool() if options.json else None
    limits = symsrv.limits_from(options, parser)
    symbol_path = symbols.SymbolPath.from_options(
        options.symbols, offline=options.offline, limits=limits,
        say=None if options.quiet else lambda text: progress("symbols: " + text, force=True))
    used = symbol_path.describe()
    progress("symbol path %s" % report.symbol_path_text(used), force=True)
    analyzer = analysis.Analyzer(symbol_path, symbolizer, keep_hangs=False, on_hang=spool)
    count = 0
    for piece in inputs.read_inputs(options.inputs, skip):
        analyzer.add(piece)
        count += 1
        if count % 1000 == 0:
            progress("read %d pieces, %d hang(s) judged" % (count, len(analyzer.folded)))
    progress("read %d pieces, %d skipped input(s); symbolizing" % (count, len(skipped)), force=True)
    try:
        result = analyzer.finish()
    except (OSError, symbols.SymbolizerError) as error:
        sys.stderr.write("triage: the symbolizer failed: %s\n" % error)
        return 2
    symbolizer.close()
    for line in symbolizer.failures():
        progress(line, force=True)
    if symbol_path.fetcher is not None:
        symbol_path.fetcher.close()
        progress(symbol_path.fetcher.summary(), force=True)
    result.skipped = skipped
    result.symbol_path = used
    result.over_limits = analyzer.overlimits
    if analyzer.long_documents:
        progress(report.long_documents_text(analyzer.long_documents), force=True)
    if analyzer.bad_stalls:
        progress(report.bad_stalls_text(analyzer.bad_stalls), force=True)
    if analyzer.late:
        progress("%d piece(s) arrived after their hang was judged and were left out" % analyzer.late, force=True)
    progress("done in %.1f s: %d group(s), symbolizer %.1f s for %d lookups, peak RSS %.1f MiB" % (
        time.time() - started, len(result.groups), symbolizer.seconds, symbolizer.lookups,
        report.peak_rss_mib()), force=True)
    if options.html:
        report.write_html(result, options.html)
    if options.json:
        sys.stdout.flush()
        report.to_json(result, sys.stdout.buffer, spool)
    else:
        report.table(result, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
