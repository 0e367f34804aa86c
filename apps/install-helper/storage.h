// What the helper remembers between runs: credential profiles and pinned host
// keys in "helper-state.json", profile passwords in a secretStore (keyring.h).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "keyring.h"
#include "models.h"

namespace lumora {

struct profileWithPassword {
  credentialProfile profile;
  std::string password;
};

using instantClock = std::function<instant()>;
instant nowUTC();

// The one state store of the process. Every public operation holds the lock
// from entry to its last step, keyring call and file write included.
class helperStateStore {
 public:
  std::vector<credentialProfile> listProfiles();
  // The same, or nothing at once while another operation holds the store.
  std::optional<std::vector<credentialProfile>> tryListProfiles();
  Result<profileWithPassword> getProfilePassword(const std::string& id);
  Result<credentialProfile> saveProfile(const std::string& targetIP, const std::string& username,
                                        const std::string& password);
  Status markProfileUsed(const std::string& id);
  std::string trustedFingerprint(const std::string& targetIP);
  Status upsertTrustedHost(const std::string& targetIP, const std::string& fingerprint);

  // The explicit trust reset: what is pinned, and forgetting a pin or a
  // profile. Each is one locked operation, written through like the others.
  std::map<std::string, trustedHostRecord> listTrustedHosts();
  // Fails when `targetIP` has no pin.
  Status forgetTrustedHost(const std::string& targetIP);
  // Removes the profile's keyring item, then the profile. Fails when there is
  // no such profile, or the keyring refuses (the profile is then kept, so that
  // its password can still be removed).
  Status forgetProfile(const std::string& id);

  std::string statePath() const;

 private:
  friend Result<std::unique_ptr<helperStateStore>> newHelperStateStore(
      const std::string& dataDir, std::shared_ptr<secretStore> secrets, instantClock now);
  helperStateStore(std::string dataDir, std::shared_ptr<secretStore> secrets, instantClock now);

  Status load();
  Status persist();
  credentialProfile* findProfile(const std::string& id);
  std::vector<credentialProfile> sortedProfiles() const;  // mu_ held

  const std::string dataDir_;
  std::shared_ptr<secretStore> secrets_;
  instantClock now_;
  std::mutex mu_;  // guards profiles_, hosts_ and every write of the state file
  std::optional<std::vector<credentialProfile>> profiles_;  // absent: written as null
  std::map<std::string, trustedHostRecord> hosts_;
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
struct stateDocument {
  std::optional<std::vector<credentialProfile>> profiles;
  std::map<std::string, trustedHostRecord> hosts;
};
Result<stateDocument> decodeStateDocument(std::string_view text);

// Reads the state file at `path` without changing anything; a missing file is
// an empty document. An error names the full path and, for a file that does
// not decode, what the user can do about it.
Result<stateDocument> readStateFile(const std::string& path);

// In the order listProfiles gives: most recently used first, then the
// never-used ones by label.
void sortProfiles(std::vector<credentialProfile>& profiles);

}  // namespace lumora
