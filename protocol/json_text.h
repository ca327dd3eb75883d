#pragma once
// Text for the JSON the driver writes by hand.
#include <string>

namespace qvjson {

// The text as the body of a JSON string: quotes, backslashes and control
// characters escaped, every other byte (UTF-8 included) unchanged.
std::string escape(const std::string& text);

}  // namespace qvjson
