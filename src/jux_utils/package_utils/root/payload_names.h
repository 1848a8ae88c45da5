#pragma once

#include <string>
#include <string_view>

namespace jux {

// Whether the path would not survive as one line of a files list: the list
// holds one path a line, and its reader drops a carriage return before the
// line feed, so a path with a line feed, or ending in a carriage return,
// would come back as another path.
bool breaksFilesList(std::string_view path);

// The name as an error shows it: control characters written as escapes
// (\n, \r, \t, \xHH), so that a hostile name cannot break or colour the line.
std::string printableName(std::string_view name);

}  // namespace jux
