// lumora-install-helper-trust: lists what the install helper trusts (from the
// state file) and forgets a pinned router key or a saved profile, through the
// running helper or, when none runs, in the state file under the helper's lock.
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "config.h"
#include "trust_control.h"

namespace {

constexpr const char* kUsage =
    "usage: lumora-install-helper-trust list\n"
    "       lumora-install-helper-trust forget-host ROUTER-ADDRESS\n"
    "       lumora-install-helper-trust forget-profile PROFILE-ID\n"
    "\n"
    "forget-host: after a router was reset or reflashed, forget the host key\n"
    "  pinned for its address; the next install pins the key it presents then.\n"
    "forget-profile: forget a saved login (for instance root@192.168.1.1) and\n"
    "  remove its password from the keyring.\n";

int usage(const char* problem) {
  std::fprintf(stderr, "lumora-install-helper-trust: %s\n%s", problem, kUsage);
  return 2;
}

std::string text(const boost::json::value* v) {
  return (v != nullptr && v->is_string()) ? std::string(v->get_string()) : std::string();
}

void printListing(const boost::json::object& reply) {
  std::printf("Pinned router keys:\n");
  const auto* hosts = reply.if_contains("hosts");
  if (hosts == nullptr || !hosts->is_object() || hosts->get_object().empty())
    std::printf("  (none)\n");
  if (hosts != nullptr && hosts->is_object()) {
    for (const auto& [address, host] : hosts->get_object()) {
      const auto& h = host.as_object();
      std::printf("  %s  %s  pinned %s\n", std::string(address).c_str(),
                  text(h.if_contains("fingerprint")).c_str(),
                  text(h.if_contains("trustedAt")).c_str());
    }
  }
  std::printf("Saved profiles:\n");
  const auto* profiles = reply.if_contains("profiles");
  if (profiles == nullptr || !profiles->is_array() || profiles->get_array().empty()) {
    std::printf("  (none)\n");
  }
  if (profiles != nullptr && profiles->is_array()) {
    for (const auto& p : profiles->get_array()) {
      const std::string used = text(p.as_object().if_contains("lastUsedAt"));
      std::printf("  %s  %s\n", text(p.as_object().if_contains("id")).c_str(),
                  used.empty() ? "never used" : ("last used " + used).c_str());
    }
  }
}

// Prints a reply; gives the exit status.
int report(const std::string& replyText) {
  boost::json::error_code ec;
  const boost::json::value v = boost::json::parse(replyText, ec);
  if (ec || !v.is_object()) {
    std::fprintf(
        stderr,
        "lumora-install-helper-trust: the helper gave an answer that this command cannot read.\n");
    return 1;
  }
  const auto& reply = v.get_object();
  if (const auto* error = reply.if_contains("error")) {
    std::fprintf(stderr, "lumora-install-helper-trust: %s\n", text(error).c_str());
    return 1;
  }
  if (const auto* done = reply.if_contains("done")) {
    std::printf("%s\n", text(done).c_str());
    return 0;
  }
  printListing(reply);
  return 0;
}

// The listing straight from the file: it is replaced whole on every change,
// so it is read as one version whether or not a helper runs, and nothing is
// locked or written.
int listFromFile(const std::string& dataDir) {
  auto doc = lumora::readStateFile((std::filesystem::path(dataDir) / "helper-state.json").string());
  if (!doc) {
    std::fprintf(stderr, "lumora-install-helper-trust: %s\n", doc.error().message.c_str());
    return 1;
  }
  std::vector<lumora::credentialProfile> profiles =
      doc->profiles.value_or(std::vector<lumora::credentialProfile>{});
  lumora::sortProfiles(profiles);
  return report(lumora::trustListing(doc->hosts, profiles));
}

// Why the running holder of the lock cannot be asked, as one sentence.
std::string cannotAsk(const std::string& holder, const std::string& socket) {
  const std::string who = holder.empty() ? "an install helper" : holder;
  if (socket.empty()) {
    return who +
           " is running, but this command cannot find its control socket because "
           "$XDG_RUNTIME_DIR is not set here";
  }
  return who + " is running, but its control socket " + socket + " does not answer";
}

// No helper answers: work on the file, holding the lock the helper takes.
int answerFromFile(const std::string& dataDir, const std::string& request,
                   const std::string& socket) {
  auto lock = lumora::takeStateLock(
      dataDir, "lumora-install-helper-trust (pid " + std::to_string(::getpid()) + ")");
  if (!lock) {
    if (lock.error().kind == lumora::lockFailure::busy) {
      std::fprintf(stderr,
                   "lumora-install-helper-trust: %s. Nothing was changed. Run this in the "
                   "helper's own session, or stop the helper (systemctl --user stop "
                   "lumora-install-helper), run this again and start it again.\n",
                   cannotAsk(lock.error().holder, socket).c_str());
    } else {
      std::fprintf(stderr, "lumora-install-helper-trust: %s\n", lock.error().message.c_str());
    }
    return 1;
  }
  auto store = lumora::newHelperStateStore(dataDir, std::make_shared<lumora::keyringSecretStore>());
  if (!store) {
    std::fprintf(stderr, "lumora-install-helper-trust: %s\n", store.error().message.c_str());
    return 1;
  }
  return report(lumora::answerTrustRequest(**store, request));
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage("say what to do");
  boost::json::object request;
  if (args[0] == "list" && args.size() == 1) {
    request = {{"op", "list"}};
  } else if (args[0] == "forget-host" && args.size() == 2 && !args[1].empty()) {
    request = {{"op", "forget-host"}, {"address", args[1]}};
  } else if (args[0] == "forget-profile" && args.size() == 2 && !args[1].empty()) {
    request = {{"op", "forget-profile"}, {"id", args[1]}};
  } else if (args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
    std::printf("%s", kUsage);
    return 0;
  } else if (args[0] == "list" || args[0] == "forget-host" || args[0] == "forget-profile") {
    return usage(args[0] == "list" ? "list takes no arguments"
                                   : "give exactly one non-empty name to forget");
  } else {
    return usage(("unknown command \"" + args[0] + "\"").c_str());
  }
  auto dataDir = lumora::defaultDataDir();
  if (!dataDir) {
    std::fprintf(stderr, "lumora-install-helper-trust: %s\n", dataDir.error().message.c_str());
    return 1;
  }
  if (args[0] == "list") return listFromFile(*dataDir);
  const std::string line = boost::json::serialize(request);
  const std::string socket = lumora::trustSocketPath(*dataDir);
  if (!socket.empty()) {
    auto asked = lumora::askRunningHelper(socket, line);
    if (!asked) {
      std::fprintf(stderr, "lumora-install-helper-trust: %s\n", asked.error().message.c_str());
      return 1;
    }
    if (!asked->notRunning) return report(asked->reply);
  }
  return answerFromFile(*dataDir, line, socket);
}
