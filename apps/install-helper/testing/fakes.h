// Stand-ins for the system edges (keyring, routing table, SSH probe, SSH login
// and remote commands, installer) for tests, fuzz targets and benchmarks that
// must make no network traffic. The recording ones keep what was asked of them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "install/discovery.h"
#include "install/install.h"
#include "install/sessions.h"
#include "ssh/remote_command.h"
#include "state/storage.h"

namespace lumora::fakes {

// A keyring in memory; reads of chosen keys, or of every key, can be made to
// fail as a locked keyring would. While held, reads and removals wait until
// released, as behind an unlock dialog.
class memorySecrets : public secretStore {
 public:
  Result<std::string> Get(const std::string& key) override {
    std::unique_lock lock(mu_);
    waitWhileHeld(lock);
    if (lockedForReads_ || unreadable_.contains(key)) return fail("keyring locked");
    auto it = items_.find(key);
    if (it == items_.end()) return fail("secret not found in keyring");
    return it->second;
  }
  Status Set(const std::string& key, const std::string& value) override {
    std::lock_guard lock(mu_);
    items_[key] = value;
    return {};
  }
  Status Clear(const std::string& key) override {
    std::unique_lock lock(mu_);
    waitWhileHeld(lock);
    if (lockedForReads_) return fail("keyring locked");
    items_.erase(key);
    return {};
  }
  bool has(const std::string& key) {
    std::lock_guard lock(mu_);
    return items_.contains(key);
  }
  void makeUnreadable(const std::string& key) {
    std::lock_guard lock(mu_);
    unreadable_.insert(key);
  }
  void lockForReads() {
    std::lock_guard lock(mu_);
    lockedForReads_ = true;
  }
  size_t size() {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  // Whether a call came to wait on the hold within `wait`.
  bool waitForHeldCall(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, wait, [&] { return waiting_ > 0; });
  }

 private:
  void waitWhileHeld(std::unique_lock<std::mutex>& lock) {
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_; });
    --waiting_;
  }

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  bool held_ = false;
  int waiting_ = 0;
  std::map<std::string, std::string> items_;
  std::set<std::string> unreadable_;
  bool lockedForReads_ = false;
};

// A routing table with the given default gateway, or none when empty.
class fixedGateway : public gatewayResolver {
 public:
  explicit fixedGateway(std::string ip = {}) : ip_(std::move(ip)) {}
  Result<std::string> DefaultGatewayIP() override {
    if (ip_.empty()) return fail("no default route");
    return ip_;
  }

 private:
  std::string ip_;
};

// A keyring that refuses every call.
class refusingSecrets : public secretStore {
 public:
  Result<std::string> Get(const std::string&) override { return fail("no keyring here"); }
  Status Set(const std::string&, const std::string&) override { return fail("no keyring here"); }
};

// Answers probes from a table (an address not in it is not reachable) and
// records the addresses asked, in order.
class scriptedFingerprinter : public hostFingerprinter {
 public:
  scriptedFingerprinter() = default;
  // Addresses that show these host keys.
  explicit scriptedFingerprinter(const std::map<std::string, std::string>& keys) {
    for (const auto& [ip, key] : keys) answers.emplace(ip, probeResult{key, true, {}});
  }
  Result<probeResult> ProbeFingerprint(const std::string& ip) override {
    std::lock_guard lock(mu_);
    asked.push_back(ip);
    auto it = answers.find(ip);
    if (it == answers.end()) return probeResult{};
    return it->second;
  }
  // Set these before the probes start.
  std::map<std::string, Result<probeResult>> answers;
  std::vector<std::string> asked;  // guarded by mu_ while probes run

 private:
  std::mutex mu_;
};

// A router behind the two install seams: the host key it presents, the
// passwords it accepts and what its commands print and how they end. Records
// every login attempt and every command, and how many shells are open. For
// one install run at a time.
class scriptedRouter : public routerDialer {
 public:
  struct commandScript {
    std::string output;          // standard output, delivered line by line
    std::optional<Error> error;  // how the command fails, when it does
  };
  struct attempt {
    std::string target;
    std::string password;
    bool keyAccepted = false;
    hostKeyPin pin;  // what the dial was told of the target's pin
  };

  std::string hostKey = "SHA256:probe";
  std::set<std::string> passwords;
  // Lets every login in without a password (the "none" method).
  bool acceptsNone = false;
  // By the exact command text; any other command succeeds and prints nothing.
  std::map<std::string, commandScript> commands;

  std::vector<attempt> attempts;
  std::vector<std::string> ran;
  int openShells = 0;

  Result<routerLogin> Dial(const std::string& target, const std::string& password,
                           const hostKeyCheck& check, const hostKeyPin& pin) override {
    attempts.push_back({target, password, false, pin});
    if (check) {
      if (auto verdict = check(hostKey); !verdict) return std::unexpected(verdict.error());
    }
    attempts.back().keyAccepted = true;
    if (acceptsNone) return routerLogin{std::make_unique<shell>(*this), false};
    if (!passwords.contains(password)) return fail("ssh authentication: password refused");
    return routerLogin{std::make_unique<shell>(*this), true};
  }

 private:
  class shell : public remoteShell {
   public:
    explicit shell(scriptedRouter& router) : router_(router) { ++router_.openShells; }
    ~shell() override { --router_.openShells; }
    commandOutput Run(const std::string& command, const lineCallback& onLine) override {
      router_.ran.push_back(command);
      commandScript script;
      if (auto it = router_.commands.find(command); it != router_.commands.end())
        script = it->second;
      lineSplitter lines([&](std::string_view line) {
        if (onLine) onLine(line);
      });
      lines.feed(script.output);
      lines.finish();
      return {script.output, {}, script.error};
    }

   private:
    scriptedRouter& router_;
  };
};

// Records the runs it was started with and emits nothing by itself; while
// held, each run lasts until `release`.
class recordingInstaller : public remoteInstaller {
 public:
  struct run {
    std::shared_ptr<installSession> session;
    std::string origin;
    installRequest request;
  };
  void RunInstall(std::shared_ptr<installSession> session, std::string origin,
                  installRequest req) override {
    std::unique_lock lock(mu_);
    runs_.push_back({std::move(session), std::move(origin), std::move(req)});
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_; });
  }
  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  // The run of that index once it has started, or an empty one after `wait`.
  run waitForRun(size_t index, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, wait, [&] { return runs_.size() > index; });
    return runs_.size() > index ? runs_[index] : run{};
  }

 private:
  std::mutex mu_;  // guards runs_ and held_
  std::condition_variable cv_;
  std::vector<run> runs_;
  bool held_ = false;
};

// Accepts install runs and does nothing with them.
class idleInstaller : public remoteInstaller {
 public:
  void RunInstall(std::shared_ptr<installSession>, std::string, installRequest) override {}
};

}  // namespace lumora::fakes
