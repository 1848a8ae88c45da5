#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "jux_utils/error.h"
#include "jux_utils/sys/fd.h"

namespace jux {

// Inflates a gzip file a block at a time with ISA-L's inflater. Concatenated
// members are read one after another; each member's CRC-32 and length are
// checked when its trailer is reached. Whatever follows a member must be
// another complete member: trailing bytes of any other kind are an error.
class GzipStream {
 public:
  // Reads the first block of the file and tests the gzip header. filename
  // names the file in errors.
  static Result<GzipStream> open(Fd file, std::string filename);

  GzipStream(GzipStream&&) noexcept;
  GzipStream& operator=(GzipStream&&) noexcept;
  ~GzipStream();

  // The next inflated bytes, valid until the next call; empty once the last
  // member has ended with the file.
  Result<std::span<const char>> read();
  // The same into the caller's buffer: how many bytes it now holds, 0 at
  // the end.
  Result<size_t> readInto(std::span<char> out);
  // The size of the blocks read() hands out, and the most one call fills.
  static constexpr size_t kBlockSize = 256 * 1024;

  // Inflates and discards whatever is left, so that every member's trailer
  // is checked, then closes the file.
  Status finish();
  // Closes the file without looking at the rest of the stream.
  Status closeFile();

 private:
  struct State;
  explicit GzipStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace jux
