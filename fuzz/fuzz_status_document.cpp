// The reader of the router's status document. Beyond "no crash, no sanitizer
// report": white space around a document that reads must not change what it
// reads to, nor must a line a login shell prints before it, and text after the
// document must make the read fail.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "install/install.h"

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

  // Text after the document is refused.
  if (lumora::decodeRemoteVerification(std::string(text) + "\nok")) __builtin_trap();

  // A welcome line before a document that opens an object reads the same
  // (within the reader's bound on lines that open an object).
  const bool opensObject = text.find_first_not_of(" \t\r\n") != std::string_view::npos &&
                           text[text.find_first_not_of(" \t\r\n")] == '{';
  if (opensObject && std::count(text.begin(), text.end(), '\n') < 200) {
    auto chatty = lumora::decodeRemoteVerification("Welcome to the router\n" + std::string(text));
    if (!chatty || !sameVerification(*read, *chatty)) __builtin_trap();
  }
  return 0;
}
