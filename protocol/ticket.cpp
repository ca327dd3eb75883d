// The job ticket: the JSON text that tells the printer how to print.
#include <unistd.h>

#include <sstream>

#include "common/log.h"
#include "common/numbers.h"
#include "common/pdfinfo.h"
#include "common/shell.h"
#include "protocol/comu_client.h"
#include "protocol/json_text.h"

static const char DRV_VERSION[] = "V 6.2.10";

bool QVTComuClient::is_size_in_range(float width, float height, float size_w, float size_h) {
    double w = width, h = height, sw = size_w, sh = size_h;
    auto near = [](double v, double target) { return v >= target - 10 && v <= target + 10; };
    return (near(w, sw) && near(h, sh)) || (near(w, sh) && near(h, sw));
}

namespace {

struct PaperSize {
    const char* option;  // option value and size name fragment
    const char* ticket;
    float w, h;
};

const PaperSize kPapers[] = {
    {"A3", "a3", 842, 1190}, {"A4", "a4", 842, 595},  {"A5", "a5", 421, 595},  {"B4", "b4", 1032, 729},
    {"B5", "b5", 516, 729},  {"8K", "8k", 765, 1105}, {"16K", "16k", 552, 765},
};

// A copy count must reach the printer as a JSON number.
std::string copies_text(const std::string& value) {
    if (!value.empty() && value.find_first_not_of("0123456789") == std::string::npos) return value;
    long n = leading_int(value);
    return std::to_string(n > 0 ? n : 1);
}

std::string host_name() {
    char buf[128];
    if (gethostname(buf, sizeof buf) != 0) return "";
    buf[sizeof buf - 1] = '\0';
    return buf;
}

}  // namespace

std::string QVTComuClient::probe_paper(OptionMap& options, const std::string& path) {
    const std::string& page = options["pagesize"];
    for (const PaperSize& p : kPapers)
        if (page == p.option) return tosmall(page);
    const std::string& slot = options["inputslot"];
    if (!(slot == "Auto" || slot == "Bypass" || slot.empty())) return "auto";

    char output[1024];
    std::string command = "pdfinfo " + shell_quote(path) + " | grep 'Page size:'";
    const ChildStatus status = exec_sh(command.c_str(), output);
    // The paper stays "auto" whatever pdfinfo did; the log says why.
    if (!child_succeeded(status))
        qvlog::err("ALERT:[papersize] pdfinfo " + child_status_text(status) + ": " + command);
    std::string first_line = output;
    first_line = first_line.substr(0, first_line.find('\n'));
    if (first_line.empty()) return "auto";

    qvpdf::PageSize size;
    if (!qvpdf::page_size(output, qvpdf::LineRule::First, &size)) {
        // No sound dimensions: nothing to match.
        qvlog::err("ALERT:[papersize] " + first_line);
        return "auto";
    }
    const float width = static_cast<float>(size.width);
    const float height = static_cast<float>(size.height);
    const std::string& name = size.name;
    std::ostringstream line;
    line << "ALERT:[papersize] " << width << " " << height << " " << name;
    qvlog::err(line.str());

    if (name.empty()) {
        for (const PaperSize& p : kPapers)
            if (is_size_in_range(width, height, p.w, p.h)) return p.ticket;
        return "auto";
    }
    for (const PaperSize& p : kPapers)
        if (name.find(p.option) != std::string::npos) return p.ticket;
    return "auto";
}

int QVTComuClient::get_print_json_args(OptionMap& options, std::string& ticket, std::string path) {
    using qvjson::escape;
    std::string t = "{";
    t += "\"Copies\":" + copies_text(options["print_copies"]) + ",";

    const std::string& color = options["colormodel"];
    if (!color.empty()) {
        bool colour = color == "RGB" || color == "Color" || color == "COLOR";
        t += colour ? "\"ColorMode\":\"auto\"," : "\"ColorMode\":\"monochrome\",";
    }

    t += "\"PaperSize\":\"" + escape(probe_paper(options, path)) + "\",";

    // The pages reach the printer already laid out: the ticket always says
    // portrait, which is what the printers have always been sent.
    options["pageorientation"] = "portrait";
    const std::string& orientation = options["pageorientation"];
    if (orientation == "4" || orientation == "5") {
        t += "\"Orientation\":\"landscape\",";
    } else if (!orientation.empty() && orientation != "None") {
        t += "\"Orientation\":\"" + escape(tosmall(orientation)) + "\",";
    }

    const std::string& slot = options["inputslot"];
    if (!slot.empty()) t += "\"InputTray\":\"" + escape(tosmall(slot)) + "\",";

    const std::string& duplex = options["duplex"];
    if (!duplex.empty()) {
        if (duplex == "None") {
            t += "\"DuplexMode\":\"simple\",";
        } else {
            t += "\"DuplexMode\":\"double\",";
            bool reversed = !options["nolandscape"].empty() && mfp_model_type != "HLZ-RK4";
            if (duplex == "DuplexTumble")
                t += reversed ? "\"DuplexDir\":\"book\"," : "\"DuplexDir\":\"tablet\",";
            else if (duplex == "DuplexNoTumble")
                t += reversed ? "\"DuplexDir\":\"tablet\"," : "\"DuplexDir\":\"book\",";
        }
    }

    t += options["collate"] == "true" ? "\"Collate\":\"sort\"," : "\"Collate\":\"group\",";

    const std::string& toner = options["tonersave"];
    if (!toner.empty()) t += "\"TonerSave\":\"" + escape(tosmall(toner)) + "\",";

    const std::string& staple = options["binding"];
    if (!staple.empty()) t += "\"Staple\":\"" + escape(staple) + "\",";

    const std::string& nup = options["number-up"];
    const std::string& layout = options["number-up-layout"];
    if (nup.empty() || nup == "1" || layout.empty()) {
        t += "\"SpecialMode\":\"none\",";
    } else {
        t += "\"SpecialMode\":\"multi_shot\",\"NUp\":\"" + escape(nup) + "up\",";
        if (layout == "lrtb" || layout == "lrbt")
            t += "\"NUpOrder\":\"z\",";
        else if (layout == "rltb" || layout == "rlbt")
            t += "\"NUpOrder\":\"reverse_z\",";
        else if (layout == "tblr" || layout == "btlr")
            t += "\"NUpOrder\":\"reverse_n\",";
        else
            t += "\"NUpOrder\":\"n\",";
    }

    // "FileFormate" is the key the printers read; spelt as they spell it.
    if (options["format"] == "tif") {
        t += "\"FileName\":\"QVDriverProduceFile\",\"FileFormate\":\"tif\",";
    } else {
        t += "\"FileName\":\"QVDriverProduceFile\",\"FileFormate\":\"pdf\",";
        t += options["autopaper"] == "no" ? "\"FitToPage\":false," : "\"FitToPage\":true,";
    }

    t += "\"ClientVersion\":\"Linux-QvrMfpPrint " + std::string(DRV_VERSION) + "@" + escape(host_name()) + "\"";
    t += "}";
    ticket = t;
    return 0;
}
