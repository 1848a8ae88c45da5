#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace jux {

// Where the library reports what it does, one line at a time ("Creating
// File: /r/usr/bin/tool"). The front end shows the lines on standard output;
// a test reads them back from a RecordedProgress. A line comes in pieces,
// written one after another without being built first.
class ProgressSink {
 public:
  virtual void line(std::initializer_list<std::string_view> pieces) = 0;

 protected:
  ~ProgressSink() = default;
};

// Standard output, a line break after each line. It holds nothing.
ProgressSink& standardOutputProgress();

// Every line reported, each followed by a line break.
class RecordedProgress final : public ProgressSink {
 public:
  void line(std::initializer_list<std::string_view> pieces) override;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

template <class... Parts>
void report(ProgressSink& sink, const Parts&... parts) {
  sink.line({std::string_view(parts)...});
}

}  // namespace jux
