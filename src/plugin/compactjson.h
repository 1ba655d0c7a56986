// The one-line JSON form of the documents lagscout writes for the suite's
// dump pipeline: members in name order, no blanks, no trailing line feed.
// Text goes out as the bytes it holds: UTF-8 stays as it is, and bytes that
// are not UTF-8 (a database path read raw from a module, say) pass through
// unchanged, because the reader works on the bytes. Only the quotation
// mark, the backslash and the control characters below 0x20 are escaped.
//
// Thread-safe. Failure: only an allocation failure, which throws
// std::bad_alloc like any other Qt or standard container.
#pragma once

#include <QByteArray>

namespace Json {
class Value;
}

QByteArray compactJson(const Json::Value &value);
