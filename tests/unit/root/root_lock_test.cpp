#include "jux_utils/package_utils/root/root_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "jux_utils/sys/fs.h"
#include "support/temp_dir.h"

namespace jux {
namespace {

using test::TempDir;

// Whether another open of the root could take the lock now (it is let go
// again at once). flock locks belong to an open file, so this process counts
// as another run here.
bool rootIsFree(const std::string& root) {
  const Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

// A pipe whose read end waits at most ten seconds, so that a lock that is
// never handed over fails the test instead of stopping it.
class Pipe {
 public:
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read_ = Fd(fds[0]);
      write_ = Fd(fds[1]);
    }
  }
  void send() { (void)!::write(write_.get(), "x", 1); }
  bool receive() {
    pollfd ready{read_.get(), POLLIN, 0};
    char byte;
    return ::poll(&ready, 1, 10000) == 1 && ::read(read_.get(), &byte, 1) == 1;
  }
  Fd read_, write_;
};

// Another run: a child that holds the root's lock until told to let go, or
// for ten seconds at most.
class Holder {
 public:
  explicit Holder(const std::string& root) {
    pid_ = ::fork();
    if (pid_ == 0) {
      auto lock = RootLock::acquire(root, nullptr);
      if (!lock || !lock->held())
        ::_exit(1);
      held_.send();
      (void)release_.receive();
      ::_exit(0);
    }
  }
  ~Holder() { (void)finish(); }

  pid_t pid() const { return pid_; }
  bool holds() { return pid_ > 0 && held_.receive(); }
  void release() { release_.send(); }
  // The child's exit status, -1 when it did not end normally.
  int finish() {
    if (pid_ <= 0)
      return -1;
    release();
    int status = 0;
    const pid_t waited = ::waitpid(std::exchange(pid_, -1), &status, 0);
    return waited > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  Pipe held_, release_;
};

TEST(RootLockTest, TheWaitNoticeNamesTheHolderWhenKnown) {
  EXPECT_EQ(rootLockWaitNotice("/r", 1234),
            "waiting for another jux (pid 1234) to finish with root /r\n");
  EXPECT_EQ(rootLockWaitNotice("/r", 0), "waiting for another jux to finish with root /r\n");
}

// The second run is told who holds the root, waits, and has the root to
// itself once the holder ends; letting the lock go frees it for the next.
TEST(RootLockTest, ASecondRunWaitsForTheHolderAndTakesOver) {
  TempDir root;
  Holder holder(root.path());
  ASSERT_TRUE(holder.holds());
  EXPECT_FALSE(rootIsFree(root.path()));

  std::vector<pid_t> notices;
  auto lock = RootLock::acquire(root.path(), [&](pid_t pid) {
    notices.push_back(pid);
    EXPECT_FALSE(rootIsFree(root.path())) << "told to wait while the root was free";
    holder.release();
  });
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_TRUE(lock->held());
  EXPECT_EQ(notices, std::vector<pid_t>{holder.pid()});
  EXPECT_EQ(holder.finish(), 0);

  EXPECT_FALSE(rootIsFree(root.path())) << "the lock is held";
  *lock = RootLock();
  EXPECT_TRUE(rootIsFree(root.path())) << "the lock is let go with its object";
}

TEST(RootLockTest, AFreeRootIsTakenWithoutANotice) {
  TempDir root;
  const Fd fd(::open(root.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  int notices = 0;
  auto lock = RootLock::acquire(fd.get(), root.path(), [&](pid_t) { ++notices; });
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_TRUE(lock->held());
  EXPECT_EQ(notices, 0);
  EXPECT_FALSE(rootIsFree(root.path()));
}

// A hook of the run holding the root, or anything it starts, would wait for
// its own run for ever: it is refused at once.
TEST(RootLockTest, ADescendantOfTheHolderIsRefusedAtOnce) {
  TempDir root;
  auto lock = RootLock::acquire(root.path(), nullptr);
  ASSERT_TRUE(lock) << lock.error().message();
  const std::string expected = "root " + root.path() + " is held by jux (pid " +
                               std::to_string(::getpid()) +
                               "), an ancestor of this process: a hook cannot change the root of "
                               "its own run";
  for (int depth : {1, 2}) {
    SCOPED_TRACE(depth == 1 ? "child" : "grandchild");
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    Fd readEnd(fds[0]), writeEnd(fds[1]);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (depth == 2 && ::fork() != 0) {
        int status = 0;
        ::wait(&status);
        ::_exit(0);
      }
      ::alarm(10);
      auto got = RootLock::acquire(root.path(),
                                   [&](pid_t) { (void)!::write(writeEnd.get(), "waits: ", 7); });
      const std::string text = got ? "acquired" : got.error().message();
      (void)!::write(writeEnd.get(), text.data(), text.size());
      ::_exit(0);
    }
    writeEnd.reset();
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "the descendant did not end by itself";
    EXPECT_EQ(readAll(readEnd.get(), "pipe").value_or("?"), expected);
  }
}

// A root that is not there holds no database: no lock, and no error.
TEST(RootLockTest, NoLockForARootThatIsNoDirectory) {
  TempDir dir;
  test::writeText(dir / "file", "");
  for (const std::string& root : {dir / "missing", dir / "file", dir / "file/below"}) {
    SCOPED_TRACE(root);
    auto lock = RootLock::acquire(root, nullptr);
    ASSERT_TRUE(lock) << lock.error().message();
    EXPECT_FALSE(lock->held());
  }
}

StopRequest* stopToRaise = nullptr;

void raiseStop(int signal) {
  stopToRaise->raise(signal);
}

// A run told to stop while it waits stops waiting, with the interruption.
TEST(RootLockTest, AStopRequestEndsTheWait) {
  TempDir root;
  Holder holder(root.path());
  ASSERT_TRUE(holder.holds());
  StopRequest stop;
  stopToRaise = &stop;
  struct sigaction action {};
  struct sigaction old {};
  action.sa_handler = raiseStop;  // no SA_RESTART: the wait sees EINTR
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &old), 0);

  // Signalled until it returns, so no signal can slip in before the wait.
  const pthread_t waiter = ::pthread_self();
  std::atomic<bool> returned = false;
  std::thread signaller;
  const Fd fd(::open(root.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  auto lock = RootLock::acquire(
      fd.get(), root.path(),
      [&](pid_t) {
        signaller = std::thread([&] {
          while (!returned) {
            ::pthread_kill(waiter, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        });
      },
      &stop);
  returned = true;
  if (signaller.joinable())
    signaller.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  stopToRaise = nullptr;

  ASSERT_FALSE(lock) << "waited until the holder ended";
  EXPECT_EQ(lock.error().message(), "interrupted by SIGUSR1");
  EXPECT_TRUE(isInterruption(lock.error()));
  EXPECT_EQ(holder.finish(), 0);
}

}  // namespace
}  // namespace jux
