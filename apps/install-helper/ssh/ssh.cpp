#include "ssh/ssh.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/fd.h"
#include "base/json.h"
#include "base/text.h"

namespace lumora {

namespace {

using steadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// ---- client settings shared by the probe and the login -----------------------

// Offered in this order; the router uses the first one it has a key for, so
// the order decides which key is fingerprinted and pinned. libssh drops the
// names it cannot offer (the certificate forms and ssh-dss) and keeps the order
// of the rest.
constexpr const char* kHostKeyAlgorithms =
    "rsa-sha2-256-cert-v01@openssh.com,"
    "rsa-sha2-512-cert-v01@openssh.com,"
    "ssh-rsa-cert-v01@openssh.com,"
    "ssh-dss-cert-v01@openssh.com,"
    "ecdsa-sha2-nistp256-cert-v01@openssh.com,"
    "ecdsa-sha2-nistp384-cert-v01@openssh.com,"
    "ecdsa-sha2-nistp521-cert-v01@openssh.com,"
    "ssh-ed25519-cert-v01@openssh.com,"
    "ecdsa-sha2-nistp256,"
    "ecdsa-sha2-nistp384,"
    "ecdsa-sha2-nistp521,"
    "rsa-sha2-256,"
    "rsa-sha2-512,"
    "ssh-rsa,"
    "ssh-dss,"
    "ssh-ed25519";

// Key exchange, ciphers and MACs: the library's default lists in their order,
// then the legacy algorithms that older router firmware still needs, last, so
// that a server that has anything better negotiates exactly what it would
// without them. 1024-bit groups (diffie-hellman-group1-sha1) stay refused.
constexpr const char* kKeyExchanges =
    "curve25519-sha256,curve25519-sha256@libssh.org,"
    "ecdh-sha2-nistp256,ecdh-sha2-nistp384,ecdh-sha2-nistp521,"
    "diffie-hellman-group18-sha512,diffie-hellman-group16-sha512,"
    "diffie-hellman-group-exchange-sha256,"
    "diffie-hellman-group14-sha256,"
    "diffie-hellman-group14-sha1";
constexpr const char* kCiphers =
    "chacha20-poly1305@openssh.com,"
    "aes256-gcm@openssh.com,aes128-gcm@openssh.com,"
    "aes256-ctr,aes192-ctr,aes128-ctr,"
    "aes256-cbc,aes192-cbc,aes128-cbc";
constexpr const char* kMacs =
    "hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com,"
    "hmac-sha2-256,hmac-sha2-512,"
    "hmac-sha1";

constexpr const char* kUser = "root";
// The whole SSH exchange after the TCP connection (banner, key exchange,
// password), so that a peer that accepts and then stays silent cannot hold a
// probe or a login.
constexpr milliseconds kExchangeLimit{8000};
// What the caller of dialSSH gets as the per-call limit of the session.
constexpr milliseconds kSessionCallLimit{30000};
// Dead-peer detection on the socket, for long installs.
constexpr int kKeepIdleSeconds = 10;
constexpr int kKeepIntervalSeconds = 5;
constexpr int kKeepCount = 3;
// Keepalive probes alone would notice a silent dead peer after 10 + 3 * 5 s;
// this bounds the time that sent data may stay unacknowledged, and, being set,
// also ends a keepalive wait. Thirty seconds is long on a LAN.
constexpr unsigned kUserTimeoutMs = 30000;

dialError networkError(std::string message) { return {dialFailure::network, std::move(message)}; }
dialError protocolError(std::string message) { return {dialFailure::protocol, std::move(message)}; }

Status setIntOption(int fd, int level, int name, int value, const char* what) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) {
    return fail(std::string("set ") + what + ": " + errnoText(errno));
  }
  return {};
}

// Keepalive and a limit on unacknowledged data, so that a router that dies
// during a long install ends the session's calls with a socket error. SSH
// writes small packets back to back (key exchange, auth, channel requests);
// without TCP_NODELAY each one after the first waits for the router's delayed
// ACK.
Status tuneSocket(int fd) {
  if (auto s = setIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1, "TCP_NODELAY"); !s) return s;
  if (auto s = setIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE"); !s) return s;
  if (auto s = setIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepIdleSeconds, "TCP_KEEPIDLE"); !s)
    return s;
  if (auto s = setIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepIntervalSeconds, "TCP_KEEPINTVL");
      !s)
    return s;
  if (auto s = setIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT, kKeepCount, "TCP_KEEPCNT"); !s) return s;
  return setIntOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(kUserTimeoutMs),
                      "TCP_USER_TIMEOUT");
}

milliseconds remainingUntil(steadyClock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - steadyClock::now());
  return std::max(left, milliseconds{0});
}

// One non-blocking connect to `ai`, waited on until `deadline`. Gives a
// connected blocking socket.
std::expected<uniqueFd, dialError> connectOne(const addrinfo& ai,
                                              steadyClock::time_point deadline) {
  uniqueFd fd(
      ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol));
  if (fd.get() < 0) return std::unexpected(networkError("socket: " + errnoText(errno)));
  if (auto s = tuneSocket(fd.get()); !s) return std::unexpected(networkError(s.error().message));

  if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(networkError("connect: " + errnoText(errno)));
    for (;;) {
      milliseconds left = remainingUntil(deadline);
      if (left.count() == 0)
        return std::unexpected(networkError("connect: " + errnoText(ETIMEDOUT)));
      pollfd p{fd.get(), POLLOUT, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(networkError("poll: " + errnoText(errno)));
      if (n == 0) continue;  // the deadline check above ends the wait
      break;
    }
    int soError = 0;
    socklen_t len = sizeof soError;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soError, &len) != 0) {
      return std::unexpected(networkError("connect: " + errnoText(errno)));
    }
    if (soError != 0) return std::unexpected(networkError("connect: " + errnoText(soError)));
  }

  // libssh polls before it reads, and its own sockets are blocking once
  // connected; match that.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(networkError("fcntl: " + errnoText(errno)));
  }
  return fd;
}

// Resolves `target` as a host name or address literal, port 22, and connects
// to its addresses in turn within `timeout` in all.
std::expected<uniqueFd, dialError> connectTCP(const std::string& target, milliseconds timeout,
                                              std::string* numericHost) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // The resolver reads a C string: a text with NUL inside would be dialled as
  // its head, a host other than the one named (and pinned) by the whole text.
  if (target.find('\0') != std::string::npos) {
    return std::unexpected(
        networkError("resolve " + json::quote(target) + ": not a host name or address"));
  }
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(target.c_str(), "22", &hints, &list);
  if (rc != 0) {
    std::string why = rc == EAI_SYSTEM ? errnoText(errno) : ::gai_strerror(rc);
    return std::unexpected(networkError("resolve " + target + ": " + why));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(list, &::freeaddrinfo);

  auto deadline = steadyClock::now() + timeout;
  dialError last = networkError("resolve " + target + ": no address");
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    auto fd = connectOne(*ai, deadline);
    if (fd) {
      char host[NI_MAXHOST] = {};
      if (::getnameinfo(ai->ai_addr, ai->ai_addrlen, host, sizeof host, nullptr, 0,
                        NI_NUMERICHOST) == 0) {
        *numericHost = host;
      }
      return fd;
    }
    last = std::move(fd.error());
  }
  return std::unexpected(std::move(last));
}

// Sets the session's per-call limit (SSH_OPTIONS_TIMEOUT + _USEC).
bool setCallLimit(ssh_session session, milliseconds limit) {
  long seconds = static_cast<long>(limit.count() / 1000);
  long micros = static_cast<long>((limit.count() % 1000) * 1000);
  return ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &seconds) == SSH_OK &&
         ssh_options_set(session, SSH_OPTIONS_TIMEOUT_USEC, &micros) == SSH_OK;
}

// The client settings that every dial uses; nothing outside the helper (the
// user's ssh_config or known_hosts) may change them.
std::optional<std::string> applyAlgorithms(ssh_session session, const std::string& hostKeys) {
  if (ssh_options_set(session, SSH_OPTIONS_HOSTKEYS, hostKeys.c_str()) != SSH_OK)
    return "host-key algorithms";
  if (ssh_options_set(session, SSH_OPTIONS_KEY_EXCHANGE, kKeyExchanges) != SSH_OK)
    return "key exchange algorithms";
  if (ssh_options_set(session, SSH_OPTIONS_CIPHERS_C_S, kCiphers) != SSH_OK ||
      ssh_options_set(session, SSH_OPTIONS_CIPHERS_S_C, kCiphers) != SSH_OK)
    return "ciphers";
  if (ssh_options_set(session, SSH_OPTIONS_HMAC_C_S, kMacs) != SSH_OK ||
      ssh_options_set(session, SSH_OPTIONS_HMAC_S_C, kMacs) != SSH_OK)
    return "MACs";
  return std::nullopt;
}

std::optional<std::string> applyClientSettings(ssh_session session, const std::string& numericHost,
                                               const std::string& hostKeys) {
  int noLog = SSH_LOG_NOLOG;
  int noConfig = 0;
  if (ssh_options_set(session, SSH_OPTIONS_LOG_VERBOSITY, &noLog) != SSH_OK) return "log verbosity";
  if (ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &noConfig) != SSH_OK)
    return "process config";
  if (ssh_options_set(session, SSH_OPTIONS_KNOWNHOSTS, "/dev/null") != SSH_OK) return "known hosts";
  if (ssh_options_set(session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") != SSH_OK)
    return "global known hosts";
  // Only names libssh's error texts; the socket is already connected.
  if (!numericHost.empty() &&
      ssh_options_set(session, SSH_OPTIONS_HOST, numericHost.c_str()) != SSH_OK) {
    return "host";
  }
  if (ssh_options_set(session, SSH_OPTIONS_USER, kUser) != SSH_OK) return "user";
  return applyAlgorithms(session, hostKeys);
}

// The presented host key's fingerprint, "SHA256:" + unpadded base64, and its
// type in *type.
Result<std::string> serverFingerprint(ssh_session session, std::string* type) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(session, &key) != SSH_OK || key == nullptr) {
    return fail("no server host key");
  }
  std::unique_ptr<ssh_key_struct, decltype(&ssh_key_free)> keyGuard(key, &ssh_key_free);
  const char* typeName = ssh_key_type_to_char(ssh_key_type(key));
  *type = typeName != nullptr ? typeName : "";
  unsigned char* hash = nullptr;
  size_t hashLen = 0;
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hashLen) != 0 ||
      hash == nullptr) {
    return fail("host key hash");
  }
  char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hashLen);
  ssh_clean_pubkey_hash(&hash);
  if (text == nullptr) return fail("host key fingerprint");
  std::string fingerprint(text);
  ssh_string_free_char(text);
  return fingerprint;
}

std::string sessionError(ssh_session session, const char* step) {
  const char* text = ssh_get_error(session);
  std::string message = std::string("ssh ") + step;
  if (text != nullptr && *text != '\0') message += ": " + std::string(text);
  return message;
}

}  // namespace

void sshSessionDeleter::operator()(ssh_session_struct* session) const {
  if (session == nullptr) return;
  // dialSSH hands libssh its own socket (SSH_OPTIONS_FD). ssh_disconnect
  // leaves such a socket open, so it is closed here; when libssh has already
  // closed it after a socket error, ssh_get_fd gives no descriptor.
  socket_t fd = ssh_get_fd(session);
  ssh_disconnect(session);
  ssh_free(session);
  if (fd != SSH_INVALID_SOCKET) ::close(fd);
}

hostKeyCheck captureFingerprintCallback(std::string* out) {
  return [out](const std::string& fingerprint) -> Status {
    if (out != nullptr) *out = fingerprint;
    return {};
  };
}

std::string sshAddress(const std::string& target) {
  if (target.find(':') != std::string::npos) return "[" + target + "]:22";
  return target + ":22";
}

namespace {

// Whether a failed ssh_connect ended because the peer, having spoken SSH,
// closed or reset the connection before showing its host key: what a server
// does when it aborts during the key exchange.
bool peerLeftDuringKeyExchange(ssh_session session) {
  if (ssh_get_serverbanner(session) == nullptr) return false;
  std::string text = ssh_get_error(session);
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text.find("socket error: disconnected") != std::string::npos ||
         text.find("connection reset") != std::string::npos;
}

// One try of the handshake, offering the host-key algorithms `hostKeys`.
// *peerLeft tells whether the peer closed the connection during the key
// exchange. With `onlyKey` set, a key other than that one is not judged at
// all: the try fails as *otherKeySeen, before the check.
sshDialOutcome handshakeOnce(const std::string& target, milliseconds connectTimeout,
                             const hostKeyCheck& check, const std::string& hostKeys,
                             const std::string* onlyKey, steadyClock::time_point* exchangeDeadline,
                             bool* peerLeft, bool* otherKeySeen) {
  sshDialOutcome outcome;
  auto fail_ = [&outcome](dialError error) -> sshDialOutcome {
    outcome.session.reset();
    outcome.error = std::move(error);
    return std::move(outcome);
  };

  std::string numericHost;
  auto fd = connectTCP(target, connectTimeout, &numericHost);
  if (!fd) return fail_(std::move(fd.error()));
  *exchangeDeadline = steadyClock::now() + kExchangeLimit;

  ssh_session raw = ssh_new();
  if (raw == nullptr) return fail_(protocolError("ssh: cannot create a session"));
  socket_t sock = fd->get();
  if (ssh_options_set(raw, SSH_OPTIONS_FD, &sock) != SSH_OK) {
    ssh_free(raw);
    return fail_(protocolError("ssh: cannot set the socket"));
  }
  outcome.session.reset(raw);
  if (auto bad = applyClientSettings(raw, numericHost, hostKeys)) {
    return fail_(protocolError("ssh: cannot set " + *bad));
  }
  milliseconds left = remainingUntil(*exchangeDeadline);
  if (left.count() == 0 || !setCallLimit(raw, left))
    return fail_(protocolError("ssh: cannot set the time limit"));

  // ssh_connect takes the socket into the session; from then on the session's
  // deleter closes it (or libssh has, after a socket error).
  fd->release();
  if (ssh_connect(raw) != SSH_OK) {
    *peerLeft = peerLeftDuringKeyExchange(raw);
    return fail_(protocolError(sessionError(raw, "handshake")));
  }

  std::string keyType;
  auto fingerprint = serverFingerprint(raw, &keyType);
  if (!fingerprint) return fail_(protocolError("ssh: " + fingerprint.error().message));
  if (onlyKey != nullptr && *fingerprint != *onlyKey) {
    *otherKeySeen = true;
    return fail_(protocolError("ssh: another host key than the pinned one, of another type"));
  }
  outcome.observedFingerprint = *fingerprint;
  outcome.observedKeyType = std::move(keyType);
  // The key is judged before any password leaves this process.
  if (check) {
    if (auto verdict = check(*fingerprint); !verdict) {
      return fail_(dialError{dialFailure::hostKeyRejected, verdict.error().message});
    }
  }
  return outcome;
}

// Whether a pin may be of RSA: an RSA pin, or one whose type is not known.
bool pinMayBeRsa(const hostKeyPin& pin) {
  return !pin.fingerprint.empty() && (pin.keyType.empty() || pin.keyType == "ssh-rsa");
}

// TCP, the key exchange and the host-key check, with the exchange limit set on
// the session. Gives the session in `outcome.session` (not yet authenticated)
// or the error; `outcome.observedFingerprint` is set once a key was seen.
//
// A peer that leaves during the key exchange is tried once more with the same
// algorithms: a reset on the way must not change which key is asked for.
// Some servers list RSA signatures among their host-key algorithms without
// holding an RSA key, and abort the key exchange when the client picks one;
// a peer that leaves twice is tried once more without the RSA names. That try
// leaves out the pinned key's type when the pin may be RSA: a key it shows is
// then taken only when it is the pinned one; any other gives the first try's
// failure, never a mismatch. The probe and the login both come here, so the
// key that is pinned is the key logged in to.
sshDialOutcome handshake(const std::string& target, milliseconds connectTimeout,
                         const hostKeyCheck& check, const hostKeyPin& pin,
                         steadyClock::time_point* exchangeDeadline) {
  const std::string order = hostKeyAlgorithmOrder(pin.keyType, false);
  bool peerLeft = false;
  bool otherKeySeen = false;
  sshDialOutcome first = handshakeOnce(target, connectTimeout, check, order, nullptr,
                                       exchangeDeadline, &peerLeft, &otherKeySeen);
  if (!first.error || !peerLeft) return first;
  peerLeft = false;
  sshDialOutcome again = handshakeOnce(target, connectTimeout, check, order, nullptr,
                                       exchangeDeadline, &peerLeft, &otherKeySeen);
  if (!again.error || !peerLeft || pin.keyType == "ssh-rsa") return again;
  const std::string* onlyKey = pinMayBeRsa(pin) ? &pin.fingerprint : nullptr;
  bool ignored = false;
  sshDialOutcome withoutRsa =
      handshakeOnce(target, connectTimeout, check, hostKeyAlgorithmOrder(pin.keyType, true),
                    onlyKey, exchangeDeadline, &ignored, &otherKeySeen);
  // A try without RSA that saw no key, or not the pinned one, tells less than
  // the first failure.
  if (withoutRsa.error && (otherKeySeen || withoutRsa.observedFingerprint.empty())) return first;
  return withoutRsa;
}

// ---- the password ------------------------------------------------------------------

dialError passwordRefused() {
  return {dialFailure::authRejected, "ssh authentication: password refused"};
}

std::optional<dialError> authOutcome(ssh_session session, int rc) {
  if (rc == SSH_AUTH_SUCCESS) return std::nullopt;
  if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) return passwordRefused();
  return protocolError(sessionError(session, "authentication"));
}

// The server's questions answered with the password: prompts without echo
// only, the password given once (one question in one round), a bounded number
// of rounds. Rounds without questions (servers send one after the password)
// are answered empty.
std::optional<dialError> keyboardInteractive(ssh_session session, const std::string& password) {
  constexpr int kMaxRounds = 4;
  bool answered = false;
  int rc = ssh_userauth_kbdint(session, nullptr, nullptr);
  for (int round = 0; rc == SSH_AUTH_INFO; ++round) {
    if (round == kMaxRounds) return passwordRefused();
    const int prompts = ssh_userauth_kbdint_getnprompts(session);
    if (prompts > 0) {
      char echo = 0;
      if (answered || prompts != 1 || ssh_userauth_kbdint_getprompt(session, 0, &echo) == nullptr ||
          echo != 0) {
        return dialError{dialFailure::authRejected,
                         "ssh authentication: the router asks more than the password"};
      }
      if (ssh_userauth_kbdint_setanswer(session, 0, password.c_str()) != 0)
        return protocolError(sessionError(session, "authentication"));
      answered = true;
    }
    rc = ssh_userauth_kbdint(session, nullptr, nullptr);
  }
  return authOutcome(session, rc);
}

// Logs in as root with the password: by the password method where the server
// offers it, otherwise by keyboard-interactive where it offers that. The
// methods are asked first (the "none" request), so that the password is sent
// once, by one method. Nothing when logged in.
// *passwordChecked is false when the server let the client in by "none".
std::optional<dialError> authenticate(ssh_session session, const std::string& password,
                                      bool* passwordChecked) {
  const int none = ssh_userauth_none(session, nullptr);
  if (none == SSH_AUTH_SUCCESS) {
    *passwordChecked = false;
    return std::nullopt;
  }
  if (none != SSH_AUTH_DENIED && none != SSH_AUTH_PARTIAL)
    return protocolError(sessionError(session, "authentication"));
  const int methods = ssh_userauth_list(session, nullptr);
  if ((methods & SSH_AUTH_METHOD_PASSWORD) != 0)
    return authOutcome(session, ssh_userauth_password(session, nullptr, password.c_str()));
  if ((methods & SSH_AUTH_METHOD_INTERACTIVE) != 0) return keyboardInteractive(session, password);
  return dialError{dialFailure::authRejected,
                   "ssh authentication: the router offers no password login"};
}

}  // namespace

sshDialOutcome dialSSH(const std::string& target, const std::string& password,
                       std::chrono::milliseconds connectTimeout, const hostKeyCheck& check,
                       const hostKeyPin& pin) {
  // libssh takes the password as a C string: one with NUL inside would be
  // offered cut short, a password other than the one given. It is not sent.
  if (password.find('\0') != std::string::npos) {
    sshDialOutcome refused;
    refused.error =
        dialError{dialFailure::authRejected, "ssh authentication: the password contains NUL"};
    return refused;
  }
  steadyClock::time_point exchangeDeadline;
  sshDialOutcome outcome = handshake(target, connectTimeout, check, pin, &exchangeDeadline);
  if (outcome.error) return outcome;
  auto fail_ = [&outcome](dialError error) -> sshDialOutcome {
    outcome.session.reset();
    outcome.error = std::move(error);
    return std::move(outcome);
  };
  ssh_session raw = outcome.session.get();

  milliseconds left = remainingUntil(exchangeDeadline);
  if (left.count() == 0) return fail_(protocolError("ssh authentication: timed out"));
  if (!setCallLimit(raw, left)) return fail_(protocolError("ssh: cannot set the time limit"));
  if (auto refused = authenticate(raw, password, &outcome.passwordChecked))
    return fail_(std::move(*refused));

  if (!setCallLimit(raw, kSessionCallLimit))
    return fail_(protocolError("ssh: cannot set the time limit"));
  ssh_set_blocking(raw, 1);
  return outcome;
}

sshDialOutcome probeHostKey(const std::string& target, std::chrono::milliseconds connectTimeout,
                            const hostKeyPin& pin) {
  steadyClock::time_point exchangeDeadline;
  sshDialOutcome outcome = handshake(target, connectTimeout, captureFingerprintCallback(nullptr),
                                     pin, &exchangeDeadline);
  // Nothing after the key exchange: the deleter sends the disconnect.
  outcome.session.reset();
  return outcome;
}

std::string hostKeyAlgorithmOrder(std::string_view pinnedKeyType, bool withoutRsa) {
  // The algorithm names that sign with a key of the pinned type.
  auto ofPinnedType = [&](std::string_view name) {
    if (pinnedKeyType == "ssh-rsa")
      return name == "rsa-sha2-256" || name == "rsa-sha2-512" || name == "ssh-rsa";
    return !pinnedKeyType.empty() && name == pinnedKeyType;
  };
  std::string first;
  std::string rest;
  std::string_view names = kHostKeyAlgorithms;
  while (!names.empty()) {
    const size_t comma = names.find(',');
    const std::string_view name = names.substr(0, comma);
    names = comma == std::string_view::npos ? std::string_view{} : names.substr(comma + 1);
    if (withoutRsa && name.find("rsa") != std::string_view::npos) continue;
    std::string& into = ofPinnedType(name) ? first : rest;
    if (!into.empty()) into += ',';
    into += name;
  }
  if (first.empty()) return rest;
  return rest.empty() ? first : first + "," + rest;
}

// ---- the host-key judgement ------------------------------------------------------

hostKeyVerdict judgeHostKey(std::string_view pin, std::string_view presented) {
  if (pin.empty()) return hostKeyVerdict::fresh;
  return pin == presented ? hostKeyVerdict::trusted : hostKeyVerdict::mismatch;
}

std::string_view hostKeyVerdictText(hostKeyVerdict verdict) {
  switch (verdict) {
    case hostKeyVerdict::fresh:
      return "new";
    case hostKeyVerdict::trusted:
      return "trusted";
    case hostKeyVerdict::mismatch:
      break;
  }
  return "mismatch";
}

}  // namespace lumora
