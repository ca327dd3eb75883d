#pragma once
// The page count of a TIFF file: the length of its chain of image
// directories. Only the directory headers are read, never an image.
#include <string>

namespace qvtiff {

// The number of image directories of a classic or BigTIFF file, or -1 when
// the file cannot be opened, is no TIFF, or its chain is broken, loops or
// runs past kMaxPages.
long page_count(const std::string& path);

constexpr long kMaxPages = 100000;

}  // namespace qvtiff
