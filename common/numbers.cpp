/*
 * Reads a text's leading signed decimal integer the way atoi does, but saturates instead of
 * overflowing.
 */
#include "common/numbers.h"

#include <cctype>
#include <climits>

long leading_int(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool neg = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        neg = text[i] == '-';
        ++i;
    }
    long value = 0;
    for (; i < text.size() && isdigit(static_cast<unsigned char>(text[i])); ++i) {
        int d = text[i] - '0';
        // Checks before multiplying: a run past LONG_MAX returns LONG_MAX, or LONG_MIN after a
        // minus sign.
        if (value > (LONG_MAX - d) / 10) return neg ? LONG_MIN : LONG_MAX;
        value = value * 10 + d;
    }
    return neg ? -value : value;
}
