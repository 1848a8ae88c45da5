#pragma once

#include <cstddef>
#include <memory>
#include <new>

namespace jux {

// A buffer for file data that starts on a page boundary. The kernel copies
// between the page cache and such a buffer at two to three times the speed it
// copies to or from one that starts elsewhere in a page, which is where
// malloc puts a large block of its own mapping (16 bytes past the page).
class PageBuffer {
 public:
  explicit PageBuffer(size_t size)
      : data_(static_cast<char*>(::operator new[](size, kPageAlignment))), size_(size) {}

  char* data() const { return data_.get(); }
  size_t size() const { return size_; }

 private:
  static constexpr std::align_val_t kPageAlignment{4096};
  struct Delete {
    void operator()(char* p) const { ::operator delete[](p, kPageAlignment); }
  };
  std::unique_ptr<char[], Delete> data_;
  size_t size_;
};

}  // namespace jux
