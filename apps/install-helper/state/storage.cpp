#include "state/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "base/fd.h"
#include "base/json.h"
#include "base/text.h"

namespace lumora {
namespace {

constexpr const char* kStateFileName = "helper-state.json";

// "op path: reason", the reason in lower case ("open /x: no such file or directory").
std::string systemError(const std::string& op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] += 'a' - 'A';
  return op + " " + path + ": " + reason;
}

// ---- the state document ---------------------------------------------------

void writeHost(json::writer& w, const trustedHostRecord& host) {
  w.beginObject();
  w.key("fingerprint").string(host.fingerprint);
  w.key("trustedAt").string(formatInstant(host.trustedAt));
  if (host.lastSeenAt) w.key("lastSeenAt").string(formatInstant(*host.lastSeenAt));
  if (!host.keyType.empty()) w.key("keyType").string(host.keyType);
  w.endObject();
}

std::string_view jsonKind(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "a boolean";
    case boost::json::kind::string:
      return "a string";
    case boost::json::kind::array:
      return "an array";
    case boost::json::kind::object:
      return "an object";
    default:
      return "a number";
  }
}

Error wrongType(const std::string& where, std::string_view expected, const boost::json::value& v) {
  return Error{"helper-state.json: " + where + ": expected " + std::string(expected) + ", found " +
               std::string(jsonKind(v))};
}

// A string member; null leaves `out` as it was.
Status readString(const boost::json::value& v, const std::string& where, std::string& out) {
  if (!json::readString(v, out)) return std::unexpected(wrongType(where, "a string", v));
  return {};
}

// Instants outside what the store can hold (about 1678 to 2261 in UTC) are
// refused by the reader, so what loads can always be written and loaded again.
Result<instant> readInstant(const boost::json::value& v, const std::string& where) {
  if (!v.is_string()) return std::unexpected(wrongType(where, "an RFC 3339 time", v));
  const std::string_view text = v.get_string();
  auto t = parseInstant(text);
  if (!t) return fail("helper-state.json: " + where + ": " + t.error().message);
  return *t;
}

Result<credentialProfile> readProfile(const boost::json::value& v, const std::string& where) {
  credentialProfile p;
  if (v.is_null()) return p;
  if (!v.is_object()) return std::unexpected(wrongType(where, "an object", v));
  for (const auto& member : v.get_object()) {
    const std::string_view f =
        json::matchMember(member.key(), {"id", "label", "username", "lastUsedAt"});
    if (f.empty()) continue;
    const std::string at = where + "." + std::string(f);
    Status st;
    if (f == "id") {
      st = readString(member.value(), at, p.id);
    } else if (f == "label") {
      st = readString(member.value(), at, p.label);
    } else if (f == "username") {
      st = readString(member.value(), at, p.username);
    } else if (member.value().is_null()) {
      p.lastUsedAt.reset();
    } else {
      auto t = readInstant(member.value(), at);
      if (!t) return std::unexpected(t.error());
      p.lastUsedAt = *t;
    }
    if (!st) return std::unexpected(st.error());
  }
  return p;
}

Result<trustedHostRecord> readHost(const boost::json::value& v, const std::string& where) {
  trustedHostRecord h;
  if (v.is_null()) return h;
  if (!v.is_object()) return std::unexpected(wrongType(where, "an object", v));
  for (const auto& member : v.get_object()) {
    const std::string_view f =
        json::matchMember(member.key(), {"fingerprint", "trustedAt", "lastSeenAt", "keyType"});
    if (f.empty()) continue;
    const std::string at = where + "." + std::string(f);
    if (f == "fingerprint" || f == "keyType") {
      auto st = readString(member.value(), at, f == "keyType" ? h.keyType : h.fingerprint);
      if (!st) return std::unexpected(st.error());
    } else if (member.value().is_null()) {
      if (f == "lastSeenAt") h.lastSeenAt.reset();  // a null trustedAt leaves it as it was
    } else {
      auto t = readInstant(member.value(), at);
      if (!t) return std::unexpected(t.error());
      if (f == "trustedAt") {
        h.trustedAt = *t;
      } else {
        h.lastSeenAt = *t;
      }
    }
  }
  return h;
}

// ---- writing the file -----------------------------------------------------

// A new version of a file, written and flushed beside it under a temporary
// name, not yet in place: everything that can run out of space is done.
// Dropped without `place`, it leaves no trace.
class pendingFile {
 public:
  static Result<pendingFile> write(const std::string& path, std::string_view bytes);
  pendingFile(pendingFile&& other) noexcept
      : path_(std::move(other.path_)), tmp_(std::exchange(other.tmp_, {})) {}
  pendingFile(const pendingFile&) = delete;
  pendingFile& operator=(const pendingFile&) = delete;
  ~pendingFile() {
    if (!tmp_.empty()) ::unlink(tmp_.c_str());
  }

  // Renames it over the file, so that a reader sees either the old file or
  // the new one whole.
  Status place();

 private:
  pendingFile(std::string path, std::string tmp) : path_(std::move(path)), tmp_(std::move(tmp)) {}

  std::string path_;
  std::string tmp_;  // empty once placed
};

// Mode 0600, or the old file's permission bits.
Result<pendingFile> pendingFile::write(const std::string& path, std::string_view bytes) {
  mode_t mode = 0600;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;

  std::string tmp = path + ".tmp-XXXXXX";
  uniqueFd file(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!file) return fail(systemError("create", tmp, errno));
  pendingFile pending(path, tmp);
  if (::fchmod(file.get(), mode) != 0) return fail(systemError("chmod", tmp, errno));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(file.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(systemError("write", tmp, errno));
    done += static_cast<size_t>(n);
  }
  if (::fsync(file.get()) != 0) return fail(systemError("sync", tmp, errno));
  if (file.close() != 0) return fail(systemError("close", tmp, errno));
  return pending;
}

Status pendingFile::place() {
  // The version being replaced stays as "<path>.old", for the user to go
  // back to (a hard link: no copy, and the file itself is never missing).
  const std::string previous = path_ + ".old";
  ::unlink(previous.c_str());
  // None yet, or no links here: then no copy is kept.
  [[maybe_unused]] const int linked = ::link(path_.c_str(), previous.c_str());
  if (::rename(tmp_.c_str(), path_.c_str()) != 0) return fail(systemError("rename", tmp_, errno));
  tmp_.clear();
  // Make the rename itself durable; the new file is in place either way.
  const uniqueFd dir(::open(std::filesystem::path(path_).parent_path().c_str(),
                            O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
  return {};
}

}  // namespace

Status makeDirectories(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(systemError("mkdir", dir, ENOTDIR));
  }
  const std::filesystem::path p(dir);
  const auto parent = p.parent_path();
  if (!parent.empty() && parent != p) {
    auto made = makeDirectories(parent.string());
    if (!made) return made;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    const int err = errno;
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(systemError("mkdir", dir, err));
  }
  return {};
}

// ---- the state document ---------------------------------------------------

std::string encodeStateDocument(const std::optional<std::vector<credentialProfile>>& profiles,
                                const std::map<std::string, trustedHostRecord>& hosts) {
  json::writer w(2);
  w.beginObject();
  w.key("credentialProfiles");
  if (profiles) {
    w.beginArray();
    for (const auto& p : *profiles) writeProfile(w, p);
    w.endArray();
  } else {
    w.null();
  }
  w.key("trustedHosts").beginObject();
  for (const auto& [address, host] : hosts) {  // std::map: ascending byte order
    w.key(address);
    writeHost(w, host);
  }
  w.endObject();
  w.endObject();
  return w.take();
}

Result<stateDocument> decodeStateDocument(std::string_view text) {
  boost::json::error_code ec;
  const boost::json::value root = json::parseLenient(text, 10000, ec);
  if (ec) return fail("helper-state.json: " + ec.message());
  if (!root.is_object()) return std::unexpected(wrongType("document", "an object", root));

  stateDocument doc;
  for (const auto& member : root.get_object()) {
    const std::string_view f =
        json::matchMember(member.key(), {"credentialProfiles", "trustedHosts"});
    if (f.empty()) continue;
    const boost::json::value& v = member.value();
    if (f == "credentialProfiles") {
      if (v.is_null()) {
        doc.profiles.reset();
        continue;
      }
      if (!v.is_array()) return std::unexpected(wrongType(std::string(f), "an array", v));
      std::vector<credentialProfile> list;
      for (size_t i = 0; i < v.get_array().size(); ++i) {
        auto p = readProfile(v.get_array()[i], std::string(f) + "[" + std::to_string(i) + "]");
        if (!p) return std::unexpected(p.error());
        list.push_back(std::move(*p));
      }
      doc.profiles = std::move(list);
    } else {
      if (v.is_null()) {
        doc.hosts.clear();
        continue;
      }
      if (!v.is_object()) return std::unexpected(wrongType(std::string(f), "an object", v));
      for (const auto& host : v.get_object()) {
        auto h = readHost(host.value(), std::string(f) + "[" + json::quote(host.key()) + "]");
        if (!h) return std::unexpected(h.error());
        doc.hosts[json::coerceUTF8(host.key())] = std::move(*h);
      }
    }
  }
  return doc;
}

namespace {

// What a user can do about a state file that does not load.
std::string stateFileAdvice(const std::string& path) {
  const std::string previous = path + ".old";
  struct stat st {};
  std::string advice;
  if (::stat(previous.c_str(), &st) == 0) {
    advice = "To go back to the version before the last change, run: cp -p " +
             shellQuote(previous) + " " + shellQuote(path) + "; or, to";
  } else {
    advice = "To";
  }
  return advice + " start with no pinned keys and no saved profiles, run: mv " + shellQuote(path) +
         " " + shellQuote(path + ".broken") + " (their keyring items stay).";
}

}  // namespace

Result<stateDocument> readStateFile(const std::string& path) {
  // Not blocking: a FIFO in the file's place must not hold the open (or the read).
  const uniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file) {
    if (errno == ENOENT) return stateDocument{std::vector<credentialProfile>{}, {}};
    return fail(systemError("open", path, errno));
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return fail(systemError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) {
    return fail("the state file " + path + " is not a regular file. " + stateFileAdvice(path));
  }
  auto tooLarge = [&] {
    return fail("the state file " + path + " is larger than " +
                std::to_string(kMaxStateFileBytes >> 20) + " MiB. " + stateFileAdvice(path));
  };
  if (st.st_size > static_cast<off_t>(kMaxStateFileBytes)) return tooLarge();
  std::string content;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(systemError("read", path, errno));
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
    if (content.size() > kMaxStateFileBytes) return tooLarge();  // it grew while read
  }
  auto doc = decodeStateDocument(content);
  if (doc) return doc;
  std::string reason = doc.error().message;
  const std::string name = std::string(kStateFileName) + ": ";
  if (reason.starts_with(name)) reason.erase(0, name.size());
  return fail("the state file " + path + " cannot be read: " + reason + ". " +
              stateFileAdvice(path));
}

void sortProfiles(std::vector<credentialProfile>& profiles) {
  std::sort(profiles.begin(), profiles.end(),
            [](const credentialProfile& a, const credentialProfile& b) {
              if (a.lastUsedAt && b.lastUsedAt) return *a.lastUsedAt > *b.lastUsedAt;
              if (a.lastUsedAt || b.lastUsedAt) return a.lastUsedAt.has_value();
              return a.label < b.label;
            });
}

// ---- the store ------------------------------------------------------------

instant nowUTC() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

helperStateStore::helperStateStore(std::string dataDir, std::shared_ptr<secretStore> secrets,
                                   instantClock now)
    : dataDir_(std::move(dataDir)),
      secrets_(std::move(secrets)),
      now_(std::move(now)),
      committed_(std::make_shared<const stateDocument>(
          stateDocument{std::vector<credentialProfile>{}, {}})) {}

namespace {

// Temporary files of writes that a kill cut short between write and rename
// ("helper-state.json.tmp-XXXXXX"): nothing reads them, so they go at start.
void removeAbandonedWrites(const std::string& dataDir) {
  std::error_code ec;
  const std::string prefix = std::string(kStateFileName) + ".tmp-";
  for (const auto& entry : std::filesystem::directory_iterator(dataDir, ec)) {
    const std::string name = entry.path().filename().string();
    std::error_code typeError;
    if (name.starts_with(prefix) && entry.is_regular_file(typeError) &&
        !entry.is_symlink(typeError)) {
      std::filesystem::remove(entry.path(), typeError);  // a file that stays is harmless
    }
  }
}

}  // namespace

Result<std::unique_ptr<helperStateStore>> newHelperStateStore(const std::string& dataDir,
                                                              std::shared_ptr<secretStore> secrets,
                                                              instantClock now) {
  // Paths reach the system as C strings; one cut at a NUL names another place.
  if (dataDir.find('\0') != std::string::npos) {
    return fail("data directory " + json::quote(dataDir) + ": contains NUL");
  }
  auto made = makeDirectories(dataDir);
  if (!made) return std::unexpected(made.error());
  removeAbandonedWrites(dataDir);
  std::unique_ptr<helperStateStore> store(
      new helperStateStore(dataDir, std::move(secrets), std::move(now)));
  auto loaded = store->load();
  if (!loaded) return std::unexpected(loaded.error());
  return store;
}

std::string helperStateStore::statePath() const {
  return (std::filesystem::path(dataDir_) / kStateFileName).lexically_normal().string();
}

Status helperStateStore::load() {
  auto doc = readStateFile(statePath());
  if (!doc) return std::unexpected(doc.error());
  committed_.store(std::make_shared<const stateDocument>(std::move(*doc)));
  return {};
}

std::shared_ptr<const stateDocument> helperStateStore::committed() const {
  return committed_.load();
}

Status helperStateStore::commit(stateDocument next) {
  auto pending = pendingFile::write(statePath(), encodeStateDocument(next.profiles, next.hosts));
  if (!pending) return std::unexpected(pending.error());
  if (auto placed = pending->place(); !placed) return placed;
  committed_.store(std::make_shared<const stateDocument>(std::move(next)));
  return {};
}

namespace {

// The first profile of `doc` whose id is `id`, or null.
template <typename Doc>
auto findProfile(Doc& doc, const std::string& id) -> decltype(&doc.profiles->front()) {
  if (!doc.profiles) return nullptr;
  for (auto& p : *doc.profiles) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

std::vector<credentialProfile> sortedProfiles(const stateDocument& doc) {
  std::vector<credentialProfile> out = doc.profiles.value_or(std::vector<credentialProfile>{});
  sortProfiles(out);
  return out;
}

// Puts the keyring item of `key` back as it was: `previous` is its old
// secret, none when it had no item.
void restoreSecret(secretStore& secrets, const std::string& key,
                   const std::optional<std::string>& previous) {
  if (previous) {
    (void)secrets.Set(key, *previous);
  } else {
    (void)secrets.Clear(key);
  }
}

// The secret of `key` now: a value, none when there is no item, or the error.
Result<std::optional<std::string>> currentSecret(secretStore& secrets, const std::string& key) {
  auto value = secrets.Get(key);
  if (value) return std::optional<std::string>(std::move(*value));
  if (value.error().message == "secret not found in keyring") return std::nullopt;
  return std::unexpected(value.error());
}

}  // namespace

std::optional<std::vector<credentialProfile>> helperStateStore::tryListProfiles() {
  return listProfiles();
}

std::vector<credentialProfile> helperStateStore::listProfiles() {
  return sortedProfiles(*committed());
}

Result<profileWithPassword> helperStateStore::getProfilePassword(const std::string& id) {
  // The keyring may wait on an unlock dialog: it is asked without the lock,
  // so that pins and other changes never wait behind it.
  const auto state = committed();
  const credentialProfile* p = findProfile(*state, id);
  if (p == nullptr) return fail("credential profile " + id + " was not found");
  auto password = secrets_->Get(id);
  if (!password) return std::unexpected(password.error());
  return profileWithPassword{*p, std::move(*password)};
}

namespace {

// `doc` with the profile `id` added, or its last use refreshed; *saved is the
// profile as it is then.
stateDocument withProfileUsed(stateDocument doc, const std::string& id, const std::string& username,
                              instant now, credentialProfile* saved) {
  credentialProfile* p = findProfile(doc, id);
  if (p != nullptr) {
    p->lastUsedAt = now;
  } else {
    if (!doc.profiles) doc.profiles.emplace();
    doc.profiles->push_back(credentialProfile{id, id, username, now});
    p = &doc.profiles->back();
  }
  *saved = *p;
  return doc;
}

}  // namespace

Result<credentialProfile> helperStateStore::saveProfile(const std::string& targetIP,
                                                        const std::string& username,
                                                        const std::string& password) {
  const std::string id = username + "@" + targetIP;
  std::lock_guard turn(keyringTurn_);
  // The file is tried first, and the keyring written only when the new file
  // fits on disk; the password goes to the keyring before the file lists the
  // profile, so a profile is never listed, or written, without its keyring
  // item. Neither lock of a pin is held meanwhile: the keyring may wait on an
  // unlock dialog.
  std::optional<std::string> previous;
  {
    std::lock_guard lock(mu_);
    credentialProfile ignored;
    const stateDocument trial = withProfileUsed(*committed(), id, username, now_(), &ignored);
    auto pending =
        pendingFile::write(statePath(), encodeStateDocument(trial.profiles, trial.hosts));
    if (!pending) return std::unexpected(pending.error());
  }  // dropped: nothing is put in place yet
  if (findProfile(*committed(), id) != nullptr) {
    auto current = currentSecret(*secrets_, id);
    if (!current) return std::unexpected(current.error());
    previous = std::move(*current);
  }
  if (auto stored = secrets_->Set(id, password); !stored) return std::unexpected(stored.error());

  std::lock_guard lock(mu_);
  credentialProfile saved;
  if (auto written = commit(withProfileUsed(*committed(), id, username, now_(), &saved));
      !written) {
    restoreSecret(*secrets_, id, previous);
    return std::unexpected(written.error());
  }
  return saved;
}

Status helperStateStore::markProfileUsed(const std::string& id) {
  std::lock_guard lock(mu_);
  stateDocument next = *committed();
  credentialProfile* p = findProfile(next, id);
  if (p == nullptr) return {};
  p->lastUsedAt = now_();
  return commit(std::move(next));
}

std::string helperStateStore::trustedFingerprint(const std::string& targetIP) {
  return pinnedKey(targetIP).fingerprint;
}

hostKeyPin helperStateStore::pinnedKey(const std::string& targetIP) {
  const auto state = committed();
  auto it = state->hosts.find(targetIP);
  if (it == state->hosts.end()) return {};
  return {it->second.fingerprint, it->second.keyType};
}

Status helperStateStore::upsertTrustedHost(const std::string& targetIP,
                                           const std::string& fingerprint,
                                           const std::string& keyType) {
  std::lock_guard lock(mu_);
  const instant now = now_();
  stateDocument next = *committed();
  next.hosts[targetIP] = trustedHostRecord{fingerprint, now, now, keyType};
  return commit(std::move(next));
}

std::map<std::string, trustedHostRecord> helperStateStore::listTrustedHosts() {
  return committed()->hosts;
}

Status helperStateStore::forgetTrustedHost(const std::string& targetIP) {
  std::lock_guard lock(mu_);
  stateDocument next = *committed();
  if (next.hosts.erase(targetIP) == 0)
    return fail("no host key is pinned for " + json::quote(targetIP));
  return commit(std::move(next));
}

Status helperStateStore::forgetProfile(const std::string& id) {
  std::lock_guard turn(keyringTurn_);
  if (findProfile(*committed(), id) == nullptr)
    return fail("credential profile " + json::quote(id) + " was not found");
  // The item goes first, without the state lock (the keyring may wait on an
  // unlock dialog); it is put back when the file without the profile cannot
  // be written.
  const std::string kept =
      "the profile is kept: its password could not be removed from the keyring: ";
  auto previous = currentSecret(*secrets_, id);
  if (!previous) return fail(kept + previous.error().message);
  if (auto cleared = secrets_->Clear(id); !cleared) return fail(kept + cleared.error().message);

  std::lock_guard lock(mu_);
  stateDocument next = *committed();
  if (next.profiles) {
    std::erase_if(*next.profiles, [&](const credentialProfile& p) { return p.id == id; });
  }
  if (auto written = commit(std::move(next)); !written) {
    restoreSecret(*secrets_, id, *previous);
    return written;
  }
  return {};
}

}  // namespace lumora
