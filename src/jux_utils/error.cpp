/*
 * Recognises a missing path by comparing the stored errno with ENOENT.
 */
#include "jux_utils/error.h"

#include <cerrno>

namespace jux {

bool Error::isNotFound() const {
  return code_ == ENOENT;
}

}  // namespace jux
