#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace jux {

// The host's machine architecture as "uname -m" prints it, or the empty text
// when the program cannot be run or fails. Asked anew on every call.
std::string GetArch(const std::string& unameProgram = "/usr/bin/uname");

// s without its first element equal to r; s unchanged when none is.
std::vector<std::string> stringSliceRemove(std::vector<std::string> s, const std::string& r);

// The items joined with the separator between each two of them.
std::string joinTexts(const std::vector<std::string>& items, std::string_view separator);

// The non-empty items of s, in their order.
std::vector<std::string> stringSliceRemoveEmpty(const std::vector<std::string>& s);

}  // namespace jux
