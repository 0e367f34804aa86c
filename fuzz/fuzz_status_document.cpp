// The reader of the router's status document. Beyond "no crash, no sanitizer
// report": white space around a document that reads must not change what it
// reads to, and text after the document must make the read fail.
#include <cstdint>
#include <string>
#include <string_view>

#include "install.h"

namespace {

bool sameVerification(const lumora::remoteVerification& a, const lumora::remoteVerification& b) {
  return a.controllerVersion == b.controllerVersion && a.packageVersions == b.packageVersions &&
         a.controllerState == b.controllerState && a.passwallState == b.passwallState &&
         a.dnsmasqState == b.dnsmasqState;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = lumora::decodeRemoteVerification(text);
  if (!read) return 0;

  auto padded = lumora::decodeRemoteVerification(" \n\t" + std::string(text) + "\r\n ");
  if (!padded || !sameVerification(*read, *padded)) __builtin_trap();

  // The whole output must be one JSON value: a second value after it is refused.
  if (lumora::decodeRemoteVerification(std::string(text) + "\n{}")) __builtin_trap();
  return 0;
}
