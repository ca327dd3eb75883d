/*
 * Turns an IppJob into the Option map. The map holds fixed PPD defaults, values translated from
 * IPP keywords, a page size with its dimensions in points, and page ranges or n-up keys when the
 * job asks for them. The small translators are kept separate so they can be called on their own.
 */
#include "ipp_options.h"

#include <cstdio>

namespace qvapp {
namespace {

// A3 to B5 and Letter match by prefix, whatever the dimensions. 8K and 16K need the full name.
struct NamedSize {
    const char* pwg_prefix;  // the PWG name up to its dimensions
    const char* ppd;
};

// The sizes of the printers' PPD, by their PWG names.
const NamedSize kSizes[] = {
    {"iso_a3_", "A3"},       {"iso_a4_", "A4"},        {"iso_a5_", "A5"},
    {"jis_b4_", "B4"},       {"jis_b5_", "B5"},        {"om_8k_270x390mm", "8K"},
    {"om_16k_195x270mm", "16K"}, {"na_letter_", "Letter"},
};

// Points as the backend writes them from the PPD's size record ("%f").
std::string points(int hundredths_mm) {
    char text[64];
    // A4's 21000 hundredths of a millimetre become about 595.28 points, printed with six decimals.
    std::snprintf(text, sizeof text, "%f", static_cast<float>(hundredths_mm * 72.0 / 2540.0));
    return text;
}

// Any source not listed, including "", becomes Auto.
std::string input_slot(const std::string& source) {
    if (source == "manual") return "Bypass";
    if (source == "tray-1") return "Tray1";
    if (source == "tray-2") return "Tray2";
    return "Auto";
}

std::string duplex(const std::string& sides) {
    if (sides == "two-sided-long-edge") return "DuplexNoTumble";
    if (sides == "two-sided-short-edge") return "DuplexTumble";
    return "None";
}

bool monochrome(const std::string& mode) {
    return mode == "monochrome" || mode == "auto-monochrome" || mode == "process-monochrome" ||
           mode == "bi-level";
}

}  // namespace

std::string ppd_page_size(const std::string& pwg_name) {
    // Returns the first entry in table order whose prefix starts the name.
    for (const auto& size : kSizes)
        if (pwg_name.rfind(size.pwg_prefix, 0) == 0) return size.ppd;
    return "";
}

std::string page_ranges_text(const std::vector<std::pair<int, int>>& ranges) {
    std::string text;
    for (const auto& [first, last] : ranges) {
        if (!text.empty()) text += ",";
        text += std::to_string(first);
        if (last != first) text += "-" + std::to_string(last);
    }
    return text;
}

// The result gives the first direction, then the second: "tobottom-toright" gives "tblr". Unknown
// values fall back to "lrtb".
std::string number_up_layout(const std::string& direction) {
    if (direction == "toleft-tobottom") return "rltb";
    if (direction == "toleft-totop") return "rlbt";
    if (direction == "toright-totop") return "lrbt";
    if (direction == "tobottom-toright") return "tblr";
    if (direction == "tobottom-toleft") return "tbrl";
    if (direction == "totop-toright") return "btlr";
    if (direction == "totop-toleft") return "btrl";
    return "lrtb";  // toright-tobottom, the IPP default
}

OptionMap option_map(const IppJob& job) {
    OptionMap options;
    // The keys the backend's init writes.
    options["uri"] = job.device_address;
    options["print_id"] = std::to_string(job.id);
    options["print_user"] = job.user;
    options["print_job"] = job.name;
    // A copy count of zero or below becomes 1.
    options["print_copies"] = std::to_string(job.copies < 1 ? 1 : job.copies);

    // The PPD's defaults for what IPP has no attribute for.
    options["topicture"] = "no";
    options["qvsf"] = "None";
    options["tonersave"] = "Off";
    options["binding"] = "none";

    // Anything above 300 dpi, 1200 included, maps to 600dpi.
    options["resolution"] = job.resolution <= 300 ? "300dpi" : "600dpi";
    options["colormodel"] = monochrome(job.color_mode) ? "Gray" : "RGB";
    options["duplex"] = duplex(job.sides);
    options["inputslot"] = input_slot(job.media_source);
    // Only "none" turns autopaper off.
    options["autopaper"] = job.print_scaling == "none" ? "no" : "yes";
    options["collate"] = job.document_handling == "separate-documents-collated-copies" ? "true" : "false";

    // Page size: the PPD's name when it has one (the ticket knows those),
    // otherwise the PWG name, which leaves the paper to the document.
    std::string size = ppd_page_size(job.media);
    // A size with no PPD name stays as given, for example "na_legal_8.5x14in". An empty one
    // becomes "A4".
    if (size.empty()) size = job.media.empty() ? "A4" : job.media;
    options["pagesize"] = size;
    // Orientation 4 is landscape and 5 is reverse landscape, so both swap the dimensions.
    const bool landscape = job.orientation == 4 || job.orientation == 5;
    if (landscape) options["pageorientation"] = "Landscape";
    if (job.media_width > 0 && job.media_length > 0) {
        options["pageregion"] = size;
        // Landscape A4 gets its 29700 length as the width, about 841.89 points.
        options["pagesize.width"] = points(landscape ? job.media_length : job.media_width);
        options["pagesize.length"] = points(landscape ? job.media_width : job.media_length);
    }

    // A TIFF document gets "format" set to "tif" and never gets page ranges.
    if (!job.tiff) {
        const std::string ranges = page_ranges_text(job.page_ranges);
        if (!ranges.empty()) options["page-ranges"] = ranges;
    } else {
        options["format"] = "tif";
    }
    // At one page per sheet, neither n-up key is set.
    if (job.number_up > 1) {
        options["number-up"] = std::to_string(job.number_up);
        options["number-up-layout"] = number_up_layout(job.number_up_direction);
    }
    return options;
}

}  // namespace qvapp
