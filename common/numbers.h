#pragma once
#include <string>

// The leading decimal integer of a text, as C's atoi reads it (leading white
// space, optional sign, digits; anything else ends the number; no digits give
// 0), but saturating instead of overflowing on absurdly long digit runs.
long leading_int(const std::string& text);
