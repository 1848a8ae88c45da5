#pragma once

#include <string>
#include <string_view>

namespace jux::cli {

// The text in double quotes with quotes, backslashes, control characters and
// bytes that are not UTF-8 escaped (\n, \x1b, \u009b), so a value echoed in
// a message cannot drive the terminal.
std::string quoteText(std::string_view text);

}  // namespace jux::cli
