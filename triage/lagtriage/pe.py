"""The few facts of a PE image the triage needs: image base, image size, the
CodeView identity and where its debug information is, read with every offset
checked against the file.

Nothing is read whole: the headers, the section table, the debug directory,
the CodeView record and the debug link are each read through a bounded read
at their offset, so a large file that only looks like an image (or a large
image, or its debug file) costs a few kilobytes. Only regular files are
opened, without waiting (a named pipe in a symbol folder never blocks).

A file that is not a PE image, or whose headers are cut short, gives None
from read_image; an image without a CodeView record has signature None.
"""
import os
import stat
import struct

RSDS = 0x53445352
IMAGE_DEBUG_TYPE_CODEVIEW = 2
# Bounds of what one image may make us read: far above what a linker writes.
MAX_READ = 1 << 16
MAX_SECTIONS = 96
MAX_DEBUG_ENTRIES = 64
MAX_STRING_TABLE = 1 << 20


class PeImage:
    def __init__(self, path, image_base, image_size, signature, pdb_name, pdb_path=None, sections=(),
                 debuglink=None, symbols=False, section_addresses=(), time_stamp=None):
        self.path = path
        self.image_base = image_base
        self.image_size = image_size
        self.signature = signature
        self.pdb_name = pdb_name
        # The database path as the linker recorded it, whichever separators.
        self.pdb_path = pdb_path
        self.sections = list(sections)
        # The RVA of each section, in the same order (section numbers from 1).
        self.section_addresses = list(section_addresses)
        # The program database checked against this image, when it has one.
        self.database = None
        # The file name a stripped image names for its debug information.
        self.debuglink = debuglink
        # A COFF symbol table is present (function names without lines).
        self.symbols = symbols
        # The COFF header's TimeDateStamp (what Windows stores key an image by, with its size).
        self.time_stamp = time_stamp
        # The file the symbolizer is handed for this image, set once matched.
        self.symbol_source = None

    @property
    def has_dwarf(self):
        return ".debug_info" in self.sections


def signature_text(guid, age):
    """The signature as the monitor writes it: GUID fields as little-endian
    numbers in upper-case hex, then the age without leading zeros."""
    data1, data2, data3 = struct.unpack_from("<IHH", guid, 0)
    text = "%08X%04X%04X" % (data1, data2, data3) + "".join("%02X" % b for b in guid[8:16])
    return text + ("%X" % age if age else "")


def last_path_element(path):
    """The file name of a path written with either separator (lld writes '/')."""
    return path.replace("/", "\\").rsplit("\\", 1)[-1]


def _u32(data, offset):
    if offset < 0 or offset + 4 > len(data):
        raise ValueError("read past the end")
    return struct.unpack_from("<I", data, offset)[0]


class _Bounded:
    """Reads of a byte string or an open file, at an offset, never more than MAX_READ."""

    def __init__(self, source):
        self.source = source
        if isinstance(source, (bytes, bytearray)):
            self.size = len(source)
        else:
            self.size = os.fstat(source.fileno()).st_size

    def read(self, offset, size):
        if offset < 0 or size < 0 or size > MAX_READ or offset + size > self.size:
            raise ValueError("read past the end or over the bound")
        if isinstance(self.source, (bytes, bytearray)):
            return bytes(self.source[offset:offset + size])
        self.source.seek(offset)
        data = self.source.read(size)
        if len(data) != size:
            raise ValueError("short read")
        return data

    def read_up_to(self, offset, size):
        return self.read(offset, max(0, min(size, self.size - offset)))


def _rva_to_file(sections, rva):
    for _, virtual_address, virtual_size, raw_pointer, raw_size in sections:
        if virtual_address <= rva < virtual_address + max(virtual_size, raw_size):
            return raw_pointer + (rva - virtual_address)
    return None


def _parse(path, reader):
    if reader.read_up_to(0, 2) != b"MZ":
        return None
    nt = _u32(reader.read(0x3C, 4), 0)
    coff = reader.read(nt, 24)
    if coff[:4] != b"PE\0\0":
        return None
    sections_count, time_stamp, symbol_table, symbol_count, optional_size = struct.unpack_from("<HIIIH", coff, 6)
    if sections_count > MAX_SECTIONS:
        return None
    optional = reader.read(nt + 24, optional_size)
    magic = struct.unpack_from("<H", optional, 0)[0]
    if magic == 0x10B:
        image_base = _u32(optional, 28)
        directories = 96
    elif magic == 0x20B:
        image_base = struct.unpack_from("<Q", optional, 24)[0]
        directories = 112
    else:
        return None
    image_size = _u32(optional, 56)
    table = reader.read(nt + 24 + optional_size, 40 * sections_count)
    strings = None
    sections = []
    for i in range(sections_count):
        raw_name = table[40 * i:40 * i + 8].rstrip(b"\0")
        if raw_name.startswith(b"/") and raw_name[1:].isdigit():
            # A long name: an offset into the string table after the symbols.
            if strings is None:
                strings = _string_table(reader, symbol_table, symbol_count)
            raw_name = strings[int(raw_name[1:]):].split(b"\0", 1)[0]
        virtual_size, virtual_address, raw_size, raw_pointer = struct.unpack_from("<IIII", table, 40 * i + 8)
        sections.append((raw_name.decode("ascii", "replace"), virtual_address, virtual_size, raw_pointer, raw_size))
    signature, pdb_path = _codeview(reader, sections, optional, directories)
    return PeImage(path, image_base, image_size, signature,
                   last_path_element(pdb_path) if pdb_path is not None else None, pdb_path,
                   [s[0] for s in sections], _debuglink(reader, sections), bool(symbol_table and symbol_count),
                   [s[1] for s in sections], time_stamp)


def parse_image(path, data):
    """PeImage of the bytes, or None when they are not a readable PE image."""
    try:
        return _parse(path, _Bounded(data))
    except (ValueError, struct.error):
        return None


def _string_table(reader, symbol_table, symbol_count):
    if not symbol_table:
        return b""
    start = symbol_table + 18 * symbol_count
    try:
        size = _u32(reader.read(start, 4), 0)
        return reader.read(start, min(size, MAX_STRING_TABLE, MAX_READ))
    except ValueError:
        return b""


def _codeview(reader, sections, optional, directories):
    entry = directories + 6 * 8
    if entry + 8 > len(optional):
        return None, None
    debug_rva, debug_size = struct.unpack_from("<II", optional, entry)
    if not debug_rva:
        return None, None
    debug = _rva_to_file(sections, debug_rva)
    if debug is None:
        return None, None
    for index in range(min(max(1, debug_size // 28), MAX_DEBUG_ENTRIES)):
        try:
            record = reader.read(debug + 28 * index, 28)
        except ValueError:
            break
        kind, size, _, raw = struct.unpack_from("<IIII", record, 12)
        if kind != IMAGE_DEBUG_TYPE_CODEVIEW or size < 24:
            continue
        try:
            data = reader.read(raw, min(size, 24 + 4096))
        except ValueError:
            continue
        if _u32(data, 0) != RSDS:
            continue
        guid = data[4:20]
        age = _u32(data, 20)
        name = data[24:].split(b"\0", 1)[0].decode("utf-8", "surrogateescape")
        return signature_text(guid, age), name
    return None, None


def _debuglink(reader, sections):
    """The file name in .gnu_debuglink (the name, then padding and a CRC), or None."""
    for name, _, virtual_size, raw_pointer, raw_size in sections:
        if name == ".gnu_debuglink" and raw_pointer:
            try:
                data = reader.read_up_to(raw_pointer, min(max(virtual_size, raw_size) or raw_size, 4096))
            except ValueError:
                return None
            link = data.split(b"\0", 1)[0]
            return link.decode("utf-8", "surrogateescape") or None
    return None


def open_regular(path):
    """The file opened for reading when it is a regular file, else None: opening
    never waits (a named pipe), and a folder or a device is not read."""
    try:
        descriptor = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0))
    except OSError:
        return None
    try:
        if not stat.S_ISREG(os.fstat(descriptor).st_mode):
            os.close(descriptor)
            return None
        return os.fdopen(descriptor, "rb")
    except OSError:
        os.close(descriptor)
        return None


def read_image(path):
    handle = open_regular(path)
    if handle is None:
        return None
    with handle:
        try:
            return _parse(path, _Bounded(handle))
        except (OSError, ValueError, struct.error):
            return None


MSF_MAGIC = b"Microsoft C/C++ MSF 7.00\r\n\x1aDS\0\0\0"
MAX_STREAM = 1 << 20


def _msf_streams(reader, limit=MAX_STREAM):
    """Reader of the streams of a program database (MSF 7.00), every block checked
    and read on demand: only the directory and the two small streams asked for."""
    head = reader.read_up_to(0, 56)
    if head[:32] != MSF_MAGIC or len(head) < 56:
        raise ValueError("not a program database")
    block_size, _, blocks, directory_bytes, _, map_block = struct.unpack_from("<6I", head, 32)
    if block_size not in (512, 1024, 2048, 4096) or blocks * block_size > reader.size + block_size:
        raise ValueError("bad block size")
    if directory_bytes > limit:
        raise ValueError("directory too large")

    def block(index):
        if index >= blocks:
            raise ValueError("block out of range")
        return reader.read_up_to(index * block_size, block_size)

    def gather(indices, size):
        if size > limit:
            raise ValueError("stream too large")
        return b"".join(block(i) for i in indices)[:size]

    count = -(-directory_bytes // block_size)
    map_data = block(map_block)
    directory = gather(struct.unpack_from("<%dI" % count, map_data, 0), directory_bytes)
    streams = _u32(directory, 0)
    if 4 + 4 * streams > len(directory):
        raise ValueError("directory cut short")
    sizes = struct.unpack_from("<%dI" % streams, directory, 4)
    position = 4 + 4 * streams
    table = []
    for size in sizes:
        size = 0 if size == 0xFFFFFFFF else size
        used = -(-size // block_size)
        table.append((struct.unpack_from("<%dI" % used, directory, position), size))
        position += 4 * used

    def stream(number, wanted=None):
        """The first wanted bytes of a stream (the headers are all we read), or
        the whole stream when wanted is None (within MAX_STREAM)."""
        if number >= len(table):
            raise ValueError("no such stream")
        indices, size = table[number]
        wanted = size if wanted is None else min(size, wanted)
        return gather(indices[:-(-wanted // block_size)], wanted)
    return stream


def msf_stream(handle, number, limit=MAX_STREAM):
    """One whole stream of the program database open in handle; ValueError
    when it is larger than limit or the file is not one."""
    return _msf_streams(_Bounded(handle), limit)(number)


def pdb_identities(path):
    """Signature texts the database answers to (its GUID with the info stream's
    and the debug-information stream's age), or an empty set when unreadable."""
    handle = open_regular(path)
    if handle is None:
        return set()
    try:
        with handle:
            stream = _msf_streams(_Bounded(handle))
            info = stream(1, 28)
            age = _u32(info, 8)
            guid = info[12:28]
            if len(guid) != 16:
                return set()
            names = {signature_text(guid, age)}
            dbi = stream(3, 12)
            if len(dbi) >= 12:
                names.add(signature_text(guid, _u32(dbi, 8)))
            return names
    except (OSError, ValueError, struct.error):
        return set()
