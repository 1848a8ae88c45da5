// GzipStream: the gzip layer of package archives, done with ISA-L's inflater,
// which decodes two to three times faster than zlib. libarchive only sees the
// tar stream that comes out of it.

#include "jux_utils/package_utils/format/gzip_stream.h"

#include <isa-l/igzip_lib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include "jux_utils/sys/fs.h"
#include "jux_utils/sys/page_buffer.h"
#include "jux_utils/try.h"

namespace jux {

namespace {

// Large blocks keep the number of read calls and of trips through the
// inflater low on multi-megabyte packages. Measured on 1 GiB of poorly
// compressible data, 256 KiB of output per call is a tenth faster than
// 64 KiB; 1 MiB gains nothing more.
constexpr size_t kInputBlockSize = 128 * 1024;
constexpr size_t kOutputBlockSize = GzipStream::kBlockSize;
// The first block is small: most readers want only pkg.info, the first
// member, and an install reads it three times besides its full pass.
// Inflating a whole block for it took 0.8 ms each time, most of the work of
// installing a package of a few hundred KiB.
constexpr size_t kFirstBlockSize = 16 * 1024;

constexpr unsigned char kGzipMagic[] = {0x1f, 0x8b, 0x08};

}  // namespace

struct GzipStream::State {
  std::string filename;
  Fd file;
  inflate_state inflater{};
  PageBuffer input{kInputBlockSize};
  PageBuffer output{kOutputBlockSize};
  bool endOfFile = false;
  bool ended = false;  // the last member ended together with the file
  size_t membersEnded = 0;
  std::span<const char> pending;  // output of the header test at open, not yet handed out
  bool hasPending = false;
  std::optional<Error> failure;

  // Refills the input when the inflater has used it all.
  Status fillInput() {
    if (inflater.avail_in > 0 || endOfFile)
      return {};
    for (;;) {
      const ssize_t got = ::read(file.get(), input.data(), kInputBlockSize);
      if (got < 0 && errno == EINTR)
        continue;
      if (got < 0)
        return fail(systemError("read", filename));
      endOfFile = got == 0;
      inflater.next_in = reinterpret_cast<uint8_t*>(input.data());
      inflater.avail_in = static_cast<uint32_t>(got);
      return {};
    }
  }

  Error inflateError(int code) const {
    switch (code) {
      case ISAL_INVALID_WRAPPER:
      case ISAL_UNSUPPORTED_METHOD:
        // After a complete member, anything but another member is refused
        // rather than ignored: a package file holds exactly its members.
        return Error(membersEnded == 0 ? "gzip: invalid header"
                                       : "gzip: trailing data is not a gzip member");
      case ISAL_INCORRECT_CHECKSUM:
        return Error("gzip: invalid compressed data: checksum or length mismatch");
      default:
        return Error("gzip: invalid compressed data");
    }
  }

  // Whether the unread input begins with as much of the gzip magic as it holds.
  bool startsLikeGzip() const {
    const size_t prefix = std::min<size_t>(inflater.avail_in, sizeof kGzipMagic);
    return std::memcmp(inflater.next_in, kGzipMagic, prefix) == 0;
  }

  // After a member's trailer: end the stream at the end of the file, or
  // start the member that follows.
  Status startNextMember() {
    TRY(fillInput());
    ++membersEnded;
    if (inflater.avail_in == 0) {
      ended = true;
      return {};
    }
    // Checked here because the inflater waits for a whole header before it
    // judges one, and a few stray bytes would read as a member cut short.
    if (!startsLikeGzip())
      return fail("gzip: trailing data is not a gzip member");
    uint8_t* nextIn = inflater.next_in;
    const uint32_t availIn = inflater.avail_in;
    isal_inflate_reset(&inflater);
    inflater.next_in = nextIn;
    inflater.avail_in = availIn;
    inflater.crc_flag = ISAL_GZIP;
    return {};
  }

  // The inflater is not called again after an error: the first one stays
  // the stream's answer.
  Result<std::span<const char>> inflateBlock() {
    return inflateBlock(std::span<char>(output.data(), kOutputBlockSize));
  }

  Result<std::span<const char>> inflateBlock(std::span<char> out) {
    if (failure)
      return fail(*failure);
    auto block = inflateNext(out);
    if (!block)
      failure = block.error();
    return block;
  }

  Result<std::span<const char>> inflateNext(std::span<char> out) {
    for (;;) {
      if (ended)
        return std::span<const char>();
      if (inflater.block_state == ISAL_BLOCK_FINISH) {
        TRY(startNextMember());
        continue;
      }
      TRY(fillInput());
      inflater.next_out = reinterpret_cast<uint8_t*>(out.data());
      inflater.avail_out = static_cast<uint32_t>(out.size());
      if (const int code = isal_inflate(&inflater); code != ISAL_DECOMP_OK)
        return fail(inflateError(code));
      const size_t produced = out.size() - inflater.avail_out;
      if (produced > 0)
        return std::span<const char>(out.data(), produced);
      if (inflater.block_state != ISAL_BLOCK_FINISH && inflater.avail_in == 0 && endOfFile)
        return fail("gzip: unexpected end of file");
    }
  }

  // The verdict on the first bytes: not gzip at all, or a header cut short.
  Status testHeader() {
    TRY(fillInput());
    if (inflater.avail_in == 0)
      return fail("gzip: unexpected end of file");
    if (!startsLikeGzip())
      return fail("gzip: invalid header");
    auto first = inflateBlock(std::span<char>(output.data(), kFirstBlockSize));
    if (!first)
      return fail(first.error());
    pending = *first;
    hasPending = true;
    return {};
  }
};

GzipStream::GzipStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
GzipStream::GzipStream(GzipStream&&) noexcept = default;
GzipStream& GzipStream::operator=(GzipStream&&) noexcept = default;
GzipStream::~GzipStream() = default;

Result<GzipStream> GzipStream::open(Fd file, std::string filename) {
  auto state = std::make_unique<State>();
  state->filename = std::move(filename);
  state->file = std::move(file);
  isal_inflate_init(&state->inflater);
  state->inflater.crc_flag = ISAL_GZIP;
  TRY(state->testHeader());
  return GzipStream(std::move(state));
}

Result<std::span<const char>> GzipStream::read() {
  if (state_->hasPending) {
    state_->hasPending = false;
    return state_->pending;
  }
  return state_->inflateBlock();
}

Result<size_t> GzipStream::readInto(std::span<char> out) {
  if (state_->hasPending) {
    // The block of the header test: handed out whole before anything else.
    const std::span<const char> pending = state_->pending;
    if (pending.size() <= out.size()) {
      state_->hasPending = false;
      std::memcpy(out.data(), pending.data(), pending.size());
      return pending.size();
    }
    std::memcpy(out.data(), pending.data(), out.size());
    state_->pending = pending.subspan(out.size());
    return out.size();
  }
  auto block = state_->inflateBlock(out);
  if (!block)
    return fail(block.error());
  return block->size();
}

Status GzipStream::finish() {
  state_->hasPending = false;
  for (;;) {
    auto block = state_->inflateBlock();
    if (!block)
      return fail(block.error());
    if (block->empty())
      break;
  }
  return closeFile();
}

Status GzipStream::closeFile() {
  if (state_->file.valid() && state_->file.close() != 0)
    return fail(systemError("close", state_->filename));
  return {};
}

}  // namespace jux
