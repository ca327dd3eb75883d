// The TIFF page count as the backend reads it from the scheduler's spool
// file of a TIFF job: the input is the file. The count is -1 or a number of
// directories that the file can hold, and the walk always ends.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/tiff_pages.h"
#include "fuzz_support.h"

using qvfuzz::require;

namespace {
int g_fd = -1;
std::string g_path;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_fd = memfd_create("tiff", MFD_CLOEXEC);
    require(g_fd >= 0, "memfd_create failed");
    g_path = "/proc/self/fd/" + std::to_string(g_fd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    require(ftruncate(g_fd, 0) == 0 && pwrite(g_fd, data, size, 0) == static_cast<ssize_t>(size), "memfd write");
    const long pages = qvtiff::page_count(g_path);
    require(pages == -1 || (pages >= 1 && pages <= qvtiff::kMaxPages), "page count out of range",
            std::to_string(pages));
    // Each directory starts at an offset of its own inside the file.
    require(pages == -1 || static_cast<size_t>(pages) < size, "more directories than the file has bytes",
            std::to_string(pages));
    return 0;
}
