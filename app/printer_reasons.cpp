/*
 * Maps a printer's free-text failure cause to one PAPPL printer reason by searching the
 * lower-cased text for each word of a fixed table in turn; a cause that contains none of them
 * gives OTHER.
 */
#include "printer_reasons.h"

#include <cctype>

namespace qvapp {
namespace {

struct CauseWord {
    const char* word;  // lower case
    pappl_preason_t reason;
};

// First match wins: "paper jam" is a jam, not a paper shortage.
const CauseWord kWords[] = {
    {"jam", PAPPL_PREASON_MEDIA_JAM},
    {"卡纸", PAPPL_PREASON_MEDIA_JAM},
    {"cover", PAPPL_PREASON_COVER_OPEN},
    {"door", PAPPL_PREASON_COVER_OPEN},
    {"开盖", PAPPL_PREASON_COVER_OPEN},
    {"盖打开", PAPPL_PREASON_COVER_OPEN},
    {"toner low", PAPPL_PREASON_MARKER_SUPPLY_LOW},
    {"粉不足", PAPPL_PREASON_MARKER_SUPPLY_LOW},
    {"toner", PAPPL_PREASON_MARKER_SUPPLY_EMPTY},
    {"粉", PAPPL_PREASON_MARKER_SUPPLY_EMPTY},
    {"tray", PAPPL_PREASON_INPUT_TRAY_MISSING},
    {"纸盒", PAPPL_PREASON_INPUT_TRAY_MISSING},
    {"paper low", PAPPL_PREASON_MEDIA_LOW},
    {"纸张不足", PAPPL_PREASON_MEDIA_LOW},
    {"no paper", PAPPL_PREASON_MEDIA_EMPTY},
    {"out of paper", PAPPL_PREASON_MEDIA_EMPTY},
    {"paper empty", PAPPL_PREASON_MEDIA_EMPTY},
    {"缺纸", PAPPL_PREASON_MEDIA_EMPTY},
    {"无纸", PAPPL_PREASON_MEDIA_EMPTY},
    {"paper", PAPPL_PREASON_MEDIA_NEEDED},
    {"纸", PAPPL_PREASON_MEDIA_NEEDED},
};

}  // namespace

pappl_preason_t reasons_for_cause(const std::string& cause) {
    std::string lower;
    // The cast to unsigned char keeps bytes above 127 a valid argument for tolower.
    for (char c : cause) lower += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    for (const auto& entry : kWords)
        if (lower.find(entry.word) != std::string::npos) return entry.reason;
    return PAPPL_PREASON_OTHER;
}

}  // namespace qvapp
