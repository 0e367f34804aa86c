/*
 * Builds the helper's components from fakes, and a state store over a given or in-memory keyring.
 * The store is created separately and then handed to the component builder, which shares its
 * ownership.
 */
#include "testing/components.h"

namespace lumora::testing {

helperComponents standInComponents(std::shared_ptr<helperStateStore> state) {
  helperComponents c;
  c.state = std::move(state);
  c.sessions = std::make_shared<installSessionStore>();
  c.sessionTokens = std::make_shared<sessionTokenStore>();
  c.resolver = std::make_shared<fakes::fixedGateway>();
  c.fingerprinter = std::make_shared<fakes::scriptedFingerprinter>();
  c.installer = std::make_shared<fakes::idleInstaller>();
  return c;
}

Result<std::shared_ptr<helperStateStore>> standInStateStore(const std::string& dataDir,
                                                            std::shared_ptr<secretStore> secrets,
                                                            instantClock now) {
  if (!secrets) secrets = std::make_shared<fakes::memorySecrets>();
  auto store = newHelperStateStore(dataDir, std::move(secrets), std::move(now));
  if (!store) return std::unexpected(store.error());
  // The store is moved out of the result into a shared pointer, so it can serve several
  // components.
  return std::shared_ptr<helperStateStore>(std::move(*store));
}

}  // namespace lumora::testing
