/*
 * Runs PAPPL's own JPEG or PNG filter and, when it fails without saying why, gives the job a
 * message that does. The picture's width and height are read straight from the file's header
 * before the filter runs. If the filter fails, and the job is neither cancelled nor already
 * holding a message, the size decides the wording: unreadable, too large for the system's image
 * limits, or failed for another reason.
 */
#include "image_jobs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "common/unique_fd.h"

namespace qvapp {
namespace {

// Loops until all `len` bytes are in. End of file counts as failure, like a read error, so a
// truncated header is treated as unreadable.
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
    // Large enough for a four-byte segment header or the five frame-header bytes after it.
    unsigned char buf[9];
    if (!read_at(fd, 0, buf, 2) || buf[0] != 0xFF || buf[1] != 0xD8) return false;
    off_t at = 2;
    // The bound keeps a file that never reaches a frame marker from being walked forever.
    for (int segments = 0; segments < 4096; ++segments) {
        if (!read_at(fd, at, buf, 4) || buf[0] != 0xFF) return false;
        const unsigned marker = buf[1];
        const unsigned length = be16(buf + 2);
        // SOF markers run from C0 to CF; C4, C8 and CC carry other segments.
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            // The frame header starts with a one-byte sample precision, then a 16-bit height and a
            // 16-bit width.
            if (!read_at(fd, at + 4, buf, 5)) return false;
            *height = be16(buf + 1);
            *width = be16(buf + 3);
            return true;
        }
        if (length < 2) return false;
        // The length counts itself but not the marker. At offset 2, an APP0 segment of length 16
        // moves `at` to 20.
        at += 2 + static_cast<off_t>(length);
    }
    return false;
}

bool png_size(int fd, unsigned long* width, unsigned long* height) {
    unsigned char buf[24];
    static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // The signature takes 8 bytes, then the first chunk's 4-byte length, so "IHDR" sits at 12, the
    // width at 16 and the height at 20.
    if (!read_at(fd, 0, buf, sizeof buf) || std::memcmp(buf, kSignature, 8) != 0 || std::memcmp(buf + 12, "IHDR", 4) != 0)
        return false;
    *width = be32(buf + 16);
    *height = be32(buf + 20);
    return true;
}

}  // namespace

bool run_image_filter(ImageFilter builtin, bool jpeg, pappl_job_t* job, pappl_device_t* device, void* data) {
    const char* kind = jpeg ? "JPEG" : "PNG";
    unsigned long width = 0, height = 0;
    bool known = false;
    if (const char* file = papplJobGetFilename(job)) {
        UniqueFd fd(open(file, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (fd.valid()) known = jpeg ? jpeg_size(fd.get(), &width, &height) : png_size(fd.get(), &width, &height);
    }
    if (builtin && builtin(job, device, data)) return true;
    // A cancelled job, or one whose filter already set a message, keeps its own state.
    if (papplJobIsCanceled(job)) return false;
    const char* message = papplJobGetMessage(job);
    if (message && *message) return false;
    int max_width = 0, max_height = 0;
    const size_t max_size =
        papplSystemGetMaxImageSize(papplPrinterGetSystem(papplJobGetPrinter(job)), &max_width, &max_height);
    if (!known) {
        papplJobSetMessage(job, "The %s image cannot be read: it is damaged or not a %s file.", kind, kind);
    } else if (width > static_cast<unsigned long>(max_width) || height > static_cast<unsigned long>(max_height) ||
               width * height * 3 > max_size) {
        papplJobSetMessage(job,
                           "The %s image is too large to print: %lu x %lu pixels (at most %d x %d pixels and %lu MiB "
                           "of pixel data).",
                           kind, width, height, max_width, max_height,
                           static_cast<unsigned long>(max_size / (1024 * 1024)));
    } else {
        papplJobSetMessage(job, "The %s image could not be printed (%lu x %lu pixels).", kind, width, height);
    }
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "%s", papplJobGetMessage(job));
    return false;
}

}  // namespace qvapp
