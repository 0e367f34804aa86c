/*
 * Builds an entry as a list of "NAME=value" strings and hands it to sd_journal_sendv, after a
 * socket check whose result is kept for the life of the process. The rate limit is separate state
 * under its own mutex. Sending does not consult it, so a caller has to ask it first.
 */
#include "base/journal.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <systemd/sd-journal.h>

#include <string>
#include <vector>

namespace lumora::journal {

namespace {

constexpr const char* kSocket = "/run/systemd/journal/socket";
constexpr std::string_view kIdentifier = "SYSLOG_IDENTIFIER=lumora-install-helper";
constexpr std::string_view kFieldPrefix = "LUMORA_";

bool socketThere() {
  struct stat st {};
  return ::stat(kSocket, &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

bool reachable() {
  static const bool there = socketThere();
  return there;
}

void send(priority level, std::string_view message, std::initializer_list<field> fields) {
  if (!reachable()) return;
  std::vector<std::string> items;
  items.reserve(fields.size() + 3);
  items.push_back("MESSAGE=" + std::string(message));
  items.push_back("PRIORITY=" + std::to_string(static_cast<int>(level)));
  items.emplace_back(kIdentifier);
  for (const field& f : fields) {
    if (f.value.empty()) continue;
    std::string item(kFieldPrefix);
    item += f.name;
    item += '=';
    item += f.value;
    items.push_back(std::move(item));
  }
  std::vector<iovec> iov;
  iov.reserve(items.size());
  // The iovecs point into the strings of `items`, which must stay unchanged until the send
  // returns.
  for (std::string& item : items) iov.push_back({item.data(), item.size()});
  // The journal may be gone or full: nothing to do about it here.
  (void)sd_journal_sendv(iov.data(), static_cast<int>(iov.size()));
}

bool rateLimit::admit(int* held) {
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  // A window starts with the first event after the last one ran out. `held_` is not reset here, so
  // the count carries over.
  if (now - windowStart_ >= window_) {
    windowStart_ = now;
    inWindow_ = 0;
  }
  if (inWindow_ >= burst_) {
    ++held_;
    return false;
  }
  ++inWindow_;
  *held = held_;
  held_ = 0;
  return true;
}

}  // namespace lumora::journal
