#pragma once
// Document preparation: Ghostscript and pdfinfo runs that reshape the spooled
// PDF in the job directory. Each stage that runs replaces the working path.
#include <string>

#include "option_map.h"

void prepare_document(OptionMap& options, std::string& path);

std::string getpages(std::string path, int first);
bool is_nolandscape(std::string path);

void set_page_ranges(std::string ranges, std::string& path);
void set_page_ranges_reverse(std::string ranges, std::string& path);

void Resolution(std::string value, std::string& path);
void scale(OptionMap options, std::string& path);
void enlarge(OptionMap options, std::string& path);
int get_file_counts(std::string path);
