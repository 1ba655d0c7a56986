// The system edge of the event-loop stamp: a WH_GETMESSAGE hook installed
// for the user-interface thread alone, which the system calls on that thread
// every time one of its message loops (the application's, a nested modal
// one, a dialog's or menu's own) takes a message from the queue.
//
// Why a thread hook and not the application's native event filter: the
// hook needs no event dispatcher on that thread (the first call may come
// before the application object exists), sees loops that are not Qt's, and
// can be removed from any thread, which a stop from another host thread
// needs; a filter would have to be added and removed on the user-interface
// thread itself.
//
// The procedure runs on the user-interface thread for every message: a tick
// read (GetTickCount reads the tick count the system keeps in the page it
// shares with every process; no system call), the stamp's few atomic stores
// and CallNextHookEx, so the host's own hooks still see every message.
// Nothing in it throws, allocates or locks. The library pins itself in the
// process at its first call, so the procedure's code stays mapped even if
// the host frees the library while the thread is still inside it just
// after the hook's removal.
#include "monitor/eventloopstamp.h"

#include <windows.h>

namespace {

// Constant-initialised: the procedure never meets a guard of a local static.
KEventLoopStamp processStamp;
std::atomic<HHOOK> installedHook{nullptr};
KStallMeter processMeter(processStamp);
// The figure of the stage being reported (monitor thread only); empty when
// the stage has none.
QString stageFigure;

LRESULT CALLBACK stampMessage(int code, WPARAM removal, LPARAM message) noexcept
{
    if (code >= 0)
        processStamp.touch(GetTickCount());
    return CallNextHookEx(nullptr, code, removal, message);
}

} // namespace

KEventLoopStamp &processEventLoopStamp()
{
    return processStamp;
}

bool eventLoopStampInstalled()
{
    return installedHook.load() != nullptr;
}

void stopEventLoopStamp()
{
    if (HHOOK hook = installedHook.exchange(nullptr))
        UnhookWindowsHookEx(hook);
}

void startEventLoopStamp(uint32_t uiThreadId, bool enabled)
{
    stopEventLoopStamp();
    // The monitor thread does not run yet: no reader, and no writer since the
    // hook is gone.
    processStamp.reset();
    processMeter.begin(enabled);
    stageFigure.clear();
    if (!enabled)
        return;
    // A null module with a thread of this process: the procedure runs in
    // this process only, on that thread.
    HHOOK hook = SetWindowsHookExW(WH_GETMESSAGE, &stampMessage, nullptr, DWORD(uiThreadId));
    if (!hook)
        return; // no stamp, so no "stallms": the events stay as without it
    if (HHOOK previous = installedHook.exchange(hook))
        UnhookWindowsHookEx(previous);
}

void eventLoopHangFound()
{
    processMeter.hangFound();
}

void eventLoopHangEnded()
{
    processMeter.hangEnded();
}

bool addStallField(QMap<QString, QString> &fields, ResponseType type)
{
    uint32_t stallMs = 0;
    stageFigure.clear();
    if (!processMeter.figure(type, GetTickCount(), stallMs))
        return false;
    stageFigure = QString::number(stallMs);
    fields.insert(QStringLiteral("stallms"), stageFigure);
    return true;
}

void copyStallField(QMap<QString, QString> &fields)
{
    if (!stageFigure.isEmpty())
        fields.insert(QStringLiteral("stallms"), stageFigure);
}
