// The state-file reader. Beyond "no crash, no sanitizer report": whatever it
// reads must survive the round trip through the writer, since the helper
// rewrites the file from what it read: the written text reads back to the
// same records, and writing those again gives the same bytes.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "state/storage.h"

namespace {

bool sameProfiles(const std::optional<std::vector<lumora::credentialProfile>>& a,
                  const std::optional<std::vector<lumora::credentialProfile>>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (a->size() != b->size()) return false;
  for (size_t i = 0; i < a->size(); ++i) {
    const auto& x = (*a)[i];
    const auto& y = (*b)[i];
    if (x.id != y.id || x.label != y.label || x.username != y.username ||
        x.lastUsedAt != y.lastUsedAt) {
      return false;
    }
  }
  return true;
}

bool sameHosts(const std::map<std::string, lumora::trustedHostRecord>& a,
               const std::map<std::string, lumora::trustedHostRecord>& b) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (i->first != j->first || i->second.fingerprint != j->second.fingerprint ||
        i->second.trustedAt != j->second.trustedAt ||
        i->second.lastSeenAt != j->second.lastSeenAt || i->second.keyType != j->second.keyType) {
      return false;
    }
  }
  return true;
}

[[noreturn]] void broken(const char* what, const std::string& text) {
  std::fprintf(stderr, "state document round trip: %s\n--- written ---\n%s\n", what, text.c_str());
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = lumora::decodeStateDocument(text);
  if (!doc) return 0;

  const std::string written = lumora::encodeStateDocument(doc->profiles, doc->hosts);
  auto reread = lumora::decodeStateDocument(written);
  if (!reread)
    broken(("the written file does not load: " + reread.error().message).c_str(), written);
  if (!sameProfiles(doc->profiles, reread->profiles)) broken("profiles changed", written);
  if (!sameHosts(doc->hosts, reread->hosts)) broken("trusted hosts changed", written);
  if (lumora::encodeStateDocument(reread->profiles, reread->hosts) != written) {
    broken("a second write differs", written);
  }
  return 0;
}
