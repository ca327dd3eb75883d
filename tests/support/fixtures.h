#pragma once
// Small real documents and files for the tests.
#include <string>
#include <utility>
#include <vector>

namespace qvtest {

// Writes a PDF with one page per entry of `sizes` (width, height in points),
// made by real Ghostscript; page k carries the text "Page k" so that
// pdftotext shows the order of the pages.
bool make_pdf(const std::string& path, const std::vector<std::pair<int, int>>& sizes);
// `pages` pages of one size.
bool make_pdf(const std::string& path, int pages, int width = 595, int height = 842);

// The page marks ("Page 3" -> 3) of a PDF in document order, from pdftotext.
std::vector<int> page_marks(const std::string& pdf);
// pdfinfo's page count (-1 when unreadable).
int pdf_page_count(const std::string& pdf);

// A PPD that Debian's own packages ship (ghostscript's ghostpdf.ppd), or "".
std::string debian_ppd();

}  // namespace qvtest
