/*
 * Works out where the helper keeps its data and turns environment text into settings. The
 * functions share no state beyond the process environment, and failures to find a directory come
 * back as a Result. The origin list is read twice through one splitter: parseAllowedOrigins builds
 * the set, and originListWarnings explains entries that cannot match. A warning does not remove an
 * entry from the set.
 */
#include "state/config.h"

#include <cstdlib>
#include <filesystem>

#include "base/text.h"

namespace lumora {
namespace {

// Joins and cleans a file-system path lexically: no doubled separators, no
// "." segments, ".." resolved where it can be, no trailing separator.
std::string joinAndClean(const std::string& dir, const std::string& name) {
  // Normalising keeps a final separator, so "/a/b/" still needs the loop below; its size check
  // leaves the root "/" whole.
  std::string joined = (std::filesystem::path(dir) / name).lexically_normal().string();
  while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  return joined;
}

}  // namespace

Result<std::string> defaultDataDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  // An empty XDG_CONFIG_HOME counts as unset and falls through to HOME, but a relative one is an
  // error with no fallback.
  if (xdg && *xdg) {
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
  // A value of blanks only ends up empty and so gives the fallback, which is returned untrimmed.
  std::string trimmed(value ? trimSpace(value) : "");
  return trimmed.empty() ? fallback : trimmed;
}

namespace {

// The items of a comma-separated list, blanks around each trimmed; empty
// items kept.
std::vector<std::string_view> listItems(std::string_view value) {
  // These are views into the caller's text, which must outlive them.
  std::vector<std::string_view> items;
  size_t start = 0;
  // With "a," the second pass starts at 2, equal to the size, and adds the empty item after the
  // comma. An empty value likewise gives one empty item.
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    items.push_back(trimSpace(value.substr(start, comma - start)));
    start = comma + 1;
  }
  return items;
}

}  // namespace

std::set<std::string> parseAllowedOrigins(std::string_view value) {
  std::set<std::string> origins;
  for (std::string_view item : listItems(value)) {
    // Repeated origins collapse in the set.
    if (!item.empty()) origins.emplace(item);
  }
  return origins;
}

namespace {

// Why one item can never equal an Origin header, or empty.
std::string originProblem(std::string_view item) {
  if (item.empty()) return "is empty";
  if (item == "*") return "is a wildcard, which is compared as text and matches no page";
  const size_t scheme = item.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return "has no scheme (http:// or https://)";
  const std::string_view rest = item.substr(scheme + 3);
  if (rest.empty()) return "has no host";
  if (rest.back() == '/') return "ends in \"/\", which no browser sends";
  if (rest.find('/') != std::string_view::npos) return "has a path, which no browser sends";
  return {};
}

}  // namespace

std::vector<std::string> originListWarnings(std::string_view value) {
  std::vector<std::string> warnings;
  // Empty items are reported too, so an empty value yields one warning.
  for (std::string_view item : listItems(value)) {
    if (std::string why = originProblem(item); !why.empty()) {
      warnings.push_back("the allowed origin \"" + std::string(item) + "\" " + why +
                         ": no page from it is answered");
    }
  }
  return warnings;
}

}  // namespace lumora
