#pragma once
// Raster pages into one multi-page TIFF file, the printer's other document
// format: each page one directory, LZW-compressed, with its resolution.
#include <memory>
#include <string>

#include "common/unique_fd.h"

struct tiff;

namespace qvapp {

struct PageFormat {
    unsigned width = 0;           // pixels
    unsigned height = 0;          // lines
    unsigned bits_per_pixel = 8;  // 1 (black), 8 (grey) or 24 (RGB)
    bool black_is_one = false;    // device black (1 = ink) instead of grey/RGB (0 = dark)
    unsigned x_dpi = 600, y_dpi = 600;
};

class TiffPages {
public:
    // Takes over `fd`, a new file open for writing; `name` is for libtiff's
    // messages.
    TiffPages(UniqueFd fd, const std::string& name);
    ~TiffPages();
    TiffPages(const TiffPages&) = delete;
    TiffPages& operator=(const TiffPages&) = delete;

    bool valid() const { return file_ != nullptr; }
    // Starts a page; false when the format cannot be written.
    bool start_page(const PageFormat& format);
    // Writes line `y` of the current page (bytes_per_line() bytes).
    bool write_line(unsigned y, const unsigned char* line);
    bool end_page();
    // Closes the file; false when anything went wrong on the way.
    bool close();

    unsigned pages() const { return pages_; }
    size_t bytes_per_line() const { return bytes_per_line_; }

private:
    struct Closer {
        void operator()(tiff* file) const;
    };
    std::unique_ptr<tiff, Closer> file_;
    bool failed_ = false;
    bool in_page_ = false;
    unsigned pages_ = 0;
    size_t bytes_per_line_ = 0;
};

}  // namespace qvapp
