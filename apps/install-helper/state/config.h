// The helper's configuration, shared by the service and the trust command:
// where the state lives, the environment it reads, the allowed origins.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace lumora {

inline constexpr const char* kDefaultListenAddr = "127.0.0.1:38471";
inline constexpr const char* kDefaultAllowedOrigins =
    "https://panel.lumora.app,http://localhost:3000";

// $XDG_CONFIG_HOME/lumora-install-helper, or ~/.config/lumora-install-helper.
Result<std::string> defaultDataDir();
// The variable trimmed, or `fallback` when unset or blank.
std::string readEnv(const char* name, const std::string& fallback);
// A comma-separated list; blanks around items and empty items dropped.
std::set<std::string> parseAllowedOrigins(std::string_view value);
// Why items of such a list can never match a page's Origin header (an empty
// item, "*", a trailing "/", a path, no scheme): one sentence each, for the
// log at start-up. Empty when every item can match.
std::vector<std::string> originListWarnings(std::string_view value);

}  // namespace lumora
