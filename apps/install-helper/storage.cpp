#include "storage.h"

namespace lumora {

keyringSecretStore::keyringSecretStore(std::chrono::seconds bound) : bound_(bound) {}
Result<std::string> keyringSecretStore::Get(const std::string&) { return fail("keyring: not built yet"); }
Status keyringSecretStore::Set(const std::string&, const std::string&) { return fail("keyring: not built yet"); }

instant nowUTC() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

helperStateStore::helperStateStore(std::string dataDir, std::shared_ptr<secretStore> secrets, instantClock now)
    : dataDir_(std::move(dataDir)), secrets_(std::move(secrets)), now_(std::move(now)), profiles_(std::vector<credentialProfile>{}) {}

std::vector<credentialProfile> helperStateStore::listProfiles() { return {}; }
Result<profileWithPassword> helperStateStore::getProfilePassword(const std::string&) { return fail("not built yet"); }
Result<credentialProfile> helperStateStore::saveProfile(const std::string&, const std::string&, const std::string&) { return fail("not built yet"); }
Status helperStateStore::markProfileUsed(const std::string&) { return {}; }
std::string helperStateStore::trustedFingerprint(const std::string&) { return {}; }
Status helperStateStore::upsertTrustedHost(const std::string&, const std::string&) { return fail("not built yet"); }
std::string helperStateStore::statePath() const { return dataDir_ + "/helper-state.json"; }
Status helperStateStore::load() { return {}; }
Status helperStateStore::persist() { return fail("not built yet"); }
credentialProfile* helperStateStore::findProfile(const std::string&) { return nullptr; }

Result<std::unique_ptr<helperStateStore>> newHelperStateStore(const std::string& dataDir, std::shared_ptr<secretStore> secrets, instantClock now) {
  return std::unique_ptr<helperStateStore>(new helperStateStore(dataDir, std::move(secrets), std::move(now)));
}

std::string encodeStateDocument(const std::optional<std::vector<credentialProfile>>&, const std::map<std::string, trustedHostRecord>&) { return "{}"; }
Result<stateDocument> decodeStateDocument(std::string_view) { return fail("not built yet"); }

}  // namespace lumora
