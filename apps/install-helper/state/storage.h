// What the helper remembers between runs: credential profiles and pinned host
// keys in "helper-state.json", profile passwords in a secretStore (keyring.h).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "state/keyring.h"
#include "state/models.h"

namespace lumora {

struct profileWithPassword {
  credentialProfile profile;
  std::string password;
};

using instantClock = std::function<instant()>;
instant nowUTC();

struct stateDocument {
  std::optional<std::vector<credentialProfile>> profiles;
  std::map<std::string, trustedHostRecord> hosts;
};

// The one state store of the process. Changes take turns: each holds the
// writer lock from reading the state to publishing the next, file write
// included, and is all or nothing: memory, the file and the keyring item it
// touches change together, or none of them does and the error says why. The
// writer lock is never held across a keyring call (which may wait on an
// unlock dialog): changes that touch the keyring take turns on a lock of their
// own first, so pins are written, and forgotten, at once. Readers never wait
// for a writer: they see the state of the last change that reached the file.
class helperStateStore {
 public:
  std::vector<credentialProfile> listProfiles();
  // The same; kept for callers that once had to be ready for a busy store.
  std::optional<std::vector<credentialProfile>> tryListProfiles();
  Result<profileWithPassword> getProfilePassword(const std::string& id);
  Result<credentialProfile> saveProfile(const std::string& targetIP, const std::string& username,
                                        const std::string& password);
  Status markProfileUsed(const std::string& id);
  std::string trustedFingerprint(const std::string& targetIP);
  // The pin with its key type; empty when `targetIP` has no pin.
  hostKeyPin pinnedKey(const std::string& targetIP);
  Status upsertTrustedHost(const std::string& targetIP, const std::string& fingerprint,
                           const std::string& keyType = {});

  // The explicit trust reset: what is pinned, and forgetting a pin or a
  // profile.
  std::map<std::string, trustedHostRecord> listTrustedHosts();
  // Fails when `targetIP` has no pin.
  Status forgetTrustedHost(const std::string& targetIP);
  // Removes the profile and its keyring item. Fails when there is no such
  // profile, or the keyring refuses (the profile is then kept, so that its
  // password can still be removed).
  Status forgetProfile(const std::string& id);

  std::string statePath() const;

 private:
  friend Result<std::unique_ptr<helperStateStore>> newHelperStateStore(
      const std::string& dataDir, std::shared_ptr<secretStore> secrets, instantClock now);
  helperStateStore(std::string dataDir, std::shared_ptr<secretStore> secrets, instantClock now);

  Status load();
  std::shared_ptr<const stateDocument> committed() const;
  // Writes `next`, puts the file in place and only then makes `next` the
  // state. mu_ held.
  Status commit(stateDocument next);

  const std::string dataDir_;
  std::shared_ptr<secretStore> secrets_;
  instantClock now_;
  // Changes that touch the keyring take turns on it, so that an item and its
  // profile stay together; taken before mu_, never while mu_ is held.
  std::mutex keyringTurn_;
  std::mutex mu_;  // writers take turns: held from reading committed_ to publishing the next
  // The state as the file last received it; replaced whole, never changed.
  std::atomic<std::shared_ptr<const stateDocument>> committed_;
};

// Creates `dataDir` (mode 0700, with parents) and loads the state file.
Result<std::unique_ptr<helperStateStore>> newHelperStateStore(const std::string& dataDir,
                                                              std::shared_ptr<secretStore> secrets,
                                                              instantClock now = nowUTC);

// Creates `dir` and its missing parents with mode 0700; an existing directory
// is left as it is.
Status makeDirectories(const std::string& dir);

// The state document in its on-disk layout, and its reader; exposed for tests
// and fuzzing.
std::string encodeStateDocument(const std::optional<std::vector<credentialProfile>>& profiles,
                                const std::map<std::string, trustedHostRecord>& hosts);
Result<stateDocument> decodeStateDocument(std::string_view text);

// The largest state file that is read: a few profiles and pins take a few
// KiB; what is larger is not one the helper wrote.
inline constexpr size_t kMaxStateFileBytes = size_t{16} << 20;

// Reads the state file at `path` without changing anything; a missing file is
// an empty document. Anything but a regular file (a FIFO, a device), and a file
// larger than kMaxStateFileBytes, is refused without waiting or reading it. An
// error names the full path and, for a file that does not load, what the user
// can do about it.
Result<stateDocument> readStateFile(const std::string& path);

// In the order listProfiles gives: most recently used first, then the
// never-used ones by label.
void sortProfiles(std::vector<credentialProfile>& profiles);

}  // namespace lumora
