/*
 * Holds pinned router keys and saved login profiles in memory, mirrors them in one JSON file and
 * leaves the passwords to a secret store, of which the libsecret version is at the end.
 * newHelperStateStore prepares the directory, clears leftovers and loads the file; from then on
 * memory is the master copy, and a change rewrites the whole file through persist. The mutex mu_
 * guards profiles and hosts and stays held during keyring and disk work, so changes happen one
 * after another. A password is stored before its profile is listed and removed before its profile
 * is dropped.
 */
#include "storage.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <thread>

#include "json.h"

namespace lumora {
namespace {

// Also the start of the temporary files' names, by which removeAbandonedWrites recognises them.
constexpr const char* kStateFileName = "helper-state.json";

// "op path: reason", the reason in lower case ("open /x: no such file or directory").
std::string systemError(const std::string& op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  // Only an ASCII capital at the start is changed, by adding 32: "No such file" becomes "no such
  // file".
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] += 'a' - 'A';
  return op + " " + path + ": " + reason;
}

// ---- the state document ---------------------------------------------------

void writeHost(json::writer& w, const trustedHostRecord& host) {
  w.beginObject();
  w.key("fingerprint").string(host.fingerprint);
  w.key("trustedAt").string(formatInstant(host.trustedAt));
  // An absent time is left out, not written as null; the reader leaves the field empty in both
  // cases.
  if (host.lastSeenAt) w.key("lastSeenAt").string(formatInstant(*host.lastSeenAt));
  w.endObject();
}

// Member names match a field exactly or else without regard to letter case,
// with the two non-ASCII letters that fold to ASCII ones (U+017F long s,
// U+212A Kelvin sign) counted as "s" and "k".
std::string foldName(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    // substr stops at the end of the name, so a sequence cut short there does not match and its
    // bytes are copied singly. "tru\xC5\xBFtedHosts" becomes "trustedhosts".
    if (name.substr(i, 2) == "\xC5\xBF") {
      out += 's';
      i += 2;
    } else if (name.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 3;
    } else {
      const char c = name[i++];
      // Bytes outside A to Z, including those of other non-ASCII letters, pass through unchanged.
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return out;
}

// The field of `fields` that `name` stands for, or nullptr.
const char* matchField(std::string_view name, std::initializer_list<const char*> fields) {
  // Exact names are tried against the whole list before any folding. The pointer returned is the
  // caller's own literal, so it stays valid after the list is gone.
  for (const char* f : fields) {
    if (name == f) return f;
  }
  const std::string folded = foldName(name);
  for (const char* f : fields) {
    if (folded == foldName(f)) return f;
  }
  return nullptr;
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
    // Boost keeps signed, unsigned and floating-point numbers as three kinds; all of them are
    // reported alike.
    default:
      return "a number";
  }
}

// `where` is the path to the value, so a message reads like: helper-state.json:
// credentialProfiles[2].label: expected a string, found a number.
Error wrongType(const std::string& where, std::string_view expected, const boost::json::value& v) {
  return Error{"helper-state.json: " + where + ": expected " + std::string(expected) + ", found " +
               std::string(jsonKind(v))};
}

// A string member; null leaves `out` as it was.
Status readString(const boost::json::value& v, const std::string& where, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return std::unexpected(wrongType(where, "a string", v));
  out = json::coerceUTF8(v.get_string());
  return {};
}

// Instants outside what the store can hold (about 1678 to 2261 in UTC) are
// refused by the reader, so what loads can always be written and loaded again.
Result<instant> readInstant(const boost::json::value& v, const std::string& where) {
  // Null is refused here as well, so callers for which null is acceptable check for it first.
  if (!v.is_string()) return std::unexpected(wrongType(where, "an RFC 3339 time", v));
  const std::string_view text = v.get_string();
  auto t = parseInstant(text);
  if (!t) return fail("helper-state.json: " + where + ": " + t.error().message);
  return *t;
}

// Builds a profile from whatever members are present. A null or an empty object gives an empty
// profile and not an error, but one member of the wrong type fails the whole document.
Result<credentialProfile> readProfile(const boost::json::value& v, const std::string& where) {
  credentialProfile p;
  if (v.is_null()) return p;
  if (!v.is_object()) return std::unexpected(wrongType(where, "an object", v));
  // Names that differ only in letter case lead to the same field, and members are visited in
  // document order, so the later one wins.
  for (const auto& member : v.get_object()) {
    const char* f = matchField(member.key(), {"id", "label", "username", "lastUsedAt"});
    if (f == nullptr) continue;
    const std::string at = where + "." + f;
    const std::string_view field = f;
    Status st;
    if (field == "id") {
      st = readString(member.value(), at, p.id);
    } else if (field == "label") {
      st = readString(member.value(), at, p.label);
    } else if (field == "username") {
      st = readString(member.value(), at, p.username);
    } else if (member.value().is_null()) {
      p.lastUsedAt.reset();
    } else {
      auto t = readInstant(member.value(), at);
      if (!t) return std::unexpected(t.error());
      p.lastUsedAt = *t;
    }
    // Only the string branches set `st`; after the others it still holds success.
    if (!st) return std::unexpected(st.error());
  }
  return p;
}

Result<trustedHostRecord> readHost(const boost::json::value& v, const std::string& where) {
  trustedHostRecord h;
  if (v.is_null()) return h;
  if (!v.is_object()) return std::unexpected(wrongType(where, "an object", v));
  for (const auto& member : v.get_object()) {
    const char* f = matchField(member.key(), {"fingerprint", "trustedAt", "lastSeenAt"});
    // Unknown members are skipped without an error. They are not kept either: the next write
    // contains only the fields that writeHost knows.
    if (f == nullptr) continue;
    const std::string at = where + "." + f;
    const std::string_view field = f;
    if (field == "fingerprint") {
      auto st = readString(member.value(), at, h.fingerprint);
      if (!st) return std::unexpected(st.error());
    } else if (member.value().is_null()) {
      if (field == "lastSeenAt") h.lastSeenAt.reset();  // a null trustedAt leaves it as it was
    } else {
      auto t = readInstant(member.value(), at);
      if (!t) return std::unexpected(t.error());
      if (field == "trustedAt") {
        h.trustedAt = *t;
      } else {
        h.lastSeenAt = *t;
      }
    }
  }
  return h;
}

// ---- writing the file -----------------------------------------------------

struct fileDescriptor {
  // -1 means that there is nothing to close. Code that closes the descriptor itself sets this
  // first or right after, so that the destructor does not close a number that may by then belong
  // to another file.
  int fd = -1;
  ~fileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// Replaces `path` with `bytes` so that a reader sees either the old file or the
// new one whole: a temporary file beside it (mode 0600, or the old file's
// permission bits), flushed to disk, then renamed over it.
Status replaceFile(const std::string& path, std::string_view bytes) {
  mode_t mode = 0600;
  struct stat st {};
  // The mask removes the file type and keeps the permission bits: 0100640 becomes 0640.
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;

  // The temporary file has to be in the same directory, because rename can replace a file in one
  // step only within one file system.
  std::string tmp = path + ".tmp-XXXXXX";
  fileDescriptor file;
  // mkostemp overwrites the X's in `tmp` with the name it chose, so from here on `tmp` names the
  // real file. It is created with mode 0600, whatever mode it gets later.
  file.fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (file.fd < 0) return fail(systemError("create", tmp, errno));
  // The error number comes in as an argument and is thus read from errno before close and unlink
  // can change it.
  auto abandon = [&](const char* op, int err) {
    ::close(file.fd);
    file.fd = -1;
    ::unlink(tmp.c_str());
    return fail(systemError(op, tmp, err));
  };
  if (::fchmod(file.fd, mode) != 0) return abandon("chmod", errno);
  size_t done = 0;
  // A write may take only part of the bytes. With 10000 to write and 4096 taken, the next round
  // goes on at offset 4096 with 5904 left.
  while (done < bytes.size()) {
    const ssize_t n = ::write(file.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return abandon("write", errno);
    done += static_cast<size_t>(n);
  }
  // The contents must be on disk before the rename. In the other order a crash could leave the
  // final name on a file whose data never arrived.
  if (::fsync(file.fd) != 0) return abandon("sync", errno);
  // Closed by hand, because close can still report a failed write and the destructor would swallow
  // it. The old file has not been touched at this point.
  const int fd = file.fd;
  file.fd = -1;
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(systemError("close", tmp, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(systemError("rename", tmp, err));
  }
  // Make the rename itself durable; the new file is in place either way.
  fileDescriptor dir;
  dir.fd =
      ::open(std::filesystem::path(path).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir.fd >= 0) ::fsync(dir.fd);
  return {};
}

}  // namespace

// Creates a directory and whatever parents it lacks, parents first. For /a/b/c where only /a
// exists, the calls go down to /a, return there, and then make /a/b and /a/b/c. Directories that
// exist keep their mode.
Status makeDirectories(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(systemError("mkdir", dir, ENOTDIR));
  }
  const std::filesystem::path p(dir);
  const auto parent = p.parent_path();
  // Two places where the recursion ends: a bare relative name has an empty parent, and the root is
  // its own parent.
  if (!parent.empty() && parent != p) {
    auto made = makeDirectories(parent.string());
    if (!made) return made;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    const int err = errno;
    // Another process may have made the directory since the first stat; that counts as success as
    // long as it is a directory.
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
  // No list at all is written as null and an empty list as [], so that decodeStateDocument gets
  // back the same distinction.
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

// Reads the whole document or fails. The first value of a wrong type returns an error with its
// path, and a half-filled result never reaches the caller.
Result<stateDocument> decodeStateDocument(std::string_view text) {
  boost::json::parse_options options;
  // Boost's default depth is 32. The higher limit keeps a deeply nested member from failing the
  // load, even one that is then ignored.
  options.max_depth = 10000;
  options.allow_invalid_utf8 = true;  // read as U+FFFD below, like any broken text
  boost::json::error_code ec;
  const boost::json::value root = boost::json::parse(json::mendLoneSurrogates(text), ec, {}, options);
  if (ec) return fail("helper-state.json: " + ec.message());
  if (!root.is_object()) return std::unexpected(wrongType("document", "an object", root));

  stateDocument doc;
  for (const auto& member : root.get_object()) {
    const char* f = matchField(member.key(), {"credentialProfiles", "trustedHosts"});
    if (f == nullptr) continue;
    const std::string_view field = f;
    const boost::json::value& v = member.value();
    if (field == "credentialProfiles") {
      if (v.is_null()) {
        doc.profiles.reset();
        continue;
      }
      if (!v.is_array()) return std::unexpected(wrongType(f, "an array", v));
      // Collected apart and moved in when complete, so a second member that also folds to
      // credentialProfiles replaces the first list rather than adding to it.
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
      if (!v.is_object()) return std::unexpected(wrongType(f, "an object", v));
      for (const auto& host : v.get_object()) {
        auto h = readHost(host.value(), std::string(f) + "[" + json::quote(host.key()) + "]");
        if (!h) return std::unexpected(h.error());
        // Assigned and not inserted: if two addresses become equal once their broken bytes are
        // replaced, the later one wins.
        doc.hosts[json::coerceUTF8(host.key())] = std::move(*h);
      }
    }
  }
  return doc;
}

// ---- the store ------------------------------------------------------------

instant nowUTC() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// Sets up an empty store without reading anything; load has to follow. The profiles start as an
// empty list and not as none, so a first file written for a pin alone says [] and not null.
helperStateStore::helperStateStore(std::string dataDir, std::shared_ptr<secretStore> secrets,
                                   instantClock now)
    : dataDir_(std::move(dataDir)),
      secrets_(std::move(secrets)),
      now_(std::move(now)),
      profiles_(std::vector<credentialProfile>{}) {}

namespace {

// Temporary files of writes that a kill cut short between write and rename
// ("helper-state.json.tmp-XXXXXX"): nothing reads them, so they go at start.
void removeAbandonedWrites(const std::string& dataDir) {
  // With an error code, a directory that cannot be opened gives an empty iteration instead of an
  // exception; cleaning up must not keep the store from starting.
  std::error_code ec;
  const std::string prefix = std::string(kStateFileName) + ".tmp-";
  for (const auto& entry : std::filesystem::directory_iterator(dataDir, ec)) {
    const std::string name = entry.path().filename().string();
    std::error_code typeError;
    // Links and directories that happen to have such a name are left alone.
    if (name.starts_with(prefix) && entry.is_regular_file(typeError) && !entry.is_symlink(typeError)) {
      std::filesystem::remove(entry.path(), typeError);  // a file that stays is harmless
    }
  }
}

}  // namespace

// The one way to a usable store: directory, cleanup, load, in this order. If the state file exists
// but cannot be read or decoded, the caller gets the error and no store, so a damaged file is not
// overwritten by an empty state.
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
  // Normalising removes "." and doubled slashes: /a/./b gives /a/b/helper-state.json.
  return (std::filesystem::path(dataDir_) / kStateFileName).lexically_normal().string();
}

// Takes no lock, because newHelperStateStore calls it before anyone else has the store.
Status helperStateStore::load() {
  const std::string path = statePath();
  fileDescriptor file;
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file.fd < 0) {
    // No file yet is the normal first start and keeps the empty state. A file that exists but is
    // empty is different: it is not valid JSON and fails below.
    if (errno == ENOENT) return {};
    return fail(systemError("open", path, errno));
  }
  std::string content;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(file.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(systemError("read", path, errno));
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  auto doc = decodeStateDocument(content);
  if (!doc) return std::unexpected(doc.error());
  // The members are replaced only after the whole text has been decoded.
  profiles_ = std::move(doc->profiles);
  hosts_ = std::move(doc->hosts);
  return {};
}

// Writes the complete state, whatever changed. The caller must hold mu_, so that the two parts
// belong to the same moment.
Status helperStateStore::persist() {
  return replaceFile(statePath(), encodeStateDocument(profiles_, hosts_));
}

// The caller must hold mu_. The pointer leads into the list itself and is invalid once the list
// grows or shrinks.
credentialProfile* helperStateStore::findProfile(const std::string& id) {
  if (!profiles_) return nullptr;
  for (auto& p : *profiles_) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

// Never waits: nullopt means that another call holds the lock, perhaps for as long as a keyring
// prompt is open, and not that there are no profiles.
std::optional<std::vector<credentialProfile>> helperStateStore::tryListProfiles() {
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return sortedProfiles();
}

std::vector<credentialProfile> helperStateStore::listProfiles() {
  std::lock_guard lock(mu_);
  return sortedProfiles();
}

// Puts the most recently used first, then those never used, by label. With A used at 10:00, B at
// 12:00 and C and D never, the order is B, A, C, D. It sorts a copy, so the order in the file does
// not change; the caller holds mu_.
std::vector<credentialProfile> helperStateStore::sortedProfiles() const {
  std::vector<credentialProfile> out = profiles_.value_or(std::vector<credentialProfile>{});
  std::sort(out.begin(), out.end(), [](const credentialProfile& a, const credentialProfile& b) {
    if (a.lastUsedAt && b.lastUsedAt) return *a.lastUsedAt > *b.lastUsedAt;
    // Exactly one of the two has a time here, and that one goes first.
    if (a.lastUsedAt || b.lastUsedAt) return a.lastUsedAt.has_value();
    return a.label < b.label;
  });
  return out;
}

// The profile list is asked before the keyring, so a password whose profile is not listed is not
// handed out. The lock stays held while the keyring answers, and other callers that need it wait.
Result<profileWithPassword> helperStateStore::getProfilePassword(const std::string& id) {
  std::lock_guard lock(mu_);
  const credentialProfile* p = findProfile(id);
  if (p == nullptr) return fail("credential profile " + id + " was not found");
  auto password = secrets_->Get(id);
  if (!password) return std::unexpected(password.error());
  return profileWithPassword{*p, std::move(*password)};
}

Result<credentialProfile> helperStateStore::saveProfile(const std::string& targetIP,
                                                        const std::string& username,
                                                        const std::string& password) {
  std::lock_guard lock(mu_);
  const instant now = now_();
  const std::string id = username + "@" + targetIP;
  // The password first: a profile that reaches the list (and so any later
  // write of the file) always has its keyring item.
  auto stored = secrets_->Set(id, password);
  if (!stored) return std::unexpected(stored.error());
  credentialProfile* p = findProfile(id);
  if (p != nullptr) {
    p->lastUsedAt = now;
  } else {
    // A file with null for the profiles leaves no list to append to, so one is created first.
    if (!profiles_) profiles_.emplace();
    // The id serves as the label too. The pointer is taken only after the append, which may move
    // the whole list in memory.
    profiles_->push_back(credentialProfile{id, id, username, now});
    p = &profiles_->back();
  }
  const credentialProfile saved = *p;
  auto written = persist();
  if (!written) return std::unexpected(written.error());
  return saved;
}

// An unknown id counts as success and writes nothing, so a profile that was forgotten while in use
// causes no error here.
Status helperStateStore::markProfileUsed(const std::string& id) {
  std::lock_guard lock(mu_);
  credentialProfile* p = findProfile(id);
  if (p == nullptr) return {};
  p->lastUsedAt = now_();
  return persist();
}

// An empty string stands for "nothing pinned"; this call has no error to return.
std::string helperStateStore::trustedFingerprint(const std::string& targetIP) {
  std::lock_guard lock(mu_);
  auto it = hosts_.find(targetIP);
  return it == hosts_.end() ? std::string() : it->second.fingerprint;
}

Status helperStateStore::upsertTrustedHost(const std::string& targetIP,
                                           const std::string& fingerprint) {
  std::lock_guard lock(mu_);
  const instant now = now_();
  // The whole record is replaced, so pinning an address again restarts trustedAt as well as
  // lastSeenAt.
  hosts_[targetIP] = trustedHostRecord{fingerprint, now, now};
  return persist();
}

std::map<std::string, trustedHostRecord> helperStateStore::listTrustedHosts() {
  std::lock_guard lock(mu_);
  // Returns a copy, made under the lock, which the caller can read while the store goes on
  // changing.
  return hosts_;
}

Status helperStateStore::forgetTrustedHost(const std::string& targetIP) {
  std::lock_guard lock(mu_);
  // erase reports how many entries went, so an address that is not pinned gives an error and
  // leaves the file unwritten.
  if (hosts_.erase(targetIP) == 0) return fail("no host key is pinned for " + json::quote(targetIP));
  return persist();
}

Status helperStateStore::forgetProfile(const std::string& id) {
  std::lock_guard lock(mu_);
  if (findProfile(id) == nullptr) return fail("credential profile " + json::quote(id) + " was not found");
  // The keyring comes first. If it refuses, the profile is still listed and can be forgotten
  // later; in the other order the password would stay behind with nothing pointing to it.
  auto cleared = secrets_->Clear(id);
  if (!cleared) {
    return fail("the profile is kept: its password could not be removed from the keyring: " +
                cleared.error().message);
  }
  // Removes all entries with this id, as a loaded file may repeat one. The list surely exists,
  // since findProfile has just found an entry in it.
  std::erase_if(*profiles_, [&](const credentialProfile& p) { return p.id == id; });
  return persist();
}

// ---- the keyring ----------------------------------------------------------

namespace {

// Part of the attributes by which items are found again. With a different text here, passwords
// already stored would no longer be found.
constexpr const char* kKeyringService = "Lumora Install Helper";
constexpr const char* kLoginCollectionPath = "/org/freedesktop/secrets/collection/login";
constexpr const char* kSecretContentType = "text/plain; charset=utf8";

struct gobjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <typename T>
using gobjectPtr = std::unique_ptr<T, gobjectUnref>;

struct hashTableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};

// Signals and idle callbacks of this operation's D-Bus objects go to a main
// context of its own, drained at the end, never to the process's default one.
class privateMainContext {
 public:
  privateMainContext() : context_(g_main_context_new()) {
    // The push applies to the calling thread, and the pop must happen on the same one, so an
    // object of this class belongs on the stack of a single operation.
    g_main_context_push_thread_default(context_);
  }
  ~privateMainContext() {
    // FALSE means not to block: this runs what is already queued, with the references those
    // callbacks hold, and stops when nothing is ready.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  privateMainContext(const privateMainContext&) = delete;
  privateMainContext& operator=(const privateMainContext&) = delete;

 private:
  GMainContext* context_;
};

// Cancels the operation's GCancellable when `bound` passes before the
// operation ends. libsecret answers a cancelled prompt by dismissing it.
class keyringDeadline {
 public:
  // The clock starts here and covers the operation as a whole. With a bound of 60 seconds, an
  // unlock that took 40 leaves 20 for everything after it.
  explicit keyringDeadline(std::chrono::seconds bound)
      : bound_(bound), cancellable_(g_cancellable_new()), timer_([this] { watch(); }) {}
  ~keyringDeadline() {
    {
      std::lock_guard lock(mu_);
      // Set under the lock, so the timer thread cannot check it and then miss the notification.
      // The join must come before the unref, as that thread may still be using the cancellable.
      done_ = true;
    }
    cv_.notify_all();
    timer_.join();
    g_object_unref(cancellable_);
  }
  keyringDeadline(const keyringDeadline&) = delete;
  keyringDeadline& operator=(const keyringDeadline&) = delete;

  GCancellable* cancellable() const { return cancellable_; }

  // The error of a failed step: the time-out when the bound has passed,
  // otherwise `what` with the GError's text. Takes ownership of `err`.
  Error failure(const std::string& what, GError* err) const {
    std::string message;
    bool expired;
    {
      std::lock_guard lock(mu_);
      expired = expired_;
    }
    // A step cut off by the timer reports only that it was cancelled, so the time-out is named
    // instead.
    if (expired) {
      message = "the keyring did not answer within " + std::to_string(bound_.count()) + " seconds";
    } else {
      message = what;
      if (err != nullptr) {
        // Removes the D-Bus error name that GLib puts in front of a remote message, leaving the
        // readable part.
        g_dbus_error_strip_remote_error(err);
        message += ": ";
        message += err->message;
      }
    }
    if (err != nullptr) g_error_free(err);
    return Error{std::move(message)};
  }

 private:
  void watch() {
    std::unique_lock lock(mu_);
    // The result is false only if the bound passed while done_ was still unset, so a normal end
    // and a stray wake-up do not cancel anything.
    if (!cv_.wait_for(lock, bound_, [this] { return done_; })) {
      expired_ = true;
      // expired_ is already set, so the step that fails next reports the time-out. The lock is let
      // go because cancelling runs the connected handlers on this thread.
      lock.unlock();
      g_cancellable_cancel(cancellable_);
    }
  }

  const std::chrono::seconds bound_;
  GCancellable* const cancellable_;
  mutable std::mutex mu_;  // guards done_ and expired_
  std::condition_variable cv_;
  bool done_ = false;
  bool expired_ = false;
  std::thread timer_;  // last: starts once everything above exists
};

// One conversation with the Secret Service: a service object of its own (not
// libsecret's process-wide cached one, so each call sees the keyring as it is
// now) on GLib's shared session-bus connection.
struct keyringConnection {
  gobjectPtr<GDBusConnection> bus;
  gobjectPtr<SecretService> service;

  // The written destructor would suppress the implicit move, which openKeyring needs to return the
  // connection by value.
  keyringConnection() = default;
  keyringConnection(keyringConnection&&) = default;
  ~keyringConnection() { service.reset(); }
};

// Gets as far as a service that has an owner on the bus, or says which of the three steps failed.
// Collections are not loaded yet; helperCollection does that.
Result<keyringConnection> openKeyring(const keyringDeadline& deadline) {
  keyringConnection k;
  GError* err = nullptr;
  k.bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, deadline.cancellable(), &err));
  if (!k.bus) {
    return std::unexpected(deadline.failure("the keyring cannot be reached: no session bus", err));
  }
  // GLib would end the whole process if the session bus went away.
  g_dbus_connection_set_exit_on_close(k.bus.get(), FALSE);
  k.service.reset(secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE,
                                           deadline.cancellable(), &err));
  if (!k.service) {
    return std::unexpected(deadline.failure("the Secret Service is not available", err));
  }
  // With no owner of the name (and none that the bus could start) the service
  // object is created anyway; every later call would fail obscurely.
  gchar* owner = g_dbus_proxy_get_name_owner(G_DBUS_PROXY(k.service.get()));
  if (owner == nullptr) {
    return std::unexpected(
        deadline.failure("the Secret Service is not running on the session bus", nullptr));
  }
  g_free(owner);
  return k;
}

// Keys and labels travel as D-Bus strings: UTF-8 without NUL. A key that is
// cut short at a NUL would name another profile's item.
Status checkKeyringKey(const std::string& key) {
  // With an explicit length, g_utf8_validate also refuses a NUL inside the text, so this one call
  // covers both conditions.
  if (!g_utf8_validate(key.data(), static_cast<gssize>(key.size()), nullptr)) {
    return fail("the keyring cannot hold the key " + json::quote(key) +
                ": not UTF-8 text without NUL");
  }
  return {};
}

// The table borrows its strings and copies nothing, so `key` must outlive it. Callers build it
// inside the call that uses it, and it lasts until that synchronous call has returned.
std::unique_ptr<GHashTable, hashTableUnref> itemAttributes(const std::string& key) {
  std::unique_ptr<GHashTable, hashTableUnref> attributes(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(attributes.get(), const_cast<char*>("service"),
                      const_cast<char*>(kKeyringService));
  g_hash_table_insert(attributes.get(), const_cast<char*>("username"),
                      const_cast<char*>(key.c_str()));
  return attributes;
}

// The "login" collection when the service lists it, else the one behind the
// "default" alias; unlocked. Items are written to and read from it alone.
Result<gobjectPtr<SecretCollection>> helperCollection(const keyringConnection& k,
                                                        const keyringDeadline& deadline) {
  GError* err = nullptr;
  if (!secret_service_load_collections_sync(k.service.get(), deadline.cancellable(), &err)) {
    return std::unexpected(deadline.failure("cannot list the keyring's collections", err));
  }
  gobjectPtr<SecretCollection> collection;
  GList* all = secret_service_get_collections(k.service.get());
  for (GList* l = all; l != nullptr; l = l->next) {
    if (std::string_view(g_dbus_proxy_get_object_path(G_DBUS_PROXY(l->data))) ==
        kLoginCollectionPath) {
      // Takes a reference of its own, because the list and the references it holds are released
      // right after the loop.
      collection.reset(static_cast<SecretCollection*>(g_object_ref(l->data)));
      break;
    }
  }
  g_list_free_full(all, g_object_unref);
  if (!collection) {
    // Can return null without an error when no such collection exists; failure accepts a null
    // error for that.
    collection.reset(secret_collection_for_alias_sync(k.service.get(), SECRET_COLLECTION_DEFAULT,
                                                      SECRET_COLLECTION_NONE,
                                                      deadline.cancellable(), &err));
    if (!collection) {
      return std::unexpected(
          deadline.failure("the keyring has neither a login nor a default collection", err));
    }
  }
  if (secret_collection_get_locked(collection.get())) {
    // A list of one element on the stack, which the unlock call only reads; nothing has to be
    // freed.
    GList one{};
    one.data = collection.get();
    GList* unlocked = nullptr;
    const gint count =
        secret_service_unlock_sync(k.service.get(), &one, deadline.cancellable(), &unlocked, &err);
    g_list_free_full(unlocked, g_object_unref);
    if (err != nullptr) return std::unexpected(deadline.failure("cannot unlock the keyring", err));
    // No error and nothing unlocked is how a dismissed prompt shows.
    if (count < 1) {
      return std::unexpected(
          deadline.failure("the keyring stayed locked: the unlock was dismissed", nullptr));
    }
  }
  return collection;
}

}  // namespace

keyringSecretStore::keyringSecretStore(std::chrono::seconds bound) : bound_(bound) {}

Result<std::string> keyringSecretStore::Get(const std::string& key) {
  if (auto ok = checkKeyringKey(key); !ok) return std::unexpected(ok.error());
  // The order of these objects matters: destruction runs backwards, so the D-Bus objects go first,
  // then the timer, and the context last, when it can still drain what the others queued.
  const privateMainContext context;
  const keyringDeadline deadline(bound_);
  auto k = openKeyring(deadline);
  if (!k) return std::unexpected(k.error());

  // Only the helper's own collection is searched, unlocked first, so an item
  // with the same attributes elsewhere in the keyring is never read.
  auto collection = helperCollection(*k, deadline);
  if (!collection) return std::unexpected(collection.error());
  GError* err = nullptr;
  GList* found = secret_collection_search_sync(
      collection->get(), nullptr, itemAttributes(key).get(),
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                     SECRET_SEARCH_LOAD_SECRETS),
      deadline.cancellable(), &err);
  if (err != nullptr) {
    g_list_free_full(found, g_object_unref);
    return std::unexpected(deadline.failure("cannot search the keyring", err));
  }
  if (found == nullptr) return fail("secret not found in keyring");
  // The secret comes with its own reference and stays valid after the items are released.
  SecretValue* secret = secret_item_get_secret(SECRET_ITEM(found->data));
  g_list_free_full(found, g_object_unref);
  if (secret == nullptr) {
    return std::unexpected(
        deadline.failure("the keyring item stayed locked: the unlock was dismissed", nullptr));
  }
  gsize length = 0;
  const gchar* bytes = secret_value_get(secret, &length);
  // Copied by length, so a NUL inside the password does not cut it short.
  std::string password(bytes, length);
  secret_value_unref(secret);
  return password;
}

// Stores or overwrites: the replace flag makes an item with the same attributes take the new
// password, so one key does not gather several items.
Status keyringSecretStore::Set(const std::string& key, const std::string& value) {
  if (auto ok = checkKeyringKey(key); !ok) return ok;
  const privateMainContext context;
  const keyringDeadline deadline(bound_);
  auto k = openKeyring(deadline);
  if (!k) return std::unexpected(k.error());
  auto collection = helperCollection(*k, deadline);
  if (!collection) return std::unexpected(collection.error());

  const std::string label = "Password for '" + key + "' on '" + kKeyringService + "'";
  SecretValue* secret =
      secret_value_new(value.data(), static_cast<gssize>(value.size()), kSecretContentType);
  GError* err = nullptr;
  // No schema: libsecret would add an "xdg:schema" attribute for any schema.
  SecretItem* item =
      secret_item_create_sync(collection->get(), nullptr, itemAttributes(key).get(), label.c_str(),
                              secret, SECRET_ITEM_CREATE_REPLACE, deadline.cancellable(), &err);
  secret_value_unref(secret);
  if (item == nullptr) {
    return std::unexpected(deadline.failure("cannot store the password in the keyring", err));
  }
  // Lets go of the local object only; the stored item stays in the keyring.
  g_object_unref(item);
  return {};
}

// Deletes the matching items. Finding none is success, so a profile whose password is already gone
// can still be forgotten.
Status keyringSecretStore::Clear(const std::string& key) {
  if (auto ok = checkKeyringKey(key); !ok) return ok;
  const privateMainContext context;
  const keyringDeadline deadline(bound_);
  auto k = openKeyring(deadline);
  if (!k) return std::unexpected(k.error());
  auto collection = helperCollection(*k, deadline);
  if (!collection) return std::unexpected(collection.error());
  GError* err = nullptr;
  // Secrets are not loaded here, since deleting needs only the unlocked items.
  GList* found = secret_collection_search_sync(
      collection->get(), nullptr, itemAttributes(key).get(),
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK),
      deadline.cancellable(), &err);
  if (err != nullptr) {
    g_list_free_full(found, g_object_unref);
    return std::unexpected(deadline.failure("cannot search the keyring", err));
  }
  Status result;
  // Stops at the first failure; items deleted before it stay deleted, and a later try deals with
  // the rest.
  for (GList* l = found; l != nullptr && result; l = l->next) {
    if (!secret_item_delete_sync(SECRET_ITEM(l->data), deadline.cancellable(), &err)) {
      result = std::unexpected(deadline.failure("cannot remove the keyring item", err));
      // failure has freed the error, so the pointer must not be used again.
      err = nullptr;
    }
  }
  g_list_free_full(found, g_object_unref);
  return result;
}

}  // namespace lumora
