#include "backend/job_options.h"

#include <cups/backend.h>
#include <cups/cups.h>
#include <cups/ppd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "common/brand.h"
#include "common/log.h"
#include "backend/messages.h"

namespace {

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// "%f" of the single-precision value, as the page dimensions are written.
std::string points_text(float value) {
    char buf[64];
    snprintf(buf, sizeof buf, "%f", static_cast<double>(value));
    return buf;
}

// Entries the backend fills itself: the device address, the job's identity
// from the command line, the PPD path and the page dimensions. A job option
// of the same name would redirect the job to another host or replace the
// copy count, so such options are ignored. "format" is not among them: a
// job may say that its document is a TIFF.
const char* const kReservedKeys[] = {"uri",          "print_id", "print_user",     "print_job",
                                     "print_copies", "ppd_name", "pagesize.width", "pagesize.length"};

struct PpdCloser {
    void operator()(ppd_file_t* ppd) const { ppdClose(ppd); }
};

}  // namespace

bool is_reserved_option(const std::string& key) {
    for (const char* reserved : kReservedKeys)
        if (key == reserved) return true;
    return false;
}

std::string tosmall(std::string text) {
    for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

int init(OptionMap& options, char* argv[]) {
    const char* device_uri = cupsBackendDeviceURI(argv);
    // Without a device URI there is no printer to send to; going on would
    // only fail later with a misleading connection error.
    if (!device_uri) return 1;
    std::string uri = device_uri;
    // Each brand's prefix in turn, as the device address has always been
    // read.
    for (const auto* brand = qvbrand::begin(); brand != qvbrand::end(); ++brand) {
        const std::string prefix = std::string(brand->scheme) + "://";
        if (starts_with(uri, prefix) && uri.size() > prefix.size()) uri.erase(0, prefix.size());
    }
    options["uri"] = uri;
    options["print_id"] = argv[1];
    options["print_user"] = argv[2];
    options["print_job"] = argv[3];
    options["print_copies"] = argv[4];
    read_config_ppd(options, argv[5]);
    return 0;
}

void read_config_ppd(OptionMap& options, std::string text) {
    const char* ppd_path = getenv("PPD");
    if (!ppd_path) {
        qvlog::err(qvback::text(qvback::Msg::NoPpdName));
        return;
    }
    options["ppd_name"] = ppd_path;
    qvlog::err(std::string(qvback::text(qvback::Msg::OpeningPpd)) + ppd_path);
    std::unique_ptr<ppd_file_t, PpdCloser> ppd(ppdOpenFile(ppd_path));
    if (!ppd) {
        qvlog::err(std::string(qvback::text(qvback::Msg::CannotOpenPpd)) + ppd_path);
        return;
    }
    ppdMarkDefaults(ppd.get());
    for (ppd_option_t* opt = ppdFirstOption(ppd.get()); opt; opt = ppdNextOption(ppd.get()))
        options[tosmall(opt->keyword)] = opt->defchoice;

    read_config_options(options, text);

    std::string& pagesize = options["pagesize"];
    if (pagesize.find("Custom") != std::string::npos)
        pagesize = "A4";
    else if (pagesize.find("B4") != std::string::npos)
        pagesize = "B4";
    else if (pagesize.find("B5") != std::string::npos)
        pagesize = "B5";

    if (options["pagesize"] != "AutoSize") {
        if (!options["pageregion"].empty()) {
            // A size the PPD does not know has no dimensions: leave them
            // unset rather than invent numbers.
            if (ppd_size_t* size = ppdPageSize(ppd.get(), options["pagesize"].c_str())) {
                if (options["pageorientation"] == "Landscape") {
                    options["pagesize.length"] = points_text(size->width);
                    options["pagesize.width"] = points_text(size->length);
                } else {
                    options["pagesize.length"] = points_text(size->length);
                    options["pagesize.width"] = points_text(size->width);
                }
            }
        }
    } else if (!options["media"].empty()) {
        options["pagesize"] = options["media"];
    }
    qvlog::err(qvback::text(qvback::Msg::PageSize) + options["pagesize"]);
}

void read_config_options(OptionMap& options, std::string text) {
    cups_option_t* parsed = nullptr;
    int count = cupsParseOptions(text.c_str(), 0, &parsed);
    // "ture" only marks the key as set (readers test for non-empty); the
    // value is kept as existing installations have always seen it.
    if (text.find("nolandscape") != std::string::npos) options["nolandscape"] = "ture";
    for (int i = 0; i < count; ++i) {
        std::string name = parsed[i].name ? parsed[i].name : "";
        std::string value = parsed[i].value ? parsed[i].value : "";
        qvlog::err(qvback::text(qvback::Msg::ControlOption) + name + qvback::text(qvback::Msg::ControlOptionArrow) +
                   value);
        std::string key = tosmall(name);
        if (is_reserved_option(key)) {
            qvlog::err(qvback::text(qvback::Msg::ReservedOption) + name);
            continue;
        }
        if (key != "binding")
            for (char& c : value)
                if (c == '_') c = ' ';
        options[key] = value;
    }
    cupsFreeOptions(count, parsed);
}
