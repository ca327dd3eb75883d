/*
 * Counts a TIFF or BigTIFF file's pages by walking its chain of image file directories with pread
 * through a bounds-checked Reader. The header sets the byte order and the sizes of offsets, counts
 * and entries. A bad header, an out-of-file read, a loop, too many pages or no directory at all
 * gives -1.
 */
#include "common/tiff_pages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <set>

#include "common/unique_fd.h"

namespace qvtiff {

namespace {

class Reader {
public:
    Reader(int fd, uint64_t size) : fd_(fd), size_(size) {}

    // `n` bytes at `offset`, all inside the file.
    bool read(uint64_t offset, unsigned char* out, size_t n) const {
        // The order of the tests keeps offset + n from wrapping: offset is checked against the
        // size first, then n against the room left.
        if (offset > size_ || n > size_ - offset) return false;
        size_t done = 0;
        while (done < n) {
            const ssize_t got = pread(fd_, out + done, n - done, static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            done += static_cast<size_t>(got);
        }
        return true;
    }

    // An unsigned number of `n` bytes (2, 4 or 8) in the file's byte order.
    bool number(uint64_t offset, size_t n, uint64_t* value) const {
        unsigned char b[8];
        if (!read(offset, b, n)) return false;
        uint64_t v = 0;
        // In II order byte i is taken from the front, in MM order from the back, so bytes 01 00
        // read as 1 in II and as 256 in MM.
        for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(b[little_ ? i : n - 1 - i]) << (8 * i);
        *value = v;
        return true;
    }

    bool little_ = true;

private:
    int fd_;
    uint64_t size_;
};

}  // namespace

long page_count(const std::string& path) {
    // O_NONBLOCK keeps open from waiting on a FIFO before fstat rejects anything that is not a
    // regular file.
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat st {};
    if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    Reader in(fd.get(), static_cast<uint64_t>(st.st_size));

    unsigned char order[2];
    if (!in.read(0, order, 2)) return -1;
    if (order[0] == 'I' && order[1] == 'I')
        in.little_ = true;
    else if (order[0] == 'M' && order[1] == 'M')
        in.little_ = false;
    else
        return -1;
    uint64_t version = 0;
    if (!in.number(2, 2, &version)) return -1;
    // Classic TIFF: 4-byte offsets, 2-byte entry counts, 12-byte entries.
    // BigTIFF: 8-byte offsets and counts, 20-byte entries.
    size_t offset_bytes = 4, count_bytes = 2, entry_bytes = 12;
    uint64_t next = 0;
    if (version == 42) {
        if (!in.number(4, 4, &next)) return -1;
    } else if (version == 43) {
        uint64_t size = 0, zero = 1;
        // A BigTIFF header must give 8 as the offset size at byte 4 and a zero word at byte 6; the
        // first offset follows at byte 8.
        if (!in.number(4, 2, &size) || size != 8 || !in.number(6, 2, &zero) || zero != 0) return -1;
        if (!in.number(8, 8, &next)) return -1;
        offset_bytes = count_bytes = 8;
        entry_bytes = 20;
    } else {
        return -1;
    }

    std::set<uint64_t> seen;
    long pages = 0;
    while (next != 0) {
        // The set of visited offsets catches a chain that loops back, and kMaxPages ends a chain
        // that runs too long.
        if (pages >= kMaxPages || !seen.insert(next).second) return -1;
        uint64_t entries = 0;
        if (!in.number(next, count_bytes, &entries)) return -1;
        // The entries must lie inside the file: this bounds the product too.
        if (entries > static_cast<uint64_t>(st.st_size) / entry_bytes) return -1;
        // The link follows the count and the entries: a classic directory of 3 entries at offset
        // 100 links at 100 + 2 + 36 = 138.
        const uint64_t link = next + count_bytes + entries * entry_bytes;
        if (!in.number(link, offset_bytes, &next)) return -1;
        ++pages;
    }
    return pages > 0 ? pages : -1;
}

}  // namespace qvtiff
