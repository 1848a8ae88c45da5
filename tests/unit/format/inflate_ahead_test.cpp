/*
 * Drains InflateAhead and a plain GzipStream over the same gzip bytes and requires equal output
 * and equal errors. The input is built in memory with zlib, damaged where a case needs it, written
 * to a temporary file and opened as a stream. A read yields a block, an empty block at the good
 * end, or an error. The last test leaves that loop early: finish() goes on to the end and reports
 * a bad checksum there, closeFile() succeeds on the same data.
 */
#include "jux_utils/package_utils/format/inflate_ahead.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "jux_utils/package_utils/format/gzip_stream.h"
#include "jux_utils/sys/fs.h"
#include "support/temp_dir.h"

namespace jux {
namespace {

std::string gzipOf(const std::string& data) {
  z_stream z{};
  // Window bits 15 plus 16 make zlib write a gzip header and trailer instead of its own wrapper.
  // The single Z_FINISH call below returns Z_STREAM_END only if all output fits, hence the buffer
  // sized by deflateBound.
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Text that spans many inflated blocks and does not compress to nothing.
std::string payload(size_t size) {
  std::string text;
  uint32_t x = 12345;
  while (text.size() < size) {
    // The fixed seed and unsigned wraparound give the same text on each run.
    x = x * 1103515245 + 12345;
    text += std::to_string(x >> 8);
    text += ' ';
  }
  text.resize(size);
  return text;
}

struct Outcome {
  std::string bytes;
  std::string error;  // empty when the stream ended well
  bool operator==(const Outcome&) const = default;
};

template <class Stream>
Outcome readAll(Stream& stream) {
  Outcome outcome;
  for (;;) {
    auto block = stream.read();
    if (!block) {
      // The bytes read before the error stay in the outcome, so comparing them also shows whether
      // the error came at the same place.
      outcome.error = block.error().message();
      // Every later read repeats the error.
      auto again = stream.read();
      if (again || again.error().message() != outcome.error)
        outcome.error += " (not repeated)";
      return outcome;
    }
    if (block->empty())
      return outcome;
    outcome.bytes.append(block->data(), block->size());
  }
}

class InflateAheadTest : public ::testing::Test {
 protected:
  GzipStream open(const std::string& content) {
    const std::string path = dir_ / ("p" + std::to_string(++files_) + ".gz");
    EXPECT_TRUE(writeFile(path, content, 0644));
    auto fd = openRead(path);
    EXPECT_TRUE(fd);
    auto gzip = GzipStream::open(std::move(*fd), path);
    EXPECT_TRUE(gzip) << gzip.error().message();
    return std::move(*gzip);
  }

  test::TempDir dir_;
  int files_ = 0;
};

// The helper hands out what the stream itself would: the same bytes, and
// the same error at the same place, for every way a stream can end.
TEST_F(InflateAheadTest, HandsOutWhatTheStreamWould) {
  const std::string big = payload(3 << 20);
  const std::string whole = gzipOf(big);
  std::string badChecksum = whole;
  // The last eight bytes of a gzip member are its CRC-32 and its length, so this changes the
  // checksum alone: the data inflates and the failure shows only at the very end.
  badChecksum[badChecksum.size() - 8] ^= 0x55;
  struct Case {
    const char* name;
    std::string content;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"several blocks", whole, false},
      {"two members", gzipOf("first\n") + gzipOf(payload(1 << 20)), false},
      {"cut short", whole.substr(0, whole.size() / 2), true},
      {"wrong checksum", badChecksum, true},
      {"trailing bytes", whole + "xy", true},
  };
  for (const Case& c : cases) {
    GzipStream plain = open(c.content);
    const Outcome expected = readAll(plain);
    InflateAhead ahead(open(c.content));
    const Outcome got = readAll(ahead);
    EXPECT_EQ(got.error, expected.error) << c.name;
    EXPECT_TRUE(got.bytes == expected.bytes) << c.name;
    // Guards against both readers missing the same error, which the comparison alone would accept.
    EXPECT_EQ(!got.error.empty(), c.fails) << c.name << ": " << got.error;
  }
}

TEST_F(InflateAheadTest, FinishChecksTheRestAndCloseFileStopsEarly) {
  std::string badChecksum = gzipOf(payload(2 << 20));
  badChecksum[badChecksum.size() - 8] ^= 0x55;
  {
    InflateAhead ahead(open(badChecksum));
    ASSERT_TRUE(ahead.read());
    auto finished = ahead.finish();
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().message(),
              "gzip: invalid compressed data: checksum or length mismatch");
  }
  {
    InflateAhead ahead(open(badChecksum));
    ASSERT_TRUE(ahead.read());
    EXPECT_TRUE(ahead.closeFile());
  }
  InflateAhead ahead(open(gzipOf(payload(2 << 20))));
  EXPECT_TRUE(ahead.finish());
}

}  // namespace
}  // namespace jux
