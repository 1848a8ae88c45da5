#include "cli/version_compare.h"

#include <cctype>

namespace jux::cli {

namespace {

bool isDigit(char c) {
  return std::isdigit(static_cast<unsigned char>(c)) != 0;
}
bool isLetter(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) != 0;
}

// Hands out the runs of digits or letters of a version text one at a time.
class RunScanner {
 public:
  explicit RunScanner(std::string_view text) : text_(text) {}

  // The next run, or the empty view when none is left.
  std::string_view next() {
    while (pos_ < text_.size() && !isDigit(text_[pos_]) && !isLetter(text_[pos_]))
      ++pos_;
    size_t start = pos_;
    if (pos_ < text_.size()) {
      bool digits = isDigit(text_[pos_]);
      while (pos_ < text_.size() && (digits ? isDigit(text_[pos_]) : isLetter(text_[pos_]))) {
        ++pos_;
      }
    }
    return text_.substr(start, pos_ - start);
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

int sign(int value) {
  return (value > 0) - (value < 0);
}

// Numbers of any length: without leading zeros, a longer run is the larger.
int compareNumbers(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a.front() == '0')
    a.remove_prefix(1);
  while (b.size() > 1 && b.front() == '0')
    b.remove_prefix(1);
  if (a.size() != b.size())
    return a.size() < b.size() ? -1 : 1;
  return sign(a.compare(b));
}

int compareRuns(std::string_view a, std::string_view b) {
  bool aDigits = isDigit(a.front());
  bool bDigits = isDigit(b.front());
  if (aDigits != bDigits)
    return aDigits ? 1 : -1;
  if (aDigits)
    return compareNumbers(a, b);
  return sign(a.compare(b));
}

}  // namespace

int compareVersions(std::string_view a, std::string_view b) {
  RunScanner left(a);
  RunScanner right(b);
  for (;;) {
    std::string_view runA = left.next();
    std::string_view runB = right.next();
    if (runA.empty() || runB.empty()) {
      if (runA.empty() != runB.empty())
        return runA.empty() ? -1 : 1;
      break;
    }
    if (int order = compareRuns(runA, runB); order != 0)
      return order;
  }
  return sign(a.compare(b));
}

}  // namespace jux::cli
