// The body decoder of POST /install. Beyond "no crash, no sanitizer report":
// a body that decodes must decode to the same request when more text follows
// it, since only the first JSON value counts.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/helper_api.h"

namespace {

bool sameRequest(const lumora::installRequest& a, const lumora::installRequest& b) {
  return a.targetIp == b.targetIp && a.credentialProfileId == b.credentialProfileId &&
         a.password == b.password && a.saveProfile == b.saveProfile;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto decoded = lumora::decodeInstallRequest(body);
  if (!decoded) return 0;

  const std::string longer = std::string(body) + " }{\"targetIp\":1";
  auto again = lumora::decodeInstallRequest(longer);
  if (!again || !sameRequest(*decoded, *again)) {
    __builtin_trap();  // text after the first value changed the outcome
  }
  return 0;
}
