#include "page_count.h"

#include "prepare/prepare_util.h"

namespace qvapp {

int pdf_page_count(const std::string& path) {
    // The same reading as the preparation's: the real "Pages:" line, and a
    // count past a million is a hostile page tree, not a document.
    const long pages = qvprep::pdf_pages(path);
    return pages >= 1 ? static_cast<int>(pages) : -1;
}

}  // namespace qvapp
