// Where profile passwords live, and the desktop keyring that holds them: the
// freedesktop Secret Service through libsecret, with the GLib plumbing that a
// bounded, self-contained call needs.
#pragma once

#include <chrono>
#include <string>

#include "models.h"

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
