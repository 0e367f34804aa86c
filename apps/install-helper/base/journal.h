// The helper's log: entries in the systemd journal, sent over its native
// protocol with structured fields, never to standard output or error (which
// keep their one line each). Where no journal is reachable (no socket at
// start: CI, containers), every call returns at once and nothing is sent.
//
// No entry ever carries a password, a token or a saved profile's secret:
// callers pass addresses, stage names, codes and counts.
#pragma once

#include <chrono>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

namespace lumora::journal {

// syslog's levels, as the journal's PRIORITY field takes them.
enum class priority { error = 3, warning = 4, notice = 5, info = 6 };

// One structured field: an upper-case journal field name without the
// program's prefix ("SESSION_ID" is sent as "LUMORA_SESSION_ID") and its value.
struct field {
  std::string_view name;
  std::string_view value;
};

// Sends one entry: MESSAGE, PRIORITY, SYSLOG_IDENTIFIER and the fields. Empty
// values are left out. Never fails the caller.
void send(priority level, std::string_view message, std::initializer_list<field> fields = {});

// Whether entries go anywhere: the journal's socket was there when the first
// entry was sent.
bool reachable();

// Lets through at most `burst` events per `window`, then one summary of how
// many were held back; for events an outsider can cause at will (refusals).
class rateLimit {
 public:
  rateLimit(int burst, std::chrono::seconds window) : burst_(burst), window_(window) {}
  // Whether this event may be logged; *held is set to the number of events
  // held back since the last one let through (to say so in this entry).
  bool admit(int* held);

 private:
  std::mutex mu_;
  const int burst_;
  const std::chrono::seconds window_;
  std::chrono::steady_clock::time_point windowStart_{};
  int inWindow_ = 0;
  int held_ = 0;
};

}  // namespace lumora::journal
