// The page count of TIFF files, from real ones and from hostile shapes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/tiff_pages.h"
#include "fixtures.h"
#include "namespaces.h"
#include "process.h"

namespace {

// Builds a TIFF byte by byte: byte order, version, directories.
struct Tiff {
    // The byte order that put and put_at use.
    bool little = true;
    std::string bytes;

    // Writes the low n bytes of v in the chosen order. For example, put(42, 2) appends 0x2a 0x00
    // when little is true and 0x00 0x2a when it is false.
    void put(uint64_t v, int n) {
        for (int i = 0; i < n; ++i) {
            const int shift = 8 * (little ? i : n - 1 - i);
            bytes += static_cast<char>((v >> shift) & 0xff);
        }
    }
    // Overwrites n bytes at offset at and keeps everything after them. The offset at + n must not
    // pass the end of bytes, or substr throws.
    void put_at(size_t at, uint64_t v, int n) {
        std::string save = bytes;
        bytes.resize(at);
        put(v, n);
        bytes += save.substr(at + n);
    }
};

// A classic TIFF with `pages` directories of `entries` entries each, linked
// in order; the last link is `last`.
std::string classic(int pages, bool little = true, int entries = 2, uint32_t last = 0) {
    // The header is the byte-order mark, 42 and a first-directory offset of 8. Each directory is a
    // 2-byte count, 12 bytes per entry and a 4-byte link.
    Tiff t;
    t.little = little;
    t.bytes = little ? "II" : "MM";
    t.put(42, 2);
    t.put(8, 4);
    for (int p = 0; p < pages; ++p) {
        t.put(entries, 2);
        for (int e = 0; e < entries; ++e) t.put(0x0100 + e, 2), t.put(3, 2), t.put(1, 4), t.put(1, 4);
        const bool final_page = p == pages - 1;
        // The size + 4 is the offset just past this link, where the next directory starts. With
        // two entries, the first directory spans 8 + 2 + 24 = 34 bytes, its link sits at 34 to 38,
        // and it points to 38.
        t.put(final_page ? last : t.bytes.size() + 4, 4);
    }
    return t.bytes;
}

// Uses the BigTIFF layout: the version is 43, offsets are 8 bytes, and the first directory is at
// 16. Each directory has an 8-byte count, one 20-byte entry and an 8-byte link, chained in the
// same way as classic.
std::string big(int pages) {
    Tiff t;
    t.bytes = "II";
    t.put(43, 2);
    t.put(8, 2);
    t.put(0, 2);
    t.put(16, 8);
    for (int p = 0; p < pages; ++p) {
        t.put(1, 8);
        t.put(0x0100, 2), t.put(3, 2), t.put(1, 8), t.put(1, 8);
        t.put(p == pages - 1 ? 0 : t.bytes.size() + 8, 8);
    }
    return t.bytes;
}

// Writes each byte string to a new numbered file in a per-test temporary directory and returns
// page_count for it.
class TiffPageCount : public testing::Test {
protected:
    void SetUp() override { dir_ = qvtest::make_temp_dir("tiff"); }
    long count(const std::string& bytes) {
        const std::string path = dir_ + "/t" + std::to_string(n_++) + ".tif";
        EXPECT_TRUE(qvtest::write_file(path, bytes));
        return qvtiff::page_count(path);
    }
    std::string dir_;
    int n_ = 0;
};

// Renders a four-page PDF through Ghostscript at 36 dpi to two TIFF devices, and expects 4 pages
// from each file.
TEST_F(TiffPageCount, RealMultiPageTiffs) {
    const std::string pdf = dir_ + "/four.pdf";
    ASSERT_TRUE(qvtest::make_pdf(pdf, 4));
    for (const char* device : {"tiffg4", "tiff24nc"}) {
        const std::string tif = dir_ + "/" + device + ".tif";
        ASSERT_EQ(qvtest::sh("gs -q -dSAFER -r36 -sDEVICE=" + std::string(device) + " -o '" + tif + "' '" + pdf +
                             "' >/dev/null"),
                  0);
        EXPECT_EQ(qvtiff::page_count(tif), 4) << device;
    }
}

TEST_F(TiffPageCount, ShapesOfTheDirectoryChain) {
    std::string loop = classic(2);
    // The second directory links back to the first.
    Tiff t{true, loop};
    // Overwrites the final 4-byte link with 8, the offset of the first directory.
    t.put_at(loop.size() - 4, 8, 4);
    loop = t.bytes;
    const std::string bad_version = "II" + std::string("\x2b\x00\x04\x00\x00\x00\x00\x00", 8);
    const struct {
        const char* name;
        std::string bytes;
        long pages;
    } cases[] = {
        {"one page", classic(1), 1},
        {"three pages", classic(3), 3},
        {"big-endian", classic(3, false), 3},
        {"BigTIFF", big(2), 2},
        {"no directory", classic(0), -1},
        {"empty file", "", -1},
        {"not a TIFF", "%PDF-1.4\n", -1},
        {"unknown version", std::string("II\x2a\x01\x08\x00\x00\x00", 8), -1},
        {"BigTIFF with 4-byte offsets", bad_version, -1},
        {"link past the end", classic(1, true, 2, 0x7fffffff), -1},
        {"directory loop", loop, -1},
        {"cut inside a directory", classic(2).substr(0, classic(2).size() - 10), -1},
        {"entry count beyond the file", classic(1, true, 0xffff).substr(0, 40), -1},
    };
    // Every malformed shape gives -1, never a partial count.
    for (const auto& c : cases) EXPECT_EQ(count(c.bytes), c.pages) << c.name;
}

// Both a missing path and a path that names a directory give -1.
TEST_F(TiffPageCount, MissingFileAndDirectory) {
    EXPECT_EQ(qvtiff::page_count(dir_ + "/missing.tif"), -1);
    EXPECT_EQ(qvtiff::page_count(dir_), -1);
}

TEST_F(TiffPageCount, ChainLongerThanTheLimitIsRefused) {
    // Directories with zero entries are 6 bytes each, which keeps the chain small. One past
    // kMaxPages is refused, while 1000 pages are counted.
    EXPECT_EQ(count(classic(qvtiff::kMaxPages + 1, true, 0)), -1);
    EXPECT_EQ(count(classic(1000, true, 0)), 1000);
}

}  // namespace
