/*
 * Writes raster pages into one multi-page TIFF through libtiff. The constructor hands the
 * descriptor to libtiff. Each page then goes through start_page, write_line for its rows and
 * end_page, and close flushes and releases the file. A sticky failed_ flag makes every later call
 * fail after the first libtiff error, and in_page_ keeps start and end paired.
 */
#include "tiff_pages.h"

#include <tiffio.h>

namespace qvapp {

// Used as the unique_ptr deleter, so destroying or resetting file_ closes the TIFF and, with it,
// the descriptor libtiff took over.
void TiffPages::Closer::operator()(tiff* file) const { TIFFClose(file); }

TiffPages::TiffPages(UniqueFd fd, const std::string& name) {
    // An invalid descriptor leaves file_ empty, so valid() is false and every later call returns
    // false.
    if (!fd.valid()) return;
    file_.reset(TIFFFdOpen(fd.get(), name.c_str(), "w"));
    // libtiff closes the descriptor with the file from now on.
    if (file_) fd.release();
}

TiffPages::~TiffPages() = default;

bool TiffPages::start_page(const PageFormat& format) {
    if (!file_ || failed_ || in_page_) return false;
    uint16_t samples = 1, bits = 8, photometric = PHOTOMETRIC_MINISBLACK;
    switch (format.bits_per_pixel) {
    case 1:
        bits = 1;
        photometric = PHOTOMETRIC_MINISWHITE;
        break;
    case 8:
        // MINISWHITE means sample 0 is white, so device black (1 = ink) prints as black; 1-bit
        // pages always use it.
        photometric = format.black_is_one ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK;
        break;
    case 24:
        samples = 3;
        photometric = PHOTOMETRIC_RGB;
        break;
    default:
        return false;
    }
    if (format.width == 0 || format.height == 0) return false;
    tiff* t = file_.get();
    // pages_ counts only finished pages, so the first page gets page number 0.
    bool ok = TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE) && TIFFSetField(t, TIFFTAG_IMAGEWIDTH, format.width) &&
              TIFFSetField(t, TIFFTAG_IMAGELENGTH, format.height) && TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits) &&
              TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, samples) &&
              TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric) &&
              TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
              TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW) &&
              TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT) &&
              TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH) &&
              TIFFSetField(t, TIFFTAG_XRESOLUTION, static_cast<float>(format.x_dpi)) &&
              TIFFSetField(t, TIFFTAG_YRESOLUTION, static_cast<float>(format.y_dpi)) &&
              TIFFSetField(t, TIFFTAG_PAGENUMBER, static_cast<uint16_t>(pages_), static_cast<uint16_t>(0)) &&
              TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
    if (!ok) {
        failed_ = true;
        return false;
    }
    // Rows are padded to whole bytes: a width of 1001 at 1 bit gives (1001+7)/8 = 126 bytes, and
    // at 24 bits it gives 3003 bytes.
    bytes_per_line_ = (static_cast<size_t>(format.width) * format.bits_per_pixel + 7) / 8;
    in_page_ = true;
    return true;
}

bool TiffPages::write_line(unsigned y, const unsigned char* line) {
    if (!in_page_ || failed_) return false;
    // libtiff takes a non-const buffer but does not change it without
    // predictor or byte swapping, neither of which is set.
    if (TIFFWriteScanline(file_.get(), const_cast<unsigned char*>(line), y, 0) < 0) failed_ = true;
    return !failed_;
}

bool TiffPages::end_page() {
    if (!in_page_) return false;
    // in_page_ is cleared before the check, so a failed page still counts as ended and is never
    // counted in pages_.
    in_page_ = false;
    if (failed_ || !TIFFWriteDirectory(file_.get())) {
        failed_ = true;
        return false;
    }
    ++pages_;
    return true;
}

bool TiffPages::close() {
    if (!file_) return false;
    // Closing in the middle of a page marks the file failed; close succeeds only when nothing
    // failed and at least one page was finished.
    if (in_page_) failed_ = true;
    // TIFFClose reports nothing; a failed flush shows in TIFFFlush first.
    if (!failed_ && !TIFFFlush(file_.get())) failed_ = true;
    file_.reset();
    return !failed_ && pages_ > 0;
}

}  // namespace qvapp
