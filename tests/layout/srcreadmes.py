#!/usr/bin/env python3
"""Every folder of src/ has a README.md whose table of files names each file
of the folder, and nothing that is not there.

    srcreadmes.py check --src DIR     check every folder below DIR
    srcreadmes.py self-test           the check against folders made to fail it

The table is the first Markdown table whose first column is headed "File".
Its first cell lists the row's files in backticks; "name.h/.cpp" stands for
name.h and name.cpp. The README itself is not listed, nor are names that
start with a dot. A subfolder is listed with a trailing slash ("name/").
"""
import os
import re
import sys
import tempfile


def table_rows(text):
    """The first cells of the file table's rows, or None without a table."""
    lines = text.splitlines()
    for i, line in enumerate(lines):
        cells = [c.strip() for c in line.strip().strip('|').split('|')]
        if line.lstrip().startswith('|') and cells and cells[0] == 'File':
            rows = []
            for row in lines[i + 2:]:
                if not row.lstrip().startswith('|'):
                    break
                rows.append(row.strip().strip('|').split('|')[0].strip())
            return rows
    return None


def expand(name):
    """'name.h/.cpp' -> ['name.h', 'name.cpp']; other names as they are."""
    if name.endswith('/'):
        return [name]
    parts = name.split('/')
    if len(parts) > 1 and all(p.startswith('.') for p in parts[1:]):
        stem = parts[0].rsplit('.', 1)[0] if '.' in parts[0] else parts[0]
        return [parts[0]] + [stem + p for p in parts[1:]]
    return [name]


def folder_entries(folder):
    names = set()
    for entry in os.listdir(folder):
        if entry.startswith('.') or entry == 'README.md':
            continue
        names.add(entry + '/' if os.path.isdir(os.path.join(folder, entry)) else entry)
    return names


def problems(folder, shown=None):
    """One line per fault of folder's README, naming the folder and the file."""
    shown = shown or folder
    readme = os.path.join(folder, 'README.md')
    if not os.path.isfile(readme):
        return ['%s: no README.md (each folder of src/ has one, with a table of its files)' % shown]
    with open(readme, encoding='utf-8') as f:
        rows = table_rows(f.read())
    if rows is None:
        return ['%s/README.md: no table of files (a Markdown table whose first column is headed "File")' % shown]
    named = []
    for cell in rows:
        for token in re.findall(r'`([^`]+)`', cell):
            named += expand(token.strip())
    present = folder_entries(folder)
    out = []
    for name in sorted(present - set(named)):
        out.append('%s/README.md: %s is in %s but its table does not name it' % (shown, name, shown))
    for name in sorted(set(named) - present):
        out.append('%s/README.md: its table names %s, which is not in %s' % (shown, name, shown))
    for name in sorted({n for n in named if named.count(n) > 1}):
        out.append('%s/README.md: its table names %s more than once' % (shown, name))
    return out


def check(src):
    folders = sorted(e for e in os.listdir(src) if os.path.isdir(os.path.join(src, e)) and not e.startswith('.'))
    out = []
    for name in folders:
        out += problems(os.path.join(src, name), 'src/' + name)
    for line in out:
        print(line)
    print('%d folder(s) of %s checked, %d fault(s)' % (len(folders), src, len(out)))
    return 1 if out or not folders else 0


TABLE = '# x/\n\nWhat it is.\n\n| File | What it holds |\n|---|---|\n%s\nAfter the table: `notafile.cpp` is prose.\n'

# (case, files of the folder, README rows or None for no README, expected lines)
CASES = [
    ('every file named, .h/.cpp pairs expanded', ['a.h', 'a.cpp', 'b.h'],
     ['| `a.h/.cpp` | a |', '| `b.h` | b |'], []),
    ('two names in one cell', ['a.h', 'b.cpp'], ['| `a.h`, `b.cpp` | both |'], []),
    ('a file the table misses', ['a.h', 'a.cpp', 'c.cpp'], ['| `a.h/.cpp` | a |'],
     ['src/x/README.md: c.cpp is in src/x but its table does not name it']),
    ('half of a pair missing from the folder', ['a.h'], ['| `a.h/.cpp` | a |'],
     ['src/x/README.md: its table names a.cpp, which is not in src/x']),
    ('a renamed file', ['new.cpp'], ['| `old.cpp` | it |'],
     ['src/x/README.md: new.cpp is in src/x but its table does not name it',
      'src/x/README.md: its table names old.cpp, which is not in src/x']),
    ('a file named twice', ['a.h'], ['| `a.h` | a |', '| `a.h` | again |'],
     ['src/x/README.md: its table names a.h more than once']),
    ('a subfolder', ['a.h', 'sub/'], ['| `a.h` | a |'],
     ['src/x/README.md: sub/ is in src/x but its table does not name it']),
    ('no README', ['a.h'], None,
     ['src/x: no README.md (each folder of src/ has one, with a table of its files)']),
    ('a README without a table', ['a.h'], [],
     ['src/x/README.md: no table of files (a Markdown table whose first column is headed "File")']),
]


def self_test():
    failed = 0
    for case, files, rows, expected in CASES:
        with tempfile.TemporaryDirectory() as tmp:
            folder = os.path.join(tmp, 'x')
            os.mkdir(folder)
            for name in files:
                if name.endswith('/'):
                    os.mkdir(os.path.join(folder, name))
                else:
                    open(os.path.join(folder, name), 'w').close()
            if rows is not None:
                text = TABLE % '\n'.join(rows) if rows else '# x/\n\nNo table here.\n'
                with open(os.path.join(folder, 'README.md'), 'w', encoding='utf-8') as f:
                    f.write(text)
            got = problems(folder, 'src/x')
        if got != expected:
            failed += 1
            print('FAIL %s:\n  expected %r\n  got      %r' % (case, expected, got))
        else:
            print('PASS %s' % case)
    print('%d case(s), %d failed' % (len(CASES), failed))
    return 1 if failed else 0


def main(argv):
    if len(argv) == 3 and argv[0] == 'check' and argv[1] == '--src':
        return check(argv[2])
    if argv == ['self-test']:
        return self_test()
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
