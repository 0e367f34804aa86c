// The state store: the file layout, loading, write-through, profile order,
// the keyring call inside saveProfile (with a fake secret store) and the
// atomic replacement of the state file.
#include "state/storage.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "state/trust_control.h"
#include "testing/fakes.h"
#include "testing/private_mounts.h"
#include "testing/scratch_files.h"

namespace lumora {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::tempDir;
using testing::writeFile;

// A bad text is a non-fatal failure and yields a default instant, so the helper can stand inside
// initializers; an ASSERT would not compile in a function that returns a value.
instant at(std::string_view text) {
  auto t = parseInstant(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(instant{});
}

// The mask drops the file type but keeps the set-id and sticky bits with the nine permission bits,
// so a comparison with 0700 also fails when one of those is set.
mode_t permissionBits(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Records what was asked of it; answers from `passwords`, or fails with
// `failure` when that is set.
class fakeSecretStore : public secretStore {
 public:
  // The key is recorded before the outcome is decided, so a test can tell "asked and refused" from
  // "not asked at all". A set `failure` wins over a stored password.
  Result<std::string> Get(const std::string& key) override {
    std::lock_guard lock(mu);
    gets.push_back(key);
    if (!failure.empty()) return fail(failure);
    auto it = passwords.find(key);
    if (it == passwords.end()) return fail("secret not found in keyring");
    return it->second;
  }
  // Running calls are counted before `mu` is taken, and the sleep keeps each call open for a
  // while: two callers that overlap then push maxInFlight to 2. With the lock taken first, the
  // fake itself would line them up and the count would prove nothing.
  Status Set(const std::string& key, const std::string& value) override {
    const int running = ++inFlight;
    maxInFlight = std::max(maxInFlight.load(), running);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    --inFlight;
    std::lock_guard lock(mu);
    // The attempt is recorded even when it then fails; `passwords` changes only on success, like a
    // keyring that refused.
    sets.emplace_back(key, value);
    if (!failure.empty()) return fail(failure);
    passwords[key] = value;
    return {};
  }
  // Clearing a key that has no item succeeds, and the call is not recorded; tests look at
  // `passwords` for its effect.
  Status Clear(const std::string& key) override {
    std::lock_guard lock(mu);
    if (!failure.empty()) return fail(failure);
    passwords.erase(key);
    return {};
  }

  std::mutex mu;  // guards the recorded calls and the passwords
  std::map<std::string, std::string> passwords;
  std::vector<std::string> gets;
  std::vector<std::pair<std::string, std::string>> sets;
  // Empty means the fake works. Any other text makes Get, Set and Clear fail with exactly that
  // text until the test clears it.
  std::string failure;
  // Atomic because Set changes both counters outside `mu`.
  std::atomic<int> inFlight{0};
  std::atomic<int> maxInFlight{0};
};

// A clock that the test sets.
struct manualClock {
  // Held by pointer so that the function from fn(), which the store keeps, reads the same instant:
  // assigning to *clock.now moves the time of a store that is already open.
  std::shared_ptr<instant> now = std::make_shared<instant>(at("2026-05-01T08:30:00Z"));
  instantClock fn() const {
    return [t = now] { return *t; };
  }
};

// Each test starts with an empty directory and an empty fake keyring. Both outlive a single store,
// so a second open() in the same test sees what the first store left on disk.
class StateStoreTest : public ::testing::Test {
 protected:
  // Gives null after recording the failure, so callers check the pointer with ASSERT_TRUE before
  // they use it.
  std::unique_ptr<helperStateStore> open() {
    auto store = newHelperStateStore(dir.path().string(), secrets, clock.fn());
    EXPECT_TRUE(store.has_value()) << store.error().message;
    return store ? std::move(*store) : nullptr;
  }
  fs::path stateFile() const { return dir.path() / "helper-state.json"; }

  tempDir dir{"storage-test"};
  std::shared_ptr<fakeSecretStore> secrets = std::make_shared<fakeSecretStore>();
  manualClock clock;
};

// The exact bytes expected on disk. Profiles keep their given order while hosts are sorted by
// address as text; angle brackets are escaped but Cyrillic stays as UTF-8; a profile without a
// last use says null, whereas a host without lastSeenAt leaves the member out; no newline ends the
// text.
constexpr std::string_view kFullDocument = R"({
  "credentialProfiles": [
    {
      "id": "root@192.168.1.1",
      "label": "root@192.168.1.1",
      "username": "root",
      "lastUsedAt": "2026-05-01T08:30:00.25Z"
    },
    {
      "id": "admin@\u003clab\u003e",
      "label": "Роутер \"дома\"",
      "username": "admin",
      "lastUsedAt": null
    }
  ],
  "trustedHosts": {
    "10.0.0.1": {
      "fingerprint": "SHA256:bbb",
      "trustedAt": "2026-04-30T23:59:59.123456789Z"
    },
    "192.168.1.1": {
      "fingerprint": "SHA256:aaa",
      "trustedAt": "2026-05-01T08:30:00Z",
      "lastSeenAt": "2026-05-01T08:30:00Z"
    }
  }
})";

// The inputs differ from the expected text on purpose: the .250 fraction must come out as .25, and
// the hosts are inserted in the opposite order to the one written.
TEST(StateDocument, WritesTheFileLayoutByteForByte) {
  std::vector<credentialProfile> profiles = {
      {"root@192.168.1.1", "root@192.168.1.1", "root", at("2026-05-01T08:30:00.250Z")},
      {"admin@<lab>", "Роутер \"дома\"", "admin", std::nullopt},
  };
  std::map<std::string, trustedHostRecord> hosts;
  hosts["192.168.1.1"] = {"SHA256:aaa", at("2026-05-01T08:30:00Z"), at("2026-05-01T08:30:00Z"), {}};
  hosts["10.0.0.1"] = {"SHA256:bbb", at("2026-04-30T23:59:59.123456789Z"), std::nullopt, {}};
  EXPECT_EQ(encodeStateDocument(profiles, hosts), kFullDocument);

  // A missing list and an empty one are different states and must stay apart on disk: nullopt
  // becomes null, an empty vector becomes [].
  EXPECT_EQ(encodeStateDocument(std::nullopt, {}),
            "{\n  \"credentialProfiles\": null,\n  \"trustedHosts\": {}\n}");
  EXPECT_EQ(encodeStateDocument(std::vector<credentialProfile>{}, {}),
            "{\n  \"credentialProfiles\": [],\n  \"trustedHosts\": {}\n}");
}

TEST(StateDocument, ReadsBackWhatItWrites) {
  auto doc = decodeStateDocument(kFullDocument);
  ASSERT_TRUE(doc.has_value()) << doc.error().message;
  // Comparing the re-encoded text covers every member at once, including the null last use and the
  // absent lastSeenAt.
  EXPECT_EQ(encodeStateDocument(doc->profiles, doc->hosts), kFullDocument);
}

TEST(StateDocument, MatchesMembersLikeTheReaderOfRecord) {
  // Case-insensitive names, unknown members, offsets, nulls and a missing list.
  auto doc = decodeStateDocument(R"({
    "version": [1, {"deep": true}],
    "TRUSTEDHOSTS": {
      "a": {"FingerPrint": "SHA256:x", "trustedat": "2026-05-01T10:30:00.5+02:00", "lastSeenAt": null},
      "b": null
    },
    "trustedHosts": {"c": {"fingerprint": "SHA256:c", "trustedAt": "2026-05-01T08:30:00z"}}
  })");
  ASSERT_TRUE(doc.has_value()) << doc.error().message;
  EXPECT_FALSE(doc->profiles.has_value());
  // Both spellings of the hosts member feed one map: "a" and "b" come from the first, "c" from the
  // second. The size is checked before operator[] is used below, since that would insert a missing
  // key.
  ASSERT_EQ(doc->hosts.size(), 3u);
  EXPECT_EQ(doc->hosts["a"].fingerprint, "SHA256:x");
  // 10:30:00.5 at +02:00 is 08:30:00.5 UTC; the offset is applied on reading and not kept.
  EXPECT_EQ(formatInstant(doc->hosts["a"].trustedAt), "2026-05-01T08:30:00.5Z");
  EXPECT_FALSE(doc->hosts["a"].lastSeenAt.has_value());
  // A null host is accepted as a record with default values rather than dropped or refused.
  EXPECT_EQ(doc->hosts["b"].fingerprint, "");

  auto profiles = decodeStateDocument(
      R"({"credentialprofiles": [{"ID": "u@h", "label": null, "UserName": "u",
          "lastUsedAt": "2026-05-01T08:30:00-00:30", "extra": 1}], "trustedHosts": null})");
  ASSERT_TRUE(profiles.has_value()) << profiles.error().message;
  ASSERT_TRUE(profiles->profiles.has_value());
  ASSERT_EQ(profiles->profiles->size(), 1u);
  const auto& p = profiles->profiles->front();
  EXPECT_EQ(p.id, "u@h");
  EXPECT_EQ(p.label, "");
  EXPECT_EQ(p.username, "u");
  ASSERT_TRUE(p.lastUsedAt.has_value());
  // A negative offset is added to reach UTC: 08:30 at -00:30 is 09:00.
  EXPECT_EQ(formatInstant(*p.lastUsedAt), "2026-05-01T09:00:00Z");
  EXPECT_TRUE(profiles->hosts.empty());
}

// Each entry breaks one rule, so a failure points at that rule. The last one is well-formed RFC
// 3339 and is refused for its range alone.
TEST(StateDocument, RefusesEveryMalformedDocument) {
  const std::pair<const char*, std::string> cases[] = {
      {"empty file", ""},
      {"only blanks", " \n"},
      {"not an object", "[]"},
      {"null document", "null"},
      {"text after the value", "{} {}"},
      {"truncated", R"({"trustedHosts": {)"},
      {"trailing comma", R"({"trustedHosts": {},})"},
      {"profiles not a list", R"({"credentialProfiles": {}})"},
      {"profile not an object", R"({"credentialProfiles": ["root@h"]})"},
      {"id not a string", R"({"credentialProfiles": [{"id": 5}]})"},
      {"hosts not an object", R"({"trustedHosts": []})"},
      {"host not an object", R"({"trustedHosts": {"h": "SHA256:x"}})"},
      {"instant not a string", R"({"trustedHosts": {"h": {"trustedAt": 0}}})"},
      {"instant not RFC 3339", R"({"trustedHosts": {"h": {"trustedAt": "2026-05-01 08:30:00Z"}}})"},
      {"instant without zone",
       R"({"credentialProfiles": [{"lastUsedAt": "2026-05-01T08:30:00"}]})"},
      {"instant out of range", R"({"trustedHosts": {"h": {"trustedAt": "0001-01-01T00:00:00Z"}}})"},
  };
  for (const auto& [name, text] : cases) {
    auto doc = decodeStateDocument(text);
    EXPECT_FALSE(doc.has_value()) << name;
    // The text is required too: a refusal without a reason would leave the user nothing to act on.
    if (!doc) EXPECT_FALSE(doc.error().message.empty()) << name;
  }
}

TEST_F(StateStoreTest, StartsEmptyAndCreatesNothingUntilTheFirstChange) {
  const fs::path nested = dir.path() / "a" / "b" / "lumora";
  // Opening creates the missing directories, each with mode 0700, but no state file; that waits
  // for the first real change.
  auto store = newHelperStateStore(nested.string(), secrets, clock.fn());
  ASSERT_TRUE(store.has_value()) << store.error().message;
  EXPECT_EQ(permissionBits(dir.path() / "a"), 0700u);
  EXPECT_EQ(permissionBits(nested), 0700u);
  EXPECT_EQ((*store)->statePath(), (nested / "helper-state.json").string());

  EXPECT_TRUE((*store)->listProfiles().empty());
  EXPECT_EQ((*store)->trustedFingerprint("192.168.1.1"), "");
  // Marking an unknown profile as used is a success that changes nothing, so it must not create
  // the file either; the empty directory below proves it.
  EXPECT_TRUE((*store)->markProfileUsed("root@192.168.1.1").has_value());
  EXPECT_TRUE(fs::is_empty(nested));
  EXPECT_TRUE(secrets->gets.empty() && secrets->sets.empty());

  ASSERT_TRUE((*store)->upsertTrustedHost("192.168.1.1", "SHA256:x").has_value());
  EXPECT_EQ(permissionBits((*store)->statePath()), 0600u);
  // With no file at start the list is written as [], not null. Null is kept for a file that was
  // loaded without a profile list, as KeepsProfilesNullUntilTheFirstSavedProfile shows.
  EXPECT_EQ(readFile((*store)->statePath()), R"({
  "credentialProfiles": [],
  "trustedHosts": {
    "192.168.1.1": {
      "fingerprint": "SHA256:x",
      "trustedAt": "2026-05-01T08:30:00Z",
      "lastSeenAt": "2026-05-01T08:30:00Z"
    }
  }
})");
}

TEST_F(StateStoreTest, RefusesToStartOnABadFileAndLeavesItUntouched) {
  const std::string bad = R"({"credentialProfiles": [{"id": "root@h", "lastUsedAt": "soon"}]})";
  writeFile(stateFile(), bad);
  ::chmod(stateFile().c_str(), 0640);
  // Taken before the open, so that a rewrite with identical bytes would still show as a newer
  // time.
  const auto mtime = fs::last_write_time(stateFile());

  auto store = newHelperStateStore(dir.path().string(), secrets, clock.fn());
  ASSERT_FALSE(store.has_value());
  // The message has to name the member at fault, so that the user can find the bad value in the
  // file.
  EXPECT_NE(store.error().message.find("lastUsedAt"), std::string::npos) << store.error().message;
  EXPECT_EQ(readFile(stateFile()), bad);
  EXPECT_EQ(permissionBits(stateFile()), 0640u);
  EXPECT_EQ(fs::last_write_time(stateFile()), mtime);
  // One entry means that the refused open left neither a temporary file nor a copy behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST_F(StateStoreTest, RefusesADataDirectoryOrStateFileThatCannotBeUsed) {
  // A directory under the state file's name: opening must fail with that name in the error instead
  // of treating the file as missing and starting empty.
  fs::create_directory(stateFile());
  auto dirInPlace = newHelperStateStore(dir.path().string(), secrets, clock.fn());
  ASSERT_FALSE(dirInPlace.has_value());
  EXPECT_NE(dirInPlace.error().message.find("helper-state.json"), std::string::npos);

  writeFile(dir.path() / "plain", "x");
  // Here a regular file stands where a parent directory is needed, so creating the directories
  // fails before any state is read.
  auto fileAsDir =
      newHelperStateStore((dir.path() / "plain" / "lumora").string(), secrets, clock.fn());
  ASSERT_FALSE(fileAsDir.has_value());
  EXPECT_NE(fileAsDir.error().message.find("not a directory"), std::string::npos)
      << fileAsDir.error().message;

  // A path with NUL inside would name its head, another folder, to the system.
  const std::string cut = (dir.path() / "kept").string() + std::string("\0/other", 7);
  auto withNul = newHelperStateStore(cut, secrets, clock.fn());
  ASSERT_FALSE(withNul.has_value());
  // Had the path been cut at the NUL, this directory would now exist.
  EXPECT_FALSE(fs::exists(dir.path() / "kept"));
}

TEST_F(StateStoreTest, KeepsProfilesNullUntilTheFirstSavedProfile) {
  writeFile(stateFile(), R"({"trustedHosts": {"10.0.0.1": {"fingerprint": "SHA256:old",
      "trustedAt": "2026-01-01T00:00:00+03:00", "lastSeenAt": "2026-01-01T00:00:00Z"}}})");
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->trustedFingerprint("10.0.0.1"), "SHA256:old");

  // Pinning again replaces the whole record, trustedAt included.
  *clock.now = at("2026-05-01T08:30:00.000000001Z");
  // The clock stands one nanosecond past the second, so the expected text below also shows that
  // nanoseconds survive the write.
  ASSERT_TRUE(store->upsertTrustedHost("10.0.0.1", "SHA256:new").has_value());
  ASSERT_TRUE(store->upsertTrustedHost("192.168.1.1", "SHA256:b").has_value());
  // Writing pins leaves the profile list null, as it was loaded; a change touches just the part it
  // is about.
  EXPECT_EQ(readFile(stateFile()), R"({
  "credentialProfiles": null,
  "trustedHosts": {
    "10.0.0.1": {
      "fingerprint": "SHA256:new",
      "trustedAt": "2026-05-01T08:30:00.000000001Z",
      "lastSeenAt": "2026-05-01T08:30:00.000000001Z"
    },
    "192.168.1.1": {
      "fingerprint": "SHA256:b",
      "trustedAt": "2026-05-01T08:30:00.000000001Z",
      "lastSeenAt": "2026-05-01T08:30:00.000000001Z"
    }
  }
})");

  // The first saved profile turns the null into a list holding that one profile.
  ASSERT_TRUE(store->saveProfile("10.0.0.1", "root", "pw").has_value());
  auto doc = decodeStateDocument(readFile(stateFile()));
  ASSERT_TRUE(doc.has_value());
  ASSERT_TRUE(doc->profiles.has_value());
  EXPECT_EQ(doc->profiles->size(), 1u);
}

TEST_F(StateStoreTest, ListsRecentlyUsedFirstThenNeverUsedByLabel) {
  writeFile(stateFile(), R"({"credentialProfiles": [
    {"id": "c", "label": "x2", "username": "root", "lastUsedAt": null},
    {"id": "a", "label": "a", "username": "root", "lastUsedAt": "2026-05-01T10:00:00Z"},
    {"id": "d", "label": "x1", "username": "root", "lastUsedAt": null},
    {"id": "b", "label": "b", "username": "root", "lastUsedAt": "2026-05-01T12:30:00+01:30"},
    {"id": "e", "label": "X3", "username": "root"}
  ], "trustedHosts": {}})");
  auto store = open();
  ASSERT_TRUE(store);
  // Every id is a single letter, so the joined string shows the whole order at a glance.
  auto ids = [&] {
    std::string out;
    for (const auto& p : store->listProfiles()) out += p.id;
    return out;
  };
  // b (11:00 UTC), a (10:00), then e, d, c by label in byte order ("X3" < "x1" < "x2").
  EXPECT_EQ(ids(), "baedc");

  *clock.now = at("2026-05-01T10:59:59.999999999Z");
  // The clock is one nanosecond before b's last use at 11:00 and after a's at 10:00, so c must
  // land exactly between them: b, c, a, then the never-used e and d.
  ASSERT_TRUE(store->markProfileUsed("c").has_value());
  EXPECT_EQ(ids(), "bcaed");

  // The file keeps the stored order, not the listed one.
  auto doc = decodeStateDocument(readFile(stateFile()));
  ASSERT_TRUE(doc.has_value() && doc->profiles.has_value());
  std::string stored;
  for (const auto& p : *doc->profiles) stored += p.id;
  EXPECT_EQ(stored, "cadbe");
}

TEST_F(StateStoreTest, SavesOneProfilePerLoginAndItsPasswordInTheSecretStore) {
  auto store = open();
  ASSERT_TRUE(store);
  auto first = store->saveProfile("10.0.0.1", "root", "one");
  ASSERT_TRUE(first.has_value()) << first.error().message;
  // The id is the username, an @ and the address; it is also the key of the keyring item, and a
  // new profile takes it as its label.
  EXPECT_EQ(first->id, "root@10.0.0.1");
  EXPECT_EQ(first->label, "root@10.0.0.1");
  EXPECT_EQ(first->username, "root");
  EXPECT_EQ(first->lastUsedAt, *clock.now);

  *clock.now = at("2026-05-02T00:00:00Z");
  // The same login gives the same id, so the second save updates the profile and overwrites its
  // password: still one profile, but two keyring writes under one key.
  auto second = store->saveProfile("10.0.0.1", "root", "two");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->lastUsedAt, *clock.now);
  ASSERT_EQ(store->listProfiles().size(), 1u);
  EXPECT_EQ(secrets->sets, (std::vector<std::pair<std::string, std::string>>{
                               {"root@10.0.0.1", "one"}, {"root@10.0.0.1", "two"}}));

  // Ids keep the texts exactly as given.
  auto odd = store->saveProfile(" 10.0.0.1", "Root", "three");
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(odd->id, "Root@ 10.0.0.1");

  auto withPassword = store->getProfilePassword("root@10.0.0.1");
  ASSERT_TRUE(withPassword.has_value()) << withPassword.error().message;
  EXPECT_EQ(withPassword->password, "two");
  EXPECT_EQ(withPassword->profile.lastUsedAt, at("2026-05-02T00:00:00Z"));
}

TEST_F(StateStoreTest, PasswordLookupsFailWithTheStoreOrKeyringError) {
  writeFile(stateFile(), R"({"credentialProfiles": [{"id": "root@h", "label": "root@h",
      "username": "root", "lastUsedAt": null}], "trustedHosts": {}})");
  auto store = open();
  ASSERT_TRUE(store);

  // Ids are matched with case, so root@H is not root@h. The lookup fails in the profile list, and
  // the keyring is not asked for an id the store does not know.
  auto unknown = store->getProfilePassword("root@H");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message, "credential profile root@H was not found");
  EXPECT_TRUE(secrets->gets.empty());

  // The profile is in the file but has no keyring item. The keyring's own error reaches the caller
  // unchanged, after a single request.
  auto missing = store->getProfilePassword("root@h");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "secret not found in keyring");
  EXPECT_EQ(secrets->gets, std::vector<std::string>{"root@h"});
}

// A profile never reaches the list, or the file, without its keyring item: a
// failed keyring write changes nothing, and a later write does not carry it.
TEST_F(StateStoreTest, AKeyringFailureSavesNoProfile) {
  auto store = open();
  ASSERT_TRUE(store);
  secrets->failure = "the keyring is locked";
  auto saved = store->saveProfile("10.0.0.1", "root", "pw");
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message, "the keyring is locked");
  // This save would have been the first change, so the file must still be missing: the document is
  // put in place only once the keyring has accepted the password.
  EXPECT_FALSE(fs::exists(stateFile()));
  EXPECT_TRUE(store->listProfiles().empty());

  secrets->failure.clear();
  // A later successful write must carry the pin alone; a profile left in memory by the failed save
  // would surface in the file here.
  ASSERT_TRUE(store->upsertTrustedHost("10.0.0.1", "SHA256:x").has_value());
  auto doc = decodeStateDocument(readFile(stateFile()));
  ASSERT_TRUE(doc.has_value() && doc->profiles.has_value());
  EXPECT_TRUE(doc->profiles->empty());

  // An existing profile keeps its last use when its password cannot be replaced.
  ASSERT_TRUE(store->saveProfile("10.0.0.1", "root", "pw").has_value());
  const instant firstUse = *clock.now;
  *clock.now += std::chrono::hours(1);
  // The clock has moved on by an hour, so a last use updated despite the refusal would differ from
  // firstUse.
  secrets->failure = "the keyring is locked";
  ASSERT_FALSE(store->saveProfile("10.0.0.1", "root", "new").has_value());
  ASSERT_EQ(store->listProfiles().size(), 1u);
  EXPECT_EQ(store->listProfiles()[0].lastUsedAt, firstUse);
}

// Temporary files of writes cut short by a kill are removed at start; nothing
// else in the data directory is touched.
TEST_F(StateStoreTest, RemovesAbandonedTemporaryStateFilesAtStart) {
  writeFile(stateFile(), R"({"credentialProfiles": [], "trustedHosts": {}})");
  writeFile(dir.path() / "helper-state.json.tmp-a1B2c3", "{\"half");
  writeFile(dir.path() / "helper-state.json.tmp-Zz9900", "");
  writeFile(dir.path() / "helper-state.json.bak", "kept");
  writeFile(dir.path() / "other.tmp-a1B2c3", "kept");
  // The name matches the temporary pattern, but this is a directory and must stay. It is empty, so
  // a plain fs::remove would succeed on it; the cleanup has to look at the type as well as the
  // name.
  fs::create_directory(dir.path() / "helper-state.json.tmp-dir");
  auto store = open();
  ASSERT_TRUE(store);
  // A set, because the directory iterator gives entries in no particular order.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path()))
    names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"helper-state.json", "helper-state.json.bak",
                                          "other.tmp-a1B2c3", "helper-state.json.tmp-dir"}));
}

TEST_F(StateStoreTest, KeepsTheExistingFilesPermissionBits) {
  writeFile(stateFile(), R"({"credentialProfiles": [], "trustedHosts": {}})");
  ::chmod(stateFile().c_str(), 0644);
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->upsertTrustedHost("h", "SHA256:x").has_value());
  // A replaced file keeps the mode it had; 0600 applies when the store creates the file. Since the
  // replacement is a new file, the old mode has to be carried over to it.
  EXPECT_EQ(permissionBits(stateFile()), 0644u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2)
      << "no temporary file is left beside the state file and its previous version";
}

// Every replace keeps the version it replaces as "helper-state.json.old"; a
// file that then does not load is refused with its full path and the command
// that brings that version back, after which the store loads again.
TEST_F(StateStoreTest, EveryReplaceKeepsThePreviousVersionToGoBackTo) {
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->upsertTrustedHost("10.0.0.1", "SHA256:first").has_value());
  const std::string first = readFile(stateFile());
  // The first pin had no file to replace, so it is this second one that creates the .old copy,
  // holding the document with the first pin alone.
  ASSERT_TRUE(store->upsertTrustedHost("10.0.0.2", "SHA256:second").has_value());
  const fs::path previous = stateFile().string() + ".old";
  EXPECT_EQ(readFile(previous), first);
  EXPECT_EQ(permissionBits(previous), 0600u);

  writeFile(stateFile(), "{\"trustedHosts\": {");  // a hand edit gone wrong
  auto refused = newHelperStateStore(dir.path().string(), secrets, clock.fn());
  ASSERT_FALSE(refused);
  const std::string path = stateFile().string();
  // The whole message is compared because the user is meant to paste its commands: the paths must
  // be complete and quoted. "incomplete JSON" is the decoder's part, the rest is added around it.
  EXPECT_EQ(refused.error().message,
            "the state file " + path + " cannot be read: incomplete JSON. To go back to the " +
                "version before the last change, run: cp -p '" + path + ".old' '" + path +
                "'; or, to start with no pinned keys and no saved profiles, run: mv '" + path +
                "' '" + path + ".broken' (their keyring items stay).");
  // Does by hand what the suggested cp command does.
  fs::copy_file(previous, stateFile(), fs::copy_options::overwrite_existing);
  auto restored = open();
  ASSERT_TRUE(restored);
  // The first pin is back; the second, made after the kept version, is lost with the damaged file.
  EXPECT_EQ(restored->trustedFingerprint("10.0.0.1"), "SHA256:first");
}

// Lowers the file size limit of the process (root cannot write past it
// either) and restores it at the end.
class fileSizeLimit {
 public:
  explicit fileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // By default SIGXFSZ kills the process. Ignored, it lets the write past the limit return an
    // error that the store can report.
    oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    // Only the soft limit is lowered; with the hard limit untouched, the destructor may raise it
    // again without privileges.
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  // The limit goes back before the signal handler, so there is no moment when a write could meet
  // the low limit with the deadly default action.
  ~fileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit saved_{};
  sighandler_t oldHandler_;
};

TEST_F(StateStoreTest, AFailedWriteLeavesTheOldFileWholeAndMemoryAsBefore) {
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->upsertTrustedHost("10.0.0.1", "SHA256:first").has_value());
  const std::string before = readFile(stateFile());

  {
    // The current document would still fit, but a further host record needs more than 10 bytes.
    // The scope ends the limit before the checks that follow, and also when an ASSERT returns
    // early.
    const fileSizeLimit limit(before.size() + 10);  // the next document is larger
    auto pinned = store->upsertTrustedHost("10.0.0.2", "SHA256:second");
    ASSERT_FALSE(pinned.has_value());
    EXPECT_NE(pinned.error().message.find("file too large"), std::string::npos)
        << pinned.error().message;
    auto saved = store->saveProfile("10.0.0.2", "root", "pw");
    ASSERT_FALSE(saved.has_value());
    // saveProfile writes the new document beside the old one before it calls the keyring, so a
    // file that cannot be written stops the change before any password is stored.
    EXPECT_TRUE(secrets->sets.empty()) << "the keyring was written for a file that was not";
  }
  EXPECT_EQ(readFile(stateFile()), before);
  // The first pin had no predecessor, so a single entry means that the failed writes left neither
  // a temporary file nor an .old copy.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  EXPECT_EQ(store->trustedFingerprint("10.0.0.2"), "");
  EXPECT_TRUE(store->listProfiles().empty());
}

// Every change on a file system with no space left: the caller gets the
// error, and memory, the file and the keyring stay as they were; the next
// change that can be written carries only itself.
TEST(StateStoreOnAFullDisk, EveryChangeIsAllOrNothing) {
  const tempDir mountPoint("full-disk-test");
  // The body gathers its failures as text instead of using test macros; the text comes back in the
  // report and is compared after the run.
  auto report = testing::inPrivateTmpfs(mountPoint.path(), 16 * 1024, [&] {
    testing::checkList checks;
    const std::string dir = (mountPoint.path() / "state").string();
    auto secrets = std::make_shared<fakes::memorySecrets>();
    auto opened = newHelperStateStore(dir, secrets);
    if (!opened) return opened.error().message;
    helperStateStore& store = **opened;
    (void)store.upsertTrustedHost("10.0.0.1", "SHA256:a");
    (void)store.upsertTrustedHost("10.0.0.2", "SHA256:b");
    (void)store.saveProfile("10.0.0.1", "root", "old");
    const std::string file = store.statePath();
    const std::string before = readFile(file);
    // Encoding the listed state makes a difference in any field visible. It is compared with an
    // earlier result of the same function, not with the file, whose profile order may differ from
    // the listed one.
    auto inMemory = [&] {
      return encodeStateDocument(store.listProfiles(), store.listTrustedHosts());
    };
    const std::string memoryBefore = inMemory();
    testing::fillUp(mountPoint.path());

    const std::string noSpace = "no space left on device";
    auto said = [&](const std::string& reply) { return reply.find(noSpace) != std::string::npos; };
    struct change {
      const char* name;
      std::function<std::string()> run;  // the error text, empty when it succeeded
    };
    // Generic, because the changes return different result types; all that matters here is whether
    // there is an error and what it says.
    auto text = [](const auto& result) { return result ? std::string() : result.error().message; };
    // Covers each kind of change, with and without a keyring step. The two forgets go through
    // answerTrustRequest, so they also show that the reason gets through to its reply.
    const change changes[] = {
        {"pin", [&] { return text(store.upsertTrustedHost("10.0.0.3", "SHA256:c")); }},
        {"new profile", [&] { return text(store.saveProfile("10.0.0.3", "root", "pw")); }},
        {"saved again", [&] { return text(store.saveProfile("10.0.0.1", "root", "new")); }},
        {"profile use", [&] { return text(store.markProfileUsed("root@10.0.0.1")); }},
        {"forget-host",
         [&] { return answerTrustRequest(store, R"({"op":"forget-host","address":"10.0.0.1"})"); }},
        {"forget-profile",
         [&] {
           return answerTrustRequest(store, R"({"op":"forget-profile","id":"root@10.0.0.1"})");
         }},
    };
    // Nothing is reset between the changes: what one of them leaked would also fail the checks of
    // those after it.
    for (const change& c : changes) {
      const std::string name = c.name;
      checks.check(said(c.run()), name + ": the caller is not told why");
      checks.check(readFile(file) == before, name + ": the file changed");
      checks.check(inMemory() == memoryBefore, name + ": memory changed");
      // One item with the old password rules out three faults: an item added for the new profile,
      // a password replaced by the second save, and an item removed by the failed forget.
      checks.check(secrets->size() == 1 && secrets->Get("root@10.0.0.1").value_or("") == "old",
                   name + ": the keyring changed");
    }
    std::filesystem::remove(mountPoint.path() / "filler");
    checks.check(store.forgetTrustedHost("10.0.0.2").has_value(), "forget with space: failed");
    auto reopened = newHelperStateStore(dir, secrets);
    checks.check(reopened && (*reopened)->trustedFingerprint("10.0.0.1") == "SHA256:a",
                 "a failed forget became permanent with the next write");
    checks.check(reopened && (*reopened)->trustedFingerprint("10.0.0.2").empty(),
                 "the forget that succeeded did not last");
    return checks.failures();
  });
  // Where the private mount could not be set up, the test is skipped with the reason rather than
  // passed.
  if (!report.ran) GTEST_SKIP() << report.skipped;
  EXPECT_EQ(report.failures, "");
}

// A keyring that takes the change, then a file that cannot take the new
// version's place: the keyring item is put back.
TEST_F(StateStoreTest, AFileThatCannotBePlacedPutsTheKeyringBack) {
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->saveProfile("10.0.0.1", "root", "old").has_value());
  // A directory in the file's place: the new version is written beside it,
  // and only the rename fails.
  fs::remove(stateFile());
  fs::create_directory(stateFile());
  // The entry inside makes the directory non-empty, so a plain remove cannot clear it out of the
  // way.
  fs::create_directory(stateFile() / "keep");
  ASSERT_FALSE(store->saveProfile("10.0.0.1", "root", "new").has_value());
  // The keyring had already accepted "new" when the rename failed, so the store must write the
  // former password back.
  EXPECT_EQ(secrets->passwords["root@10.0.0.1"], "old");
  // A new login had no item before, so here undoing means removing the one just written, not
  // restoring a value.
  ASSERT_FALSE(store->saveProfile("10.0.0.2", "root", "pw").has_value());
  EXPECT_FALSE(secrets->passwords.contains("root@10.0.0.2"));
  // Read from memory, as the file is gone: the first profile is still there and the failed second
  // one was not added.
  EXPECT_EQ(store->listProfiles().size(), 1u);
}

TEST_F(StateStoreTest, ConcurrentChangesAreAllWrittenAndNeverOverlap) {
  auto store = open();
  ASSERT_TRUE(store);
  constexpr int kThreads = 8, kEach = 6;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each thread and step has its own host, so no change replaces another: 8 threads with 6
        // hosts each must leave 48 pins and 48 profiles.
        const std::string host = "10.0." + std::to_string(t) + "." + std::to_string(i);
        EXPECT_TRUE(store->upsertTrustedHost(host, "SHA256:" + host).has_value());
        EXPECT_TRUE(store->saveProfile(host, "root", "pw").has_value());
        store->listProfiles();
      }
    });
  }
  for (auto& th : threads) th.join();
  // Set sleeps while it is counted as running, so two saves inside the keyring at once would have
  // raised this to 2.
  EXPECT_EQ(secrets->maxInFlight.load(), 1) << "keyring calls ran under the store lock";

  // A fresh store reads the file. Two changes built on the same earlier document would overwrite
  // one another, and the count would fall short of 48.
  auto reopened = open();
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->listProfiles().size(), size_t{kThreads * kEach});
  EXPECT_EQ(reopened->trustedFingerprint("10.0.7.5"), "SHA256:10.0.7.5");
}

// A keyring that stalls (a stopped daemon, an unlock dialog nobody answers)
// while a change holds the store: readers answer at once from the last
// committed state; the next writer waits its turn.
TEST_F(StateStoreTest, ReadersAndPinsNeverWaitForAStalledKeyring) {
  struct stallingSecrets : fakes::memorySecrets {
    std::promise<void> entered, release;
    // Must be declared after `release`, from which it is initialized.
    std::shared_future<void> released = release.get_future().share();
    // Reports that the call has begun, then blocks until the test lets it go. A promise can be
    // fulfilled once, so the test may make just one Set call.
    Status Set(const std::string& key, const std::string& value) override {
      entered.set_value();
      released.wait();
      return memorySecrets::Set(key, value);
    }
  };
  auto stalling = std::make_shared<stallingSecrets>();
  auto made = newHelperStateStore(dir.path().string(), stalling, clock.fn());
  ASSERT_TRUE(made.has_value());
  helperStateStore& store = **made;
  ASSERT_TRUE(store.upsertTrustedHost("10.0.0.1", "SHA256:a").has_value());

  std::thread writer([&] { EXPECT_TRUE(store.saveProfile("10.0.0.1", "root", "pw")); });
  // Without this wait the reader and the second writer could finish before the save reaches the
  // keyring, and the test would pass without a stall.
  stalling->entered.get_future().wait();
  auto reader = std::async(std::launch::async, [&] {
    return std::make_pair(store.listProfiles().size(), store.trustedFingerprint("10.0.0.1"));
  });
  auto secondWriter = std::async(std::launch::async,
                                 [&] { return store.upsertTrustedHost("10.0.0.2", "SHA256:b"); });
  // The five seconds are an upper bound, not a delay: wait_for returns as soon as the answer is
  // there.
  const bool answered = reader.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  const bool pinned = secondWriter.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // The keyring is released and the writer joined before any ASSERT can return: destroying a
  // joinable thread ends the process, and the futures from std::async wait in their destructors
  // for calls that might be blocked.
  stalling->release.set_value();
  writer.join();
  ASSERT_TRUE(answered) << "a reader waited for the keyring";
  // The save in progress is not visible yet: no profile, while the pin committed earlier is.
  EXPECT_EQ(reader.get(), std::make_pair(size_t{0}, std::string("SHA256:a")));
  ASSERT_TRUE(pinned) << "a pin waited for the keyring";
  EXPECT_TRUE(secondWriter.get().has_value());
  // The pin was committed while the save waited for the keyring. Both are present, so the save
  // built its document on the state after the pin, not on one read before the wait.
  EXPECT_EQ(store.listProfiles().size(), 1u);
  EXPECT_EQ(store.trustedFingerprint("10.0.0.2"), "SHA256:b");
}

// A writer process is killed at random moments while it rewrites the file; the
// file it leaves must always load.
TEST_F(StateStoreTest, AWriterKilledAtAnyMomentNeverLeavesAnUnloadableFile) {
  {
    std::map<std::string, trustedHostRecord> hosts;
    for (int i = 0; i < 300; ++i) {
      hosts["10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250)] = {
          std::string(60, 'f'), at("2026-05-01T08:30:00Z"), std::nullopt, {}};
    }
    writeFile(stateFile(), encodeStateDocument(std::vector<credentialProfile>{}, hosts));
  }
  // Shared with the children: completed writes and whether a write is under way.
  struct progress {
    std::atomic<long> writes;
    std::atomic<int> writing;
  };
  void* shared =
      ::mmap(nullptr, sizeof(progress), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  // Mapped and constructed before the first fork, so every child and the parent use the same
  // counters; ordinary memory would be copied at the fork and the child's changes lost.
  auto* prog = new (shared) progress{};

  std::mt19937 rng(std::random_device{}());
  // Between 0 and 60 ms, so that kills fall at different points, from the opening of the store to
  // the middle of a rewrite.
  std::uniform_int_distribution<int> delayMicros(0, 60000);
  int killedMidWrite = 0;
  // The file passes from round to round: each child starts from what the previous kill left.
  for (int round = 0; round < 100; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child must not run back into the test: it loops until killed or leaves through _exit,
    // which skips destructors, among them that of the directory it shares with the parent. Codes 3
    // and 4 tell a failed open from a failed write.
    if (pid == 0) {
      auto store =
          newHelperStateStore(dir.path().string(), std::make_shared<fakeSecretStore>(), nowUTC);
      if (!store) ::_exit(3);
      for (long i = 0;; ++i) {
        prog->writing = 1;
        auto pinned = (*store)->upsertTrustedHost("10.1.0." + std::to_string(i % 250),
                                                  "SHA256:" + std::to_string(i));
        prog->writing = 0;
        if (!pinned) ::_exit(4);
        ++prog->writes;
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delayMicros(rng)));
    ::kill(pid, SIGKILL);
    // A child killed between setting and clearing the flag leaves it at 1. The sum is printed for
    // information and not checked.
    killedMidWrite += prog->writing.load();
    int status = 0;
    // Waits until the child is really gone, so that it cannot be writing while the parent opens
    // the store. Only death by signal counts; an exit with 3 or 4 means the store itself failed.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own: " << status;
    // The killed child could not clear the flag; left set, it would count a next child that dies
    // before its first write.
    prog->writing = 0;

    // Opening is the check itself, and it also removes the temporary file of the interrupted
    // write, so only the state file and its previous version may remain below.
    auto reopened = newHelperStateStore(dir.path().string(), secrets, clock.fn());
    ASSERT_TRUE(reopened.has_value()) << "round " << round << ": " << reopened.error().message;
    ASSERT_EQ((*reopened)->trustedFingerprint("10.1.1.49"), std::string(60, 'f'));
    for (const auto& e : fs::directory_iterator(dir.path())) {
      const std::string name = e.path().filename().string();
      ASSERT_TRUE(name == "helper-state.json" || name == "helper-state.json.old")
          << "round " << round << ": left behind: " << name;
    }
  }
  std::printf("writes completed: %ld, kills during a write: %d of 100\n", prog->writes.load(),
              killedMidWrite);
  // Guards against an empty success: if no child had finished a write, the rounds would have
  // proved nothing.
  EXPECT_GT(prog->writes.load(), 0);
  ::munmap(shared, sizeof(progress));
}

}  // namespace
}  // namespace lumora
