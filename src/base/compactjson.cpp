#include "base/compactjson.h"

#include <json/json.h>

namespace {

// JsonCpp's stream writer with an empty indentation writes the same compact
// form as its old fast writer; "emitUTF8" keeps every byte of 0x20 and above
// as it is (the fast writer turned them into \u sequences and rewrote bytes
// that are not UTF-8, which cannot be undone).
const Json::StreamWriterBuilder &compactBuilder()
{
    static const Json::StreamWriterBuilder builder = [] {
        Json::StreamWriterBuilder b;
        b["indentation"] = "";
        b["commentStyle"] = "None";
        b["emitUTF8"] = true;
        return b;
    }();
    return builder;
}

} // namespace

QByteArray compactJson(const Json::Value &value)
{
    const std::string text = Json::writeString(compactBuilder(), value);
    return QByteArray(text.data(), int(text.size()));
}
