#pragma once
// A small PPD for the tests, written on demand with chosen defaults.
#include <string>

namespace qvtest {

struct PpdDefaults {
    std::string page_size = "Letter";
    std::string page_region = "Letter";  // empty: no PageRegion option at all
    std::string color_model = "RGB";
    std::string duplex = "None";  // empty: no Duplex option at all
    std::string qvsf = "None";
};

// Writes the PPD to `path`; returns false when it cannot be written.
bool write_test_ppd(const std::string& path, const PpdDefaults& defaults = {});

}  // namespace qvtest
