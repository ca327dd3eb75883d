/*
 * Lookups run over a fixed two-entry brand table, and any unmatched input falls back to its first
 * entry, Quorvanta.
 */
#include "common/brand.h"

namespace qvbrand {
namespace {

const BrandInfo kBrands[] = {
    {Brand::Quorvanta, "qvback", "Quorvanta", "QVR", "usb_qvr_printer", "qvback", "Quorvanta Laser Printer"},
    {Brand::JN, "jnback", "JN", "JN", "usb_jn_printer", "jnback", "JN Laser Printer"},
};

}  // namespace

const BrandInfo& info(Brand brand) {
    for (const auto& entry : kBrands)
        if (entry.brand == brand) return entry;
    // An enum value with no table entry gets the first brand.
    return kBrands[0];
}

const BrandInfo* begin() { return std::begin(kBrands); }
const BrandInfo* end() { return std::end(kBrands); }

Brand from_program_name(const std::string& name) {
    // This is a substring test, so a device URI beginning "jnback:" as argv[0] selects JN.
    return name.find(info(Brand::JN).scheme) != std::string::npos ? Brand::JN : Brand::Quorvanta;
}

Brand from_discovery_word(const std::string& word) {
    for (const auto& entry : kBrands)
        if (word == entry.discovery_word) return entry.brand;
    return Brand::Quorvanta;
}

}  // namespace qvbrand
