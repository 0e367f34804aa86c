// lumora-install-helper-trust: lists what the install helper trusts (from the
// state file) and forgets a pinned router key or a saved profile, through the
// running helper or, when none runs, in the state file under the helper's lock.
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "state/config.h"
#include "state/trust_control.h"
#include "version.h"

namespace {

// Turns one command line into one action and an exit status: 0 for done, 1 for a failure, 2 for
// wrong usage, 3 when status finds no helper. main checks the arguments, then finds the data
// directory. The list verb reads the state file alone, while status asks the control socket and
// falls back to counts from the file. A forget verb becomes one JSON request, offered to the
// socket first and worked on the file only when nothing answers there. Both routes end in report,
// which tells an error from a done text or a listing.
constexpr const char* kUsage =
    "usage: lumora-install-helper-trust list [--json]\n"
    "       lumora-install-helper-trust status [--json]\n"
    "       lumora-install-helper-trust forget-host ROUTER-ADDRESS\n"
    "       lumora-install-helper-trust forget-profile PROFILE-ID\n"
    "       lumora-install-helper-trust --version | --help\n"
    "\n"
    "list: the pinned router keys and the saved profiles (from the state file).\n"
    "status: whether an install helper runs for this user, its address, allowed\n"
    "  origins and data directory, and how many keys and profiles it keeps\n"
    "  (exit status 3 when none runs).\n"
    "forget-host: after a router was reset or reflashed, forget the host key\n"
    "  pinned for its address; the next install pins the key it presents then.\n"
    "forget-profile: forget a saved login (for instance root@192.168.1.1) and\n"
    "  remove its password from the keyring.\n";

// Differs from 1 and 2, so a script can tell an absent helper from a status query that failed or
// was mistyped.
constexpr int kNotRunning = 3;

// Gives the exit status itself, so main can return the call directly. The text goes to stderr
// here, while --help prints the same text to stdout and ends with 0.
int usage(const char* problem) {
  std::fprintf(stderr, "lumora-install-helper-trust: %s\n%s", problem, kUsage);
  return 2;
}

// Takes what if_contains gives, which is null for a missing member. Missing and non-string values
// both become an empty string, so printing goes on with a blank.
std::string text(const boost::json::value* v) {
  return (v != nullptr && v->is_string()) ? std::string(v->get_string()) : std::string();
}

void printListing(const boost::json::object& reply) {
  std::printf("Pinned router keys:\n");
  const auto* hosts = reply.if_contains("hosts");
  if (hosts == nullptr || !hosts->is_object() || hosts->get_object().empty())
    std::printf("  (none)\n");
  // Not an else of the test above: an empty object passes here too, and the loop then prints
  // nothing after "(none)".
  if (hosts != nullptr && hosts->is_object()) {
    for (const auto& [address, host] : hosts->get_object()) {
      const auto& h = host.as_object();
      // The key is a string view, so it is copied to get the terminated string that %s needs. The
      // temporaries live until printf returns.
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
      // An empty or missing lastUsedAt reads as "never used". The joined string is a temporary
      // that lasts until the end of this statement, so its pointer holds during the call.
      std::printf("  %s  %s\n", text(p.as_object().if_contains("id")).c_str(),
                  used.empty() ? "never used" : ("last used " + used).c_str());
    }
  }
}

// Prints a reply (as it came, with `asJson`); gives the exit status.
int report(const std::string& replyText, bool asJson = false) {
  // With an error code, malformed text leads to the message below and status 1 instead of an
  // exception.
  boost::json::error_code ec;
  const boost::json::value v = boost::json::parse(replyText, ec);
  if (ec || !v.is_object()) {
    std::fprintf(
        stderr,
        "lumora-install-helper-trust: the helper gave an answer that this command cannot read.\n");
    return 1;
  }
  const auto& reply = v.get_object();
  // Looked for before "done" and before asJson, so an error goes to stderr as plain text even
  // under --json.
  if (const auto* error = reply.if_contains("error")) {
    std::fprintf(stderr, "lumora-install-helper-trust: %s\n", text(error).c_str());
    return 1;
  }
  if (const auto* done = reply.if_contains("done")) {
    std::printf("%s\n", text(done).c_str());
    return 0;
  }
  if (asJson) {
    std::printf("%s\n", replyText.c_str());
    return 0;
  }
  printListing(reply);
  return 0;
}

// The listing straight from the file: it is replaced whole on every change,
// so it is read as one version whether or not a helper runs, and nothing is
// locked or written.
int listFromFile(const std::string& dataDir, bool asJson) {
  auto doc = lumora::readStateFile((std::filesystem::path(dataDir) / "helper-state.json").string());
  if (!doc) {
    std::fprintf(stderr, "lumora-install-helper-trust: %s\n", doc.error().message.c_str());
    return 1;
  }
  // A file without profiles gives an empty list. This is a copy, so sorting it leaves the document
  // as read.
  std::vector<lumora::credentialProfile> profiles =
      doc->profiles.value_or(std::vector<lumora::credentialProfile>{});
  lumora::sortProfiles(profiles);
  // Handed on as reply text, so the file's listing gets the same printing and --json handling as
  // any other reply.
  return report(lumora::trustListing(doc->hosts, profiles), asJson);
}

// ---- status ---------------------------------------------------------------------

std::string joined(const boost::json::value* list) {
  std::string out;
  if (list == nullptr || !list->is_array()) return out;
  for (const auto& v : list->get_array()) {
    // Skipped entries leave no stray separator: ["a", 5, "b"] gives "a, b", because the comma
    // depends on what is already in the output.
    if (!v.is_string()) continue;
    if (!out.empty()) out += ", ";
    out += std::string(v.get_string());
  }
  return out;
}

// A missing or non-numeric member counts as 0, so the line is still printed.
std::int64_t number(const boost::json::value* v) {
  return (v != nullptr && v->is_number()) ? v->to_number<std::int64_t>() : 0;
}

// What a running helper said of itself.
int printRunning(const std::string& replyText, bool asJson) {
  boost::json::error_code ec;
  const boost::json::value v = boost::json::parse(replyText, ec);
  // Unreadable text and error replies go to report, which prints the matching message and gives 1.
  // It needs no asJson, since both cases end before that is looked at.
  if (ec || !v.is_object() || v.get_object().if_contains("error") != nullptr)
    return report(replyText);
  if (asJson) {
    std::printf("%s\n", replyText.c_str());
    return 0;
  }
  const auto& o = v.get_object();
  std::printf("An install helper is running for this user (pid %lld) on http://%s.\n",
              static_cast<long long>(number(o.if_contains("pid"))),
              text(o.if_contains("address")).c_str());
  std::printf("Allowed origins: %s\n", joined(o.if_contains("origins")).c_str());
  std::printf("Data directory: %s\n", text(o.if_contains("dataDir")).c_str());
  std::printf("Pinned router keys: %lld\nSaved profiles: %lld\n",
              static_cast<long long>(number(o.if_contains("pins"))),
              static_cast<long long>(number(o.if_contains("profiles"))));
  return 0;
}

// No helper answers: what the state file holds.
int printNotRunning(const std::string& dataDir, bool asJson) {
  auto doc = lumora::readStateFile((std::filesystem::path(dataDir) / "helper-state.json").string());
  // A file that cannot be read counts as nothing kept: both figures are 0 and the status is still
  // 3. The list verb reports that same failure instead.
  const size_t pins = doc ? doc->hosts.size() : 0;
  const size_t profiles = doc && doc->profiles ? doc->profiles->size() : 0;
  if (asJson) {
    std::printf("%s\n", boost::json::serialize(boost::json::object{{"running", false},
                                                                   {"dataDir", dataDir},
                                                                   {"pins", pins},
                                                                   {"profiles", profiles}})
                            .c_str());
    return kNotRunning;
  }
  std::printf("No install helper is running for this user (none answers on its control socket).\n");
  std::printf("Data directory: %s\nPinned router keys: %zu\nSaved profiles: %zu\n", dataDir.c_str(),
              pins, profiles);
  return kNotRunning;
}

int status(const std::string& dataDir, bool asJson) {
  const std::string socket = lumora::trustSocketPath(dataDir);
  // Without a socket path there is nobody to ask, so this is answered from the file.
  if (socket.empty()) return printNotRunning(dataDir, asJson);
  auto asked = lumora::askRunningHelper(socket, R"({"op":"status"})");
  // A failed exchange is kept apart from an absent helper: it ends with 1, not 3, and prints no
  // counts.
  if (!asked) {
    std::fprintf(stderr, "lumora-install-helper-trust: %s\n", asked.error().message.c_str());
    return 1;
  }
  if (asked->notRunning) return printNotRunning(dataDir, asJson);
  return printRunning(asked->reply, asJson);
}

// Why the running holder of the lock cannot be asked, as one sentence.
std::string cannotAsk(const std::string& holder, const std::string& socket) {
  const std::string who = holder.empty() ? "an install helper" : holder;
  // An empty path means the socket was never tried; otherwise it was tried and nothing answered.
  // The two need different advice.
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
  // Taken before the store is opened, so no helper can be between its own read and write of the
  // file meanwhile. The local variable keeps the lock until this function returns.
  auto lock = lumora::takeStateLock(
      dataDir, "lumora-install-helper-trust (pid " + std::to_string(::getpid()) + ")");
  if (!lock) {
    // Busy means that another process holds the lock although no answer came over the socket.
    // Other failures carry their own message.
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
  // Declared after the lock and so destroyed before it: the store is gone by the time another
  // process can take the lock.
  auto store = lumora::newHelperStateStore(dataDir, std::make_shared<lumora::keyringSecretStore>());
  if (!store) {
    std::fprintf(stderr, "lumora-install-helper-trust: %s\n", store.error().message.c_str());
    return 1;
  }
  // The request is the same text the socket would have carried, so both routes accept the same
  // operations.
  return report(lumora::answerTrustRequest(**store, request));
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage("say what to do");
  const std::string& verb = args[0];
  // True only for exactly two arguments, so "list --json x" is refused further down.
  const bool asJson = args.size() == 2 && args[1] == "--json";
  boost::json::object request;
  // Well-formed calls are matched first. A known verb that reaches the later branches therefore
  // has wrong arguments, and gets a message about them instead of "unknown command".
  if (verb == "--version" && args.size() == 1) {
    std::printf("lumora-install-helper-trust %s\n", std::string(lumora::kHelperVersion).c_str());
    return 0;
  } else if ((verb == "list" || verb == "status") && (args.size() == 1 || asJson)) {
    request = {{"op", verb}};
  } else if (verb == "forget-host" && args.size() == 2 && !args[1].empty()) {
    request = {{"op", "forget-host"}, {"address", args[1]}};
  } else if (verb == "forget-profile" && args.size() == 2 && !args[1].empty()) {
    request = {{"op", "forget-profile"}, {"id", args[1]}};
  } else if (verb == "-h" || verb == "--help" || verb == "help") {
    std::printf("%s", kUsage);
    return 0;
  } else if (verb == "list" || verb == "status") {
    return usage((verb + " takes no arguments but --json").c_str());
  } else if (verb == "forget-host" || verb == "forget-profile") {
    // An empty name lands here as well as a missing or extra one, since the branches above demand
    // exactly one non-empty argument.
    return usage("give exactly one non-empty name to forget");
  } else {
    return usage(("unknown command \"" + verb + "\"").c_str());
  }
  // Comes after the argument checks, so --help, --version and usage errors work without a data
  // directory.
  auto dataDir = lumora::defaultDataDir();
  if (!dataDir) {
    std::fprintf(stderr, "lumora-install-helper-trust: %s\n", dataDir.error().message.c_str());
    return 1;
  }
  if (verb == "list") return listFromFile(*dataDir, asJson);
  if (verb == "status") return status(*dataDir, asJson);
  // Only the forget verbs get this far.
  const std::string line = boost::json::serialize(request);
  const std::string socket = lumora::trustSocketPath(*dataDir);
  // The socket goes first because a running helper holds the lock, and the file route would then
  // find it busy.
  if (!socket.empty()) {
    auto asked = lumora::askRunningHelper(socket, line);
    // A failed exchange ends here. Only notRunning leads on to the file.
    if (!asked) {
      std::fprintf(stderr, "lumora-install-helper-trust: %s\n", asked.error().message.c_str());
      return 1;
    }
    if (!asked->notRunning) return report(asked->reply);
  }
  // Also reached when there is no socket path. The lock then decides whether the file may be
  // changed, and the empty path shapes the message if it is busy.
  return answerFromFile(*dataDir, line, socket);
}
