#pragma once

#include <string>
#include <string_view>

namespace jux {

// The lexical join of a cleaned root and a package-relative name, for the
// common name that needs no cleaning of its own: no empty, "." or ".."
// component, a single trailing "/" allowed (and dropped). Such a name cannot
// leave the root. Writes the joined path into out, reusing its buffer, and
// returns true; returns false for any other name, which takes the full join.
bool joinPlainName(std::string& out, std::string_view cleanRoot, std::string_view name);

}  // namespace jux
