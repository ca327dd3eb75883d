#include "image_jobs.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "common/unique_fd.h"

namespace qvapp {
namespace {

using Filter = bool (*)(pappl_job_t*, pappl_device_t*, void*);

struct Wrapped {
    Filter builtin = nullptr;
    const char* kind = "";  // "JPEG", "PNG"
};

Wrapped g_jpeg{nullptr, "JPEG"};
Wrapped g_png{nullptr, "PNG"};

bool read_at(int fd, off_t offset, unsigned char* buf, size_t len) {
    size_t got = 0;
    while (got < len) {
        const ssize_t n = pread(fd, buf + got, len - got, offset + static_cast<off_t>(got));
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

unsigned be16(const unsigned char* p) { return static_cast<unsigned>(p[0]) << 8 | p[1]; }
unsigned long be32(const unsigned char* p) {
    return static_cast<unsigned long>(p[0]) << 24 | static_cast<unsigned long>(p[1]) << 16 |
           static_cast<unsigned long>(p[2]) << 8 | p[3];
}

// Walks the JPEG segments to the frame header; at most 4096 segments.
bool jpeg_size(int fd, unsigned long* width, unsigned long* height) {
    unsigned char buf[9];
    if (!read_at(fd, 0, buf, 2) || buf[0] != 0xFF || buf[1] != 0xD8) return false;
    off_t at = 2;
    for (int segments = 0; segments < 4096; ++segments) {
        if (!read_at(fd, at, buf, 4) || buf[0] != 0xFF) return false;
        const unsigned marker = buf[1];
        const unsigned length = be16(buf + 2);
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            if (!read_at(fd, at + 4, buf, 5)) return false;
            *height = be16(buf + 1);
            *width = be16(buf + 3);
            return true;
        }
        if (length < 2) return false;
        at += 2 + static_cast<off_t>(length);
    }
    return false;
}

bool png_size(int fd, unsigned long* width, unsigned long* height) {
    unsigned char buf[24];
    static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (!read_at(fd, 0, buf, sizeof buf) || std::memcmp(buf, kSignature, 8) != 0 || std::memcmp(buf + 12, "IHDR", 4) != 0)
        return false;
    *width = be32(buf + 16);
    *height = be32(buf + 20);
    return true;
}

// Runs PAPPL's own filter; when it fails without saying why, the job's
// message says it, so that the user sees more than "Job aborted.".
bool run_wrapped(pappl_job_t* job, pappl_device_t* device, void* data) {
    const Wrapped* wrapped = static_cast<const Wrapped*>(data);
    const bool jpeg = wrapped == &g_jpeg;
    unsigned long width = 0, height = 0;
    bool known = false;
    if (const char* file = papplJobGetFilename(job)) {
        UniqueFd fd(open(file, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (fd.valid()) known = jpeg ? jpeg_size(fd.get(), &width, &height) : png_size(fd.get(), &width, &height);
    }
    if (wrapped->builtin(job, device, nullptr)) return true;
    if (papplJobIsCanceled(job)) return false;
    const char* message = papplJobGetMessage(job);
    if (message && *message) return false;
    int max_width = 0, max_height = 0;
    const size_t max_size =
        papplSystemGetMaxImageSize(papplPrinterGetSystem(papplJobGetPrinter(job)), &max_width, &max_height);
    if (!known) {
        papplJobSetMessage(job, "The %s image cannot be read: it is damaged or not a %s file.", wrapped->kind,
                           wrapped->kind);
    } else if (width > static_cast<unsigned long>(max_width) || height > static_cast<unsigned long>(max_height) ||
               width * height * 3 > max_size) {
        papplJobSetMessage(job,
                           "The %s image is too large to print: %lu x %lu pixels (at most %d x %d pixels and %lu MiB "
                           "of pixel data).",
                           wrapped->kind, width, height, max_width, max_height,
                           static_cast<unsigned long>(max_size / (1024 * 1024)));
    } else {
        papplJobSetMessage(job, "The %s image could not be printed (%lu x %lu pixels).", wrapped->kind, width,
                           height);
    }
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "%s", papplJobGetMessage(job));
    return false;
}

}  // namespace

void wrap_image_filters(pappl_system_t* system) {
    // PAPPL's own image filters, which the library exports but does not
    // declare; without them the library's registration stays as it is.
    g_jpeg.builtin = reinterpret_cast<Filter>(dlsym(RTLD_DEFAULT, "_papplJobFilterJPEG"));
    g_png.builtin = reinterpret_cast<Filter>(dlsym(RTLD_DEFAULT, "_papplJobFilterPNG"));
    if (g_jpeg.builtin) papplSystemAddMIMEFilter(system, "image/jpeg", "image/pwg-raster", run_wrapped, &g_jpeg);
    if (g_png.builtin) papplSystemAddMIMEFilter(system, "image/png", "image/pwg-raster", run_wrapped, &g_png);
}

}  // namespace qvapp
