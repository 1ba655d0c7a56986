#!/usr/bin/env python3
"""Keeps lagscout.dll within what Qt 5.12's Qt5Core.dll offers.

The suite loads the library next to its own Qt 5.12 Qt5Core.dll while the
build here uses Qt 5.15, and a DLL that imports one function Qt 5.12 lacks
does not load at all. Qt 5.12 itself cannot be installed here, so the list of
what came later is derived from two records in the Qt 5.15 source packages
the set-up fetches:

  * the documentation marks: every function, class, enum, macro or typedef
    added after 5.12 carries "\\since 5.13", "\\since 5.14" or "\\since 5.15"
    in its doc comment (.cpp and .qdoc files of src/corelib);
  * the distribution's ABI record (debian/libqt5core5a.symbols): every
    exported symbol with the first package version that had it. Versions
    from 5.13 on mean the symbol is newer than 5.12. Its mangled names are
    the i386 ones, which match mingw's i686 names for portable API.

Commands:
  generate --qt-source TARBALL --debian-source TARBALL --out LIST
  compare  --qt-source ... --debian-source ... --list LIST   (regenerates, diffs)
  check-dll --list LIST --dll lagscout.dll [--objdump X] [--cxxfilt Y] [--expect NAME...]
  check-sources --list LIST --src DIR

The list is committed beside this script so that the checks need nothing a
fresh clone lacks; "compare" proves it still follows from the sources when
they are at hand. Standard library only.
"""

import argparse
import os
import re
import subprocess
import sys
import tarfile

FLOOR = (5, 12)
SINCE_RE = re.compile(r"\\since\s+(?:Qt\s+)?5\.(\d+)")
TOPIC_RE = re.compile(r"^\s*\\(fn|class|struct|enum|typedef|macro|variable|property|namespace|headerfile)\s+(.*)$")
VALUE_RE = re.compile(r"^\s*\\value\s+(\S+)")

# Typedefs as they come out of the demangler on i686.
TYPEDEFS = {
    "qsizetype": "int", "qptrdiff": "int", "qintptr": "int", "quintptr": "unsigned int",
    "uint": "unsigned int", "ushort": "unsigned short", "uchar": "unsigned char",
    "ulong": "unsigned long", "qint8": "signed char", "quint8": "unsigned char",
    "qint16": "short", "quint16": "unsigned short", "qint32": "int", "quint32": "unsigned int",
    "qint64": "long long", "quint64": "unsigned long long", "qlonglong": "long long",
    "qulonglong": "unsigned long long", "qreal": "double", "size_t": "unsigned int",
    "QStringList": "QStringList", "QByteArrayList": "QList<QByteArray>",
}
TYPE_WORDS = {"int", "char", "short", "long", "unsigned", "signed", "double", "float", "bool", "void",
              "const", "volatile", "wchar_t", "char16_t", "char32_t", "auto"}


# ---------------------------------------------------------------- parsing

def split_top(text, sep=","):
    """Splits at sep outside brackets of any kind."""
    parts, depth, cur = [], 0, []
    for ch in text:
        if ch in "(<[{":
            depth += 1
        elif ch in ")>]}":
            depth -= 1
        if ch == sep and depth == 0:
            parts.append("".join(cur))
            cur = []
        else:
            cur.append(ch)
    if "".join(cur).strip():
        parts.append("".join(cur))
    return parts


def find_params(sig):
    """(name part, parameter text, tail) of a declaration, or None."""
    m = re.search(r"operator\s*\(\s*\)\s*\(", sig)
    start = m.end() - 1 if m else None
    if start is None:
        depth = 0
        for i, ch in enumerate(sig):
            if ch == "<":
                depth += 1
            elif ch == ">":
                depth -= 1
            elif ch == "(" and depth <= 0:
                start = i
                break
    if start is None:
        return None
    depth = 0
    for j in range(start, len(sig)):
        if sig[j] == "(":
            depth += 1
        elif sig[j] == ")":
            depth -= 1
            if depth == 0:
                return sig[:start], sig[start + 1:j], sig[j + 1:]
    return None


def function_name(head):
    """The qualified name at the end of what precedes the parameter list."""
    head = re.sub(r"\s+", " ", head).strip()
    m = re.search(r"((?:[A-Za-z_]\w*(?:<[^()]*?>)?::)*(?:operator\s*\S+?|~?[A-Za-z_]\w*))\s*$", head)
    if not m:
        return None
    name = re.sub(r"<[^()]*?>::", "::", m.group(1))  # QList<T>::x -> QList::x
    return re.sub(r"\s+", "", name)


def strip_param_name(param):
    param = split_top(param, "=")[0].strip() if "=" in param else param.strip()
    param = re.sub(r"\s+", " ", param)
    if param in ("", "void"):
        return None
    if param == "...":
        return "..."
    m = re.match(r"^(.*?[\s&*>])([A-Za-z_]\w*)(\s*\[\s*\d*\s*\])?$", param)
    if m and m.group(2) not in TYPE_WORDS and m.group(1).strip() not in ("", "const", "unsigned", "signed"):
        param = m.group(1)
    return param.strip()


def type_key(t, flags):
    """A loose, comparable form of one parameter type: its words without
    scopes and const, plus its reference and pointer marks."""
    if t is None:
        return None
    for name, enum in flags.items():
        t = re.sub(r"(?<![\w:])(?:\w+::)*%s(?!\w)" % re.escape(name), "QFlags<%s>" % enum, t)
    t = re.sub(r"\b\w+\s*::\s*", "", t)  # the doc text leaves scopes out where the demangler writes them
    words = []
    for w in re.findall(r"[A-Za-z_]\w*|&&|&|\*|\.\.\.", t):
        w = TYPEDEFS.get(w, w)
        words.extend(w.split())
    words = [w for w in words if w not in ("const", "volatile", "class", "struct", "typename", "enum")]
    return " ".join(words)


def signature_key(sig, flags):
    """'Qual::name(type key; type key) const' or None when it is no function."""
    sig = re.sub(r"\b(Q_REQUIRED_RESULT|Q_DECL_CONSTEXPR|Q_DECL_RELAXED_CONSTEXPR|constexpr|inline|static|"
                 r"virtual|explicit|friend|Q_CORE_EXPORT|Q_DECL_NOTHROW|Q_DECL_NOEXCEPT|noexcept|"
                 r"Q_DECL_PURE_FUNCTION|Q_DECL_CONST_FUNCTION|Q_ALWAYS_INLINE)\b", " ", sig)
    sig = re.sub(r"template\s*<[^()]*?>", " ", sig)
    found = find_params(sig)
    if not found:
        return None
    head, params, tail = found
    name = function_name(head)
    if not name:
        return None
    keys = [type_key(strip_param_name(p), flags) for p in split_top(params)]
    keys = [k for k in keys if k]
    const = " const" if re.match(r"^\s*const\b", tail) else ""
    return "%s(%s)%s" % (name, "; ".join(keys), const)


def demangled_key(text):
    """The same form for a demangled import such as
    'QString::split(QChar, QFlags<Qt::SplitBehaviorFlags>, Qt::CaseSensitivity) const'."""
    found = find_params(text)
    if not found:
        return None
    head, params, tail = found
    name = re.sub(r"<[^()]*?>::", "::", head.strip())
    name = re.sub(r"\s+", "", name)
    keys = [type_key(p.strip(), {}) for p in split_top(params)]
    keys = [k for k in keys if k and k != "void"]
    const = " const" if re.match(r"^\s*const\b", tail) else ""
    return "%s(%s)%s" % (name, "; ".join(keys), const)


def doc_blocks(text):
    for m in re.finditer(r"/\*!(.*?)\*/", text, re.S):
        yield m.group(1), text[m.end():m.end() + 600]


def following_declaration(code):
    lines = []
    for line in code.splitlines():
        s = line.strip()
        if not s or s.startswith("#") or s.startswith("//"):
            if lines and s.startswith("#"):
                continue
            if lines:
                break
            continue
        lines.append(s)
        joined = " ".join(lines)
        if "{" in joined or ";" in joined:
            break
    joined = " ".join(lines)
    joined = re.split(r"[{;]", joined)[0]
    joined = re.split(r"\)\s*:", joined)[0] + (")" if re.search(r"\)\s*:", joined) else "")
    return joined


def since_minor(block):
    m = SINCE_RE.search(block)
    return int(m.group(1)) if m else None


def scan_docs(files):
    """Entries from the doc marks: (kind, key, minor) with kind one of
    fn (a signature key), name (a class, enum, enum value, typedef or macro,
    qualified as it is written in code), and the flag typedefs seen."""
    flags = {}
    for _, text in files:
        for m in re.finditer(r"Q_DECLARE_FLAGS\s*\(\s*(\w+)\s*,\s*(\w+)\s*\)", text):
            flags.setdefault(m.group(1), m.group(2))
    entries, older = set(), set()
    for path, text in files:
        if not path.endswith((".cpp", ".qdoc")):
            continue
        for block, after in doc_blocks(text):
            lines = block.splitlines()
            topics = [TOPIC_RE.match(l) for l in lines]
            topics = [t for t in topics if t]
            minor = since_minor(block)
            if minor is None or minor <= FLOOR[1]:
                sigs = [t.group(2) for t in topics if t.group(1) == "fn"]
                if not topics:
                    sigs = [following_declaration(after)]
                for sig in sigs:
                    key = signature_key(sig, flags) if sig else None
                    if key:
                        older.add(key.split("(", 1)[0])
            if minor is None:
                # an enum documented earlier may still gain values later
                for line in lines:
                    v = re.match(r"^\s*\\value\s+(\S+)\s.*\b[Ii]ntroduced in Qt 5\.(\d+)", line)
                    if v and int(v.group(2)) > FLOOR[1]:
                        enum = next((t.group(2).strip() for t in topics if t.group(1) == "enum"), "")
                        scope = enum.rsplit("::", 1)[0] + "::" if "::" in enum else ""
                        entries.add(("name", scope + v.group(1), int(v.group(2))))
                continue
            if minor <= FLOOR[1]:
                continue
            if not topics:
                sig = following_declaration(after)
                key = signature_key(sig, flags) if sig else None
                if key:
                    entries.add(("fn", key, minor))
                continue
            for t in topics:
                kind, arg = t.group(1), t.group(2).strip()
                if kind == "fn":
                    key = signature_key(arg, flags)
                    if key:
                        entries.add(("fn", key, minor))
                elif kind in ("class", "struct", "typedef", "macro", "variable", "property", "namespace"):
                    name = arg.split()[0]
                    if kind == "macro":
                        name = re.split(r"[(\s]", name)[0]
                    if kind in ("property", "variable", "namespace"):
                        continue
                    entries.add(("name", name, minor))
                elif kind == "enum":
                    entries.add(("name", arg.split()[0], minor))
                    scope = arg.rsplit("::", 1)[0] + "::" if "::" in arg else ""
                    for line in lines:
                        v = VALUE_RE.match(line)
                        if v:
                            entries.add(("name", scope + v.group(1).split("::")[-1], minor))
    # Functions whose bare name belonged to no function of any class by the
    # floor: their name alone in the library's code means newer API.
    older_members = {n.split("::")[-1] for n in older}
    for kind, key, minor in list(entries):
        name = key.split("(", 1)[0]
        if kind == "fn" and name.split("::")[-1] not in older_members and "::" in name and "operator" not in name:
            entries.add(("newname", name, minor))
    return entries, flags


def scan_symbols(text, arch="i386"):
    """Mangled names newer than the floor from the distribution's record."""
    subst = {"{size_t}": "j", "{ssize_t}": "i", "{qptrdiff}": "i", "{qreal}": "d", "{int64_t}": "x",
             "{uint64_t}": "y"}
    newer, known = {}, set()
    for line in text.splitlines():
        if not line.startswith(" ") or line.startswith(" Qt_"):
            continue
        m = re.match(r"^\s*(?:\(([^)]*)\))?(\S+)@\S+\s+(\d+)\.(\d+)", line)
        if not m:
            continue
        tags, name, major, minor = m.group(1) or "", m.group(2), int(m.group(3)), int(m.group(4))
        arch_tag = next((t[5:] for t in tags.split("|") if t.startswith("arch=")), None)
        if arch_tag:
            archs = arch_tag.split()
            if any(a.startswith("!") for a in archs):
                if "!" + arch in archs:
                    continue
            elif arch not in archs:
                continue
        if "c++" in tags:
            continue
        for k, v in subst.items():
            name = name.replace(k, v)
        if (major, minor) > FLOOR:
            newer[name] = "%d.%d" % (major, minor)
        else:
            known.add(name)
    return newer, known


# ---------------------------------------------------------------- the list

def read_tar_text(path, want):
    with tarfile.open(path) as tar:
        for member in tar:
            if member.isfile() and want(member.name):
                data = tar.extractfile(member).read()
                yield member.name, data.decode("utf-8", "replace")


def generate(qt_source, debian_source):
    files = list(read_tar_text(qt_source, lambda n: "/src/corelib/" in n and n.endswith((".cpp", ".qdoc", ".h"))))
    if not files:
        sys.exit("qtfloor: no src/corelib files in %s" % qt_source)
    entries, _ = scan_docs(files)
    symbols = list(read_tar_text(debian_source, lambda n: n.endswith("debian/libqt5core5a.symbols")))
    if not symbols:
        sys.exit("qtfloor: no libqt5core5a.symbols in %s" % debian_source)
    newer, known = scan_symbols(symbols[0][1])
    out = ["# Qt5Core API newer than Qt %d.%d, derived by scripts/qtfloor.py generate" % FLOOR,
           "# from %s and %s." % (os.path.basename(qt_source), os.path.basename(debian_source)),
           "# fn <signature key> <since>   function, from its \\since mark",
           "# name <qualified name> <since> class, enum, enum value, typedef or macro",
           "# newname <qualified name> <since> function with no overload by 5.12",
           "# sym <mangled name> <since>  exported symbol, from the distribution's ABI record",
           "# old <mangled name>          exported symbol present by 5.12 in that record"]
    for kind, key, minor in sorted(entries):
        out.append("%s %s\t5.%d" % (kind, key, minor))
    for name in sorted(newer):
        out.append("sym %s\t%s" % (name, newer[name]))
    for name in sorted(known):
        out.append("old %s" % name)
    return "\n".join(out) + "\n"


def load_list(path):
    fns, names, syms, newnames, old = {}, {}, {}, {}, set()
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            kind, rest = line.split(" ", 1)
            key, _, since = rest.partition("\t")
            {"fn": fns, "name": names, "sym": syms, "newname": newnames}.get(kind, {})[key] = since
            if kind == "old":
                old.add(key)
    return fns, names, syms, newnames, old


# ---------------------------------------------------------------- checks

def dll_imports(dll, objdump):
    """{dll name: [imported names]} from the import tables."""
    text = subprocess.run([objdump, "-p", dll], check=True, capture_output=True, text=True).stdout
    imports, current = {}, None
    for line in text.splitlines():
        m = re.match(r"^\s*DLL Name:\s*(\S+)", line)
        if m:
            current = m.group(1)
            imports.setdefault(current, [])
            continue
        m = re.match(r"^\s+[0-9a-fA-F]+\s+(?:<none>\s+)?[0-9a-fA-F]+\s+(\S+)\s*$", line)
        if current and m:
            imports[current].append(m.group(1))
        elif not line.strip():
            current = current if current and imports[current] == [] else None
    return imports


def demangle(names, cxxfilt):
    if not names:
        return []
    # The i686 demangler expects the symbol's leading underscore, which the
    # import table leaves out.
    out = subprocess.run([cxxfilt], input="".join("_%s\n" % n for n in names), check=True, capture_output=True,
                         text=True).stdout.splitlines()
    if len(out) != len(names):
        sys.exit("qtfloor: %s gave %d lines for %d names" % (cxxfilt, len(out), len(names)))
    # A name it could not demangle comes back as it went in.
    return [o[1:] if o == "_" + n else o for o, n in zip(out, names)]


def users_of(failure, objects, objdump):
    """'; referenced by a.cpp.obj, b.cpp.obj' for the mangled name in a failure line."""
    m = re.search(r"\[(\S+)\]", failure)
    if not m:
        return ""
    nm = os.path.join(os.path.dirname(objdump), os.path.basename(objdump).replace("objdump", "nm"))
    users = []
    for root, _, files in os.walk(objects):
        for f in sorted(files):
            if f.endswith((".obj", ".o")):
                out = subprocess.run([nm, "-u", os.path.join(root, f)], capture_output=True, text=True).stdout
                if re.search(r"\b(?:__imp_)?_%s\b" % re.escape(m.group(1)), out):
                    users.append(os.path.relpath(os.path.join(root, f), objects))
    return "; referenced by " + ", ".join(users) if users else ""


def names_in(text, names):
    found = []
    for name in names:
        if re.search(r"(?<![\w:])%s(?!\w)" % re.escape(name), text):
            found.append(name)
    return found


def check_dll(args):
    fns, names, syms, _, old = load_list(args.list)
    imports = dll_imports(args.dll, args.objdump)
    qt_dlls = [d for d in imports if d.lower().startswith("qt5")]
    failures, proven, unknown = [], 0, []
    for d in qt_dlls:
        if d.lower() != "qt5core.dll":
            failures.append("%s: imports from %s, which the floor check does not cover" % (args.dll, d))
    mangled = imports.get("Qt5Core.dll", [])
    plain = demangle(mangled, args.cxxfilt)
    # Names that are a class or enum of their own, added later, taint any
    # import that mentions them; enum values and macros never reach an import.
    type_names = [n for n in names if not n.isupper() and n.split("::")[-1][:1].isupper()]
    for sym, text in zip(mangled, plain):
        reasons = []
        if sym in syms:
            reasons.append("exported since Qt %s (ABI record)" % syms[sym])
        key = demangled_key(text)
        if key and key in fns:
            reasons.append("\\since %s" % fns[key])
        for n in names_in(text, type_names):
            reasons.append("uses %s, \\since %s" % (n, names[n]))
        if reasons:
            failures.append("Qt5Core.dll import %s  [%s]: %s" % (text, sym, "; ".join(reasons)))
        elif sym in old:
            proven += 1
        else:
            unknown.append(text)
    print("qtfloor: %s imports %d names from Qt5Core.dll; %d are in the ABI record at Qt 5.12 or earlier, "
          "%d are not in it (platform-specific) and were checked against the \\since marks only"
          % (args.dll, len(mangled), proven, len(unknown)))
    for text in unknown:
        print("  not in the ABI record: %s" % text)
    if args.objects:
        failures = [f + users_of(f, args.objects, args.objdump) for f in failures]
    for f in failures:
        print("FAIL " + f)
    if args.expect:
        # Proof that the check can fail: each expected name must be among
        # the failures, and nothing else may be.
        missing = [e for e in args.expect if not any(e in f for f in failures)]
        extra = [f for f in failures if not any(e in f for e in args.expect)]
        for e in missing:
            print("MISSING expected failure naming %s" % e)
        for f in extra:
            print("UNEXPECTED " + f)
        return 1 if missing or extra else 0
    return 1 if failures or not mangled else 0


def check_sources(args):
    """Header-only API leaves no import: find its names in the library's code."""
    _, names, _, newnames, _ = load_list(args.list)
    # Qualified names only (Qt::SkipEmptyParts, QRecursiveMutex); bare enum
    # values would collide with older ones of the same name elsewhere.
    wanted = [n for n in names if "::" in n or n.startswith("Q")]
    # Member functions with no older overload, called on an object: their
    # bare name after '.' or '->' (or with their class) is enough.
    members = {}
    for name, since in newnames.items():
        members.setdefault(name.split("::")[-1], []).append((name, since))
    failures = []
    for root, _, files in os.walk(args.src):
        for f in sorted(files):
            if not f.endswith((".cpp", ".h")):
                continue
            path = os.path.join(root, f)
            rel = os.path.relpath(path, args.src)
            with open(path, encoding="utf-8", errors="replace") as fh:
                code = strip_comments(fh.read())
            for n in names_in(code, wanted):
                failures.append("%s: uses %s (\\since %s)" % (rel, n, names[n]))
            for member, owners in sorted(members.items()):
                if re.search(r"(?:\.|->|::)\s*%s\s*\(" % re.escape(member), code):
                    failures.append("%s: calls %s() (%s)" % (rel, member, ", ".join(
                        "%s \\since %s" % o for o in owners)))
    allowed = set()
    if args.allow and os.path.exists(args.allow):
        with open(args.allow, encoding="utf-8") as fh:
            allowed = {l.strip() for l in fh if l.strip() and not l.startswith("#")}
    failures = [f for f in failures if f not in allowed]
    print("qtfloor: searched %s for %d names and %d member functions added after Qt %d.%d"
          % (args.src, len(wanted), len(members), *FLOOR))
    for f in failures:
        print("FAIL " + f)
    return 1 if failures else 0


def strip_comments(code):
    code = re.sub(r"/\*.*?\*/", " ", code, flags=re.S)
    code = re.sub(r"//[^\n]*", " ", code)
    return re.sub(r'"(?:\\.|[^"\\\n])*"', '""', code)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="cmd", required=True)
    for name in ("generate", "compare"):
        s = sub.add_parser(name)
        s.add_argument("--qt-source", required=True)
        s.add_argument("--debian-source", required=True)
        s.add_argument("--out" if name == "generate" else "--list", required=True)
    s = sub.add_parser("check-dll")
    s.add_argument("--list", required=True)
    s.add_argument("--dll", required=True)
    s.add_argument("--objdump", default="i686-w64-mingw32-objdump")
    s.add_argument("--cxxfilt", default="i686-w64-mingw32-c++filt")
    s.add_argument("--objects", help="folder of the DLL's object files, to name the sources of a failure")
    s.add_argument("--expect", action="append", help="pass only if a failure names this (repeatable)")
    s = sub.add_parser("check-sources")
    s.add_argument("--list", required=True)
    s.add_argument("--src", required=True)
    s.add_argument("--allow")
    args = p.parse_args()

    if args.cmd == "generate":
        with open(args.out, "w", encoding="utf-8") as f:
            f.write(generate(args.qt_source, args.debian_source))
        return 0
    if args.cmd == "compare":
        for path in (args.qt_source, args.debian_source):
            if not os.path.exists(path):
                print("qtfloor: %s not here; nothing to compare" % path)
                return 77
        fresh = generate(args.qt_source, args.debian_source)
        with open(args.list, encoding="utf-8") as f:
            kept = f.read()
        if fresh != kept:
            import difflib
            sys.stdout.writelines(list(difflib.unified_diff(kept.splitlines(True), fresh.splitlines(True),
                                                            args.list, "regenerated"))[:80])
            print("FAIL %s no longer follows from the sources: run scripts/qtfloor.py generate" % args.list)
            return 1
        print("qtfloor: %s follows from the sources" % args.list)
        return 0
    if args.cmd == "check-dll":
        return check_dll(args)
    return check_sources(args)


if __name__ == "__main__":
    sys.exit(main())
