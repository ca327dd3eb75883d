// The preparation pipeline: the stages run in a fixed order, each deciding
// from the options whether it runs, each replacing the working path.
#include <string>

#include "common/command_runner.h"
#include "common/log.h"
#include "common/numbers.h"
#include "prepare/prepare.h"
#include "prepare/prepare_util.h"

namespace {

bool to_picture(OptionMap& options, std::string& path) {
    const std::string& model = options["colormodel"];
    bool colour = model == "RGB" || model == "Color" || model == "COLOR";
    // The image holds the page as it is shown: its crop box, where it has
    // one, and nothing the crop box hides.
    std::string command = colour ? "gs -dSAFER -sDEVICE=pdfimage24 -dUseCropBox -sCompression=JPEG -o "
                                 : "gs -dSAFER -sDEVICE=pdfimage8 -dUseCropBox -sCompression=JPEG -o ";
    const std::string out = path + "_1";
    command += qvprep::output_word(out) + " " + qvprep::input_word(path);
    const ChildStatus status = qvcmd::run_command(command);
    const std::string tag = "ALERT: alert qvback [topicture]  ";
    qvlog::err(tag + command);
    if (!child_succeeded(status)) {
        qvlog::err(tag + "command failed (" + child_status_text(status) + "): " + command);
        return false;
    }
    if (!qvprep::output_present(out, tag)) return false;
    path = out;
    return true;
}

bool select_pages(OptionMap& options, std::string& path) {
    bool reverse = options["outputorder"] == "reverse";
    std::string list = options["page-ranges"];
    if (list.empty()) {
        const std::string& set = options["page-set"];
        if (set.empty()) return true;
        if (set == "all") {
            // Every page, as print dialogs send by default: only a reverse
            // order has anything to do.
            if (!reverse) return true;
            const long pages = qvprep::pdf_pages(path);
            if (pages < 0) return false;
            list = "1-" + std::to_string(pages);
        } else if (!page_list(path, set == "even" ? 2 : 1, &list)) {
            // Without a page count there is no list to select by.
            return false;
        }
        // The even pages of a one-page document: nothing to print.
        if (list.empty()) {
            qvlog::err("ALERT: alert  [set_page_ranges]] no page of the selection exists in the document, job "
                       "cancelled: page-set=" + qvprep::printable(set));
            return false;
        }
    }
    if (reverse) return set_page_ranges_reverse(list, path);
    return set_page_ranges(list, path);
}

bool resize(OptionMap& options, std::string& path) {
    const std::string& value = options["qvsf"];
    if (value.empty() || value == "None") return true;
    long sf = leading_int(value);
    qvlog::err("ALERT: alert qvback [enlarge11] sf: " + std::to_string(sf));
    if (sf <= 99) return scale(options, path);
    if (sf > 100) return enlarge(options, path);
    return true;
}

bool known_resolution(const std::string& value) {
    return value == "600dpi" || value == "300dpi" || value == "150dpi" || value == "72dpi";
}

// True when some stage will run a program over the document.
bool reads_document(OptionMap& options) {
    const std::string& topicture = options["topicture"];
    if (!topicture.empty() && topicture != "no") return true;
    if (options["nolandscape"].empty() && !options["duplex"].empty()) return true;
    if (topicture == "no" && known_resolution(options["resolution"])) return true;
    if (!options["page-ranges"].empty()) return true;
    const std::string& set = options["page-set"];
    if (!set.empty() && (set != "all" || options["outputorder"] == "reverse")) return true;
    const std::string& qvsf = options["qvsf"];
    if (qvsf.empty() || qvsf == "None") return false;
    const long sf = leading_int(qvsf);
    return (sf >= 1 && sf <= 99) || (sf > 100 && sf < 1100);
}

}  // namespace

const char* prepare_stage_name(PrepareStage stage) {
    switch (stage) {
        case PrepareStage::None: return "none";
        case PrepareStage::Document: return "document check";
        case PrepareStage::Picture: return "image conversion";
        case PrepareStage::Landscape: return "landscape detection";
        case PrepareStage::Resolution: return "resolution";
        case PrepareStage::PageSelection: return "page selection";
        case PrepareStage::Scaling: return "scaling";
    }
    return "unknown";
}

PrepareResult prepare_document(OptionMap& options, std::string& path) {
    PrepareResult result;
    auto note = [&result](bool ok, PrepareStage stage) {
        if (!ok && result.ok()) result.failed = stage;
    };

    // A document the job declares as TIFF is no PDF: it goes to the printer
    // as it is, as the scheduler's own TIFF jobs do.
    if (options["format"] == "tif") {
        qvlog::err("ALERT: alert qvback [HNV] TIFF document, sent as it is: " + path);
        return result;
    }

    // Ghostscript turns a document it may not decrypt into blank pages and
    // reports success: nothing is prepared, or sent, from such a document,
    // nor from one of which it makes no page at all.
    if (reads_document(options) && !document_printable(path)) {
        result.failed = result.stopped = PrepareStage::Document;
        return result;
    }

    const std::string topicture = options["topicture"];
    if (!topicture.empty() && topicture != "no") note(to_picture(options, path), PrepareStage::Picture);

    if (options["nolandscape"].empty() && !options["duplex"].empty()) {
        bool landscape = false;
        note(read_landscape(path, &landscape), PrepareStage::Landscape);
        if (landscape) options["nolandscape"] = "true";
    }

    if (topicture == "no" && !options["resolution"].empty())
        note(Resolution(options["resolution"], path), PrepareStage::Resolution);

    // A selection or scaling that failed half-way leaves a document with
    // the wrong pages or sizes: the pipeline stops there.
    if (!select_pages(options, path)) {
        note(false, PrepareStage::PageSelection);
        result.stopped = PrepareStage::PageSelection;
        return result;
    }
    if (!resize(options, path)) {
        note(false, PrepareStage::Scaling);
        result.stopped = PrepareStage::Scaling;
    }
    return result;
}
