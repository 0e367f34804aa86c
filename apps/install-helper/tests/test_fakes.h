// Stand-ins for the system edges (keyring, routing table, SSH probe, installer)
// for tests, fuzz targets and benchmarks that must make no network traffic.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "discovery.h"
#include "install.h"
#include "sessions.h"
#include "storage.h"

namespace lumora::fakes {

// A keyring in memory; reads of chosen keys, or of every key, can be made to
// fail as a locked keyring would.
class memorySecrets : public secretStore {
 public:
  Result<std::string> Get(const std::string& key) override {
    std::lock_guard lock(mu_);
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
    std::lock_guard lock(mu_);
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

 private:
  std::mutex mu_;  // guards everything below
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

// Addresses that show a host key; every other address is not reachable.
class scriptedFingerprinter : public hostFingerprinter {
 public:
  explicit scriptedFingerprinter(std::map<std::string, std::string> keys = {}) : keys_(std::move(keys)) {}
  Result<probeResult> ProbeFingerprint(const std::string& ip) override {
    auto it = keys_.find(ip);
    if (it == keys_.end()) return probeResult{};
    return probeResult{it->second, true};
  }

 private:
  std::map<std::string, std::string> keys_;
};

// Accepts install runs and does nothing with them.
class idleInstaller : public remoteInstaller {
 public:
  void RunInstall(std::shared_ptr<installSession>, std::string, installRequest) override {}
};

}  // namespace lumora::fakes
