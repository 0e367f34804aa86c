// Where profile passwords live, and the desktop keyring that holds them: the
// freedesktop Secret Service through libsecret, with the GLib plumbing that a
// bounded, self-contained call needs.
#pragma once

#include <chrono>
#include <string>

#include "base/result.h"

namespace lumora {

// Where profile passwords live.
class secretStore {
 public:
  virtual ~secretStore() = default;
  virtual Result<std::string> Get(const std::string& key) = 0;
  virtual Status Set(const std::string& key, const std::string& value) = 0;
  // Removes the item of `key`; an item that is not there is no error.
  virtual Status Clear(const std::string& /*key*/) {
    return fail("this keyring cannot remove items");
  }
};

// The desktop keyring through the freedesktop Secret Service (libsecret).
// Items carry exactly the attributes service="Lumora Install Helper" and
// username=<key>. Every call is bounded in time.
// Starts, once, the threads that GLib's D-Bus client runs on (its worker
// context's, and the session bus connection's when a session bus answers
// within `bound`), so that no keyring call later needs a thread of GLib's:
// GLib ends the whole process when it cannot start one. Connects to the
// session bus; does not contact the keyring. Fails when a thread cannot be
// started; should GLib itself fail to start one meanwhile, `failurePrefix`
// and GLib's message are printed as one line and the process exits with 1.
Status startKeyringThreads(const char* failurePrefix,
                           std::chrono::seconds bound = std::chrono::seconds(5));

class keyringSecretStore : public secretStore {
 public:
  explicit keyringSecretStore(std::chrono::seconds bound = std::chrono::seconds(120));
  Result<std::string> Get(const std::string& key) override;
  Status Set(const std::string& key, const std::string& value) override;
  Status Clear(const std::string& key) override;

 private:
  std::chrono::seconds bound_;
};

}  // namespace lumora
