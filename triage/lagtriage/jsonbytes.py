"""The one JSON form of every machine output of the triage tool (the folder
report's --json and the store report's --json).

The documents and the file names hold bytes that are not UTF-8 (the library
writes a database path in a legacy code page unchanged, a folder may be
named in one). The readers keep each such byte 0xNN as the lone surrogate
U+DCNN (Python's "surrogateescape"). The output is ASCII: every character
beyond ASCII is written as a \\uXXXX escape, so a kept byte 0xNN is the
escape \\udcNN (always lower-case hex, 0x80 to 0xFF). Every JSON reader
takes the document whole; a reader gets the bytes back by encoding the text
as UTF-8 with that convention (Python:
``json.loads(out)["skipped"][0]["path"].encode("utf-8", "surrogateescape")``).
A reader that does not know the convention shows such a byte as U+FFFD and
reads the rest unchanged.

So that \\udcNN always means a byte, any other lone surrogate (a document's
own escape that names no character) is written as U+FFFD.
"""
import json


def _is_kept_byte(character):
    return 0xDC80 <= ord(character) <= 0xDCFF


def _clean_text(text):
    if text.isascii():
        return text
    try:
        text.encode("utf-8", "surrogateescape")
        return text
    except UnicodeEncodeError:
        return "".join("\ufffd" if 0xD800 <= ord(c) <= 0xDFFF and not _is_kept_byte(c) else c for c in text)


def clean(value):
    """value (plain data: dicts, lists, texts, numbers) with every text in the
    form the convention can write."""
    if isinstance(value, str):
        return _clean_text(value)
    if isinstance(value, dict):
        return {(_clean_text(k) if isinstance(k, str) else k): clean(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [clean(v) for v in value]
    return value


def dumps(value, indent=None):
    """The JSON text of plain data: ASCII, strict (no NaN or Infinity), bytes
    that are not UTF-8 as \\udcNN."""
    text = json.dumps(value, ensure_ascii=True, allow_nan=False, indent=indent)
    # Without a surrogate escape in the text there is no surrogate to clean
    # (the usual case, so the walk is paid only by texts that need it).
    if "\\ud" in text:
        text = json.dumps(clean(value), ensure_ascii=True, allow_nan=False, indent=indent)
    return text


def recover(text):
    """The bytes a text read back from the output stands for."""
    return text.encode("utf-8", "surrogateescape")
