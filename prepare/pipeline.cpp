// The preparation pipeline: the stages run in a fixed order, each deciding
// from the options whether it runs, each replacing the working path.
#include <string>

#include "command_runner.h"
#include "log.h"
#include "numbers.h"
#include "prepare.h"
#include "prepare_util.h"

namespace {

void to_picture(OptionMap& options, std::string& path) {
    const std::string& model = options["colormodel"];
    bool colour = model == "RGB" || model == "Color" || model == "COLOR";
    std::string command = colour ? "gs -sDEVICE=pdfimage24 -sCompression=JPEG -o "
                                 : "gs -sDEVICE=pdfimage8 -sCompression=JPEG -o ";
    command += qvprep::output_word(path + "_1") + " " + qvprep::input_word(path);
    path += "_1";
    qvprep::run_command(command);
    qvlog::err("ALERT: alert qvback [topicture]  " + command);
}

void select_pages(OptionMap& options, std::string& path) {
    bool reverse = options["outputorder"] == "reverse";
    std::string list = options["page-ranges"];
    if (list.empty()) {
        const std::string& set = options["page-set"];
        if (set.empty()) return;
        list = getpages(path, set == "even" ? 2 : 1);
        if (list.empty()) return;
    }
    if (reverse)
        set_page_ranges_reverse(list, path);
    else
        set_page_ranges(list, path);
}

void resize(OptionMap& options, std::string& path) {
    const std::string& value = options["qvsf"];
    if (value.empty() || value == "None") return;
    long sf = leading_int(value);
    qvlog::err("ALERT: alert qvback [enlarge11] sf: " + std::to_string(sf));
    if (sf <= 99)
        scale(options, path);
    else if (sf > 100)
        enlarge(options, path);
}

}  // namespace

void prepare_document(OptionMap& options, std::string& path) {
    const std::string topicture = options["topicture"];
    if (!topicture.empty() && topicture != "no") to_picture(options, path);

    if (options["nolandscape"].empty() && !options["duplex"].empty() && is_nolandscape(path))
        options["nolandscape"] = "true";

    if (topicture == "no" && !options["resolution"].empty()) Resolution(options["resolution"], path);

    select_pages(options, path);
    resize(options, path);
}
