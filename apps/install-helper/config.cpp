/*
 * Turns environment variables and setting texts into usable values: the data directory, trimmed
 * settings with a fallback, and the set of allowed origins. Only the data directory can fail; the
 * others treat blank input as absent.
 */
#include "config.h"

#include <cstdlib>
#include <filesystem>

namespace lumora {
namespace {

// Joins and cleans a file-system path lexically: no doubled separators, no
// "." segments, ".." resolved where it can be, no trailing separator.
std::string joinAndClean(const std::string& dir, const std::string& name) {
  std::string joined = (std::filesystem::path(dir) / name).lexically_normal().string();
  while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  return joined;
}

}  // namespace

Result<std::string> defaultDataDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  if (xdg && *xdg) {
    // An empty variable counts as unset, but a relative one is an error and does not fall back to
    // $HOME.
    if (xdg[0] != '/') return fail("path in $XDG_CONFIG_HOME is relative");
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
    base = std::string(home) + "/.config";
  }
  return joinAndClean(base, "lumora-install-helper");
}

std::string readEnv(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  std::string trimmed(value ? trimSpace(value) : "");
  return trimmed.empty() ? fallback : trimmed;
}

std::set<std::string> parseAllowedOrigins(std::string_view value) {
  std::set<std::string> origins;
  size_t start = 0;
  // "a, ,b," gives {a, b}: blank items are dropped. The last item sets start to size + 1, which
  // ends the loop.
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    std::string item(trimSpace(value.substr(start, comma - start)));
    if (!item.empty()) origins.insert(std::move(item));
    start = comma + 1;
  }
  return origins;
}

}  // namespace lumora
