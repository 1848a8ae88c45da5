#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "jux_utils/error.h"
#include "jux_utils/package_utils/root/root_lock.h"
#include "jux_utils/progress.h"
#include "jux_utils/sys/fd.h"
#include "jux_utils/sys/stop_request.h"

namespace jux {

// The root directory a command works on, opened once. Every file-system
// operation below it goes through descriptors derived from this handle, and
// every path below it is resolved inside it as if it were "/", so a link in
// the root (var/run -> /run, an admin's usr/lib -> /elsewhere) reaches a
// place inside the root, never one outside.
//
// Paths below the root ("relative paths" here) are cleaned texts without a
// leading "/", as files lists hold them cleaned. Messages show the root as
// given joined with the relative path, as they always have.
//
// A root that cannot be opened (it does not exist, say) still makes a
// handle: every lookup below it then fails with the reason the open met, so
// each operation reports or folds that failure exactly as it would have.
class Root {
 public:
  static Root open(const std::string& rootDir);

  Root(Root&&) noexcept = default;
  Root& operator=(Root&&) noexcept = default;

  // The root as given: hooks start in it and see it as JUX_ROOT.
  const std::string& text() const { return text_; }
  // The root cleaned once; what every message's path begins with.
  const std::string& cleanText() const { return clean_; }
  // The message text of a relative path: the root joined with it, cleaned.
  std::string pathOf(std::string_view rel) const;
  // The relative path of a message path that lies inside the root (as
  // pathOf makes them); empty for the root itself.
  std::string_view relativeOf(std::string_view path) const;

  // The O_PATH descriptor of the root, or -1 when it could not be opened.
  int fd() const { return fd_.get(); }
  bool exists() const { return fd_.valid(); }
  // Whether the root is the running system's "/".
  bool isLive() const;

  // Holds the root's lock for as long as the handle lives.
  Status lock(const RootLock::WaitNotice& onWait);

  // Where what is done below the root is reported; standard output by
  // default.
  void reportTo(ProgressSink& sink) { progress_ = &sink; }
  ProgressSink& progress() const { return *progress_; }

  // The run's request to stop, looked at where stopping is safe; none by
  // default.
  void watch(const StopRequest& stop) { stop_ = &stop; }
  const StopRequest* stopRequest() const { return stop_; }
  // The interruption error once a stop was requested.
  Status checkStop() const {
    if (stop_ != nullptr && stop_->raised())
      return fail(interruptedError(stop_->signal()));
    return {};
  }

  // Opens a relative path, resolved inside the root: -1 with errno set on
  // failure (the open error of the root itself when it has none).
  int openRaw(const std::string& rel, int flags, mode_t mode = 0) const;
  // The same, with the failure as an error naming op and the message path.
  Result<Fd> open(const std::string& rel, int flags, std::string_view op = "open") const;
  // The directory at a relative path, resolved inside the root (O_PATH).
  Result<Fd> openDirectory(const std::string& rel) const;
  // Whether something that resolves exists at the relative path, following
  // a final link inside the root; any failure counts as nothing.
  bool exists(const std::string& rel) const;

  // Unlinks the file or link at a relative path (its directory resolved
  // inside the root, the entry itself not followed), or with AT_REMOVEDIR
  // the empty directory: 0, or the errno value.
  int unlinkEntry(const std::string& rel, int flags = 0) const;

  // Creates the directory at a relative path with every missing one on the
  // way, each resolved inside the root; mode is before the umask.
  Status makeDirectories(const std::string& rel, mode_t mode) const;

  // The error of a failed lookup or call below the root.
  Error error(std::string_view op, std::string_view rel, int code) const;
  Error errorAt(std::string_view op, std::string_view path, int code) const;

 private:
  Root(std::string text, Fd fd, int openError);

  std::string text_;
  std::string clean_;
  Fd fd_;
  int openError_ = 0;
  RootLock lock_;
  const StopRequest* stop_ = nullptr;
  ProgressSink* progress_ = &standardOutputProgress();
};

// Reports a line, in pieces, to the root's sink.
template <class... Parts>
void report(const Root& root, const Parts&... parts) {
  report(root.progress(), parts...);
}

// Splits a relative path (cleaned, not empty) into its directory part and
// the offset where its last component starts. The directory part of a path
// of one component is empty: the root.
struct RelativeParts {
  std::string_view dir;
  size_t nameAt = 0;
};
RelativeParts splitRelative(std::string_view rel);

// The directory holding the entries one walk meets, opened inside the root
// and kept while the next entries lie in it too: archives and files lists
// keep a directory's entries together, so most entries cost no lookup.
class ParentDirectory {
 public:
  // The descriptor of the directory holding rel (a relative path, not
  // empty); nameAt is set to where its last component starts. -1 with errno
  // set when the directory cannot be opened.
  int of(const Root& root, const std::string& rel, size_t& nameAt);
  // Something on the way may have changed (a directory removed, a link
  // made): the next entry opens its directory afresh.
  void forget();
  // How many directories it has opened so far: a change tells that the last
  // of() opened a new one.
  uint64_t opened() const { return opened_; }

 private:
  std::string dir_;
  Fd fd_;
  uint64_t opened_ = 0;
};

}  // namespace jux
