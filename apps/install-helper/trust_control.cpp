/*
 * Lets a user list and forget pinned router keys and saved profiles while the helper runs, and
 * keeps one process at a time in charge of a data directory's state. begin tries to take a lock
 * file; serve, called after it, opens a Unix socket only if that lock is held, and a thread then
 * answers one connection at a time. A request and its reply are each one line of JSON. The
 * command's side uses askRunningHelper, which tells apart a reply, no helper and a failure. Both
 * sides must derive the same path from trustSocketPath to meet.
 */
#include "trust_control.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "server.h"

namespace lumora {
namespace {

constexpr const char* kLockFileName = "helper-state.lock";
constexpr const char* kSocketDirName = "lumora-install-helper";
constexpr size_t kMaxRequest = 64 * 1024;
constexpr int kConnectionSeconds = 5;  // a silent client holds the socket no longer

std::string errnoText(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// FNV-1a: a stable short name for a data directory.
std::string pathTag(std::string_view path) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : path) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int shift = 60; shift >= 0; shift -= 4) out += kHex[(h >> shift) & 0xf];
  return out;
}

Result<sockaddr_un> socketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating NUL must fit too, hence >=: with the 108 bytes Linux gives sun_path, the
  // longest path is 107.
  if (path.size() >= sizeof addr.sun_path) return fail("the socket path is too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// The socket's directory: made 0700 when missing; refused when it is not a
// directory of ours that only we can enter.
Status privateDirectory(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(errnoText("mkdir " + dir, errno));
  struct stat st {};
  // lstat does not follow links, so a symbolic link in the directory's place fails the S_ISDIR
  // test even when it leads to a directory of ours.
  if (::lstat(dir.c_str(), &st) != 0) return fail(errnoText("stat " + dir, errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return fail(dir + " is not a directory of this user");
  }
  // Bits for group and others are taken away, not refused: 0750 & 077 is 050, so the mode is set
  // to 0700.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return fail(errnoText("chmod " + dir, errno));
  }
  return {};
}

void setTimeouts(int fd) {
  timeval tv{};
  tv.tv_sec = kConnectionSeconds;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE, which by default
    // ends the process. send may take only part of the bytes; the rest goes on the next pass.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads up to the first newline or the end; fails past `limit` bytes.
Result<std::string> receiveLine(int fd, size_t limit) {
  std::string data;
  char buf[4096];
  while (data.find('\n') == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errnoText("read", errno));
    // A peer that closes without a newline is no error: what came so far is the line, possibly an
    // empty one, and the caller has to deal with that.
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > limit) return fail("the message is too long");
  }
  if (auto nl = data.find('\n'); nl != std::string::npos) data.resize(nl);
  return data;
}

std::string errorReply(const std::string& message) {
  return boost::json::serialize(boost::json::object{{"error", message}});
}

std::string listing(helperStateStore& store) {
  boost::json::object hosts;
  for (const auto& [address, host] : store.listTrustedHosts()) {
    hosts[address] = {{"fingerprint", host.fingerprint},
                      {"trustedAt", formatInstant(host.trustedAt)}};
  }
  boost::json::array profiles;
  for (const auto& p : store.listProfiles()) {
    boost::json::object o{{"id", p.id}, {"label", p.label}, {"username", p.username}};
    o["lastUsedAt"] = p.lastUsedAt ? boost::json::value(formatInstant(*p.lastUsedAt)) : nullptr;
    profiles.push_back(std::move(o));
  }
  return boost::json::serialize(boost::json::object{{"hosts", hosts}, {"profiles", profiles}});
}

// The one text member `name` of `request`, non-empty.
Result<std::string> argument(const boost::json::object& request, const char* name,
                             const char* what) {
  const auto* v = request.if_contains(name);
  if (v == nullptr || !v->is_string() || v->get_string().empty()) {
    return fail(std::string("give the ") + what + " to forget");
  }
  return std::string(v->get_string());
}

}  // namespace

// ---- the lock ----------------------------------------------------------------

std::expected<std::unique_ptr<stateLock>, lockError> takeStateLock(const std::string& dataDir,
                                                                   std::chrono::milliseconds wait) {
  if (auto made = makeDirectories(dataDir); !made) {
    return std::unexpected(lockError{lockFailure::error, made.error().message});
  }
  const std::string path = (std::filesystem::path(dataDir) / kLockFileName).string();
  // The lock belongs to the open file, so it lasts as long as the descriptor, which moves into the
  // stateLock. O_CLOEXEC keeps a program started by this process from inheriting the descriptor
  // and holding the lock on.
  uniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0)
    return std::unexpected(lockError{lockFailure::error, errnoText("open " + path, errno)});
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // Tries at least once, even with a wait of zero, then about every 50 ms until the deadline.
  // Without LOCK_NB flock would block with no time limit.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return std::unexpected(lockError{lockFailure::error, errnoText("lock " + path, errno)});
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(lockError{lockFailure::busy, "another process holds " + path});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::make_unique<stateLock>(std::move(fd));
}

std::string trustSocketPath(const std::string& dataDir) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') return {};
  // The tag has a fixed length, so a long data directory cannot push the path over the socket
  // limit. Normalising first gives /a/./b and /a/b the same socket.
  return std::string(runtime) + "/" + kSocketDirName + "/trust-" +
         pathTag(std::filesystem::path(dataDir).lexically_normal().string()) + ".sock";
}

// ---- the requests ---------------------------------------------------------------

std::string answerTrustRequest(helperStateStore& store, std::string_view request) {
  boost::json::error_code ec;
  const boost::json::value v = boost::json::parse(request, ec);
  if (ec || !v.is_object()) return errorReply("the request is not a JSON object");
  const auto& o = v.get_object();
  const auto* op = o.if_contains("op");
  // Not a conditional expression: its "" branch would make a temporary string
  // that the view outlives.
  std::string_view name;
  if (op != nullptr && op->is_string()) name = op->get_string();
  if (name == "list") return listing(store);
  if (name == "forget-host") {
    auto address = argument(o, "address", "router address");
    if (!address) return errorReply(address.error().message);
    // Read before the pin is removed, because the reply names the fingerprint that was forgotten.
    const std::string was = store.trustedFingerprint(*address);
    if (auto done = store.forgetTrustedHost(*address); !done)
      return errorReply(done.error().message);
    return boost::json::serialize(boost::json::object{
        {"done", "forgot the key pinned for " + *address + " (" + was +
                     "); the next install trusts the key the router presents then"}});
  }
  if (name == "forget-profile") {
    auto id = argument(o, "id", "profile id");
    if (!id) return errorReply(id.error().message);
    if (auto done = store.forgetProfile(*id); !done) return errorReply(done.error().message);
    return boost::json::serialize(boost::json::object{
        {"done", "forgot the profile " + *id + " and its password in the keyring"}});
  }
  return errorReply("unknown request");
}

// ---- the helper's socket ----------------------------------------------------------

Result<std::unique_ptr<trustControlServer>> trustControlServer::start(
    std::shared_ptr<helperStateStore> store, const std::string& socketPath) {
  if (socketPath.empty()) return fail("no control socket: $XDG_RUNTIME_DIR is not set");
  if (auto dir = privateDirectory(std::filesystem::path(socketPath).parent_path().string()); !dir) {
    return std::unexpected(dir.error());
  }
  auto addr = socketAddress(socketPath);
  if (!addr) return std::unexpected(addr.error());
  uniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail(errnoText("socket", errno));
  // A socket left by a helper that was killed; the state lock says no live
  // helper of this state is using it.
  ::unlink(socketPath.c_str());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return fail(errnoText("bind " + socketPath, errno));
  }
  if (::listen(fd.get(), 8) != 0) return fail(errnoText("listen " + socketPath, errno));
  // The thread starts inside the constructor. If that throws, the destructor does not run, so the
  // socket file has to be removed by hand here.
  try {
    return std::unique_ptr<trustControlServer>(
        new trustControlServer(std::move(store), socketPath, std::move(fd)));
  } catch (const std::system_error& e) {  // no thread to be had: serve without the socket
    ::unlink(socketPath.c_str());
    return fail(std::string("control socket thread: ") + e.what());
  }
}

// The thread may enter acceptLoop before the constructor returns. Members are initialised in the
// order the class declares them, not the order written here, so thread_ must stay declared after
// store_ and fd_.
trustControlServer::trustControlServer(std::shared_ptr<helperStateStore> store, std::string path,
                                       uniqueFd fd)
    : store_(std::move(store)),
      path_(std::move(path)),
      fd_(std::move(fd)),
      thread_([this] { acceptLoop(); }) {}

trustControlServer::~trustControlServer() {
  ::shutdown(fd_.get(), SHUT_RDWR);  // wakes the blocked accept
  // After the shutdown accept fails with EINVAL and the loop returns, but a request under way is
  // finished first. The join must come before the members go, because the thread uses store_ and
  // fd_.
  thread_.join();
  ::unlink(path_.c_str());
}

void trustControlServer::acceptLoop() {
  for (;;) {
    const int conn = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EINVAL || errno == EBADF) return;                // shut down
      // The connection that could not be accepted stays queued, so accept would fail again at
      // once; the pause keeps the loop from spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // out of descriptors
      continue;
    }
    const uniqueFd owned(conn);
    // An exception that left the thread's function would call std::terminate and take the whole
    // helper down.
    try {
      answer(conn);
    } catch (...) {
      // Out of memory on one request: drop the connection, keep serving.
    }
  }
}

void trustControlServer::answer(int conn) {
  ucred peer{};
  socklen_t len = sizeof peer;
  // The kernel supplies the peer's user id, not the client. Only an exact match passes: root is
  // refused too unless the helper runs as root.
  if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::geteuid()) {
    sendAll(conn, errorReply("only the helper's own user may change its trust") + "\n");
    return;
  }
  setTimeouts(conn);
  auto request = receiveLine(conn, kMaxRequest);
  if (!request) {
    sendAll(conn, errorReply(request.error().message) + "\n");
    return;
  }
  sendAll(conn, answerTrustRequest(*store_, *request) + "\n");
}

// ---- the helper's main ------------------------------------------------------------

trustControl trustControl::begin() {
  trustControl t;
  auto dataDir = defaultDataDir();
  if (!dataDir) return t;  // start-up reports it
  t.dataDir_ = *dataDir;
  // The command holds the lock only for one edit of the file.
  auto lock = takeStateLock(t.dataDir_, std::chrono::seconds(10));
  // A failure is not reported here: lock_ stays empty, and serve takes that as the sign not to
  // open a socket.
  if (lock) t.lock_ = std::move(*lock);
  return t;
}

void trustControl::serve(std::shared_ptr<helperStateStore> store) {
  // Without the lock another helper owns this state; the socket is its.
  if (!lock_) return;
  auto server = trustControlServer::start(std::move(store), trustSocketPath(dataDir_));
  // A failed start is dropped, and the helper then runs without the socket.
  if (server) server_ = std::move(*server);
}

// ---- the command's side -------------------------------------------------------------

Result<trustAsk> askRunningHelper(const std::string& socketPath, std::string_view request) {
  auto addr = socketAddress(socketPath);
  if (!addr) return std::unexpected(addr.error());
  uniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail(errnoText("socket", errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    // No file, or a file nobody listens on any more, means that no helper is running; that is a
    // result, not an error.
    if (errno == ENOENT || errno == ECONNREFUSED) return trustAsk{true, {}};
    return fail(errnoText("connect " + socketPath, errno));
  }
  // A helper that refuses us answers before it reads: its answer is read even
  // when the send fails.
  const bool sent = sendAll(fd.get(), std::string(request) + "\n");
  // Saved at once, since the calls below may overwrite errno.
  const int sendErr = errno;
  // The helper may wait on a keyring prompt while it forgets a profile.
  timeval tv{};
  tv.tv_sec = 180;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto reply = receiveLine(fd.get(), 16 * 1024 * 1024);
  if (!reply) return fail("the helper did not answer: " + reply.error().message);
  // A reply outranks a failed send, so the send error is reported only when nothing came back. A
  // returned reply may itself be an "error" object, which the caller has to look for.
  if (reply->empty() && !sent) return fail(errnoText("send", sendErr));
  if (reply->empty()) return fail("the helper closed the connection without an answer");
  return trustAsk{false, std::move(*reply)};
}

}  // namespace lumora
