#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace jux {

// Lexical path rules: nothing here touches the file system.

// Folds repeated "/", drops "." components, applies ".." (a ".." at the top of
// an absolute path stays at "/"), and drops a trailing "/". The empty text
// cleans to ".".
std::string cleanPath(std::string_view path);

// Joins the parts with "/" and cleans the result. Empty parts are ignored; if
// every part is empty the result is the empty text.
std::string joinPath(std::string_view base, std::string_view element);

// The path of target relative to root, by purely lexical rules; nullopt when
// exactly one of them is absolute. The result never begins with "/".
std::optional<std::string> relativePath(std::string_view root, std::string_view target);

// Whether the cleaned path lies inside the cleaned root (or is the root).
bool isWithin(std::string_view root, std::string_view path);

// Whether the text is one plain path component: not empty, not "." or "..",
// without "/" or a NUL byte. Such a name stays in the directory it is joined
// to, and the system call that is given it sees all of it.
bool isPlainName(std::string_view name);

// Whether every component of the relative path is a plain name, with no
// leading, trailing or doubled "/": the path cleanPath leaves unchanged and
// that cannot climb out of where it is joined.
bool isPlainRelativePath(std::string_view path);

}  // namespace jux
