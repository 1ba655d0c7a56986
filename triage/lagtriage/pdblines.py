"""Lines of inlined code in a program database, read from its inline sites.

The symbolizer of Debian's LLVM 14 reads an inline site's line annotations
one range late: inside an inlined function it names the line of the range
that follows the one holding the address (a call at line 15 is shown at
line 16), while the caller's line, which comes from the function's own line
table, is right. So for a frame symbolized from a program database the tool
reads the inline sites around the address itself and gives each inlined
function the line of the range that holds it.

Only what one lookup needs is read, each through the bounded stream reader
of pe (at most MAX_STREAM a stream): the DBI stream (its module list and section contributions), then the
symbols and the inlinee-line table of the one module whose code holds the
address. Anything unexpected (a stream over the bound, an annotation this
reader does not know, a record cut short) gives None: the symbolizer's
answer is then kept as it is.
"""
import struct

from . import pe

S_END = 0x0006
S_LPROC32 = 0x110F
S_GPROC32 = 0x1110
S_LPROC32_ID = 0x1146
S_GPROC32_ID = 0x1147
S_INLINESITE = 0x114D
S_INLINESITE2 = 0x115D
PROCS = (S_LPROC32, S_GPROC32, S_LPROC32_ID, S_GPROC32_ID)
DEBUG_S_INLINEELINES = 0xF6
SECTION_CONTRIBUTIONS_V1 = 0xEFFE0000 + 19970605
SECTION_CONTRIBUTIONS_V2 = 0xEFFE0000 + 20140516
DBI_HEADER = 64
# The largest stream read here (a large build's DBI stream or module symbols
# run to a few MiB); one lookup holds the DBI's contributions and, per module
# looked up, its symbols.
MAX_STREAM = 32 << 20
KEPT_MODULES = 16
MODULE_HEADER = 64

# Binary annotations of an inline site (the operations that place code and lines).
CODE_OFFSET, CHANGE_CODE_OFFSET_BASE, CHANGE_CODE_OFFSET, CHANGE_CODE_LENGTH = 1, 2, 3, 4
CHANGE_LINE_OFFSET = 6
CHANGE_CODE_OFFSET_AND_LINE_OFFSET = 11
CHANGE_CODE_LENGTH_AND_CODE_OFFSET = 12
# Operations that take one value and change nothing read here (file, line end,
# range kind, columns).
IGNORED_ONE = (5, 7, 8, 9, 10, 13)


class Unreadable(ValueError):
    pass


def _unsigned(data, position):
    """A compressed unsigned annotation value: (value, next position)."""
    if position >= len(data):
        raise Unreadable("annotation cut short")
    first = data[position]
    if first & 0x80 == 0:
        return first, position + 1
    if first & 0xC0 == 0x80:
        if position + 2 > len(data):
            raise Unreadable("annotation cut short")
        return ((first & 0x3F) << 8) | data[position + 1], position + 2
    if first & 0xE0 == 0xC0:
        if position + 4 > len(data):
            raise Unreadable("annotation cut short")
        return ((first & 0x1F) << 24) | (data[position + 1] << 16) | (data[position + 2] << 8) | data[position + 3], \
            position + 4
    raise Unreadable("bad annotation value")


def _signed(value):
    return -(value >> 1) if value & 1 else value >> 1


def site_ranges(annotations):
    """[(start, end, line offset)] of an inline site's annotations: code offsets
    from the start of the function, each range with the line (relative to the
    inlinee's first line) in force where the range begins."""
    ranges, code, line, opened, position = [], 0, 0, None, 0

    def begin(at):
        nonlocal opened
        if opened is not None:
            ranges.append((opened[0], at, opened[1]))
        opened = (at, line)

    def end(length):
        nonlocal opened
        if opened is not None:
            ranges.append((opened[0], opened[0] + length, opened[1]))
            opened = None

    while position < len(annotations):
        operation, position = _unsigned(annotations, position)
        if operation == 0:
            break  # padding to the end of the record
        if operation in (CODE_OFFSET, CHANGE_CODE_OFFSET):
            value, position = _unsigned(annotations, position)
            code = value if operation == CODE_OFFSET else code + value
            begin(code)
        elif operation == CHANGE_CODE_LENGTH:
            value, position = _unsigned(annotations, position)
            end(value)
            code += value
        elif operation == CHANGE_LINE_OFFSET:
            value, position = _unsigned(annotations, position)
            line += _signed(value)
        elif operation == CHANGE_CODE_OFFSET_AND_LINE_OFFSET:
            value, position = _unsigned(annotations, position)
            line += _signed(value >> 4)
            code += value & 0xF
            begin(code)
        elif operation == CHANGE_CODE_LENGTH_AND_CODE_OFFSET:
            length, position = _unsigned(annotations, position)
            offset, position = _unsigned(annotations, position)
            end(length)
            code += offset
            begin(code)
        elif operation in IGNORED_ONE:
            _, position = _unsigned(annotations, position)
        else:
            raise Unreadable("annotation %d is not read here" % operation)
    return ranges


class Database:
    """The inline sites of one program database, read on demand and kept per
    module (each within pe's stream bound)."""

    def __init__(self, path, section_addresses):
        self.path = path
        # RVA of each section of the image, by its number (from 1).
        self.section_addresses = list(section_addresses)
        self._contributions = None
        self._modules = {}

    def _streams(self):
        handle = pe.open_regular(self.path)
        if handle is None:
            raise Unreadable("not a regular file")
        return handle

    def _read(self, number):
        with self._streams() as handle:
            return pe.msf_stream(handle, number, MAX_STREAM)

    def _load_contributions(self):
        dbi = self._read(3)
        if len(dbi) < DBI_HEADER:
            raise Unreadable("DBI stream cut short")
        modules_size, contributions_size = struct.unpack_from("<ii", dbi, 24)
        if modules_size < 0 or contributions_size < 0 or DBI_HEADER + modules_size + contributions_size > len(dbi):
            raise Unreadable("DBI substreams past its end")
        modules, position = [], DBI_HEADER
        end = DBI_HEADER + modules_size
        while position + MODULE_HEADER <= end:
            stream, symbols, lines11, lines13 = struct.unpack_from("<HIII", dbi, position + 34)
            modules.append((stream, symbols, lines11, lines13))
            module_name = dbi.find(b"\0", position + MODULE_HEADER, end)
            object_name = dbi.find(b"\0", module_name + 1, end) if module_name >= 0 else -1
            if object_name < 0:
                raise Unreadable("module name cut short")
            position = (object_name + 1 + 3) & ~3
        contributions = []
        position = end
        version = struct.unpack_from("<I", dbi, position)[0] if contributions_size >= 4 else 0
        size = {SECTION_CONTRIBUTIONS_V1: 28, SECTION_CONTRIBUTIONS_V2: 32}.get(version)
        if size is None:
            raise Unreadable("section contributions of an unknown version")
        position += 4
        while position + size <= end + contributions_size:
            section, _, offset, length, _, module = struct.unpack_from("<HHiiIH", dbi, position)
            if 0 < section <= len(self.section_addresses) and 0 <= module < len(modules) and length > 0:
                start = self.section_addresses[section - 1] + offset
                contributions.append((start, start + length, modules[module]))
            position += size
        self._contributions = contributions

    def _module(self, module):
        if module not in self._modules:
            if len(self._modules) >= KEPT_MODULES:
                self._modules.pop(next(iter(self._modules)))
            stream, symbols, lines11, lines13 = module
            data = self._read(stream) if stream != 0xFFFF else b""
            if symbols + lines11 + lines13 > len(data):
                raise Unreadable("module stream cut short")
            self._modules[module] = (data[:symbols], _inlinee_lines(data[symbols + lines11:symbols + lines11 + lines13]))
        return self._modules[module]

    def inlined_lines(self, rva):
        """The line of each inlined function around rva, innermost first, or
        None when the database does not say (or cannot be read here)."""
        try:
            if self._contributions is None:
                self._load_contributions()
            module = next((m for start, end, m in self._contributions if start <= rva < end), None)
            if module is None:
                return None
            symbols, first_lines = self._module(module)
            return _lines_at(symbols, first_lines, rva, self.section_addresses)
        except (Unreadable, ValueError, struct.error, OSError):
            return None


def _inlinee_lines(data):
    """{inlinee id: its first line} of a module's inlinee-line subsections."""
    lines, position = {}, 0
    while position + 8 <= len(data):
        kind, size = struct.unpack_from("<II", data, position)
        body = data[position + 8:position + 8 + size]
        if kind == DEBUG_S_INLINEELINES and len(body) >= 4:
            extended = struct.unpack_from("<I", body, 0)[0] == 1
            at = 4
            while at + 12 <= len(body):
                inlinee, _, line = struct.unpack_from("<III", body, at)
                lines.setdefault(inlinee, line)
                at += 12
                if extended:
                    if at + 4 > len(body):
                        break
                    at += 4 + 4 * struct.unpack_from("<I", body, at)[0]
        position += 8 + ((size + 3) & ~3)
    return lines


def _lines_at(symbols, first_lines, rva, section_addresses):
    """Walks a module's symbol records (after the 4-byte signature) to the
    function holding rva, then its inline sites whose ranges hold it."""
    position, function, sites = 4, None, []
    while position + 4 <= len(symbols):
        length, kind = struct.unpack_from("<HH", symbols, position)
        if length < 2:
            raise Unreadable("record of no length")
        record = symbols[position + 4:position + 2 + length]
        if kind in PROCS and function is None:
            _, end, _, code_size = struct.unpack_from("<IIII", record, 0)
            offset, section = struct.unpack_from("<IH", record, 28)
            if 0 < section <= len(section_addresses):
                start = section_addresses[section - 1] + offset
                if start <= rva < start + code_size:
                    function = (start, end)
                elif end > position:
                    position = end  # past this function's records, to its S_END
                    continue
        elif kind in (S_INLINESITE, S_INLINESITE2) and function is not None:
            parent, end, inlinee = struct.unpack_from("<III", record, 0)
            annotations = record[16:] if kind == S_INLINESITE2 else record[12:]
            offset = rva - function[0]
            for start, stop, line in site_ranges(annotations):
                if start <= offset < stop:
                    if inlinee not in first_lines:
                        return None
                    sites.append(first_lines[inlinee] + line)
                    break
            else:
                if end > position:
                    position = end  # the address is in none of its code: past its inner sites
                    continue
        if function is not None and position >= function[1]:
            break
        position += 2 + length
    if function is None:
        return None
    return list(reversed(sites))
