/*
 * Builds the list of addresses where a router may answer, asks each for its SSH host key and picks
 * the one to suggest. candidateIPs merges fixed addresses with the default gateway, probeAll fills
 * one result slot per candidate, and discoverCandidates joins the two by index and judges each key
 * against the stored pin. The list must therefore not be reordered between probing and judging. A
 * failed gateway lookup only leaves that entry out, and a failed probe leaves its candidate
 * unreachable, so neither ends the scan.
 */
#include "install/discovery.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include "ssh/ssh.h"
#include "state/storage.h"

namespace lumora {

namespace {

// Needed before from_chars, which stops without an error at the first non-hex character and would
// accept a shorter field as a smaller number. The cast keeps negative char values out of isxdigit,
// where they are undefined.
bool isHex8(std::string_view field) {
  return field.size() == 8 && std::all_of(field.begin(), field.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) != 0;
         });
}

// The returned views point into `line`, so its text must outlive them.
std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == '\t' || line[i] == ' ')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != '\t' && line[i] != ' ') ++i;
    // Blank padding at the end of a line leaves start at line.size(); without this test it would
    // add an empty last field.
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

}  // namespace

// ---- default gateway -----------------------------------------------------------

Result<std::string> parseDefaultGateway(std::string_view table) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < table.size()) {
    size_t end = table.find('\n', pos);
    if (end == std::string_view::npos) end = table.size();
    lines.push_back(table.substr(pos, end - pos));
    // After a final newline pos equals the table's size and the loop ends, so no empty line is
    // added that would later be refused as short.
    pos = end + 1;
  }
  if (lines.empty()) return fail("route table: empty");

  std::optional<std::string> gateway;
  for (size_t i = 1; i < lines.size(); ++i) {
    auto fields = splitFields(lines[i]);
    // Tested before the skip below, so a short line fails the whole lookup even after a default
    // route was found.
    if (fields.size() < 11) return fail("route table: line " + std::to_string(i + 1) + " is short");
    // Fields 1 and 7 are destination and mask; both zero match every address. Once gateway is set,
    // later defaults are passed over, so table order decides.
    if (gateway || fields[1] != "00000000" || fields[7] != "00000000") continue;
    if (!isHex8(fields[2])) return fail("route table: bad gateway field");
    uint32_t value = 0;
    // Eight hex digits fit 32 bits exactly, so the result needs no check. "0101A8C0" has low byte
    // C0 (192), then A8 (168), 01 and 01, giving 192.168.1.1.
    std::from_chars(fields[2].data(), fields[2].data() + fields[2].size(), value, 16);
    // The field holds the address in the machine's byte order: least
    // significant byte first.
    gateway = std::to_string(value & 0xff) + "." + std::to_string((value >> 8) & 0xff) + "." +
              std::to_string((value >> 16) & 0xff) + "." + std::to_string((value >> 24) & 0xff);
  }
  if (!gateway) return fail("route table: no default route");
  return *gateway;
}

Result<std::string> systemGatewayResolver::DefaultGatewayIP() {
  std::ifstream in(routeFile_);
  if (!in) return fail("cannot read " + routeFile_);
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return fail("cannot read " + routeFile_);
  return parseDefaultGateway(text.str());
}

// ---- the probe -----------------------------------------------------------------------

namespace {
constexpr std::chrono::milliseconds kProbeConnectTimeout{3000};
}  // namespace

Result<probeResult> sshHostFingerprinter::ProbeFingerprint(const std::string& targetIP) {
  sshDialOutcome dial =
      probeHostKey(targetIP, kProbeConnectTimeout, pins_ ? pins_(targetIP) : hostKeyPin{});
  // A key that was seen settles the result even when the dial also reports an error.
  if (!dial.observedFingerprint.empty())
    return probeResult{dial.observedFingerprint, true, dial.observedKeyType};
  if (!dial.error) return fail("ssh: no host key seen");
  // No connection is an ordinary answer, reachable = false, not an error. Failures of other kinds
  // are returned as errors, except a refused connection recognised by its text below.
  if (dial.error->kind == dialFailure::network) return probeResult{};
  std::string lower = dial.error->message;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower.find("connection refused") != std::string::npos) return probeResult{};
  return fail(dial.error->message);
}

// ---- candidates ------------------------------------------------------------------------

std::vector<scanCandidate> candidateIPs(gatewayResolver* resolver) {
  std::map<std::string, scanCandidate> byAddress;
  for (const char* ip : {"192.168.99.1", "192.168.98.1", "192.168.1.1"}) {
    scanCandidate c;
    c.ip = ip;
    c.source = "known_ip";
    byAddress[ip] = c;
  }
  if (resolver != nullptr) {
    auto gateway = resolver->DefaultGatewayIP();
    if (gateway && !gateway->empty()) {
      scanCandidate c;
      c.ip = *gateway;
      c.source = "default_gateway";
      c.recommended = true;
      // Replaces a fixed entry with the same address, so that address is listed and probed once,
      // as the gateway.
      byAddress[*gateway] = c;
    }
  }
  std::vector<scanCandidate> list;
  for (auto& [ip, candidate] : byAddress) list.push_back(std::move(candidate));
  // Addresses are unique here, so the order is total.
  std::sort(list.begin(), list.end(), [](const scanCandidate& a, const scanCandidate& b) {
    if (a.recommended != b.recommended) return a.recommended;
    return a.ip < b.ip;
  });
  return list;
}

namespace {

Result<probeResult> probeOne(hostFingerprinter& fingerprinter, const std::string& ip) {
  // An exception leaving a thread's function would end the process, so it becomes a failed result
  // here.
  try {
    return fingerprinter.ProbeFingerprint(ip);
  } catch (const std::exception& e) {
    return fail(std::string("probe: ") + e.what());
  }
}

// Every candidate's probe at once, each on a thread of its own (joined here),
// so that a scan lasts as long as its slowest probe rather than their sum:
// silent addresses each cost the whole connect limit. A probe for which no
// thread can be had runs on this one. Results in the candidates' order.
std::vector<Result<probeResult>> probeAll(hostFingerprinter& fingerprinter,
                                          const std::vector<scanCandidate>& candidates) {
  // Sized before any thread starts, so the slots never move; each probe writes only its own slot
  // and needs no lock.
  std::vector<Result<probeResult>> results(candidates.size());
  {
    std::vector<std::jthread> probes;
    probes.reserve(candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const std::string& ip = candidates[i].ip;
      Result<probeResult>& slot = results[i];
      try {
        // The captured references name elements of the two vectors, not loop variables, so they
        // stay valid after the iteration ends.
        probes.emplace_back([&fingerprinter, &ip, &slot] { slot = probeOne(fingerprinter, ip); });
      } catch (const std::system_error&) {
        slot = probeOne(fingerprinter, ip);
      }
    }
  }  // joined
  return results;
}

}  // namespace

scanResponse discoverCandidates(gatewayResolver* resolver, hostFingerprinter& fingerprinter,
                                helperStateStore& state) {
  scanResponse response;
  response.candidates = candidateIPs(resolver);
  std::vector<Result<probeResult>> probes = probeAll(fingerprinter, response.candidates);
  for (std::size_t i = 0; i < response.candidates.size(); ++i) {
    scanCandidate& c = response.candidates[i];
    const Result<probeResult>& probe = probes[i];
    std::string fingerprint;
    if (probe) {
      c.sshReachable = probe->reachable;
      fingerprint = probe->fingerprint;
    }
    if (fingerprint.empty()) {
      c.fingerprintState = "unknown";
      continue;
    }
    c.hostKeyFingerprint = fingerprint;
    const hostKeyVerdict verdict = judgeHostKey(state.trustedFingerprint(c.ip), fingerprint);
    c.fingerprintState = hostKeyVerdictText(verdict);
    // Changed after sorting, so a mismatched gateway keeps its first place in the list.
    if (verdict == hostKeyVerdict::mismatch) c.recommended = false;
  }

  auto pick = [&](bool needRecommended) -> const scanCandidate* {
    for (const scanCandidate& c : response.candidates) {
      if ((!needRecommended || c.recommended) && c.sshReachable &&
          c.fingerprintState != hostKeyVerdictText(hostKeyVerdict::mismatch))
        return &c;
    }
    return nullptr;
  };
  // The gateway is preferred; if it is silent or mismatched, the second pass takes the first
  // reachable candidate without a mismatch.
  const scanCandidate* chosen = pick(true);
  if (chosen == nullptr) chosen = pick(false);
  if (chosen != nullptr) response.recommendedTargetIp = chosen->ip;
  return response;
}

}  // namespace lumora
