// The default-gateway reader of the routing table's text form. Beyond "no
// crash, no sanitizer report": an address it gives is dotted decimal, four
// numbers of 0..255 without leading zeros.
#include <arpa/inet.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "install/discovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view table(reinterpret_cast<const char*>(data), size);
  auto gateway = lumora::parseDefaultGateway(table);
  if (!gateway) return 0;

  in_addr parsed{};
  if (inet_pton(AF_INET, gateway->c_str(), &parsed) != 1) __builtin_trap();
  char back[INET_ADDRSTRLEN];
  if (inet_ntop(AF_INET, &parsed, back, sizeof back) == nullptr || *gateway != back)
    __builtin_trap();
  return 0;
}
