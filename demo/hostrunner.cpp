// hostrunner <program> [arguments...]: starts the program with the rest of
// the command line, waits for it and journals its exit code (source
// "runner"), then exits with the same code.
#include "journal/journal.h"

#include <QString>

#include <windows.h>

int main()
{
    // Skip our own program token, keep the rest of the command line as it is.
    const wchar_t *line = GetCommandLineW();
    bool quoted = false;
    for (; *line && (quoted || (*line != L' ' && *line != L'\t')); ++line)
        if (*line == L'"')
            quoted = !quoted;
    while (*line == L' ' || *line == L'\t')
        ++line;
    std::wstring rest(line);
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(nullptr, &rest[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
        standin::record(QStringLiteral("runner"), QStringLiteral("failed"),
                        {{QStringLiteral("error"), double(GetLastError())}});
        return 1;
    }
    standin::record(QStringLiteral("runner"), QStringLiteral("started"), {{QStringLiteral("childPid"), double(process.dwProcessId)}});
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    standin::record(QStringLiteral("runner"), QStringLiteral("exit"), {{QStringLiteral("code"), double(code)}});
    return int(code);
}
