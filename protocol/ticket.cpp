// The job ticket: the JSON text that tells the printer how to print.
#include <unistd.h>

#include <sstream>

#include "common/command_runner.h"
#include "common/log.h"
#include "common/numbers.h"
#include "common/pdfinfo.h"
#include "common/shell.h"
#include "protocol/comu_client.h"
#include "protocol/json_text.h"
#include "protocol/ticket.h"

static const char DRV_VERSION[] = "V 6.2.10";

// Sizes in points match within 10 either way, in either orientation. For example, 595 x 842
// matches A4's 842 x 595 entry turned on its side.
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

// Both matches walk this table in order and return the first hit. In the name match a fragment
// counts when it appears anywhere in the size name.
const PaperSize kPapers[] = {
    {"A3", "a3", 842, 1190}, {"A4", "a4", 842, 595},  {"A5", "a5", 421, 595},  {"B4", "b4", 1032, 729},
    {"B5", "b5", 516, 729},  {"8K", "8k", 765, 1105}, {"16K", "16k", 552, 765},
};

// A copy count must reach the printer as a JSON number.
std::string copies_text(const std::string& value) {
    // Text made only of digits passes through unchanged; anything else goes through leading_int,
    // and a result that is not positive becomes 1.
    if (!value.empty() && value.find_first_not_of("0123456789") == std::string::npos) return value;
    long n = leading_int(value);
    return std::to_string(n > 0 ? n : 1);
}

std::string host_name() {
    char buf[128];
    // A failed call gives an empty host. The last byte is forced to zero because a truncated name
    // may lack its terminator.
    if (gethostname(buf, sizeof buf) != 0) return "";
    buf[sizeof buf - 1] = '\0';
    return buf;
}

}  // namespace

std::string QVTComuClient::probe_paper(const JobSettings& settings, const std::string& path) {
    const std::string& page = settings.page_size;
    // A page size option that exactly equals a table entry wins outright, lowercased, so A4 gives
    // a4.
    for (const PaperSize& p : kPapers)
        if (page == p.option) return tosmall(page);
    const std::string& slot = settings.input_slot;
    // Any named tray other than Auto or Bypass sends auto without running pdfinfo.
    if (!(slot == "Auto" || slot == "Bypass" || slot.empty())) return "auto";

    char output[1024];
    // Only lines containing "Page size:" are kept from pdfinfo's output, and only the first of
    // them is used below.
    const auto command = qvcmd::Command("pdfinfo").quoted(path).keep_lines_with("Page size:");
    const ChildStatus status = exec_sh(command, output);
    // The paper stays "auto" whatever pdfinfo did; the log says why.
    if (!child_succeeded(status))
        qvlog::err("ALERT:[papersize] pdfinfo " + child_status_text(status) + ": " + command.text());
    std::string first_line = output;
    first_line = first_line.substr(0, first_line.find('\n'));
    // No such line, for example because pdfinfo failed, ends with auto.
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

    // Without a size name the dimensions are matched against the table; with a name, only the name
    // is used.
    if (name.empty()) {
        for (const PaperSize& p : kPapers)
            if (is_size_in_range(width, height, p.w, p.h)) return p.ticket;
        return "auto";
    }
    for (const PaperSize& p : kPapers)
        if (name.find(p.option) != std::string::npos) return p.ticket;
    return "auto";
}

namespace qvticket {

std::string ticket_text(const JobSettings& s, const std::string& paper, const std::string& model_type,
                        const std::string& host) {
    using qvjson::escape;
    auto lower = [](std::string text) {
        for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        return text;
    };
    std::string t = "{";
    t += "\"Copies\":" + copies_text(s.copies) + ",";

    // ColorMode is left out entirely unless the colour setting was given.
    if (s.colour_given) t += s.colour ? "\"ColorMode\":\"auto\"," : "\"ColorMode\":\"monochrome\",";

    t += "\"PaperSize\":\"" + escape(paper) + "\",";

    // The pages reach the printer already laid out: the ticket always says
    // portrait, which is what the printers have always been sent.
    t += "\"Orientation\":\"portrait\",";

    // Tray and toner values are lowercased before escaping, so Bypass gives bypass.
    if (!s.input_slot.empty()) t += "\"InputTray\":\"" + escape(lower(s.input_slot)) + "\",";

    if (!s.duplex.empty()) {
        if (s.duplex == "None") {
            t += "\"DuplexMode\":\"simple\",";
        } else {
            t += "\"DuplexMode\":\"double\",";
            // Landscape swaps the two directions except on model HLZ-RK4; for example,
            // DuplexTumble in landscape on another model gives book. Any other value besides None
            // sends double with no DuplexDir.
            const bool reversed = s.landscape && model_type != "HLZ-RK4";
            if (s.duplex == "DuplexTumble")
                t += reversed ? "\"DuplexDir\":\"book\"," : "\"DuplexDir\":\"tablet\",";
            else if (s.duplex == "DuplexNoTumble")
                t += reversed ? "\"DuplexDir\":\"tablet\"," : "\"DuplexDir\":\"book\",";
        }
    }

    t += s.collate ? "\"Collate\":\"sort\"," : "\"Collate\":\"group\",";

    if (!s.toner_save.empty()) t += "\"TonerSave\":\"" + escape(lower(s.toner_save)) + "\",";

    if (!s.binding.empty()) t += "\"Staple\":\"" + escape(s.binding) + "\",";

    const std::string& nup = s.number_up;
    const std::string& layout = s.number_up_layout;
    // One-up, or no layout, sends none. Otherwise, for example, number_up 4 with lrtb gives NUp
    // 4up and NUpOrder z, and any unlisted layout gives n.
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
    if (s.tiff) {
        // FitToPage is sent only with the PDF format.
        t += "\"FileName\":\"QVDriverProduceFile\",\"FileFormate\":\"tif\",";
    } else {
        t += "\"FileName\":\"QVDriverProduceFile\",\"FileFormate\":\"pdf\",";
        t += s.fit_to_page ? "\"FitToPage\":true," : "\"FitToPage\":false,";
    }

    // Every member before this one ends with a comma; this last one has none, so the object closes
    // correctly.
    t += "\"ClientVersion\":\"Linux-QvrMfpPrint " + std::string(DRV_VERSION) + "@" + escape(host) + "\"";
    t += "}";
    return t;
}

}  // namespace qvticket

int QVTComuClient::get_print_json_args(const JobSettings& settings, std::string& ticket, std::string path) {
    // The paper probe runs here, so print_file's timeout check right after this call sees a
    // pdfinfo timeout. The result is always 0.
    ticket = qvticket::ticket_text(settings, probe_paper(settings, path), mfp_model_type, host_name());
    return 0;
}
