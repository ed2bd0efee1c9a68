/*
 * Races, kills, stops and floods real processes and sockets to check that one launch per folder
 * and id becomes the holder and that later launches hand it their arguments and working folder.
 * InstanceGuard::acquire has three outcomes that the tests tell apart: a guard for the holder, a
 * null pointer for a launch that was handed over, and an error. Inbox gathers what the holder's
 * listener thread delivers, while Child runs a launch in a forked process. A forked body cannot
 * report through the test framework of its parent, so it answers with an exit code that the parent
 * checks. The last tests cover the choice of the folder itself: the runtime folder of the
 * environment or a fallback under /tmp.
 */
#include "single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "env_var.h"
#include "temp_dir.h"

namespace brennic_app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kAppId = "brennic-test";

using brennic::testing::EnvVar;
using brennic::testing::TempDir;

// Collects what the running instance is handed, from the guard's listener thread.
class Inbox {
 public:
  // The callback keeps a pointer to this inbox, so the inbox must outlive the guard. The tests
  // declare it first, which makes it the later one to be destroyed.
  InstanceGuard::Callback callback() {
    return [this](LaunchMessage m) {
      std::lock_guard lock(mutex_);
      messages_.push_back(std::move(m));
      cv_.notify_all();
    };
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    // The count is tested before the first wait, so messages that came in earlier are not missed.
    // The result is false when 20 s pass with too few.
    return cv_.wait_for(lock, 20s, [&] { return messages_.size() >= count; });
  }
  std::vector<LaunchMessage> messages() {
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, so a caller can walk through it while the listener
    // thread goes on adding.
    return messages_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<LaunchMessage> messages_;
};

// A forked process running `body`; killed and reaped if the test leaves it running.
class Child {
 public:
  explicit Child(const std::function<int()>& body) {
    // Output still in the stdio buffers would be copied by the fork and could then be printed
    // twice.
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      // 99 remains when the body throws. The child then leaves through _exit, so it does not
      // return into the rest of the test and does not run the exit handlers it copied from its
      // parent.
      int code = 99;
      try {
        code = body();
      } catch (...) {
      }
      ::_exit(code);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    // After a reaping wait() or a failed fork pid_ is -1. Without this check kill(-1) would signal
    // every process the user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  [[nodiscard]] bool started() const { return pid_ > 0; }
  [[nodiscard]] pid_t pid() const { return pid_; }

  // Exit status, 128 + signal for a killed one, -1 when it did not end within 30 s.
  int wait() {
    // Polls instead of blocking, so that a child that hangs makes the test fail rather than hang
    // too. On a timeout pid_ is kept, and the destructor kills the child.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        // Forgets the pid once it is reaped, as the system may give the number to another process.
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (r < 0) return -1;
      std::this_thread::sleep_for(5ms);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
};

LaunchMessage launch(std::vector<std::string> args, std::string cwd) {
  return LaunchMessage{.args = std::move(args), .cwd = std::move(cwd)};
}

bool same(const LaunchMessage& a, const LaunchMessage& b) {
  return a.args == b.args && a.cwd == b.cwd;
}

int connect_raw(const fs::path& socket_path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address is zeroed and at most one byte less than its size is copied, so the path stays
  // terminated even when it is cut.
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when the peer hung up without answering, within a generous bound.
bool hung_up_without_answer(int fd) {
  // A hang-up wakes poll even though only POLLIN is asked for. Reading then gives 0 after an
  // orderly close, or ECONNRESET when the peer closed with unread data of ours; a byte that can be
  // read is an answer and makes the result false.
  pollfd pfd{.fd = fd, .events = POLLIN, .revents = 0};
  if (::poll(&pfd, 1, 20000) != 1) return false;
  char c = 0;
  const ssize_t n = ::read(fd, &c, 1);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

class InstanceGuardTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(tmp_.path().empty()); }
  [[nodiscard]] fs::path socket_path() const { return tmp_.path() / "brennic-test.sock"; }

  TempDir tmp_;
};

TEST_F(InstanceGuardTest, LaterLaunchHandsItsArgumentsAndFolderToTheHolder) {
  Inbox inbox;
  auto holder =
      InstanceGuard::acquire(tmp_.path(), kAppId, launch({"brennic"}, "/"), inbox.callback());
  ASSERT_TRUE(holder.has_value()) << holder.error();
  ASSERT_NE(*holder, nullptr);
  struct stat st {};
  ASSERT_EQ(::stat((tmp_.path() / "brennic-test.lock").c_str(), &st), 0);
  // Read and write for the owner, nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second open of the lock file conflicts even inside one process.
  const LaunchMessage second =
      launch({"brennic", "--hidden", "zwei Wörter", "", "ünïcode"}, "/home/ein Ordner");
  // The arguments include an empty one, one with a space and multi-byte characters, so the
  // comparison below fails if the transfer splits, drops or changes one of them.
  auto later = InstanceGuard::acquire(tmp_.path(), kAppId, second,
                                      [](LaunchMessage) { ADD_FAILURE() << "not the holder"; });
  ASSERT_TRUE(later.has_value()) << later.error();
  EXPECT_EQ(*later, nullptr);
  // The answer comes after the callback: once acquire is back the holder has the message.
  ASSERT_EQ(inbox.messages().size(), 1u);
  EXPECT_TRUE(same(inbox.messages()[0], second));

  // A launch from another process, with its real working folder.
  const fs::path work = tmp_.path() / "Arbeits ordner";
  fs::create_directory(work);
  // The folder is changed in the child so that the test process keeps its own. Exit codes: 0
  // handed over, 1 error, 2 no chdir, 3 became a holder itself.
  Child child([&] {
    if (::chdir(work.c_str()) != 0) return 2;
    auto r = InstanceGuard::acquire(tmp_.path(), kAppId,
                                    launch({"brennic"}, fs::current_path().native()), {});
    return !r.has_value() ? 1 : (*r == nullptr ? 0 : 3);
  });
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.wait(), 0);
  ASSERT_EQ(inbox.messages().size(), 2u);
  EXPECT_EQ(inbox.messages()[1].cwd, work.native());
  EXPECT_EQ(inbox.messages()[1].args, std::vector<std::string>{"brennic"});

  // Gone with the holder: the socket file, and the lock, so the next start holds.
  holder->reset();
  EXPECT_FALSE(fs::exists(socket_path()));
  Inbox next_inbox;
  auto next = InstanceGuard::acquire(tmp_.path(), kAppId, second, next_inbox.callback());
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_NE(*next, nullptr);
}

TEST_F(InstanceGuardTest, EightSimultaneousLaunchesGiveExactlyOneHolder) {
  constexpr int kLaunches = 8;
  // The pipe is the starting gate. A read on it ends with 0 bytes once no process holds the write
  // end, so each child closes its own copy and then waits for the parent to close the last one.
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<std::unique_ptr<Child>> children;
  for (int i = 0; i < kLaunches; ++i) {
    children.push_back(std::make_unique<Child>([&, i] {
      ::close(gate[1]);
      char c = 0;
      if (::read(gate[0], &c, 1) != 0) return 1;  // all start when the gate closes
      Inbox inbox;
      auto r = InstanceGuard::acquire(
          tmp_.path(), kAppId, launch({"brennic", std::to_string(i)}, "/"), inbox.callback());
      if (!r.has_value()) return 1;
      if (*r == nullptr) return 0;
      // The holder stays until the other seven have delivered; if it left earlier, one of them
      // could become a second holder.
      const bool all = inbox.wait_for(kLaunches - 1);
      // Memory is not shared after the fork, so the holder passes what it received to the parent
      // through a file.
      std::ofstream out(tmp_.path() / "holder");
      for (const LaunchMessage& m : inbox.messages())
        out << m.args.at(1) << '\n';
      out.close();
      r->reset();
      // 3 is a holder that got all seven messages, 4 one that gave up waiting.
      return all ? 3 : 4;
    }));
    ASSERT_TRUE(children.back()->started());
  }
  ::close(gate[0]);
  ::close(gate[1]);

  int holders = 0;
  int handed_over = 0;
  int holder_index = -1;
  for (int i = 0; i < kLaunches; ++i) {
    const int code = children[i]->wait();
    if (code == 3) {
      ++holders;
      holder_index = i;
    } else if (code == 0) {
      ++handed_over;
    } else {
      ADD_FAILURE() << "launch " << i << " ended with " << code;
    }
  }
  EXPECT_EQ(holders, 1);
  EXPECT_EQ(handed_over, kLaunches - 1);

  // Arrival order is arbitrary, hence sets. The holder sends itself nothing, so its index is left
  // out: with launch 2 as the holder, 0, 1 and 3 to 7 are expected.
  std::set<std::string> received;
  std::ifstream in(tmp_.path() / "holder");
  for (std::string line; std::getline(in, line);)
    received.insert(line);
  std::set<std::string> expected;
  for (int i = 0; i < kLaunches; ++i) {
    if (i != holder_index) expected.insert(std::to_string(i));
  }
  EXPECT_EQ(received, expected);
}

TEST_F(InstanceGuardTest, NextStartTakesOverFromAKilledHolder) {
  // The child writes one byte once it holds the lock; killing it sooner would prove nothing.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  Child holder([&] {
    auto r =
        InstanceGuard::acquire(tmp_.path(), kAppId, launch({"brennic"}, "/"), [](LaunchMessage) {});
    if (!r.has_value() || *r == nullptr) return 1;
    const char c = 'x';
    if (::write(ready[1], &c, 1) != 1) return 1;
    for (;;)
      ::pause();
  });
  ASSERT_TRUE(holder.started());
  ::close(ready[1]);
  // With the parent's write end closed, a child that failed before writing makes this read return
  // 0 instead of blocking.
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  // SIGKILL cannot be handled, so no destructor gets to remove the socket file.
  ASSERT_EQ(::kill(holder.pid(), SIGKILL), 0);
  // Reaping the child also makes sure it is gone, and the kernel has dropped its lock, before the
  // next start tries. The status is 128 + 9 = 137.
  ASSERT_EQ(holder.wait(), 128 + SIGKILL);
  ASSERT_TRUE(fs::exists(socket_path()));  // left behind by the crash

  Inbox inbox;
  auto next =
      InstanceGuard::acquire(tmp_.path(), kAppId, launch({"brennic"}, "/"), inbox.callback());
  ASSERT_TRUE(next.has_value()) << next.error();
  ASSERT_NE(*next, nullptr);
  // Holding the lock is not enough: this launch shows that the new holder also listens at the path
  // where the stale socket lay.
  auto later =
      InstanceGuard::acquire(tmp_.path(), kAppId, launch({"brennic", "--hidden"}, "/"), {});
  ASSERT_TRUE(later.has_value()) << later.error();
  EXPECT_EQ(*later, nullptr);
  ASSERT_EQ(inbox.messages().size(), 1u);
  EXPECT_EQ(inbox.messages()[0].args, (std::vector<std::string>{"brennic", "--hidden"}));
}

TEST_F(InstanceGuardTest, MisbehavingClientsDoNotBlockTheNextLaunch) {
  Inbox inbox;
  auto holder =
      InstanceGuard::acquire(tmp_.path(), kAppId, launch({"brennic"}, "/"), inbox.callback());
  ASSERT_TRUE(holder.has_value()) << holder.error();
  ASSERT_NE(*holder, nullptr);

  // More silent connections than the holder serves at once.
  std::vector<int> silent;
  for (int i = 0; i < 20; ++i) {
    const int fd = connect_raw(socket_path());
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  // A length far over the limit, and a frame cut short: both are dropped unanswered.
  const int oversize = connect_raw(socket_path());
  ASSERT_GE(oversize, 0);
  // The first four bytes count as the length, highest first: "GARB" is 0x47415242, more than a
  // thousand million. MSG_NOSIGNAL turns a peer that has already hung up into an error instead of
  // a SIGPIPE that would end the test run.
  ASSERT_EQ(::send(oversize, "GARBAGE!", 8, MSG_NOSIGNAL), 8);
  const int cut = connect_raw(socket_path());
  ASSERT_GE(cut, 0);
  // Announces 20 bytes and brings two. The shutdown that follows tells the holder that no more
  // will come, while the reading side stays open to see it hang up.
  const char partial[] = {0, 0, 0, 20, '/', 0};
  ASSERT_EQ(::send(cut, partial, sizeof partial, MSG_NOSIGNAL), 6);
  ::shutdown(cut, SHUT_WR);

  const LaunchMessage message = launch({"brennic", "--hidden"}, "/tmp");
  // The silent connections are still open at this point; the launch has to get through beside
  // them.
  auto later = InstanceGuard::acquire(tmp_.path(), kAppId, message, {});
  ASSERT_TRUE(later.has_value()) << later.error();
  EXPECT_EQ(*later, nullptr);
  ASSERT_EQ(inbox.messages().size(), 1u);
  EXPECT_TRUE(same(inbox.messages()[0], message));

  EXPECT_TRUE(hung_up_without_answer(oversize));
  EXPECT_TRUE(hung_up_without_answer(cut));
  ::close(oversize);
  ::close(cut);
  for (int fd : silent)
    ::close(fd);
}

// A holder that hangs (here: stopped) must not hang every later launch with it.
TEST_F(InstanceGuardTest, HungHolderGivesTheLaterLaunchAnError) {
  Child holder([&] {
    auto r =
        InstanceGuard::acquire(tmp_.path(), kAppId, launch({"brennic"}, "/"), [](LaunchMessage) {});
    if (!r.has_value() || *r == nullptr) return 1;
    ::raise(SIGSTOP);
    for (;;)
      ::pause();
  });
  ASSERT_TRUE(holder.started());
  int status = 0;
  // WUNTRACED makes waitpid return for a stopped child as well. It would also return for one that
  // had ended, hence the WIFSTOPPED check.
  ASSERT_EQ(::waitpid(holder.pid(), &status, WUNTRACED), holder.pid());
  ASSERT_TRUE(WIFSTOPPED(status));

  // A stopped process keeps its lock and its listening socket, and the kernel still queues
  // connections for it. The launch therefore finds a holder that does not answer and must give up
  // by itself.
  auto later = InstanceGuard::acquire(tmp_.path(), kAppId, launch({"brennic"}, "/"), {});
  ASSERT_FALSE(later.has_value());
  EXPECT_FALSE(later.error().empty());
}

TEST_F(InstanceGuardTest, MessageOverTheLimitIsAnErrorForTheLaterLaunch) {
  Inbox inbox;
  auto holder =
      InstanceGuard::acquire(tmp_.path(), kAppId, launch({"brennic"}, "/"), inbox.callback());
  ASSERT_TRUE(holder.has_value()) << holder.error();
  // 70 * 1024 = 71680 bytes in one argument. The launch gets an error and the holder's callback is
  // not run, so no shortened message arrives either.
  auto later = InstanceGuard::acquire(tmp_.path(), kAppId,
                                      launch({"brennic", std::string(70 * 1024, 'x')}, "/"), {});
  ASSERT_FALSE(later.has_value());
  EXPECT_FALSE(later.error().empty());
  EXPECT_TRUE(inbox.messages().empty());
}

TEST_F(InstanceGuardTest, OtherUsersAreNotHeard) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  Inbox inbox;
  auto holder =
      InstanceGuard::acquire(tmp_.path(), kAppId, launch({"brennic"}, "/"), inbox.callback());
  ASSERT_TRUE(holder.has_value()) << holder.error();
  // Open the doors the folder's mode normally keeps shut, so only the peer check is left.
  fs::permissions(tmp_.path(), fs::perms(0755));
  fs::permissions(tmp_.path() / "brennic-test.lock", fs::perms(0666));
  fs::permissions(socket_path(), fs::perms(0777));

  Child stranger([&] {
    // The group goes first: once the user id is given up, the process may no longer change its
    // group.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 2;
    auto r = InstanceGuard::acquire(tmp_.path(), kAppId, launch({"brennic"}, "/"), {});
    // Here the error is the wanted outcome and gives 0; a completed hand-over gives 1.
    return !r.has_value() ? 0 : (*r == nullptr ? 1 : 3);
  });
  ASSERT_TRUE(stranger.started());
  EXPECT_EQ(stranger.wait(), 0);
  EXPECT_TRUE(inbox.messages().empty());
}

// The /tmp fallback is named after the id: a per-test id keeps runs apart, and the folder goes.
class InstanceRuntimeFolderTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // With an error code remove_all does not throw, also when the test left no fallback behind.
    std::error_code ec;
    fs::remove_all(fallback_, ec);
  }

  TempDir tmp_;
  // Must stay above fallback_, which is built from it: members are initialised in the order of
  // their declaration. Process 4321 of user 1000 gets /tmp/brennic-rtf-4321-1000.
  std::string app_id_ = "brennic-rtf-" + std::to_string(::getpid());
  fs::path fallback_ = "/tmp/" + app_id_ + "-" + std::to_string(::geteuid());
};

TEST_F(InstanceRuntimeFolderTest, UsesTheRuntimeFolderOnlyWhenItIsPrivatelyOurs) {
  const fs::path own = tmp_.path() / "own";
  fs::create_directory(own);
  fs::permissions(own, fs::perms(0700));
  const fs::path open = tmp_.path() / "open";
  fs::create_directory(open);
  fs::permissions(open, fs::perms(0755));
  const fs::path link = tmp_.path() / "link";
  // The link leads to the folder that is accepted under its own name, so it can be refused only
  // for being a link.
  fs::create_directory_symlink(own, link);

  struct Case {
    const char* name;
    std::optional<std::string> value;
    fs::path expected;
  };
  // Only the first value is used as it stands. The "unset" case creates the fallback, and the
  // cases after it find it there and must accept it again.
  const Case cases[] = {
      {"own 0700", own.native(), own},
      {"unset", std::nullopt, fallback_},
      {"empty", "", fallback_},
      {"relative", "run/user", fallback_},
      {"mode 0755", open.native(), fallback_},
      {"symlink", link.native(), fallback_},
      {"missing", (tmp_.path() / "missing").native(), fallback_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EnvVar xdg("XDG_RUNTIME_DIR", c.value);
    const auto folder = InstanceGuard::runtime_folder(app_id_);
    ASSERT_TRUE(folder.has_value()) << folder.error();
    EXPECT_EQ(*folder, c.expected);
    if (c.expected == fallback_) {
      struct stat st {};
      // lstat does not follow links, so a link in place of the folder would fail the directory
      // check.
      ASSERT_EQ(::lstat(fallback_.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0700u);
      EXPECT_EQ(st.st_uid, ::geteuid());
    }
  }
}

TEST_F(InstanceRuntimeFolderTest, RefusesAFallbackThatIsNotPrivatelyOurs) {
  // Without a runtime folder each case has to go to the fallback.
  const EnvVar xdg("XDG_RUNTIME_DIR", std::nullopt);
  // Private and ours, so the link to it below is refused for being a link and not for its target.
  const fs::path elsewhere = tmp_.path() / "elsewhere";
  fs::create_directory(elsewhere);
  fs::permissions(elsewhere, fs::perms(0700));

  struct Case {
    const char* name;
    std::function<void()> prepare;
  };
  const Case cases[] = {
      {"mode 0755",
       [&] {
         fs::create_directory(fallback_);
         fs::permissions(fallback_, fs::perms(0755));
       }},
      {"symlink to a folder of ours", [&] { fs::create_directory_symlink(elsewhere, fallback_); }},
      {"ordinary file", [&] { std::ofstream(fallback_) << "x"; }},
      {"another user's",
       [&] {
         fs::create_directory(fallback_);
         fs::permissions(fallback_, fs::perms(0700));
         EXPECT_EQ(::chown(fallback_.c_str(), 65534, 65534), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Giving a folder to another user needs root, so the case is skipped before it prepares
    // anything.
    if (std::string_view(c.name) == "another user's" && ::geteuid() != 0) continue;
    c.prepare();
    const auto folder = InstanceGuard::runtime_folder(app_id_);
    ASSERT_FALSE(folder.has_value());
    EXPECT_FALSE(folder.error().empty());
    std::error_code ec;
    // Clears the way for the next case, which creates something else at the same path.
    fs::remove_all(fallback_, ec);
  }
  EXPECT_TRUE(fs::is_directory(elsewhere));  // the symlink was not followed into removal
}

}  // namespace
}  // namespace brennic_app
