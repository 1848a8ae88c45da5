#pragma once

#include <utility>

#include "jux_utils/error.h"

// Forwarding of failures, for the library's Result and Status.
//
//   TRY(writeAll(fd, data, path));          // returns the failure, if any
//   TRY_ASSIGN(auto names, database.names());  // names is the value
//
// Both return from the enclosing function, which returns a Result or a
// Status of any type, with the callee's error unchanged.

#define JUX_TRY_CONCAT_(a, b) a##b
#define JUX_TRY_NAME_(line) JUX_TRY_CONCAT_(juxTry_, line)

#define TRY(expression)                                 \
  do {                                                  \
    if (auto juxTried_ = (expression); !juxTried_)      \
      return ::jux::fail(std::move(juxTried_).error()); \
  } while (false)

#define JUX_TRY_ASSIGN_(temporary, target, expression) \
  auto temporary = (expression);                       \
  if (!temporary)                                      \
    return ::jux::fail(std::move(temporary).error());  \
  target = std::move(*temporary)

#define TRY_ASSIGN(target, expression) JUX_TRY_ASSIGN_(JUX_TRY_NAME_(__LINE__), target, expression)
