/*
 * Turns a job's option map into JobSettings in one pass. Each key is read through a lookup that
 * yields an empty string when the key is absent, so the const map is never changed.
 */
#include "common/job_settings.h"

#include <algorithm>

#include "common/numbers.h"

namespace {

// Returns a reference to the stored text or to one static empty string, so no text is copied here.
const std::string& value(const OptionMap& options, const char* key) {
    static const std::string empty;
    auto it = options.find(key);
    return it == options.end() ? empty : it->second;
}

// Holds the points to within one million either way: "99999999999" reads as 1000000, and an absent
// key reads as 0.
long dimension(const std::string& text) { return std::clamp(leading_int(text), -1000000L, 1000000L); }

}  // namespace

JobSettings read_job_settings(const OptionMap& options) {
    JobSettings s;
    const std::string& topicture = value(options, "topicture");
    // An absent key leaves both flags false, so "not asked" stays distinct from "no".
    s.picture = !topicture.empty() && topicture != "no";
    s.picture_no = topicture == "no";
    const std::string& model = value(options, "colormodel");
    s.colour_given = !model.empty();
    s.colour = model == "RGB" || model == "Color" || model == "COLOR";
    s.landscape = !value(options, "nolandscape").empty();
    s.duplex = value(options, "duplex");
    s.resolution = value(options, "resolution");
    s.page_ranges = value(options, "page-ranges");
    s.page_set = value(options, "page-set");
    s.reverse = value(options, "outputorder") == "reverse";
    const std::string& qvsf = value(options, "qvsf");
    if (!qvsf.empty() && qvsf != "None") s.scale = leading_int(qvsf);
    s.sheet_width = dimension(value(options, "pagesize.width"));
    s.sheet_length = dimension(value(options, "pagesize.length"));
    s.copies = value(options, "print_copies");
    s.page_size = value(options, "pagesize");
    s.input_slot = value(options, "inputslot");
    s.collate = value(options, "collate") == "true";
    s.toner_save = value(options, "tonersave");
    s.binding = value(options, "binding");
    s.number_up = value(options, "number-up");
    s.number_up_layout = value(options, "number-up-layout");
    s.tiff = value(options, "format") == "tif";
    // Fitting stays on unless the value is exactly "no", including when the key is absent.
    s.fit_to_page = value(options, "autopaper") != "no";
    return s;
}
