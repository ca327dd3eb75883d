// The preparation pipeline: the stages run in a fixed order, each deciding
// from the settings whether it runs, each replacing the working path.
#include <string>

#include "common/command_runner.h"
#include "common/log.h"
#include "prepare/messages.h"
#include "prepare/prepare.h"
#include "prepare/prepare_util.h"

namespace {

bool to_picture(const JobSettings& settings, std::string& path) {
    const std::string out = path + "_1";
    // The image holds the page as it is shown: its crop box, where it has
    // one, and nothing the crop box hides.
    const auto command = qvcmd::Command("gs")
                             .word("-dSAFER")
                             .word(settings.colour ? "-sDEVICE=pdfimage24" : "-sDEVICE=pdfimage8")
                             .word("-dUseCropBox")
                             .word("-sCompression=JPEG")
                             .word("-o")
                             .quoted(qvprep::output_name(out))
                             .quoted(path);
    const ChildStatus status = qvcmd::run_command(command);
    const std::string tag = qvprep::text(qvprep::Msg::TagToPicture);
    qvlog::err(tag + command.text());
    if (!child_succeeded(status)) {
        qvlog::err(tag + qvprep::text(qvprep::Msg::CommandFailed) + child_status_text(status) + "): " + command.text());
        return false;
    }
    if (!qvprep::output_present(out, tag)) return false;
    path = out;
    return true;
}

bool select_pages(const JobSettings& settings, std::string& path) {
    std::string list = settings.page_ranges;
    if (list.empty()) {
        const std::string& set = settings.page_set;
        if (set.empty()) return true;
        if (set == "all") {
            // Every page, as print dialogs send by default: only a reverse
            // order has anything to do.
            if (!settings.reverse) return true;
            const long pages = qvprep::pdf_pages(path);
            if (pages < 0) return false;
            list = "1-" + std::to_string(pages);
        } else if (!page_list(path, set == "even" ? 2 : 1, &list)) {
            // Without a page count there is no list to select by.
            return false;
        }
        // The even pages of a one-page document: nothing to print.
        if (list.empty()) {
            qvlog::err(qvprep::text(qvprep::Msg::PageSetEmpty) + qvprep::printable(set));
            return false;
        }
    }
    if (settings.reverse) return set_page_ranges_reverse(list, path);
    return set_page_ranges(list, path);
}

bool resize(const JobSettings& settings, std::string& path) {
    if (!settings.scale) return true;
    const long sf = *settings.scale;
    qvlog::err(qvprep::text(qvprep::Msg::EnlargeFactor) + std::to_string(sf));
    if (sf <= 99) return scale(settings, path);
    if (sf > 100) return enlarge(settings, path);
    return true;
}

bool known_resolution(const std::string& value) {
    return value == "600dpi" || value == "300dpi" || value == "150dpi" || value == "72dpi";
}

bool detects_landscape(const JobSettings& settings) { return !settings.landscape && !settings.duplex.empty(); }

// True when some stage will run a program over the document.
bool reads_document(const JobSettings& settings) {
    if (settings.picture) return true;
    if (detects_landscape(settings)) return true;
    if (settings.picture_no && known_resolution(settings.resolution)) return true;
    if (!settings.page_ranges.empty()) return true;
    const std::string& set = settings.page_set;
    if (!set.empty() && (set != "all" || settings.reverse)) return true;
    if (!settings.scale) return false;
    const long sf = *settings.scale;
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

PrepareResult prepare_document(const JobSettings& settings, std::string& path) {
    PrepareResult result;
    auto note = [&result](bool ok, PrepareStage stage) {
        if (!ok && result.ok()) result.failed = stage;
    };

    // A document the job declares as TIFF is no PDF: it goes to the printer
    // as it is, as the scheduler's own TIFF jobs do.
    if (settings.tiff) {
        qvlog::err(qvprep::text(qvprep::Msg::TiffAsIs) + path);
        return result;
    }

    // Ghostscript turns a document it may not decrypt into blank pages and
    // reports success: nothing is prepared, or sent, from such a document,
    // nor from one of which it makes no page at all.
    if (reads_document(settings) && !document_printable(path)) {
        result.failed = result.stopped = PrepareStage::Document;
        return result;
    }

    if (settings.picture) note(to_picture(settings, path), PrepareStage::Picture);

    if (detects_landscape(settings)) {
        bool landscape = false;
        note(read_landscape(path, &landscape), PrepareStage::Landscape);
        result.landscape = landscape;
    }

    if (settings.picture_no && !settings.resolution.empty())
        note(Resolution(settings.resolution, path), PrepareStage::Resolution);

    // A selection or scaling that failed half-way leaves a document with
    // the wrong pages or sizes: the pipeline stops there.
    if (!select_pages(settings, path)) {
        note(false, PrepareStage::PageSelection);
        result.stopped = PrepareStage::PageSelection;
        return result;
    }
    if (!resize(settings, path)) {
        note(false, PrepareStage::Scaling);
        result.stopped = PrepareStage::Scaling;
    }
    return result;
}
