#pragma once
// The printer family's brands: one table of what tells them apart. Both
// programs and the discovery read it, so that a brand added or renamed
// changes everywhere at once.
#include <string>

namespace qvbrand {

enum class Brand { Quorvanta, JN };

struct BrandInfo {
    Brand brand;
    const char* scheme;          // device URI scheme and program name: "qvback"
    const char* discovery_word;  // what discovery sends and replies start with: "Quorvanta"
    const char* model_prefix;    // first word of a device's make and model: "QVR"
    const char* usb_host;        // the USB pseudo-host of its device addresses: "usb_qvr_printer"
    const char* driver_name;     // the printer application's driver: "qvback"
    const char* make_and_model;  // "Quorvanta Laser Printer"
};

const BrandInfo& info(Brand brand);
// Every brand, in table order.
const BrandInfo* begin();
const BrandInfo* end();

// The brand a program serves by the name it was started under (in job mode
// the scheduler passes the device URI there): "jnback" anywhere selects the
// second brand, anything else the first.
Brand from_program_name(const std::string& name);
// The brand whose discovery word is `word`; the first brand otherwise.
Brand from_discovery_word(const std::string& word);

}  // namespace qvbrand
