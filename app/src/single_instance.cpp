/*
 * Decides by a file lock which process is the running instance and lets later launches hand it
 * their arguments over a Unix socket. acquire() tries the lock first: the winner binds the socket
 * and starts Impl::run on a thread, a loser sends one frame through deliver() and waits for a
 * one-byte answer. The lock alone settles ownership, and the socket path may be created or removed
 * only while holding it. encode() and decode() are the two ends of the frame format and must
 * change together.
 */
#include "single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/core.h>

namespace brennic_app {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Frame: 4-byte big-endian payload length, then cwd and each argument, each ending in NUL.
constexpr std::size_t kMaxPayload = 64 * 1024;
constexpr std::size_t kHeader = 4;
constexpr char kAck = 0x06;
// A client that connects and says nothing is dropped after this.
constexpr auto kReadTimeout = 2s;
// How long a later launch waits for the holder to set up its socket.
constexpr auto kConnectPatience = 2s;
constexpr auto kRetryPause = 20ms;
// Counted from the end of sending. The holder answers only after its callback returns, so a
// callback that takes longer than this makes the later launch fail.
constexpr auto kAckTimeout = 5s;
// Used both as the listen backlog and as the limit of connections read at the same time.
constexpr int kMaxClients = 16;

// Owns one descriptor, with -1 for none. A move leaves -1 in the source, so a descriptor is closed
// by one owner only; the self-move test keeps reset() from closing the descriptor being assigned.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::string os_error(std::string_view what, int err) {
  return fmt::format("{}: {}", what, std::system_category().message(err));
}

// Rounds up, so 0.4 ms left gives 1 and poll does not spin with a zero timeout just before the
// deadline. A passed deadline gives 0, because poll takes a negative timeout as "wait forever".
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

std::expected<std::string, std::string> encode(const LaunchMessage& message) {
  std::string payload;
  auto append = [&payload](const std::string& s) {
    // NUL ends each part, so one inside a part would come out of decode() as two arguments.
    if (s.find('\0') != std::string::npos) return false;
    payload += s;
    payload += '\0';
    return true;
  };
  bool ok = append(message.cwd);
  for (const std::string& arg : message.args)
    ok = ok && append(arg);
  if (!ok) return std::unexpected(std::string("Startargumente enthalten ein NUL-Zeichen"));
  if (payload.size() > kMaxPayload) {
    return std::unexpected(fmt::format("Startargumente sind länger als {} Bytes", kMaxPayload));
  }
  // Example: cwd "/a" and one argument "x" give a payload of 3 + 2 = 5 bytes, the header 00 00 00
  // 05 and a frame of 9 bytes.
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string frame{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                    static_cast<char>(n >> 8), static_cast<char>(n)};
  frame += payload;
  return frame;
}

std::optional<LaunchMessage> decode(std::string_view payload) {
  // The final NUL guarantees that every find() below succeeds and that remove_prefix never runs
  // past the end. Empty arguments survive: "/a", NUL, NUL gives cwd "/a" and one empty argument.
  if (payload.empty() || payload.back() != '\0') return std::nullopt;
  LaunchMessage message;
  bool first = true;
  while (!payload.empty()) {
    const std::size_t end = payload.find('\0');
    std::string part(payload.substr(0, end));
    payload.remove_prefix(end + 1);
    if (first) {
      message.cwd = std::move(part);
      first = false;
    } else {
      message.args.push_back(std::move(part));
    }
  }
  return message;
}

std::expected<sockaddr_un, std::string> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its NUL, which the memcpy below copies too; a path exactly as long as
  // sun_path is already refused.
  if (path.native().size() >= sizeof(addr.sun_path)) {
    return std::unexpected(fmt::format("Socket-Pfad zu lang: {}", path.native()));
  }
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  return addr;
}

// One accepted connection of a later launch, read without blocking the listener.
struct Client {
  Fd fd;
  std::string buffer;
  Clock::time_point deadline;
};

enum class ReadState { kPending, kComplete, kDrop };

// Reads until the socket would block, so the descriptor must be non-blocking. Bytes gather in
// client.buffer across calls until the length in the header is reached. A frame that is complete
// counts even if the peer has closed by then; an incomplete one is dropped on close.
ReadState read_available(Client& client) {
  char chunk[4096];
  bool closed = false;
  for (;;) {
    const ssize_t n = ::read(client.fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return ReadState::kDrop;
    }
    if (n == 0) {
      closed = true;
      break;
    }
    client.buffer.append(chunk, static_cast<std::size_t>(n));
    if (client.buffer.size() > kHeader + kMaxPayload) return ReadState::kDrop;
  }
  if (client.buffer.size() >= kHeader) {
    // Unsigned bytes, because a plain char of 0x80 or more could be sign-extended and spoil the
    // sum. Example: 00 00 01 02 gives 256 + 2 = 258.
    const auto* b = reinterpret_cast<const unsigned char*>(client.buffer.data());
    const std::size_t length = (std::size_t{b[0]} << 24) | (std::size_t{b[1]} << 16) |
                               (std::size_t{b[2]} << 8) | std::size_t{b[3]};
    if (length > kMaxPayload) return ReadState::kDrop;
    if (client.buffer.size() >= kHeader + length) {
      // Cuts off whatever follows the frame, since decode() takes all of the rest as payload.
      client.buffer.resize(kHeader + length);
      return ReadState::kComplete;
    }
  }
  return closed ? ReadState::kDrop : ReadState::kPending;
}

bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

enum class Delivery { kDelivered, kNotYet };

// Hands the frame to the holder. kNotYet: nobody listens (yet) or the holder hung up before
// answering; worth another try while the patience lasts.
std::expected<Delivery, std::string> deliver(const sockaddr_un& addr, const std::string& frame,
                                             int& last_errno) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::unexpected(os_error("Socket", errno));
  // Without a limit, a holder that has stopped reading could block send() for good once the socket
  // buffer is full.
  const timeval send_timeout{.tv_sec = 2, .tv_usec = 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);

  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    last_errno = errno;
    // ENOENT: no socket file yet, or already removed. ECONNREFUSED: the file is there but nobody
    // listens. EAGAIN: the holder's queue is full. These can pass, so acquire() tries again.
    if (errno == ENOENT || errno == ECONNREFUSED || errno == EAGAIN || errno == EINTR) {
      return Delivery::kNotYet;
    }
    return std::unexpected(os_error("Verbindung zur laufenden Instanz", errno));
  }

  std::size_t sent = 0;
  while (sent < frame.size()) {
    // MSG_NOSIGNAL turns the SIGPIPE of a vanished holder, which would by default end this
    // process, into EPIPE, handled below as a reason to retry.
    const ssize_t n = ::send(fd.get(), frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      last_errno = errno;
      if (errno == EPIPE || errno == ECONNRESET) return Delivery::kNotYet;
      return std::unexpected(os_error("Senden an die laufende Instanz", errno));
    }
    sent += static_cast<std::size_t>(n);
  }

  const auto deadline = Clock::now() + kAckTimeout;
  for (;;) {
    pollfd pfd{.fd = fd.get(), .events = POLLIN, .revents = 0};
    // The time left is worked out anew on each turn, so signals that interrupt poll do not
    // lengthen the wait.
    const int ready = ::poll(&pfd, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::unexpected(os_error("Warten auf die laufende Instanz", errno));
    if (ready == 0) return std::unexpected(std::string("Die laufende Instanz antwortet nicht"));
    char reply = 0;
    const ssize_t n = ::read(fd.get(), &reply, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n == 1 && reply == kAck) return Delivery::kDelivered;
    // At end of file read() gives 0 and sets no errno, so ECONNRESET stands for the hang-up in the
    // message acquire() may build.
    last_errno = n < 0 ? errno : ECONNRESET;
    return Delivery::kNotYet;
  }
}

}  // namespace

struct InstanceGuard::Impl {
  Fd lock;
  Fd listener;
  Fd wake;
  std::filesystem::path socket_path;
  Callback callback;
  std::thread thread;

  void run();
};

// The listener loop. fds is rebuilt on each turn with a fixed layout: 0 is the wake event, 1 the
// listener, 2 + i the client at index i. The callback runs in this loop, so while it works no
// other launch is read or answered.
void InstanceGuard::Impl::run() {
  std::vector<Client> clients;
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    fds.push_back({.fd = wake.get(), .events = POLLIN, .revents = 0});
    const bool room = clients.size() < kMaxClients;
    // With all places taken the listener is not polled for input; otherwise poll would return at
    // once, over and over, for a connection that is not accepted. It waits in the backlog
    // meanwhile.
    fds.push_back(
        {.fd = listener.get(), .events = static_cast<short>(room ? POLLIN : 0), .revents = 0});
    Clock::time_point next = Clock::time_point::max();
    for (const Client& c : clients) {
      fds.push_back({.fd = c.fd.get(), .events = POLLIN, .revents = 0});
      next = std::min(next, c.deadline);
    }
    // Without clients, next is still time_point::max(), whose distance does not fit poll's int; -1
    // waits for an event instead.
    const int timeout = clients.empty() ? -1 : remaining_ms(next);
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      std::this_thread::sleep_for(kRetryPause);
      continue;
    }
    // Clients still open are closed without an answer, which deliver() reports as kNotYet.
    if (fds[0].revents != 0) return;

    const auto now = Clock::now();
    // Backwards, so that erasing a client shifts only those already handled and fds[2 + i] still
    // matches clients[i]. With three clients, erasing index 1 moves index 2 down, but that one is
    // done.
    for (std::size_t i = clients.size(); i-- > 0;) {
      Client& client = clients[i];
      ReadState state = ReadState::kPending;
      if (fds[2 + i].revents != 0) state = read_available(client);
      // The deadline is set once on accepting, so a client that sends a byte now and then gains no
      // time. A frame completed in this turn still counts.
      if (state == ReadState::kPending && now >= client.deadline) state = ReadState::kDrop;
      if (state == ReadState::kComplete) {
        std::optional<LaunchMessage> message =
            decode(std::string_view(client.buffer).substr(kHeader));
        if (message) {
          // The answer follows the callback, so a later launch that ends with exit status 0
          // knows the running instance has its message.
          if (callback) callback(std::move(*message));
          ::send(client.fd.get(), &kAck, 1, MSG_NOSIGNAL);
        }
      }
      if (state != ReadState::kPending) clients.erase(clients.begin() + static_cast<long>(i));
    }

    // After the client loop, because a new client has no entry in fds until the next turn. One
    // connection is accepted per turn; poll reports any others again.
    if ((fds[1].revents & POLLIN) != 0) {
      Fd fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      // The folder is ours alone; the check still keeps other users out if it is not.
      if (fd.valid() && same_user(fd.get())) {
        clients.push_back({.fd = std::move(fd), .buffer = {}, .deadline = now + kReadTimeout});
      }
    }
  }
}

InstanceGuard::InstanceGuard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

InstanceGuard::~InstanceGuard() {
  const std::uint64_t one = 1;
  if (::write(impl_->wake.get(), &one, sizeof one) < 0) {
    // The only write this eventfd ever gets: it can neither block nor overflow.
  }
  // Waits for a callback in progress. The guard must therefore not be destroyed on the listener
  // thread, nor while the caller holds something the callback needs.
  impl_->thread.join();
  impl_->listener.reset();
  // Before the lock goes: afterwards the path may already belong to the next holder.
  ::unlink(impl_->socket_path.c_str());
  impl_->lock.reset();
}

std::expected<std::filesystem::path, std::string> InstanceGuard::runtime_folder(
    std::string_view app_id) {
  const uid_t uid = ::geteuid();
  // A relative path is ignored. lstat does not follow a symbolic link, so a link fails the folder
  // test. The mask 077 covers group and others: 0700 passes, 0750 leaves 050 and leads to the /tmp
  // folder.
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && xdg[0] == '/') {
    struct stat st {};
    if (::lstat(xdg, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid &&
        (st.st_mode & 077) == 0) {
      return std::filesystem::path(xdg);
    }
  }

  const std::filesystem::path folder = fmt::format("/tmp/{}-{}", app_id, uid);
  const std::string label = fmt::format("Laufzeitordner {}", folder.native());
  // EEXIST is normal after an earlier run; the checks below then decide whether the folder can be
  // used.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(os_error(label, errno));
  }
  // /tmp is shared: whatever is there must be our own private folder, not someone's trap.
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(os_error(label, errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(label + ": kein Ordner");
  if (st.st_uid != uid) return std::unexpected(label + ": gehört einem anderen Benutzer");
  if ((st.st_mode & 077) != 0) return std::unexpected(label + ": auch für andere zugänglich");
  return folder;
}

std::expected<std::unique_ptr<InstanceGuard>, std::string> InstanceGuard::acquire(
    const std::filesystem::path& folder, std::string_view app_id, const LaunchMessage& self,
    Callback callback) {
  const std::filesystem::path lock_path = folder / fmt::format("{}.lock", app_id);
  const std::filesystem::path socket_path = folder / fmt::format("{}.sock", app_id);
  auto addr = socket_address(socket_path);
  if (!addr) return std::unexpected(addr.error());

  // O_CLOEXEC matters here: a flock belongs to the open file, so a program started by this one
  // would otherwise inherit it and keep the lock after this process ends. The kernel frees the
  // lock after a crash, so a leftover file does no harm.
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock.valid()) return std::unexpected(os_error(lock_path.native(), errno));

  auto try_lock = [&lock]() -> std::expected<bool, std::string> {
    for (;;) {
      if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) return true;
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK) return false;
      return std::unexpected(os_error("Sperrdatei", errno));
    }
  };

  // Encoded before the lock is tried, so arguments that cannot be encoded fail the launch even
  // when no instance is running.
  auto frame = encode(self);
  if (!frame) return std::unexpected(frame.error());

  const auto deadline = Clock::now() + kConnectPatience;
  int last_errno = 0;
  // Each turn tries the lock again, so a launch takes over when the holder ends in the meantime.
  // The deadline is looked at only after a failed delivery, which gives at least one attempt.
  for (;;) {
    auto locked = try_lock();
    if (!locked) return std::unexpected(locked.error());
    if (*locked) break;

    auto delivered = deliver(*addr, *frame, last_errno);
    if (!delivered) return std::unexpected(delivered.error());
    // Null here is a success: the message was delivered and this process has no guard.
    if (*delivered == Delivery::kDelivered) return nullptr;
    if (Clock::now() >= deadline) {
      return std::unexpected(os_error("Die laufende Instanz ist nicht erreichbar", last_errno));
    }
    // The holder may still be setting up its socket, or may just have ended.
    std::this_thread::sleep_for(kRetryPause);
  }

  // We are the running instance. A socket left by one that crashed is in the way.
  if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(os_error(socket_path.native(), errno));
  }
  auto impl = std::make_unique<Impl>();
  // From here impl owns the lock, and a return with an error releases it. Once bind has made the
  // socket file, the error paths remove it before that.
  impl->lock = std::move(lock);
  impl->socket_path = socket_path;
  impl->callback = std::move(callback);
  impl->listener = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!impl->listener.valid()) return std::unexpected(os_error("Socket", errno));
  if (::bind(impl->listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return std::unexpected(os_error(socket_path.native(), errno));
  }
  if (::listen(impl->listener.get(), kMaxClients) != 0) {
    // Saved first, because unlink may overwrite errno.
    const int err = errno;
    ::unlink(socket_path.c_str());
    return std::unexpected(os_error(socket_path.native(), err));
  }
  impl->wake = Fd(::eventfd(0, EFD_CLOEXEC));
  if (!impl->wake.valid()) {
    const int err = errno;
    ::unlink(socket_path.c_str());
    return std::unexpected(os_error("eventfd", err));
  }
  try {
    // Started last, since run() reads the other fields without a mutex. The raw pointer stays
    // valid because the destructor joins the thread before impl_ is freed.
    impl->thread = std::thread([raw = impl.get()] { raw->run(); });
  } catch (const std::system_error& e) {
    ::unlink(socket_path.c_str());
    return std::unexpected(fmt::format("Listener-Thread: {}", e.what()));
  }
  return std::unique_ptr<InstanceGuard>(new InstanceGuard(std::move(impl)));
}

}  // namespace brennic_app
