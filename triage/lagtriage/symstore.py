"""Publishing symbols to a store folder, in the layout the client reads.

  triage.py symstore add --store DIR [--quiet] FILE...

Each FILE is read for its identity before anything is written:
- an image without a program database name (this project's own, with DWARF
  or a split debug file): <file>/<KEY>/<file>, and its split debug file (the
  name in its debug link, else <file>.debug, found beside it) in the same
  entry when it carries the image's identity;
- a split debug file given itself (<image>.debug): beside its image's entry;
- an image with a program database name: <file>/<TIMESTAMP><SIZEOFIMAGE>/<file>
  (how Windows stores key images) and also beside its database,
  <pdbname>/<KEY>/<file>, where the client finds it (the documents do not
  record the time stamp);
- a program database: <pdbname>/<KEY>/<pdbname>, under each identity it
  answers to (its GUID with its info stream's and its debug stream's age).
<KEY> is the signature as the monitor writes it, with an age of 0 written
"0". A store folder holding index2.txt is two-tier: every entry goes under
the first two characters of its name (in lower case) first.

A file whose identity cannot be read is refused (named on stderr, the exit
code is 1) and the others are still published. Publishing is idempotent: a
file already in its place with the same bytes is left alone; one with other
bytes under the same identity is kept and named, never overwritten. Each
file is copied to a temporary name inside the store and renamed into place,
so a reader never sees half a file.
"""
import argparse
import filecmp
import os
import shutil
import sys
import tempfile

from . import pe, symsrv


class Refused(Exception):
    pass


def entries(path):
    """[(folder, key, name)] where the file belongs, or Refused with the reason."""
    name = os.path.basename(path)
    if not symsrv.safe_element(name):
        raise Refused("its name cannot be a store path")
    if name.lower().endswith(".pdb"):
        identities = pe.pdb_identities(path)
        if not identities:
            raise Refused("not a readable program database: its GUID and age cannot be read")
        return [(name, symsrv.store_key(i), name) for i in sorted(identities)]
    image = pe.read_image(path)
    if image is None:
        raise Refused("not a PE image or program database")
    if not image.signature:
        raise Refused("the image carries no build identity (no CodeView record)")
    key = symsrv.store_key(image.signature)
    if name.lower().endswith(".debug") and len(name) > len(".debug"):
        return [(name[:-len(".debug")], key, name)]
    found = [(name, key, name)]
    if image.pdb_name and image.pdb_name.lower().endswith(".pdb") and symsrv.safe_element(image.pdb_name):
        found = [(name, "%08X%X" % (image.time_stamp or 0, image.image_size), name),
                 (image.pdb_name, key, name)]
    return found


def split_debug_file(path):
    """The split debug file beside an image, when it carries the image's identity."""
    image = pe.read_image(path)
    if image is None or image.has_dwarf:
        return None
    for name in dict.fromkeys(n for n in (image.debuglink, os.path.basename(path) + ".debug") if n):
        beside = os.path.join(os.path.dirname(path), name)
        debug = pe.read_image(beside) if os.path.isfile(beside) else None
        if debug is not None and debug.signature == image.signature and symsrv.safe_element(name):
            return beside, [(os.path.basename(path), symsrv.store_key(image.signature), name)]
    return None


def place(store, two_tier, source, folder, key, name):
    """'added', 'already there' or 'kept': a different file of that identity is there."""
    lead = [folder[:2].lower()] if two_tier else []
    entry = os.path.join(store, *(lead + [folder, key]))
    target = os.path.join(entry, name)
    if os.path.isfile(target):
        return "already there" if filecmp.cmp(source, target, shallow=False) else "kept"
    os.makedirs(entry, exist_ok=True)
    handle, temporary = tempfile.mkstemp(prefix=".publish-", dir=entry)
    try:
        with os.fdopen(handle, "wb") as out, open(source, "rb") as data:
            shutil.copyfileobj(data, out)
        os.chmod(temporary, 0o644)
        os.replace(temporary, target)
    except BaseException:
        try:
            os.remove(temporary)
        except OSError:
            pass
        raise
    return "added"


def add(store, files, say=lambda text: None):
    """Publishes the files; (added, already there, refused) counts."""
    os.makedirs(store, exist_ok=True)
    two_tier = os.path.isfile(os.path.join(store, "index2.txt"))
    counts = {"added": 0, "already there": 0, "kept": 0, "refused": 0}
    for path in files:
        try:
            if not os.path.isfile(path):
                raise Refused("not a regular file")
            work = [(path, e) for e in entries(path)]
            beside = split_debug_file(path) if not path.lower().endswith((".debug", ".pdb")) else None
            if beside:
                work += [(beside[0], e) for e in beside[1]]
        except Refused as error:
            counts["refused"] += 1
            sys.stderr.write("symstore: refused %s: %s\n" % (path, error))
            continue
        for source, (folder, key, name) in work:
            done = place(store, two_tier, source, folder, key, name)
            counts[done] += 1
            where = "/".join(([folder[:2].lower()] if two_tier else []) + [folder, key, name])
            if done == "kept":
                sys.stderr.write("symstore: %s holds another file of the same identity: kept, not replaced by %s\n"
                                 % (where, source))
            else:
                say("%s %s as %s" % (done, source, where))
    return counts


def main(argv):
    parser = argparse.ArgumentParser(prog="triage.py symstore",
                                     description="Publish images, split debug files and program databases.")
    commands = parser.add_subparsers(dest="command", required=True)
    adding = commands.add_parser("add", help="put files into a store folder")
    adding.add_argument("--store", required=True, metavar="DIR")
    adding.add_argument("--quiet", action="store_true")
    adding.add_argument("files", nargs="+", metavar="FILE")
    options = parser.parse_args(argv)
    say = (lambda text: None) if options.quiet else (lambda text: sys.stderr.write("symstore: %s\n" % text))
    counts = add(options.store, options.files, say)
    say("%d file(s) added, %d already there, %d kept (another file of the same identity), %d refused" % (
        counts["added"], counts["already there"], counts["kept"], counts["refused"]))
    return 1 if counts["refused"] else 0
