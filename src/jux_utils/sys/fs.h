#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jux_utils/error.h"
#include "jux_utils/sys/fd.h"

namespace jux {

// File-system calls. Every error reads "op path: reason" (for example
// "remove /r/etc: Directory not empty") and carries the errno value.

// Builds the error of a failed system call from the current errno.
Error systemError(std::string_view op, std::string_view path);
Error systemError(std::string_view op, std::string_view path, int code);

Result<struct stat> statPath(const std::string& path);   // follows a final link
Result<struct stat> lstatPath(const std::string& path);  // does not follow it

bool pathExists(const std::string& path);  // following links; any failure counts as absent

Result<Fd> openRead(const std::string& path);
// Create or truncate for reading and writing, mode before the umask.
Result<Fd> createFile(const std::string& path, mode_t mode);

Result<std::string> readFile(const std::string& path);
// Reads the rest of an open file; path names it in errors.
Result<std::string> readAll(int fd, const std::string& path);
// Creates or truncates the file with the mode (before the umask) and writes the text.
Status writeFile(const std::string& path, std::string_view content, mode_t mode);
// Writes the text into a new file name of the directory dirFd, in place of
// whatever file or link stood there (never written through); mode is before
// the umask; path names it in errors.
Status replaceFileAt(int dirFd, const char* name, std::string_view content, mode_t mode,
                     const std::string& path);
// Writes all of the bytes through the descriptor; path names the file in errors.
Status writeAll(int fd, std::string_view data, const std::string& path);

// Removes a file, a symbolic link or an empty directory.
Status removePath(const std::string& path);
// Like removePath, but a path that does not exist is no error.
Status removeIfExists(const std::string& path);
// Removes the path with everything below it; a missing path is no error.
Status removeAll(const std::string& path);

Status makeDir(const std::string& path, mode_t mode);
// Creates the directory and every missing parent.
Status makeDirs(const std::string& path, mode_t mode);

// Names of the entries of a directory, without "." and "..", in byte order.
Result<std::vector<std::string>> listDir(const std::string& path);
// The same for the directory name in dirFd (any descriptor, O_PATH too);
// path names it in errors.
Result<std::vector<std::string>> listDirAt(int dirFd, const char* name, const std::string& path);

// Removes the entry name of the directory dirFd with everything below it,
// never following a link; a missing entry is no error. path names it in
// errors.
Status removeTreeAt(int dirFd, const char* name, const std::string& path);

Status makeSymlink(const std::string& target, const std::string& path);
Status makeHardLink(const std::string& target, const std::string& path);
Result<std::string> readLink(const std::string& path);
Status changeMode(const std::string& path, mode_t mode);
// Resolves every symbolic link of the path on the real file system.
Result<std::string> resolvePath(const std::string& path);
// The path of an open file or directory as the kernel names it
// (/proc/self/fd); nullopt where it cannot tell or names no absolute path.
std::optional<std::string> pathOfDescriptor(int fd);
Result<std::string> currentDirectory();

}  // namespace jux
