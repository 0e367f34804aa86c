// The key pinned for an address, as the SSH dial needs it: what the state
// keeps and the dial checks against, shared by the two layers.
#pragma once

#include <string>

namespace lumora {

// Empty when nothing is pinned; keyType empty when the pin's type is not known.
struct hostKeyPin {
  std::string fingerprint;
  std::string keyType;
};

}  // namespace lumora
