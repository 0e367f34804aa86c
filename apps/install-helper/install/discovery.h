// Finding the router: the default gateway, the SSH host-key probe, candidate
// addresses, their classification against the pins and the recommendation.
// The dial itself is in ssh.h.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/models.h"

namespace lumora {

class helperStateStore;

// ---- default gateway -------------------------------------------------------

class gatewayResolver {
 public:
  virtual ~gatewayResolver() = default;
  virtual Result<std::string> DefaultGatewayIP() = 0;
};

// Reads "/proc/net/route" (or another file of the same form, for tests).
class systemGatewayResolver : public gatewayResolver {
 public:
  explicit systemGatewayResolver(std::string routeFile = "/proc/net/route")
      : routeFile_(std::move(routeFile)) {}
  Result<std::string> DefaultGatewayIP() override;

 private:
  std::string routeFile_;
};

// The first default route's gateway of a routing table in the text form of
// "/proc/net/route", as dotted decimal.
Result<std::string> parseDefaultGateway(std::string_view routeTable);

// ---- the probe -------------------------------------------------------------------

struct probeResult {
  std::string fingerprint;
  bool reachable = false;
  std::string keyType;  // the key's type, when the prober knows it
};

// ProbeFingerprint is called from several threads at once (one per candidate).
class hostFingerprinter {
 public:
  virtual ~hostFingerprinter() = default;
  virtual Result<probeResult> ProbeFingerprint(const std::string& targetIP) = 0;
};

// The pin of an address, as the probe asks for the pinned key's type first.
using pinLookup = std::function<hostKeyPin(const std::string& targetIP)>;

// Probes over SSH with 3 seconds for the TCP connection. The probe ends once
// the key exchange has shown the host key: it offers no password, so a scan
// costs no refused-login delay and leaves no failed login in the router's log.
// `pins` (when given) tells the probe which key each address has pinned.
class sshHostFingerprinter : public hostFingerprinter {
 public:
  explicit sshHostFingerprinter(pinLookup pins = {}) : pins_(std::move(pins)) {}
  Result<probeResult> ProbeFingerprint(const std::string& targetIP) override;

 private:
  pinLookup pins_;
};

// ---- candidates ------------------------------------------------------------------

// The fixed addresses and the default gateway, sorted: recommended first, then
// by address bytes. `resolver` may be null.
std::vector<scanCandidate> candidateIPs(gatewayResolver* resolver);

// Probes every candidate at once (a scan lasts as long as its slowest probe)
// and classifies each key against the pin, in the candidates' order. Gives the
// recommended address (possibly empty) and the list.
scanResponse discoverCandidates(gatewayResolver* resolver, hostFingerprinter& fingerprinter,
                                helperStateStore& state);

}  // namespace lumora
