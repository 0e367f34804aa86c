#include "state/trust_control.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/journal.h"
#include "base/text.h"
#include "state/config.h"

namespace lumora {
namespace {

constexpr const char* kLockFileName = "helper-state.lock";
constexpr const char* kSocketDirName = "lumora-install-helper";
constexpr size_t kMaxRequest = 64 * 1024;
constexpr size_t kMaxClients = 32;  // beyond, a new client is closed at once
constexpr size_t kMaxHolder = 512;

// FNV-1a: a stable short name for a data directory.
std::string pathTag(std::string_view path) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : path) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return hexDigits(h, 16);
}

Result<sockaddr_un> socketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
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
  if (::lstat(dir.c_str(), &st) != 0) return fail(errnoText("stat " + dir, errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return fail(dir + " is not a directory of this user");
  }
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return fail(errnoText("chmod " + dir, errno));
  }
  return {};
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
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

namespace {

// What the holder wrote of itself, one line of printable text.
std::string readHolder(int fd) {
  char buf[kMaxHolder];
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  std::string out;
  for (ssize_t i = 0; i < n && buf[i] != '\n'; ++i) {
    const auto c = static_cast<unsigned char>(buf[i]);
    out += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
  }
  return out;
}

void writeHolder(int fd, std::string_view holder) {
  const std::string line = std::string(holder.substr(0, kMaxHolder - 1)) + "\n";
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, line.data(), line.size(), 0);
}

}  // namespace

std::expected<std::unique_ptr<stateLock>, lockError> takeStateLock(const std::string& dataDir,
                                                                   std::string_view holder) {
  if (auto made = makeDirectories(dataDir); !made) {
    return std::unexpected(lockError{lockFailure::error, made.error().message, {}});
  }
  const std::string path = (std::filesystem::path(dataDir) / kLockFileName).string();
  uniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0)
    return std::unexpected(lockError{lockFailure::error, errnoText("open " + path, errno), {}});
  int locked;
  do {
    locked = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0 && errno == EWOULDBLOCK) {
    return std::unexpected(
        lockError{lockFailure::busy, "another process holds " + path, readHolder(fd.get())});
  }
  if (locked != 0)
    return std::unexpected(lockError{lockFailure::error, errnoText("lock " + path, errno), {}});
  writeHolder(fd.get(), holder);
  return std::make_unique<stateLock>(std::move(fd));
}

std::string trustSocketPath(const std::string& dataDir) {
  return trustSocketPath(dataDir, std::getenv("XDG_RUNTIME_DIR"));
}

std::string trustSocketPath(const std::string& dataDir, const char* runtime) {
  if (runtime == nullptr || runtime[0] != '/') return {};
  return std::string(runtime) + "/" + kSocketDirName + "/trust-" +
         pathTag(std::filesystem::path(dataDir).lexically_normal().string()) + ".sock";
}

// ---- the requests ---------------------------------------------------------------

std::string trustListing(const std::map<std::string, trustedHostRecord>& hosts,
                         const std::vector<credentialProfile>& profiles) {
  boost::json::object hostList;
  for (const auto& [address, host] : hosts) {
    hostList[address] = {{"fingerprint", host.fingerprint},
                         {"trustedAt", formatInstant(host.trustedAt)}};
  }
  boost::json::array profileList;
  for (const auto& p : profiles) {
    boost::json::object o{{"id", p.id}, {"label", p.label}, {"username", p.username}};
    o["lastUsedAt"] = p.lastUsedAt ? boost::json::value(formatInstant(*p.lastUsedAt)) : nullptr;
    profileList.push_back(std::move(o));
  }
  return boost::json::serialize(
      boost::json::object{{"hosts", hostList}, {"profiles", profileList}});
}

namespace {

std::string statusReply(helperStateStore& store, const helperFacts& facts) {
  boost::json::array origins;
  for (const std::string& o : facts.origins) origins.emplace_back(o);
  return boost::json::serialize(boost::json::object{
      {"running", true},
      {"pid", static_cast<std::int64_t>(::getpid())},
      {"address", facts.address},
      {"origins", std::move(origins)},
      {"dataDir", facts.dataDir},
      {"pins", store.listTrustedHosts().size()},
      {"profiles", store.listProfiles().size()},
  });
}

}  // namespace

std::string answerTrustRequest(helperStateStore& store, std::string_view request,
                               const helperFacts* facts) {
  boost::json::error_code ec;
  const boost::json::value v = boost::json::parse(request, ec);
  if (ec || !v.is_object()) return errorReply("the request is not a JSON object");
  const auto& o = v.get_object();
  const auto* op = o.if_contains("op");
  // Not a conditional expression: its "" branch would make a temporary string
  // that the view outlives.
  std::string_view name;
  if (op != nullptr && op->is_string()) name = op->get_string();
  if (name == "list") return trustListing(store.listTrustedHosts(), store.listProfiles());
  if (name == "status" && facts != nullptr) return statusReply(store, *facts);
  if (name == "forget-host") {
    auto address = argument(o, "address", "router address");
    if (!address) return errorReply(address.error().message);
    const std::string was = store.trustedFingerprint(*address);
    if (auto done = store.forgetTrustedHost(*address); !done) {
      journal::send(journal::priority::error,
                    "trust reset: the key pinned for " + *address +
                        " was not forgotten: " + done.error().message,
                    {{"TARGET", *address}});
      return errorReply(done.error().message);
    }
    journal::send(journal::priority::notice, "trust reset: forgot the key pinned for " + *address,
                  {{"TARGET", *address}});
    return boost::json::serialize(boost::json::object{
        {"done", "forgot the key pinned for " + *address + " (" + was +
                     "); the next install trusts the key the router presents then"}});
  }
  if (name == "forget-profile") {
    auto id = argument(o, "id", "profile id");
    if (!id) return errorReply(id.error().message);
    if (auto done = store.forgetProfile(*id); !done) {
      journal::send(
          journal::priority::error,
          "trust reset: the profile " + *id + " was not forgotten: " + done.error().message,
          {{"PROFILE_ID", *id}});
      return errorReply(done.error().message);
    }
    journal::send(journal::priority::notice, "trust reset: forgot the profile " + *id,
                  {{"PROFILE_ID", *id}});
    return boost::json::serialize(boost::json::object{
        {"done", "forgot the profile " + *id + " and its password in the keyring"}});
  }
  return errorReply("unknown request");
}

// ---- the helper's socket ----------------------------------------------------------

namespace asio = boost::asio;
using localSocket = asio::local::stream_protocol::socket;

struct trustControlServer::impl {
  impl(std::shared_ptr<helperStateStore> s, std::string p, std::chrono::milliseconds d,
       helperFacts f)
      : store(std::move(s)), path(std::move(p)), deadline(d), facts(std::move(f)) {}

  void accept();

  std::shared_ptr<helperStateStore> store;  // before io: outlives every connection
  const std::string path;
  const std::chrono::milliseconds deadline;
  const helperFacts facts;
  size_t clients = 0;  // touched only on the io thread; before io, as above
  asio::io_context io;
  asio::local::stream_protocol::acceptor acceptor{io};
  // Changes that wait on the keyring (an unlock dialog, a stopped keyring)
  // run here, one at a time, so that the socket's thread answers everything
  // else at once. After io: joined before io goes.
  asio::thread_pool keyringWork{1};
};

namespace {

// One client: its request read within the deadline, answered, its answer
// written within the deadline again; then closed. Lives on the io thread.
class controlClient : public std::enable_shared_from_this<controlClient> {
 public:
  controlClient(localSocket socket, trustControlServer::impl& server)
      : socket_(std::move(socket)), server_(server), timer_(server.io) {
    ++server_.clients;
  }
  ~controlClient() { --server_.clients; }

  void start() {
    arm();
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(socket_.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 ||
        peer.uid != ::geteuid()) {
      reply(errorReply("only the helper's own user may change its trust"));
      return;
    }
    asio::async_read_until(socket_, asio::dynamic_buffer(request_, kMaxRequest), '\n',
                           [self = shared_from_this()](boost::system::error_code ec, size_t n) {
                             self->onRead(ec, n);
                           });
  }

 private:
  // The deadline of the step that starts now; when it passes, the socket is
  // closed and the step's handler ends the client.
  void arm() {
    timer_.expires_after(server_.deadline);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->timer_.expiry() > std::chrono::steady_clock::now()) return;  // re-armed
      boost::system::error_code ignored;
      self->socket_.close(ignored);
    });
  }

  void onRead(boost::system::error_code ec, size_t n) {
    if (ec == asio::error::not_found) return reply(errorReply("the message is too long"));
    // A request without its newline counts when the client then ends its side.
    if (ec && ec != asio::error::eof) return;  // closed at the deadline, or reset
    std::string request = ec ? request_ : request_.substr(0, n - 1);
    timer_.cancel();  // what follows is the helper's own time
    if (!waitsOnKeyring(request))
      return reply(answerTrustRequest(*server_.store, request, &server_.facts));
    asio::post(server_.keyringWork, [self = shared_from_this(),
                                     request = std::move(request)]() mutable {
      std::string answer = answerTrustRequest(*self->server_.store, request, &self->server_.facts);
      // The client is let go on the socket's thread only.
      auto& io = self->server_.io;
      asio::post(io, [self = std::move(self), answer = std::move(answer)]() mutable {
        self->reply(std::move(answer));
      });
    });
  }

  // Whether the request is a change that may wait on the keyring.
  static bool waitsOnKeyring(const std::string& request) {
    boost::json::error_code ec;
    const boost::json::value v = boost::json::parse(request, ec);
    if (ec || !v.is_object()) return false;
    const auto* op = v.get_object().if_contains("op");
    return op != nullptr && op->is_string() && op->get_string() == "forget-profile";
  }

  void reply(std::string text) {
    answer_ = std::move(text) + "\n";
    arm();
    asio::async_write(socket_, asio::buffer(answer_),
                      [self = shared_from_this()](boost::system::error_code, size_t) {
                        self->timer_.cancel();
                        boost::system::error_code ignored;
                        self->socket_.shutdown(localSocket::shutdown_both, ignored);
                        self->socket_.close(ignored);
                      });
  }

  localSocket socket_;
  trustControlServer::impl& server_;
  asio::steady_timer timer_;
  std::string request_;
  std::string answer_;
};

}  // namespace

void trustControlServer::impl::accept() {
  acceptor.async_accept([this](boost::system::error_code ec, localSocket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;  // shut down
    if (!ec && clients < kMaxClients) {
      try {
        std::make_shared<controlClient>(std::move(socket), *this)->start();
      } catch (const std::bad_alloc&) {
        // Out of memory on one client: drop it, keep serving.
      }
    }
    accept();
  });
}

Result<std::unique_ptr<trustControlServer>> trustControlServer::start(
    std::shared_ptr<helperStateStore> store, const std::string& socketPath,
    std::chrono::milliseconds deadline, helperFacts facts) {
  if (socketPath.empty()) return fail("no control socket: $XDG_RUNTIME_DIR is not set");
  if (auto dir = privateDirectory(std::filesystem::path(socketPath).parent_path().string()); !dir) {
    return std::unexpected(dir.error());
  }
  if (auto addr = socketAddress(socketPath); !addr) return std::unexpected(addr.error());
  auto server = std::make_shared<impl>(std::move(store), socketPath, deadline, std::move(facts));
  // A socket left by a helper that was killed; the state lock says no live
  // helper of this state is using it.
  ::unlink(socketPath.c_str());
  boost::system::error_code ec;
  server->acceptor.open(asio::local::stream_protocol(), ec);
  if (!ec) server->acceptor.bind(asio::local::stream_protocol::endpoint(socketPath), ec);
  if (!ec) server->acceptor.listen(8, ec);
  if (ec) return fail("control socket " + socketPath + ": " + ec.message());
  try {
    return std::unique_ptr<trustControlServer>(new trustControlServer(std::move(server)));
  } catch (const std::system_error& e) {  // no thread to be had: serve without the socket
    ::unlink(socketPath.c_str());
    return fail(std::string("control socket thread: ") + e.what());
  }
}

trustControlServer::trustControlServer(std::shared_ptr<impl> server)
    : impl_(std::move(server)), thread_([s = impl_] {
        s->accept();
        s->io.run();
      }) {}

trustControlServer::~trustControlServer() {
  impl_->io.stop();
  thread_.join();
  impl_->keyringWork.join();  // a change under way ends within the keyring's bound
  ::unlink(impl_->path.c_str());
}

// ---- the helper's main ------------------------------------------------------------

Result<trustControl> trustControl::begin(std::string_view listenAddr) {
  trustControl t;
  auto dataDir = defaultDataDir();
  if (!dataDir) return t;  // start-up reports it
  t.dataDir_ = *dataDir;
  const std::string self = "the install helper (pid " + std::to_string(::getpid()) + ", http://" +
                           std::string(listenAddr) + ")";
  auto lock = takeStateLock(t.dataDir_, self);
  if (lock) {
    t.lock_ = std::move(*lock);
    return t;
  }
  if (lock.error().kind == lockFailure::error) return fail(lock.error().message);
  const std::string holder = lock.error().holder.empty() ? "another process" : lock.error().holder;
  return fail("the state in " + t.dataDir_ + " is in use by " + holder +
              "; use that helper, or stop it and start this one again");
}

void trustControl::serve(std::shared_ptr<helperStateStore> store, helperFacts facts) {
  if (!lock_) return;  // no data directory: start-up has failed already
  facts.dataDir = dataDir_;
  auto server = trustControlServer::start(std::move(store), trustSocketPath(dataDir_),
                                          kControlClientDeadline, std::move(facts));
  if (server) server_ = std::move(*server);
}

// ---- the command's side -------------------------------------------------------------

namespace {

// Whether the socket's directory is one only this user can put a socket in:
// a directory (not a link) of this user that no one else may write. Gives
// false when it does not exist (no helper has run there).
Result<bool> trustedSocketDirectory(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return fail(errnoText("cannot check the control socket's directory " + dir, errno) + ".");
  }
  const std::string refuse = "refusing to use the control socket in " + dir + ": ";
  if (!S_ISDIR(st.st_mode)) return fail(refuse + "it is not a directory.");
  if (st.st_uid != ::geteuid()) {
    return fail(refuse + "it belongs to user id " + std::to_string(st.st_uid) +
                ", not to you. Nothing was changed.");
  }
  if ((st.st_mode & 022) != 0) {
    return fail(refuse +
                "others may write in it, so anyone could listen there. Nothing was changed.");
  }
  return true;
}

}  // namespace

Result<trustAsk> askRunningHelper(const std::string& socketPath, std::string_view request) {
  auto trusted = trustedSocketDirectory(std::filesystem::path(socketPath).parent_path().string());
  if (!trusted) return std::unexpected(trusted.error());
  if (!*trusted) return trustAsk{true, {}};
  auto addr = socketAddress(socketPath);
  if (!addr) return std::unexpected(addr.error());
  uniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail(errnoText("socket", errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    if (errno == ENOENT || errno == ECONNREFUSED) return trustAsk{true, {}};
    return fail(errnoText("cannot connect to the control socket " + socketPath, errno) + ".");
  }
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 ||
      peer.uid != ::geteuid()) {
    return fail("refusing to send anything to the control socket " + socketPath +
                ": the process listening there (pid " + std::to_string(peer.pid) +
                ") does not run as your user. Nothing was changed.");
  }
  // A helper that refuses us answers before it reads: its answer is read even
  // when the send fails.
  const bool sent = sendAll(fd.get(), std::string(request) + "\n");
  const int sendErr = errno;
  // The helper may wait on a keyring prompt while it forgets a profile.
  timeval tv{};
  tv.tv_sec = 180;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto reply = receiveLine(fd.get(), 16 * 1024 * 1024);
  if (!reply) return fail("the helper did not answer: " + reply.error().message + ".");
  if (reply->empty() && !sent) return fail(errnoText("cannot send to the helper", sendErr) + ".");
  if (reply->empty()) return fail("the helper closed the connection without an answer.");
  return trustAsk{false, std::move(*reply)};
}

}  // namespace lumora
