// The one-line JSON form of the documents lagscout writes for the suite's
// dump pipeline: members in name order, no blanks, no trailing line feed.
// Text goes out as the bytes it holds: UTF-8 stays as it is, and bytes that
// are not UTF-8 (a database path read raw from a module, say) pass through
// unchanged. Only the quotation mark, the backslash and the control
// characters below 0x20 are escaped.
//
// So a document is JSON in its syntax only: one whose strings hold bytes
// that are not UTF-8 is not RFC 8259 JSON (which requires UTF-8), and a
// strict decoder rejects it or replaces those bytes. Every reader of these
// documents must read them as bytes and decode the strings' bytes itself;
// the result is a QByteArray, never text, for that reason.
//
// Thread-safe. Failure: only an allocation failure, which throws
// std::bad_alloc like any other Qt or standard container.
#pragma once

#include <QByteArray>

namespace Json {
class Value;
}

QByteArray compactJson(const Json::Value &value);
