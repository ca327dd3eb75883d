#pragma once
// Reading what `pdfinfo <file> | grep <field>` printed. The preparation and
// the job ticket both ask pdfinfo about the document; they share this one
// reader and differ only in which matching line they believe.
#include <string>

namespace qvpdf {

// Which line of the output counts.
enum class LineRule {
    // The output's first line, as the job ticket's paper probe has always
    // read it.
    First,
    // The last line that starts with the field name: grep also passes
    // metadata lines that merely mention it (a title, say), and pdfinfo
    // prints its own fields after all of those.
    Last,
};

// The text after `head` ("Pages:") on the line chosen by `rule`. False when
// that line does not start with `head` (or there is none).
bool field_value(const std::string& output, const std::string& head, LineRule rule, std::string* value);

// A "Page size:" line: "Page size:      595.276 x 841.89 pts (A4)".
struct PageSize {
    double width = 0;
    double height = 0;
    // The word after "pts" ("(A4)"); empty when the line ends there.
    std::string name;
};

// The width is the first number of the line's value (a run of digits and
// points starting at its first digit), the height the next one; the name is
// the second word after the height. False when the line is missing or holds
// fewer than two numbers.
bool page_size(const std::string& output, LineRule rule, PageSize* size);

}  // namespace qvpdf
