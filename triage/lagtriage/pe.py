"""The few facts of a PE image the triage needs: image base, image size and
the CodeView identity, read with every offset checked against the file.

A file that is not a PE image, or whose headers are cut short, gives None
from read_image; an image without a CodeView record has signature None.
"""
import struct

RSDS = 0x53445352
IMAGE_DEBUG_TYPE_CODEVIEW = 2


class PeImage:
    def __init__(self, path, image_base, image_size, signature, pdb_name):
        self.path = path
        self.image_base = image_base
        self.image_size = image_size
        self.signature = signature
        self.pdb_name = pdb_name


def signature_text(guid, age):
    """The signature as the monitor writes it: GUID fields as little-endian
    numbers in upper-case hex, then the age without leading zeros."""
    data1, data2, data3 = struct.unpack_from("<IHH", guid, 0)
    text = "%08X%04X%04X" % (data1, data2, data3) + "".join("%02X" % b for b in guid[8:16])
    return text + ("%X" % age if age else "")


def _u32(data, offset):
    if offset < 0 or offset + 4 > len(data):
        raise ValueError("read past the end")
    return struct.unpack_from("<I", data, offset)[0]


def _rva_to_file(sections, rva):
    for virtual_address, virtual_size, raw_pointer, raw_size in sections:
        if virtual_address <= rva < virtual_address + max(virtual_size, raw_size):
            return raw_pointer + (rva - virtual_address)
    return None


def parse_image(path, data):
    """PeImage of the bytes, or None when they are not a readable PE image."""
    try:
        if data[:2] != b"MZ":
            return None
        nt = _u32(data, 0x3C)
        if data[nt:nt + 4] != b"PE\0\0":
            return None
        sections_count = struct.unpack_from("<H", data, nt + 6)[0]
        optional_size = struct.unpack_from("<H", data, nt + 20)[0]
        optional = nt + 24
        magic = struct.unpack_from("<H", data, optional)[0]
        if magic == 0x10B:
            image_base = _u32(data, optional + 28)
            directories = optional + 96
        elif magic == 0x20B:
            image_base = struct.unpack_from("<Q", data, optional + 24)[0]
            directories = optional + 112
        else:
            return None
        image_size = _u32(data, optional + 56)
        table = optional + optional_size
        sections = []
        for i in range(sections_count):
            entry = table + 40 * i
            virtual_size, virtual_address, raw_size, raw_pointer = struct.unpack_from("<IIII", data, entry + 8)
            sections.append((virtual_address, virtual_size, raw_pointer, raw_size))
        signature, pdb_name = _codeview(data, sections, directories, optional + optional_size)
        return PeImage(path, image_base, image_size, signature, pdb_name)
    except (ValueError, struct.error):
        return None


def _codeview(data, sections, directories, optional_end):
    entry = directories + 6 * 8
    if entry + 8 > optional_end:
        return None, None
    debug_rva, debug_size = struct.unpack_from("<II", data, entry)
    if not debug_rva:
        return None, None
    debug = _rva_to_file(sections, debug_rva)
    if debug is None:
        return None, None
    for index in range(max(1, debug_size // 28)):
        record = debug + 28 * index
        if record + 28 > len(data):
            break
        kind, size, _, raw = struct.unpack_from("<IIII", data, record + 12)
        if kind != IMAGE_DEBUG_TYPE_CODEVIEW or raw + 24 > len(data) or _u32(data, raw) != RSDS:
            continue
        guid = data[raw + 4:raw + 20]
        age = _u32(data, raw + 20)
        name = data[raw + 24:raw + max(24, size)].split(b"\0", 1)[0].decode("utf-8", "replace")
        return signature_text(guid, age), name.replace("/", "\\").rsplit("\\", 1)[-1]
    return None, None


def read_image(path):
    try:
        with open(path, "rb") as handle:
            return parse_image(path, handle.read())
    except OSError:
        return None


MSF_MAGIC = b"Microsoft C/C++ MSF 7.00\r\n\x1aDS\0\0\0"


def _msf_streams(data):
    """Reader of the streams of a program database (MSF 7.00), every block checked."""
    if data[:32] != MSF_MAGIC:
        raise ValueError("not a program database")
    block_size, _, blocks, directory_bytes, _, map_block = struct.unpack_from("<6I", data, 32)
    if block_size not in (512, 1024, 2048, 4096) or blocks * block_size > len(data) + block_size:
        raise ValueError("bad block size")

    def block(index):
        if index >= blocks or (index + 1) * block_size > len(data) + block_size:
            raise ValueError("block out of range")
        return data[index * block_size:(index + 1) * block_size]

    def gather(indices, size):
        return b"".join(block(i) for i in indices)[:size]

    count = -(-directory_bytes // block_size)
    map_data = block(map_block)
    directory = gather(struct.unpack_from("<%dI" % count, map_data, 0), directory_bytes)
    streams = _u32(directory, 0)
    sizes = struct.unpack_from("<%dI" % streams, directory, 4)
    position = 4 + 4 * streams
    table = []
    for size in sizes:
        size = 0 if size == 0xFFFFFFFF else size
        used = -(-size // block_size)
        table.append((struct.unpack_from("<%dI" % used, directory, position), size))
        position += 4 * used

    def stream(number):
        if number >= len(table):
            raise ValueError("no such stream")
        return gather(*table[number])
    return stream


def pdb_identities(path):
    """Signature texts the database answers to (its GUID with the info stream's
    and the debug-information stream's age), or an empty set when unreadable."""
    try:
        with open(path, "rb") as handle:
            data = handle.read()
        stream = _msf_streams(data)
        info = stream(1)
        age = _u32(info, 8)
        guid = info[12:28]
        if len(guid) != 16:
            return set()
        names = {signature_text(guid, age)}
        dbi = stream(3)
        if len(dbi) >= 12:
            names.add(signature_text(guid, _u32(dbi, 8)))
        return names
    except (OSError, ValueError, struct.error):
        return set()
