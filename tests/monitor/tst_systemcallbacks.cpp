// What the system calls back into the library, in a real Windows process:
// the window-list callback under EnumThreadWindows and the recovery
// notification delivered by Qt's event dispatch, each with an injected
// allocation failure inside. With this toolchain an exception that reaches
// the system's frames ends the process (std::terminate), so a fault here
// shows as this program dying, not as a failed check.
#include "monitor/windowlist.h"

#include <QtTest>

#include "environment/environmentfacts.h"

#include <windows.h>

#include <new>

namespace {

// A plain top-level window on the calling thread, destroyed with its owner.
class TopLevelWindow
{
public:
    TopLevelWindow()
    {
        static const wchar_t className[] = L"LagscoutCallbackTestWindow";
        static const bool registered = [] {
            WNDCLASSW wc = {};
            wc.lpfnWndProc = DefWindowProcW;
            wc.hInstance = GetModuleHandleW(nullptr);
            wc.lpszClassName = className;
            return RegisterClassW(&wc) != 0;
        }();
        Q_UNUSED(registered)
        m_window = CreateWindowExW(0, className, L"callback test", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr,
                                   nullptr, GetModuleHandleW(nullptr), nullptr);
    }
    ~TopLevelWindow()
    {
        if (m_window)
            DestroyWindow(m_window);
    }
    HWND handle() const { return m_window; }

private:
    HWND m_window = nullptr;
};

int appendsBeforeFailure = -1; // -1: never fail
int appendCalls = 0;

// The list's growth failing the way it does when the process is out of
// memory, after appendsBeforeFailure successful appends.
void failingAppend(std::vector<HWND> &list, HWND window)
{
    if (appendsBeforeFailure >= 0 && appendCalls++ >= appendsBeforeFailure)
        throw std::bad_alloc();
    list.push_back(window);
}

QStringList delivered;

void recordNotification(const QString &appType)
{
    delivered << appType;
}

void failingNotification(const QString &appType)
{
    delivered << QStringLiteral("failed:") + appType;
    throw std::bad_alloc();
}

} // namespace

class SystemCallbacksTest : public QObject
{
    Q_OBJECT
private slots:
    void windowListCallback_data();
    void windowListCallback();
    void recoveryNotificationSurvivesFailure();
};

void SystemCallbacksTest::windowListCallback_data()
{
    QTest::addColumn<int>("failAfter");
    QTest::addColumn<bool>("collected");
    QTest::newRow("no failure") << -1 << true;
    QTest::newRow("first append fails") << 0 << false;
    QTest::newRow("second append fails") << 1 << false;
}

// The enumeration is the system's own: the callback runs under
// EnumThreadWindows' frames. A failure comes back as a failed collection
// with nothing in the list, so the scan judges no window.
void SystemCallbacksTest::windowListCallback()
{
    QFETCH(int, failAfter);
    QFETCH(bool, collected);

    TopLevelWindow first;
    TopLevelWindow second;
    QVERIFY(first.handle() && second.handle());
    appendsBeforeFailure = failAfter;
    appendCalls = 0;

    std::vector<HWND> windows;
    const bool result = collectThreadWindows(GetCurrentThreadId(), windows, failingAppend);
    appendsBeforeFailure = -1;

    QCOMPARE(result, collected);
    if (!collected) {
        QVERIFY(windows.empty());
        QCOMPARE(appendCalls, failAfter + 1); // the enumeration stopped at the failure
        return;
    }
    QVERIFY(std::find(windows.begin(), windows.end(), first.handle()) != windows.end());
    QVERIFY(std::find(windows.begin(), windows.end(), second.handle()) != windows.end());
    // The default append is the one the monitor loop uses.
    std::vector<HWND> plain;
    QVERIFY(collectThreadWindows(GetCurrentThreadId(), plain));
    QCOMPARE(plain.size(), windows.size());
}

// Queued to this thread's event loop the way the loop posts it; the failing
// one is dropped and the notifications after it are still delivered.
void SystemCallbacksTest::recoveryNotificationSurvivesFailure()
{
    delivered.clear();
    postRecoveryNotification(QCoreApplication::instance(), QStringLiteral("zyn"), failingNotification);
    postRecoveryNotification(QCoreApplication::instance(), QStringLiteral("zyncalc"), recordNotification);
    QTRY_COMPARE(delivered, (QStringList{QStringLiteral("failed:zyn"), QStringLiteral("zyncalc")}));
}

QTEST_GUILESS_MAIN(SystemCallbacksTest)
#include "tst_systemcallbacks.moc"
