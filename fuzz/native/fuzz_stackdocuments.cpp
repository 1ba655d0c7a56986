// The two stack documents built from random texts, parsed back: each must be
// one JSON object holding exactly the members put in, with their values, byte
// for byte (database paths may be any bytes, not only UTF-8).
#include "fakes/fuzzcheck.h"
#include "fakes/fuzzfacts.h"
#include "fakes/fuzztext.h"

#include "stack/stackdocuments.h"

#include <json/json.h>

#include <memory>

namespace {

// Draws random values, has buildStackWalkInfo or buildCrashInfo write them as JSON, and reads the
// result back with JsonCpp. This strict reader takes the document first; stackWalkInfo and
// crashInfo then compare the member count and each value with what they put in. The count matters
// as much as the values, since it exposes a member nobody asked for.
Json::Value parse(const QByteArray &document)
{
    Json::CharReaderBuilder builder;
    builder["failIfExtra"] = true;
    // Without this a repeated key would silently become one member, and the count checks could not
    // see it.
    builder["rejectDupKeys"] = true;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    FUZZ_CHECK(reader->parse(document.constData(), document.constData() + document.size(), &root, &errors));
    FUZZ_CHECK(root.isObject());
    // The reader skips white space after the object, so failIfExtra would let a final newline
    // through.
    FUZZ_CHECK(!document.endsWith('\n'));
    return root;
}

// Looks the member up with find, which gives null for a missing key; the const operator[] would
// return a null value, and absence would look like a null member. The name goes in with its
// length, so a zero byte does not cut it short.
std::string member(const Json::Value &root, const std::string &name)
{
    const Json::Value *v = root.find(name.data(), name.data() + name.size());
    FUZZ_CHECK(v && v->isString());
    return v->asString();
}

void stackWalkInfo(FuzzedDataProvider &in)
{
    KCallStackSample sample;
    const size_t frames = in.ConsumeIntegralInRange<size_t>(0, 8);
    for (size_t i = 0; i < frames; ++i) {
        StackFrame f;
        f.moduleName = fuzzUtf8(in, 24);
        f.offset = in.ConsumeIntegral<uint64_t>();
        sample.frames.push_back(f);
    }
    const size_t images = in.ConsumeIntegralInRange<size_t>(0, 6);
    for (size_t i = 0; i < images; ++i) {
        ImageInfo info;
        info.name = fuzzUtf8(in, 16);
        // Half of the draws may hold bytes that are not UTF-8, which the builder must pass on
        // unchanged.
        info.pdbName = in.ConsumeBool() ? fuzzUtf8(in, 24) : fuzzBytes(in, 24);
        info.imageSize = in.ConsumeIntegral<uint32_t>();
        info.pdbSignature = fuzzUtf8(in, 40);
        info.path = fuzzUtf8(in, 40);
        // A name drawn twice keeps only the later image, so the checks below count sample.images
        // and not the number of draws.
        sample.images[info.name] = info;
    }
    sample.chainId = fuzzUtf8(in, 40);
    sample.chainModule = fuzzUtf8(in, 24);
    sample.errorInfo = fuzzUtf8(in, 40);

    QByteArray out;
    buildStackWalkInfo(sample, out);
    const Json::Value root = parse(out);
    // Holds without frames or images too: the two list members then stay in the document as null,
    // and are not left out.
    FUZZ_CHECK(root.size() == 5);
    FUZZ_CHECK(member(root, "chainid") == sample.chainId);
    FUZZ_CHECK(member(root, "chainmodule") == sample.chainModule);
    FUZZ_CHECK(member(root, "errInfo") == sample.errorInfo);

    const Json::Value &allFrame = root["allFrame"];
    if (sample.frames.empty()) {
        FUZZ_CHECK(allFrame.isNull());
    } else {
        FUZZ_CHECK(allFrame.isArray() && allFrame.size() == sample.frames.size());
        // Compared index by index, so the order of the frames must survive as well.
        for (Json::ArrayIndex i = 0; i < allFrame.size(); ++i) {
            FUZZ_CHECK(member(allFrame[i], "ImageName") == sample.frames[i].moduleName);
            FUZZ_CHECK(allFrame[i]["offset"].isUInt64() && allFrame[i]["offset"].asUInt64() == sample.frames[i].offset);
        }
    }
    const Json::Value &allImage = root["allImage"];
    if (sample.images.empty()) {
        FUZZ_CHECK(allImage.isNull());
    } else {
        FUZZ_CHECK(allImage.isObject() && allImage.size() == sample.images.size());
        for (const auto &entry : sample.images) {
            const Json::Value *item = allImage.find(entry.first.data(), entry.first.data() + entry.first.size());
            FUZZ_CHECK(item && item->isObject() && item->size() == 4);
            FUZZ_CHECK(member(*item, "CVData") == entry.second.pdbName);
            FUZZ_CHECK(member(*item, "ImagePath") == entry.second.path);
            // The size is decimal text, 4096 as "4096", while a frame's offset is a JSON number
            // that must keep all 64 bits.
            FUZZ_CHECK(member(*item, "ImageSize") == std::to_string(entry.second.imageSize));
            FUZZ_CHECK(member(*item, "PdbSig70") == entry.second.pdbSignature);
        }
    }
}

// Works out the expected members beside the call, in order of precedence: the fixed ones, the open
// document, then the extra fields, each insert replacing an equal key. The result is turned into
// UTF-8 bytes, because that is the form the document is compared in.
void crashInfo(FuzzedDataProvider &in)
{
    // Quotes, backslashes and control characters need escaping in JSON; brackets, colons and
    // commas would break the structure if they got out of a string.
    const char *alphabet = "abzync\"\\/{}[]:,\x01\x1f\x7f";
    // Projects that keep document counters read them from the settings;
    // the random names stay clear of those three.
    QString proj = fuzzTextFrom(in, alphabet, 16);
    if (proj == QLatin1String("zyn") || proj == QLatin1String("zynshow") || proj == QLatin1String("zyncalc"))
        proj += QLatin1Char('x');
    const QString traceId = fuzzTextFrom(in, alphabet, 40);
    const QString appVer = fuzzTextFrom(in, alphabet, 16);
    const QString openDoc = fuzzTextFrom(in, alphabet, 24);
    const QString launchDrive = fuzzTextFrom(in, alphabet, 4);
    const QString systemDrive = fuzzTextFrom(in, alphabet, 4);
    const int restartApp = in.ConsumeIntegral<int>();
    QMap<QString, QString> extra;
    const size_t extras = in.ConsumeIntegralInRange<size_t>(0, 6);
    for (size_t i = 0; i < extras; ++i) {
        // Keys may repeat the fixed members' names: the extra fields win.
        const char *known[] = {"traceid", "appver", "buildid", "crashtype"};
        const QString key = in.ConsumeBool() ? QString::fromLatin1(known[in.ConsumeIntegralInRange<int>(0, 3)])
                                             : fuzzTextFrom(in, alphabet, 12);
        extra.insert(key, fuzzTextFrom(in, alphabet, 24));
    }

    // The build id, the crash type and the empty expprocess are not arguments of the call, yet
    // must appear. The restart flag is expected as decimal text.
    QMap<QString, QString> expected{{"buildid", kFuzzBuildId},
                                    {"crashtype", "7"},
                                    {"traceid", traceId},
                                    {"crashproj", proj},
                                    {"expprocess", QString()},
                                    {"appver", appVer},
                                    {"launchdrive", launchDrive},
                                    {"systemdrive", systemDrive},
                                    {"restartapp", QString::number(restartApp)}};
    // Of the fixed members only this one is dropped when empty, so without extras the document has
    // 9 or 10 members.
    if (!openDoc.isEmpty())
        expected.insert("opendocid", openDoc);
    // Must follow the fixed members for the extras to win: an extra appver of "b" replaces the
    // drawn version. An empty key is expected to be skipped.
    for (auto it = extra.cbegin(); it != extra.cend(); ++it) {
        if (!it.key().isEmpty())
            expected.insert(it.key(), it.value());
    }
    // Distinct QString keys may meet after the UTF-8 trip.
    QMap<std::string, std::string> bytes;
    // Two different lone surrogates, for example, turn into the same replacement. The loop runs in
    // QString key order, so the value of the later key is the one expected.
    for (auto it = expected.cbegin(); it != expected.cend(); ++it)
        bytes.insert(it.key().toStdString(), it.value().toStdString());

    QByteArray out;
    buildCrashInfo(proj, traceId, appVer, openDoc, launchDrive, systemDrive, restartApp, out, extra);
    const Json::Value root = parse(out);
    // With the count equal and each expected member found, nothing else can be in the document.
    FUZZ_CHECK(root.size() == Json::ArrayIndex(bytes.size()));
    for (auto it = bytes.cbegin(); it != bytes.cend(); ++it)
        FUZZ_CHECK(member(root, it.key()) == it.value());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    if (in.ConsumeBool())
        stackWalkInfo(in);
    else
        crashInfo(in);
    return 0;
}
