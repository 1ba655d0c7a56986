// Stand-in for the core of the "zyn" application as far as lagscout calls it:
// TWGetCoreGlobalEntry gives a COM-style interface whose sixth operation
// gives a second interface; the sixteenth operation of that one receives a
// notification record, which is journalled ("notify": code, whether the
// record names the second interface, the trailing field, and the thread it
// arrived on). Every operation takes the object first and cleans its own
// arguments; the others do nothing.
#include "journal/journal.h"

#include <QJsonObject>

#include <windows.h>

namespace {

// The notification record as the core reads it: a vtable pointer (its only
// virtual operation is the destructor), then the fields.
struct NotifyRecordView {
    void *vtable;
    qint32 code;
    void *sender;
    qint32 trailing;
};

class Notified
{
public:
    virtual void __stdcall op0() {}
    virtual void __stdcall op1() {}
    virtual void __stdcall op2() {}
    virtual void __stdcall op3() {}
    virtual void __stdcall op4() {}
    virtual void __stdcall op5() {}
    virtual void __stdcall op6() {}
    virtual void __stdcall op7() {}
    virtual void __stdcall op8() {}
    virtual void __stdcall op9() {}
    virtual void __stdcall op10() {}
    virtual void __stdcall op11() {}
    virtual void __stdcall op12() {}
    virtual void __stdcall op13() {}
    virtual void __stdcall op14() {}
    virtual void __stdcall notify(const NotifyRecordView *record)
    {
        QJsonObject args{{QStringLiteral("thread"), double(GetCurrentThreadId())},
                         {QStringLiteral("recordNull"), record == nullptr}};
        if (record) {
            args.insert(QStringLiteral("code"), record->code);
            args.insert(QStringLiteral("senderMatches"), record->sender == static_cast<void *>(this));
            args.insert(QStringLiteral("trailing"), record->trailing);
        }
        standin::record(QStringLiteral("zyncore"), QStringLiteral("notify"), args);
    }
};

class CoreEntry
{
public:
    virtual void __stdcall op0() {}
    virtual void __stdcall op1() {}
    virtual void __stdcall op2() {}
    virtual void __stdcall op3() {}
    virtual void __stdcall op4() {}
    virtual Notified *__stdcall notified()
    {
        standin::record(QStringLiteral("zyncore"), QStringLiteral("notified"),
                        {{QStringLiteral("thread"), double(GetCurrentThreadId())}});
        return &m_notified;
    }

private:
    Notified m_notified;
};

} // namespace

extern "C" __declspec(dllexport) void *TWGetCoreGlobalEntry()
{
    static CoreEntry entry;
    standin::record(QStringLiteral("zyncore"), QStringLiteral("TWGetCoreGlobalEntry"));
    return &entry;
}
