/*
 * Small SSH helpers that share no state: one ends a session, one records a host key's fingerprint,
 * one writes a target as an address.
 */
#include "discovery.h"

#include <libssh/libssh.h>

#include "storage.h"

namespace lumora {

Result<std::string> systemGatewayResolver::DefaultGatewayIP() { return fail("gateway: not built yet"); }
Result<std::string> parseDefaultGateway(std::string_view) { return fail("gateway: not built yet"); }

void sshSessionDeleter::operator()(ssh_session_struct* session) const {
  if (session == nullptr) return;
  ssh_disconnect(session);
  ssh_free(session);
}

// The callback accepts each fingerprint it is given and only records it. It holds the bare
// pointer, so `out` must outlive it; null means nothing is kept.
hostKeyCheck captureFingerprintCallback(std::string* out) {
  return [out](const std::string& fingerprint) -> Status {
    if (out != nullptr) *out = fingerprint;
    return {};
  };
}

sshDialOutcome dialSSH(const std::string&, const std::string&, std::chrono::milliseconds,
                       const hostKeyCheck&) {
  sshDialOutcome outcome;
  outcome.error = dialError{dialFailure::protocol, "ssh: not built yet"};
  return outcome;
}

std::string sshAddress(const std::string& target) {
  // A colon marks an IPv6 address, which needs brackets to set it apart from the port: "fe80::1"
  // becomes "[fe80::1]:22". The target must therefore come without a port.
  if (target.find(':') != std::string::npos) return "[" + target + "]:22";
  return target + ":22";
}

Result<probeResult> sshHostFingerprinter::ProbeFingerprint(const std::string&) {
  return fail("probe: not built yet");
}

std::vector<scanCandidate> candidateIPs(gatewayResolver*) { return {}; }

scanResponse discoverCandidates(gatewayResolver*, hostFingerprinter&, helperStateStore&) { return {}; }

}  // namespace lumora
