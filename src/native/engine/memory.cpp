/*
 * Asks the operating system for the machine's physical memory in bytes and gives 0.0 when the
 * query fails.
 */
#include "lumora/engine/memory.hpp"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace lumora::engine {

double physical_memory_bytes() {
#ifdef _WIN32
    MEMORYSTATUSEX status;
    // Windows reads this size field, so it must be set before the call.
    status.dwLength = sizeof status;
    return GlobalMemoryStatusEx(&status) ? double(status.ullTotalPhys) : 0.0;
#else
    const long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGE_SIZE);
    return pages > 0 && size > 0 ? double(pages) * double(size) : 0.0;
#endif
}

} // namespace lumora::engine
