/*
 * Validates printer settings given as attribute name and value pairs, applies them to a printer,
 * and serves the application's own IPP operation that carries them. operation_callback checks the
 * operation and the client's authorization, then gathers single-valued printer-group attributes.
 * It hands them to apply_printer_settings. That function checks each value against the tables here
 * and the printer's driver data, commits the driver defaults in one call, and only then sets the
 * descriptive text. setting_attribute and setting_names serve the sending side: they map option
 * names to these attribute names and list them for messages.
 */
#include "printer_settings.h"

#include <cstring>

#include "admin.h"

namespace qvapp {
namespace {

// setting_attribute matches either field, so a caller may give the short option name or the
// attribute name itself.
struct Setting {
    const char* option;     // command-line name
    const char* attribute;  // IPP attribute
};

const Setting kSettings[] = {
    {"media", "media-default"},
    {"media-source", "media-source-default"},
    {"sides", "sides-default"},
    {"print-color-mode", "print-color-mode-default"},
    {"print-quality", "print-quality-default"},
    {"number-up", "number-up-default"},
    {"presentation-direction-number-up", "presentation-direction-number-up-default"},
    {"printer-location", "printer-location"},
    {"printer-organization", "printer-organization"},
    {"printer-organizational-unit", "printer-organizational-unit"},
};

// Applying a colour mode also requires its bit in the printer's color_supported.
const struct {
    const char* keyword;
    pappl_color_mode_t mode;
} kColorModes[] = {{"auto", PAPPL_COLOR_MODE_AUTO},
                   {"auto-monochrome", PAPPL_COLOR_MODE_AUTO_MONOCHROME},
                   {"color", PAPPL_COLOR_MODE_COLOR},
                   {"monochrome", PAPPL_COLOR_MODE_MONOCHROME}};

const struct {
    const char* keyword;
    pappl_sides_t sides;
} kSides[] = {{"one-sided", PAPPL_SIDES_ONE_SIDED},
              {"two-sided-long-edge", PAPPL_SIDES_TWO_SIDED_LONG_EDGE},
              {"two-sided-short-edge", PAPPL_SIDES_TWO_SIDED_SHORT_EDGE}};

// The digits are the IPP print-quality enum values, so "3" and "draft" both give
// IPP_QUALITY_DRAFT.
const struct {
    const char* keyword;
    ipp_quality_t quality;
} kQualities[] = {{"draft", IPP_QUALITY_DRAFT}, {"normal", IPP_QUALITY_NORMAL}, {"high", IPP_QUALITY_HIGH},
                  {"3", IPP_QUALITY_DRAFT},     {"4", IPP_QUALITY_NORMAL},     {"5", IPP_QUALITY_HIGH}};

// Matched as exact text, so "02" or " 2" is refused.
const char* const kNumberUp[] = {"1", "2", "4", "6", "9", "16"};
const char* const kDirections[] = {
    "toright-tobottom", "toleft-tobottom", "toright-totop", "toleft-totop",
    "tobottom-toright", "tobottom-toleft", "totop-toright", "totop-toleft",
};

// A descriptive text: printable, at most 127 bytes (PAPPL's own limit).
bool plain_text(const std::string& value) {
    // The limit counts bytes, so a multibyte UTF-8 character uses several. Bytes of 0x80 and above
    // pass. An empty value passes and later clears the attribute.
    if (value.size() > 127) return false;
    for (unsigned char c : value)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

// Exact, case-sensitive comparison against each entry.
template <size_t N>
bool one_of(const char* const (&list)[N], const std::string& value) {
    for (const char* item : list)
        if (value == item) return true;
    return false;
}

}  // namespace

// For example, "media" and "media-default" both give "media-default", while "printer-location"
// maps to itself.
std::string setting_attribute(const std::string& option_name) {
    for (const auto& s : kSettings)
        if (option_name == s.option || option_name == s.attribute) return s.attribute;
    return "";
}

// Written out by hand: a new entry in kSettings needs its name added here too.
const char* setting_names() {
    return "media, media-source, sides, print-color-mode, print-quality, number-up, "
           "presentation-direction-number-up, printer-location, printer-organization, "
           "printer-organizational-unit";
}

bool apply_printer_settings(pappl_printer_t* printer, const std::vector<std::pair<std::string, std::string>>& settings,
                            std::string* error) {
    pappl_pr_driver_data_t data;
    papplPrinterGetDriverData(printer, &data);
    // Held back until the driver defaults were taken, so a refusal sets no text either.
    std::vector<std::pair<std::string, std::string>> text;  // location and organization
    cups_option_t* vendor = nullptr;
    int num_vendor = 0;
    bool ok = true;
    for (const auto& [name, value] : settings) {
        // Only the first refusal is reported; the loop goes on, but later errors do not overwrite
        // *error.
        auto refuse = [&](const std::string& why) {
            if (ok) *error = "Unsupported " + name + " value '" + value + "'" + (why.empty() ? "." : ": " + why);
            ok = false;
        };
        if (name == "media-default") {
            bool found = false;
            // The size must be one the driver lists; pwgMediaForPWG then supplies its width and
            // length in hundredths of millimetres.
            for (int i = 0; i < data.num_media && !found; ++i) found = value == data.media[i];
            pwg_media_t* pwg = found ? pwgMediaForPWG(value.c_str()) : nullptr;
            if (!pwg) {
                refuse("not a size these printers take");
                continue;
            }
            papplCopyString(data.media_default.size_name, value.c_str(), sizeof data.media_default.size_name);
            data.media_default.size_width = pwg->width;
            data.media_default.size_length = pwg->length;
        } else if (name == "media-source-default") {
            bool found = false;
            for (int i = 0; i < data.num_source && !found; ++i) found = value == data.source[i];
            if (!found) {
                refuse("not a tray of these printers");
                continue;
            }
            papplCopyString(data.media_default.source, value.c_str(), sizeof data.media_default.source);
        } else if (name == "sides-default") {
            bool found = false;
            // Both the keyword and the printer's sides_supported bit must match:
            // "two-sided-long-edge" on a one-sided printer is refused.
            for (const auto& s : kSides)
                if (value == s.keyword && (data.sides_supported & s.sides)) data.sides_default = s.sides, found = true;
            if (!found) refuse("");
        } else if (name == "print-color-mode-default") {
            bool found = false;
            for (const auto& c : kColorModes)
                if (value == c.keyword && (data.color_supported & c.mode)) data.color_default = c.mode, found = true;
            if (!found) refuse("");
        } else if (name == "print-quality-default") {
            bool found = false;
            // Unlike sides and colour, quality is not checked against what the printer supports.
            for (const auto& q : kQualities)
                if (value == q.keyword) data.quality_default = q.quality, found = true;
            if (!found) refuse("");
        } else if (name == "number-up-default") {
            if (!one_of(kNumberUp, value)) {
                refuse("");
                continue;
            }
            // number-up and its direction have no field in the driver data and travel as vendor
            // options; cupsAddOption replaces an earlier value of the same name, so a duplicate's
            // last value wins.
            num_vendor = cupsAddOption("number-up", value.c_str(), num_vendor, &vendor);
        } else if (name == "presentation-direction-number-up-default") {
            if (!one_of(kDirections, value)) {
                refuse("");
                continue;
            }
            num_vendor = cupsAddOption("presentation-direction-number-up", value.c_str(), num_vendor, &vendor);
        } else if (name == "printer-location" || name == "printer-organization" ||
                   name == "printer-organizational-unit") {
            if (!plain_text(value)) {
                refuse("at most 127 printable characters");
                continue;
            }
            text.emplace_back(name, value);
        } else {
            // Unknown names are refused with their own message, still keeping only the first
            // error.
            if (ok) *error = "'" + name + "' is not a printer setting.";
            ok = false;
        }
    }
    // Runs only when every setting passed; the vendor options are freed below on every path.
    if (ok && !papplPrinterSetDriverDefaults(printer, &data, num_vendor, vendor)) {
        *error = "The printer did not take these defaults.";
        ok = false;
    }
    cupsFreeOptions(num_vendor, vendor);
    if (!ok) return false;
    for (const auto& [name, value] : text) {
        // An empty value is passed as null, which clears the attribute.
        const char* v = value.empty() ? nullptr : value.c_str();
        if (name == "printer-location")
            papplPrinterSetLocation(printer, v);
        else if (name == "printer-organization")
            papplPrinterSetOrganization(printer, v);
        else
            papplPrinterSetOrganizationalUnit(printer, v);
    }
    return true;
}

bool operation_callback(pappl_client_t* client, void*) {
    // Returning false leaves every other operation to PAPPL.
    if (papplClientGetOperation(client) != kOpSetPrinterDefaults) return false;
    const http_status_t auth = papplClientIsAuthorized(client);
    // HTTP_STATUS_CONTINUE means authorized; any other status goes back as the HTTP response.
    if (auth != HTTP_STATUS_CONTINUE) {
        papplClientRespond(client, auth, nullptr, nullptr, 0, 0);
        return true;
    }
    pappl_printer_t* printer = papplClientGetPrinter(client);
    if (!printer) {
        papplClientRespondIPP(client, IPP_STATUS_ERROR_NOT_FOUND, "No such printer.");
        return true;
    }
    std::vector<std::pair<std::string, std::string>> settings;
    ipp_t* request = papplClientGetRequest(client);
    for (ipp_attribute_t* attr = ippFirstAttribute(request); attr; attr = ippNextAttribute(request)) {
        // Operation attributes and unnamed ones are skipped; only the printer group carries
        // settings.
        if (ippGetGroupTag(attr) != IPP_TAG_PRINTER || !ippGetName(attr)) continue;
        const char* value = ippGetString(attr, 0, nullptr);
        // Each setting must have exactly one value with a string form; an integer-tagged value
        // yields null from ippGetString and is answered as a bad request.
        if (ippGetCount(attr) != 1 || !value) {
            papplClientRespondIPP(client, IPP_STATUS_ERROR_BAD_REQUEST, "Bad value for %s.", ippGetName(attr));
            return true;
        }
        settings.emplace_back(ippGetName(attr), value);
    }
    std::string error;
    // A refusal answers with the first error, and the printer is left as it was.
    if (!apply_printer_settings(printer, settings, &error)) {
        papplClientRespondIPP(client, IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES, "%s", error.c_str());
        return true;
    }
    // A client without a user name is reported as the command line.
    papplLogPrinter(printer, PAPPL_LOGLEVEL_INFO, "%d setting(s) changed by %s.", static_cast<int>(settings.size()),
                    papplClientGetUsername(client) && *papplClientGetUsername(client) ? papplClientGetUsername(client)
                                                                                     : "the command line");
    papplClientRespondIPP(client, IPP_STATUS_OK, nullptr);
    return true;
}

}  // namespace qvapp
