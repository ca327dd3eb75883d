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

// The page count that pdfinfo reports for a PDF, or -1 when it cannot be read
// (logged with the command's status) or is more than a million (a damaged or
// hostile page tree).
long pdf_pages(const std::string& path);

// Runs one external command of a stage. When it fails, writes `tag` +
// "command failed (exit status N): " + the command and returns false.
bool run_step(const std::string& command, const std::string& tag);
// True when `file` exists and is not empty; otherwise writes `tag` +
// "output missing: " + the file name and returns false. A stage moves its
// working path only onto a file that passed this.
bool output_present(const std::string& file, const std::string& tag);

// The files of `files` that exist and are not empty, in the same order.
std::vector<std::string> existing_files(const std::vector<std::string>& files);

// C's "%f": fixed notation, six decimals.
std::string fixed6(double value);

}  // namespace qvprep
