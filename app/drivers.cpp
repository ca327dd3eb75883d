#include "drivers.h"

#include <cstring>

#include "devices.h"
#include "printing.h"

namespace qvapp {
namespace {

pappl_pr_driver_t g_drivers[] = {
    {"qvback", "Quorvanta Laser Printer", "MFG:Quorvanta;CMD:PDF,TIFF;", nullptr},
    {"jnback", "JN Laser Printer", "MFG:JN;CMD:PDF,TIFF;", nullptr},
};

// The brand whose driver is `name`, or nullptr.
const qvbrand::BrandInfo* brand_of_driver(const char* name) {
    for (const auto* brand = qvbrand::begin(); name && brand != qvbrand::end(); ++brand)
        if (std::strcmp(name, brand->driver_name) == 0) return brand;
    return nullptr;
}

// The sizes the printers take (the PPD's), by their PWG names.
const char* const kMedia[] = {
    "iso_a4_210x297mm", "iso_a3_297x420mm", "iso_a5_148x210mm", "jis_b4_257x364mm",
    "jis_b5_182x257mm", "om_8k_270x390mm",  "om_16k_195x270mm", "na_letter_8.5x11in",
};
const char* const kSources[] = {"auto", "manual", "tray-1", "tray-2"};
// 12 points, the PPD's imageable-area margin, in hundredths of millimetres.
constexpr int kMargin = 423;

const char* const kDirections[] = {
    "toright-tobottom", "toleft-tobottom", "toright-totop", "toleft-totop",
    "tobottom-toright", "tobottom-toleft", "totop-toright", "totop-toleft",
};

void set_media(pappl_media_col_t* col, const char* size_name, const char* source) {
    pwg_media_t* pwg = pwgMediaForPWG(size_name);
    std::memset(col, 0, sizeof *col);
    papplCopyString(col->size_name, size_name, sizeof col->size_name);
    if (pwg) {
        col->size_width = pwg->width;
        col->size_length = pwg->length;
    }
    col->left_margin = col->right_margin = col->top_margin = col->bottom_margin = kMargin;
    papplCopyString(col->source, source, sizeof col->source);
    papplCopyString(col->type, "stationery", sizeof col->type);
}

// Job attributes the ticket has entries for but PAPPL does not handle
// itself, offered as the driver's own attributes.
ipp_t* extra_attributes() {
    ipp_t* attrs = ippNew();
    const int number_up[] = {1, 2, 4, 6, 9, 16};
    ippAddIntegers(attrs, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "number-up-supported",
                   static_cast<int>(sizeof number_up / sizeof number_up[0]), number_up);
    ippAddInteger(attrs, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "number-up-default", 1);
    ippAddStrings(attrs, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "presentation-direction-number-up-supported",
                  static_cast<int>(sizeof kDirections / sizeof kDirections[0]), nullptr, kDirections);
    ippAddString(attrs, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "presentation-direction-number-up-default", nullptr,
                 "toright-tobottom");
    // The printer renders as it sees fit; nothing else is on offer.
    ippAddString(attrs, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "print-rendering-intent-supported", nullptr, "auto");
    ippAddString(attrs, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "print-rendering-intent-default", nullptr, "auto");
    ippAddBoolean(attrs, IPP_TAG_PRINTER, "preferred-attributes-supported", 0);
    return attrs;
}

// The printer has no supply query: the marker is listed with an unknown
// level, as the backend lists it for the scheduler.
bool printer_status(pappl_printer_t* printer) {
    pappl_supply_t current[1];
    if (papplPrinterGetSupplies(printer, 1, current) > 0) return true;
    pappl_supply_t supply{};
    supply.color = PAPPL_SUPPLY_COLOR_NO_COLOR;
    papplCopyString(supply.description, "Vestrolon", sizeof supply.description);
    supply.is_consumed = true;
    supply.level = -1;
    supply.type = PAPPL_SUPPLY_TYPE_DEVELOPER;
    papplPrinterSetSupplies(printer, 1, &supply);
    return true;
}

}  // namespace

pappl_pr_driver_t* driver_table(int* count) {
    *count = static_cast<int>(sizeof g_drivers / sizeof g_drivers[0]);
    return g_drivers;
}

bool driver_callback(pappl_system_t* system, const char* driver_name, const char* device_uri, const char*,
                     pappl_pr_driver_data_t* data, ipp_t** attrs, void*) {
    const qvbrand::BrandInfo* brand = brand_of_driver(driver_name);
    if (!brand) return false;
    // A printer whose address no transport can reach is refused up front,
    // not discovered broken at its first job.
    // Host names are not looked up here: a printer loaded at start-up must
    // not be lost because the name service is not up yet.
    const UriCheck check = check_device_uri(device_uri ? device_uri : "", driver_name, false);
    if (!check.ok) {
        papplLog(system, PAPPL_LOGLEVEL_ERROR, "Device URI '%s' refused for driver %s: %s",
                 device_uri ? device_uri : "", driver_name, check.reason.c_str());
        return false;
    }

    data->printfile_cb = print_pdf;
    data->rstartjob_cb = raster_start_job;
    data->rstartpage_cb = raster_start_page;
    data->rwriteline_cb = raster_write_line;
    data->rendpage_cb = raster_end_page;
    data->rendjob_cb = raster_end_job;

    // PDF goes to the printer's own PDF path; everything else is rasterised.
    data->format = "application/pdf";
    papplCopyString(data->make_and_model, brand->make_and_model, sizeof data->make_and_model);
    data->ppm = 20;
    data->ppm_color = 20;
    data->kind = PAPPL_KIND_DOCUMENT;
    // The one marker the backend reports (a developer unit of unknown level).
    data->has_supplies = true;
    data->status_cb = printer_status;

    data->color_supported =
        PAPPL_COLOR_MODE_AUTO | PAPPL_COLOR_MODE_AUTO_MONOCHROME | PAPPL_COLOR_MODE_COLOR | PAPPL_COLOR_MODE_MONOCHROME;
    data->color_default = PAPPL_COLOR_MODE_AUTO;
    data->content_default = PAPPL_CONTENT_AUTO;
    data->quality_default = IPP_QUALITY_NORMAL;
    data->scaling_default = PAPPL_SCALING_AUTO;
    data->raster_types = PAPPL_PWG_RASTER_TYPE_SGRAY_8 | PAPPL_PWG_RASTER_TYPE_SRGB_8;
    data->force_raster_type = PAPPL_PWG_RASTER_TYPE_NONE;
    data->duplex = PAPPL_DUPLEX_NORMAL;
    data->sides_supported =
        PAPPL_SIDES_ONE_SIDED | PAPPL_SIDES_TWO_SIDED_LONG_EDGE | PAPPL_SIDES_TWO_SIDED_SHORT_EDGE;
    data->sides_default = PAPPL_SIDES_ONE_SIDED;
    data->finishings = PAPPL_FINISHINGS_NONE;
    data->orient_default = IPP_ORIENT_PORTRAIT;

    data->num_resolution = 2;
    data->x_resolution[0] = data->y_resolution[0] = 300;
    data->x_resolution[1] = data->y_resolution[1] = 600;
    data->x_default = data->y_default = 600;

    data->borderless = false;
    data->left_right = kMargin;
    data->bottom_top = kMargin;
    data->num_media = static_cast<int>(sizeof kMedia / sizeof kMedia[0]);
    for (int i = 0; i < data->num_media; ++i) data->media[i] = kMedia[i];
    set_media(&data->media_default, "iso_a4_210x297mm", "auto");
    data->num_source = static_cast<int>(sizeof kSources / sizeof kSources[0]);
    for (int i = 0; i < data->num_source; ++i) {
        data->source[i] = kSources[i];
        set_media(&data->media_ready[i], "iso_a4_210x297mm", kSources[i]);
    }
    data->num_type = 1;
    data->type[0] = "stationery";

    data->num_vendor = 2;
    data->vendor[0] = "number-up";
    data->vendor[1] = "presentation-direction-number-up";
    if (attrs) *attrs = extra_attributes();
    return true;
}

const char* autoadd_callback(const char*, const char* device_uri, const char*, void*) {
    // A printer added by address (socket://) says nothing of its brand:
    // the user chooses the driver.
    const auto uri = device_uri ? qvjob::parse_device_uri(device_uri) : std::nullopt;
    return uri ? qvbrand::info(uri->brand).driver_name : nullptr;
}

}  // namespace qvapp
