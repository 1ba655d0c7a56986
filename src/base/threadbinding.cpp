#include "base/threadbinding.h"

#include "base/diagnosticlog.h"

#include <windows.h>

const char kThreadMissPrefix[] = "thread check: ";

KThreadBinding::KThreadBinding() : m_thread(GetCurrentThreadId()) {}

void KThreadBinding::bindToCurrentThread()
{
    m_thread.store(GetCurrentThreadId(), std::memory_order_release);
}

// Relaxed is enough: only the calling thread's own id is compared, and a
// thread sees its own earlier bind in order.
bool KThreadBinding::holdsCurrentThread() const
{
    return m_thread.load(std::memory_order_relaxed) == GetCurrentThreadId();
}

bool threadMissWorthALine(quint32 n)
{
    return n != 0 && (n & (n - 1)) == 0;
}

QString threadMissLine(const char *what, quint32 caller, quint32 bound, const QString &where, quint32 miss)
{
    return QLatin1String(kThreadMissPrefix) + QLatin1String(what)
        + QStringLiteral(" called on thread %1, bound to thread %2, from %3 (miss %4)")
              .arg(caller)
              .arg(bound)
              .arg(where)
              .arg(miss);
}

QString codeAddressText(const void *address)
{
    HMODULE module = nullptr;
    wchar_t path[MAX_PATH];
    const DWORD flags = GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
    if (GetModuleHandleExW(flags, static_cast<LPCWSTR>(address), &module) && module) {
        const DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
        if (length > 0 && length < MAX_PATH) {
            QString name = QString::fromWCharArray(path, int(length));
            name = name.mid(name.lastIndexOf(QLatin1Char('\\')) + 1);
            return QStringLiteral("%1+0x%2")
                .arg(name)
                .arg(quintptr(address) - quintptr(module), 0, 16);
        }
    }
    return QStringLiteral("0x%1").arg(quintptr(address), 0, 16);
}

void reportThreadMiss(const KThreadBinding &binding, const char *what, const void *caller) noexcept
{
    const quint32 miss = binding.countMiss();
    if (!threadMissWorthALine(miss))
        return;
    try {
        writeLog(QStringLiteral("Warning"), QStringLiteral("lagscout"),
                 threadMissLine(what, GetCurrentThreadId(), binding.boundThread(), codeAddressText(caller), miss));
    } catch (...) {
    }
}
