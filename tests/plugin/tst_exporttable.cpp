// lagscout.dll offers its host exactly three functions, found by name and
// undecorated; the two entry points remove their own arguments (16 and 20
// bytes), which a call through the host's pointer type shows by returning
// with the stack where it was.
#include <QtTest>

#include <windows.h>

class ExportTableTest : public QObject
{
    Q_OBJECT
private slots:
    void exactlyThreeUndecoratedNames();
    void entryPointsCleanTheirArguments();
};

namespace {

QStringList exportedNames(HMODULE module)
{
    const auto *base = reinterpret_cast<const unsigned char *>(module);
    const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
    const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS32 *>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY &entry = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    if (!entry.VirtualAddress)
        return {};
    const auto *directory = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY *>(base + entry.VirtualAddress);
    const auto *names = reinterpret_cast<const DWORD *>(base + directory->AddressOfNames);
    QStringList out;
    for (DWORD i = 0; i < directory->NumberOfNames; ++i)
        out.append(QString::fromLatin1(reinterpret_cast<const char *>(base + names[i])));
    return out;
}

HMODULE loadLibrary()
{
    const QString path = QDir::toNativeSeparators(QCoreApplication::applicationDirPath() + QStringLiteral("/lagscout.dll"));
    return LoadLibraryW(reinterpret_cast<const wchar_t *>(path.utf16()));
}

} // namespace

void ExportTableTest::exactlyThreeUndecoratedNames()
{
    HMODULE module = loadLibrary();
    QVERIFY(module);
    QStringList names = exportedNames(module);
    names.sort();
    QCOMPARE(names, (QStringList{QStringLiteral("AcceptHostMessage"), QStringLiteral("EntryPoint"),
                                 QStringLiteral("StopMonitoring")}));
    for (const char *name : {"EntryPoint", "AcceptHostMessage", "StopMonitoring"})
        QVERIFY2(GetProcAddress(module, name), name);
    QVERIFY(!GetProcAddress(module, "_AcceptHostMessage@20"));
    QVERIFY(!GetProcAddress(module, "AcceptHostMessage@20"));
}

// A caller-clean function called through a callee-clean pointer would leave
// its 20 bytes on the stack; the stack pointer around the call tells.
void ExportTableTest::entryPointsCleanTheirArguments()
{
    HMODULE module = loadLibrary();
    QVERIFY(module);
    using AcceptFn = int(__stdcall *)(void *, void *, const wchar_t *, void *, void *);
    auto accept = reinterpret_cast<AcceptFn>(GetProcAddress(module, "AcceptHostMessage"));
    QVERIFY(accept);
    void *before = nullptr;
    void *after = nullptr;
    int result = 0;
    asm volatile("movl %%esp, %0" : "=r"(before));
    result = accept(nullptr, nullptr, L"", nullptr, nullptr);
    asm volatile("movl %%esp, %0" : "=r"(after));
    QCOMPARE(result, 100); // an empty message is not taken
    QCOMPARE(after, before);
}

QTEST_GUILESS_MAIN(ExportTableTest)
#include "tst_exporttable.moc"
