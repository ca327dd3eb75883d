#pragma once
// The page count of a PDF, for the job's impressions.
#include <string>

namespace qvapp {

// pdfinfo's page count, or -1 when it cannot tell. pdfinfo runs through the
// preparation's command runner, as every document tool of a job does.
int pdf_page_count(const std::string& path);

}  // namespace qvapp
