#include "monitor/windowlist.h"

namespace {

struct Collection {
    std::vector<HWND> *list;
    WindowAppend append;
    bool failed;
};

// Called by the system: nothing may leave it but TRUE or FALSE.
BOOL CALLBACK collectWindow(HWND window, LPARAM context) noexcept
{
    Collection *collection = reinterpret_cast<Collection *>(context);
    try {
        collection->append(*collection->list, window);
        return TRUE;
    } catch (...) {
        collection->failed = true;
        return FALSE;
    }
}

} // namespace

void appendWindow(std::vector<HWND> &list, HWND window)
{
    list.push_back(window);
}

bool collectThreadWindows(quint32 threadId, std::vector<HWND> &list, WindowAppend append)
{
    Collection collection{&list, append ? append : appendWindow, false};
    EnumThreadWindows(threadId, collectWindow, reinterpret_cast<LPARAM>(&collection));
    if (!collection.failed)
        return true;
    // A partial list would let the scan judge a window that may not be the
    // first; the scan finds nothing instead and tries again next time.
    list.clear();
    return false;
}
