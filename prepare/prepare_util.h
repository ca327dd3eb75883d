#pragma once
// Helpers shared by the preparation stages.
#include <string>
#include <vector>

namespace qvprep {

// A path as an input file word of a command line.
std::string input_word(const std::string& path);
// A path as Ghostscript's output file: Ghostscript reads '%' in output names
// as a format character, so a literal one is doubled before quoting. When
// `page_placeholder` is set, "%d" is appended after the escaping.
std::string output_word(const std::string& path, bool page_placeholder = false);

// A text made safe to put into one log line: control bytes become '?', so
// option text can never start a line of its own for the scheduler.
std::string printable(const std::string& text);

// The value part of pdfinfo's line for field `head` ("Pages:") in `output`.
bool pdfinfo_line(const std::string& output, const std::string& head, std::string* line);

// The page count that pdfinfo reports for a PDF, or -1 when it cannot be read
// or is more than a million (a damaged or hostile page tree).
long pdf_pages(const std::string& path);

// The files of `files` that exist and are not empty, in the same order.
std::vector<std::string> existing_files(const std::vector<std::string>& files);

// C's "%f": fixed notation, six decimals.
std::string fixed6(double value);

}  // namespace qvprep
