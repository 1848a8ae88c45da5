#pragma once

namespace jux::cli {

// The statuses a run ends with. A run that goes on past a package it could
// not handle still ends with a failure, so that scripts can tell.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
// An unknown subcommand or a flag the subcommand does not take.
inline constexpr int kExitUsage = 2;

// What a command over several names ends with: failure as soon as one name
// failed, whatever the names after it did.
class RunStatus {
 public:
  void failed() { status_ = kExitFailure; }
  int status() const { return status_; }

 private:
  int status_ = kExitSuccess;
};

}  // namespace jux::cli
