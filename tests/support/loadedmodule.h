// A stand-in of the suite's modules loaded for one case and unloaded after.
#pragma once

#include <windows.h>

class LoadedModule
{
public:
    explicit LoadedModule(const wchar_t *name) : m_module(LoadLibraryW(name)) {}
    ~LoadedModule()
    {
        if (m_module)
            FreeLibrary(m_module);
    }
    LoadedModule(const LoadedModule &) = delete;
    LoadedModule &operator=(const LoadedModule &) = delete;
    bool isLoaded() const { return m_module != nullptr; }

private:
    HMODULE m_module;
};
