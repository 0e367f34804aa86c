// The keyring client against a real gnome-keyring-daemon on a private session
// bus (tests/keyring_session.sh sets it up; ctest runs these tests under it as
// keyring_tests and keyring_default_alias_tests), checked from outside with
// secret-tool and plain D-Bus calls; and with no session bus at all.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "state/storage.h"

namespace lumora {
namespace {

// Spelled out again because the client's constants are private to keyring.cpp. A change of the
// service name there makes the checks from outside fail, as it would lose the items already
// stored.
constexpr const char* kService = "Lumora Install Helper";
constexpr const char* kSecretBus = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kLogin = "/org/freedesktop/secrets/collection/login";

// Why the private keyring of `mode` is not here, or empty when it is.
std::string keyringMissing(std::string_view mode) {
  // This reason takes precedence over the session's mode, and its text becomes the skip message.
  if (const char* missing = std::getenv("LUMORA_TEST_KEYRING_MISSING")) return missing;
  const char* present = std::getenv("LUMORA_TEST_KEYRING");
  if (present == nullptr) {
    return "needs a private keyring: run under tests/keyring_session.sh (ctest: keyring_tests)";
  }
  // Each session names its mode in LUMORA_TEST_KEYRING, so tests meant for another session skip
  // themselves instead of failing.
  if (mode != present) return "runs in the " + std::string(mode) + " keyring session only";
  return "";
}

// Runs a shell command; its standard output and error, as lines.
std::multiset<std::string> commandLines(const std::string& command) {
  // A multiset, so the order of the lines does not matter but a line that appears twice counts
  // twice.
  std::multiset<std::string> lines;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return lines;
  std::string line;
  // An int, because a char could not tell EOF from the byte 0xff.
  for (int c; (c = std::fgetc(p)) != EOF;) {
    if (c == '\n') {
      lines.insert(line);
      line.clear();
    } else {
      line += static_cast<char>(c);
    }
  }
  // Keeps a last line without a newline, such as a bare secret.
  if (!line.empty()) lines.insert(line);
  ::pclose(p);
  return lines;
}

// Between single quotes the shell takes each character literally except the quote itself, so a
// quote closes the string, adds an escaped quote and opens it again: a'b becomes 'a'\''b'.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// What secret-tool shows of the items with our two attributes for `key`:
// item lines, labels, secrets and attributes, without the time stamps and the
// "schema" line (the daemon's item type, which gnome-keyring sometimes fills
// in itself; it is not an attribute).
std::multiset<std::string> secretToolView(const std::string& key) {
  auto lines = commandLines("secret-tool search --all service " + shellQuote(kService) +
                            " username " + shellQuote(key));
  std::erase_if(lines, [](const std::string& l) {
    return l.starts_with("created = ") || l.starts_with("modified = ") ||
           l.starts_with("schema = ");
  });
  return lines;
}

// A D-Bus connection of the test's own, to look at the Secret Service without
// the client under test.
class secretServiceBus {
 public:
  // Opens a "plain" session, in which secrets travel unencrypted; secretValue needs the session's
  // path. A failure is recorded with ADD_FAILURE, since the ASSERT macros cannot be used in a
  // constructor.
  secretServiceBus() {
    GError* err = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (bus_ == nullptr) {
      ADD_FAILURE() << err->message;
      g_error_free(err);
      return;
    }
    GVariant* opened = call(kServicePath, kServiceInterface, "OpenSession",
                            g_variant_new("(sv)", "plain", g_variant_new_string("")));
    if (opened != nullptr) {
      const gchar* path = nullptr;
      // The reply is (output, session path), so the path is child 1. "&o" borrows the text from
      // the reply, which is why session_ copies it before the unref.
      g_variant_get_child(opened, 1, "&o", &path);
      session_ = path;
      g_variant_unref(opened);
    }
  }
  ~secretServiceBus() {
    // Drops this object's reference and does not close the bus: g_bus_get_sync hands out one
    // connection shared by the whole process, the client's calls included.
    if (bus_ != nullptr) g_object_unref(bus_);
  }

  // A call to the Secret Service; nullptr (and a test failure) on error.
  GVariant* call(const std::string& path, const char* interface, const char* method,
                 GVariant* args) {
    // Floating `args` are consumed by the call, so callers build them in place. The reply belongs
    // to the caller, who must unref it. The wait is limited to 10 seconds (10000 ms).
    GError* err = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(bus_, kSecretBus, path.c_str(), interface, method, args,
                                    nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
    if (reply == nullptr) {
      ADD_FAILURE() << method << ": " << err->message;
      g_error_free(err);
    }
    return reply;
  }

  // The object paths of the unlocked items with our two attributes for `key`.
  std::vector<std::string> itemPaths(const std::string& key) {
    // Passing the builder to g_variant_new below ends it, so it needs no clearing.
    GVariantBuilder attributes;
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&attributes, "{ss}", "service", kService);
    g_variant_builder_add(&attributes, "{ss}", "username", key.c_str());
    std::vector<std::string> paths;
    GVariant* reply =
        call(kServicePath, kServiceInterface, "SearchItems", g_variant_new("(a{ss})", &attributes));
    if (reply == nullptr) return paths;
    GVariantIter* unlocked = nullptr;
    GVariantIter* locked = nullptr;
    // SearchItems answers with two lists, unlocked paths first. The locked ones are not looked at,
    // but both iterators are allocated here and must be freed.
    g_variant_get(reply, "(aoao)", &unlocked, &locked);
    // "&o" lends a pointer into the reply; push_back copies the text before the reply is released.
    for (const gchar* p = nullptr; g_variant_iter_next(unlocked, "&o", &p);) paths.push_back(p);
    g_variant_iter_free(unlocked);
    g_variant_iter_free(locked);
    g_variant_unref(reply);
    return paths;
  }

  // The attributes of one item, as the daemon holds them.
  std::map<std::string, std::string> attributes(const std::string& itemPath) {
    std::map<std::string, std::string> out;
    GVariant* reply = call(itemPath, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.freedesktop.Secret.Item", "Attributes"));
    if (reply == nullptr) return out;
    // Properties.Get wraps its result in a variant: the reply is (v), and the a{ss} dictionary is
    // inside that v. Each unwrapping step returns a new reference, hence the three unrefs below.
    GVariant* boxed = g_variant_get_child_value(reply, 0);
    GVariant* dict = g_variant_get_variant(boxed);
    GVariantIter iter;
    g_variant_iter_init(&iter, dict);
    // Keys and values are borrowed from `dict` and copied into the map before it is released.
    for (const gchar *k = nullptr, *v = nullptr; g_variant_iter_next(&iter, "{&s&s}", &k, &v);) {
      out[k] = v;
    }
    g_variant_unref(dict);
    g_variant_unref(boxed);
    g_variant_unref(reply);
    return out;
  }

  // The daemon's secret value structure (session, parameters, value, type).
  GVariant* secretValue(const std::string& text) {
    // The parameters are an empty byte array because a plain session has no cipher to set up. The
    // result is floating, so the g_variant_new call it is placed in takes it over.
    return g_variant_new(
        "(o@ay@ays)", session_.c_str(), g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, text.data(), text.size(), 1), "text/plain");
  }

 private:
  GDBusConnection* bus_ = nullptr;
  std::string session_;
};

// The gnome-keyring interface that takes a collection's password in the call itself, so the tests
// can create and unlock collections without a prompt, which could not be shown here.
constexpr const char* kMasterInterface =
    "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface";

class Keyring : public ::testing::Test {
 protected:
  // A skip in SetUp also skips the test's body, so the tests of this fixture can rely on the login
  // session.
  void SetUp() override {
    if (auto why = keyringMissing("login"); !why.empty()) GTEST_SKIP() << why;
  }
};

TEST_F(Keyring, SetWritesOneItemOfTheAgreedFormAndReplacesIt) {
  keyringSecretStore keyring;
  const std::string key = "root@192.168.1.1";
  ASSERT_TRUE(keyring.Set(key, "first").has_value());
  // The same key again, now with non-ASCII letters, markup characters and quotes: the value must
  // replace "first" and come back byte for byte.
  auto replaced = keyring.Set(key, "s3cret <пароль> & 'quotes'");
  ASSERT_TRUE(replaced.has_value()) << replaced.error().message;

  const auto view = secretToolView(key);
  const std::multiset<std::string> expected = {
      "label = Password for 'root@192.168.1.1' on 'Lumora Install Helper'",
      "secret = s3cret <пароль> & 'quotes'",
      "attribute.service = Lumora Install Helper",
      "attribute.username = root@192.168.1.1",
  };
  std::multiset<std::string> withoutItemLine = view;
  // The line in brackets identifies the item within the daemon and is not part of the agreed form.
  // A second item would still show up, as repeated label and attribute lines.
  std::erase_if(withoutItemLine, [](const std::string& l) { return l.starts_with("["); });
  EXPECT_EQ(withoutItemLine, expected);

  secretServiceBus bus;
  const auto items = bus.itemPaths(key);
  // An ASSERT, because items[0] is read next. More than one path would mean that the second Set
  // added an item instead of replacing the first.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items[0].starts_with(std::string(kLogin) + "/")) << items[0];
  // gnome-keyring 42 now and then reports its own item type as an extra
  // "xdg:schema" attribute; what the client sends is checked on the wire below.
  auto attributes = bus.attributes(items[0]);
  // Only this one value is tolerated. An "xdg:schema" with other text stays in the map and fails
  // the comparison.
  if (auto it = attributes.find("xdg:schema");
      it != attributes.end() && it->second == "org.freedesktop.Secret.Generic") {
    attributes.erase(it);
  }
  EXPECT_EQ(attributes,
            (std::map<std::string, std::string>{{"service", kService}, {"username", key}}));

  auto read = keyring.Get(key);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(*read, "s3cret <пароль> & 'quotes'");
}

// The item exactly as the client asks for it, in the CreateItem call that
// dbus-monitor sees: the daemon answers every secret as "text/plain" and may
// add attributes of its own.
TEST_F(Keyring, AsksForExactlyTheAgreedItem) {
  std::string log = (std::filesystem::temp_directory_path() / "keyring-monitor-XXXXXX").string();
  // mkstemp fills in the XXXXXX in place, so from here on `log` holds the real file name.
  const int fd = ::mkstemp(log.data());
  ASSERT_GE(fd, 0);
  const pid_t monitor = ::fork();
  ASSERT_GE(monitor, 0);
  // The child sends its standard output to the log file and becomes dbus-monitor. If exec fails it
  // leaves through _exit, so that it does not run on as a second copy of the test program.
  if (monitor == 0) {
    ::dup2(fd, 1);
    ::execlp("dbus-monitor", "dbus-monitor", "--session", "member='CreateItem'", nullptr);
    ::_exit(127);
  }
  ::close(fd);
  // A destructor, so that a failed ASSERT, which returns early, also stops the monitor. Waiting
  // for the child reaps it before its log is removed.
  struct stopAtEnd {
    pid_t pid;
    std::string log;
    ~stopAtEnd() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
      std::filesystem::remove(log);
    }
  } stop{monitor, log};
  // Reads the whole file afresh each time, since the monitor keeps appending to it.
  auto logged = [&] {
    std::ifstream in(log);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Polls up to 200 times, 50 ms apart, so it gives up after about 10 seconds. The last look at
  // the log decides the result.
  auto waitFor = [&](std::string_view text) {
    for (int i = 0; i < 200 && logged().find(text) == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return logged().find(text) != std::string::npos;
  };
  // The monitor must be connected before the Set below, or the call could pass unseen. This signal
  // in its log shows that it is.
  ASSERT_TRUE(waitFor("NameAcquired")) << "dbus-monitor did not start: " << logged();

  ASSERT_TRUE(keyringSecretStore().Set("typed@h", "pw").has_value());
  // The content type belongs to the secret, which follows the properties in the call, so by then
  // the label and attributes are logged. The text has no closing quote and thus also matches the
  // longer "text/plain; charset=utf8", which the list below checks in full.
  ASSERT_TRUE(waitFor("string \"text/plain")) << logged();
  const std::string call = logged();
  for (const char* expected : {
           "string \"org.freedesktop.Secret.Item.Attributes\"", "string \"service\"",
           "string \"Lumora Install Helper\"", "string \"username\"", "string \"typed@h\"",
           "string \"org.freedesktop.Secret.Item.Label\"",
           "string \"Password for 'typed@h' on 'Lumora Install Helper'\"",
           "string \"text/plain; charset=utf8\"",
           "boolean true",  // replace an item with the same attributes
       }) {
    EXPECT_NE(call.find(expected), std::string::npos) << expected << " not in\n" << call;
  }
  // Counts what the list above cannot rule out, namely extras: label and attributes make two
  // entries, service and username two more. An "xdg:schema" attribute would make it five.
  size_t entries = 0;
  for (size_t at = 0; (at = call.find("dict entry(", at)) != std::string::npos; ++at) ++entries;
  EXPECT_EQ(entries, 4u) << "two properties, two attributes:\n" << call;
}

TEST_F(Keyring, GetReadsItemsByTheirTwoAttributesAndReportsMissingOnes) {
  keyringSecretStore keyring;
  // Stored by another program under another label, so finding it proves that the lookup goes by
  // the two attributes alone. printf %s adds no newline that would become part of the secret.
  ASSERT_EQ(std::system("printf %s 'stored elsewhere' | secret-tool store --label=other "
                        "service 'Lumora Install Helper' username admin@10.0.0.1"),
            0);
  auto other = keyring.Get("admin@10.0.0.1");
  ASSERT_TRUE(other.has_value()) << other.error().message;
  EXPECT_EQ(*other, "stored elsewhere");

  auto missing = keyring.Get("admin@10.0.0.2");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "secret not found in keyring");

  // Any bytes as the value; keys are D-Bus text, so a NUL in one is refused
  // rather than cut short to another profile's key.
  const std::string binary("a\0b\xff\n", 5);
  // The value holds a NUL, a byte that is not UTF-8 and a newline, so it survives only if it is
  // carried by length and not as text.
  ASSERT_TRUE(keyring.Set("bytes@h", binary).has_value());
  EXPECT_EQ(keyring.Get("bytes@h").value_or(""), binary);
  // The length is given because the literal would otherwise end at its NUL: 7 characters, the NUL
  // and "x" make 9. Cut short, the key would be "bytes@h", the item stored just above.
  const std::string nulKey("bytes@h\0x", 9);
  auto refused = keyring.Set(nulKey, "x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message.find("NUL"), std::string::npos) << refused.error().message;
  EXPECT_FALSE(keyring.Get(nulKey).has_value());
  // The refused Set of "x" must not have reached the item of the shorter key.
  EXPECT_EQ(keyring.Get("bytes@h").value_or(""), binary);
}

TEST_F(Keyring, ClearRemovesOnlyTheItemOfItsKey) {
  keyringSecretStore keyring;
  ASSERT_TRUE(keyring.Set("root@10.0.0.7", "gone soon").has_value());
  ASSERT_TRUE(keyring.Set("root@10.0.0.8", "stays").has_value());
  // The same username under another service: Clear has to match both attributes, or it would
  // remove this item too.
  ASSERT_EQ(std::system("printf %s 'not ours' | secret-tool store --label=other "
                        "service 'Another Service' username root@10.0.0.7"),
            0);
  ASSERT_TRUE(keyring.Clear("root@10.0.0.7").has_value());
  // Asked from outside as well, so the check does not rest on the client's own search.
  EXPECT_TRUE(
      commandLines("secret-tool lookup service 'Lumora Install Helper' username root@10.0.0.7")
          .empty());
  EXPECT_EQ(keyring.Get("root@10.0.0.7").error().message, "secret not found in keyring");
  EXPECT_EQ(keyring.Get("root@10.0.0.8").value_or(""), "stays");
  EXPECT_EQ(commandLines("secret-tool lookup service 'Another Service' username root@10.0.0.7"),
            std::multiset<std::string>{"not ours"});
  // An item that is not there is no error: forgetting twice is harmless.
  EXPECT_TRUE(keyring.Clear("root@10.0.0.7").has_value());
}

TEST_F(Keyring, ServesCallsFromManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  // Each thread writes its own slot, so no lock is needed, and the slots are compared after all
  // threads have joined.
  std::array<std::string, 8> results;
  for (size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back([&, t] {
      // Each call has its own main context, service object and time limit, while the bus
      // connection is shared between the threads.
      keyringSecretStore keyring;
      const std::string key = "root@10.9.0." + std::to_string(t);
      auto set = keyring.Set(key, "pw" + std::to_string(t));
      if (!set) {
        // The message takes the place of the password, so a failed comparison shows the reason.
        results[t] = set.error().message;
        return;
      }
      results[t] = keyring.Get(key).value_or("get failed");
    });
  }
  for (auto& th : threads) th.join();
  for (size_t t = 0; t < results.size(); ++t) EXPECT_EQ(results[t], "pw" + std::to_string(t));
}

TEST_F(Keyring, ALockedKeyringThatCannotAskTheUserFailsClearly) {
  keyringSecretStore keyring;
  // Stored while the keyring is still open, so the failures below come from the lock and not from
  // a missing item.
  ASSERT_TRUE(keyring.Set("locked@h", "pw").has_value());
  secretServiceBus bus;
  // Lock takes one argument, an array of object paths. The trailing comma in the format makes a
  // tuple of one element.
  GVariant* locked =
      bus.call(kServicePath, kServiceInterface, "Lock", g_variant_new_parsed("([%o],)", kLogin));
  ASSERT_NE(locked, nullptr);
  g_variant_unref(locked);
  // Unlocks the login collection even when an ASSERT returns early, since the other tests of this
  // session use the same one. It is declared after `bus`, so it is destroyed while `bus` still
  // exists.
  struct unlockAtEnd {
    secretServiceBus& bus;
    ~unlockAtEnd() {
      const char* pw = std::getenv("LUMORA_TEST_KEYRING_PASSWORD");
      GVariant* r = bus.call(kServicePath, kMasterInterface, "UnlockWithMasterPassword",
                             g_variant_new("(o@(oayays))", kLogin, bus.secretValue(pw ? pw : "")));
      if (r != nullptr) g_variant_unref(r);
    }
  } unlock{bus};

  // The daemon's unlock prompt cannot be shown here (no display), so it ends
  // as dismissed.
  auto get = keyring.Get("locked@h");
  ASSERT_FALSE(get.has_value()) << "read a password from a locked keyring: " << *get;
  EXPECT_NE(get.error().message.find("locked"), std::string::npos) << get.error().message;
  // Set needs the collection unlocked just as Get does, and fails before it tries to write.
  auto set = keyring.Set("locked@h", "other");
  ASSERT_FALSE(set.has_value());
  EXPECT_NE(set.error().message.find("locked"), std::string::npos) << set.error().message;
}

TEST_F(Keyring, TheBoundEndsAWaitForAServiceThatNeverAnswers) {
  const char* pidText = std::getenv("LUMORA_TEST_KEYRING_PID");
  ASSERT_NE(pidText, nullptr);
  const pid_t daemon = static_cast<pid_t>(std::atoi(pidText));
  // A short limit in place of the default 120 seconds, because each of the two blocked calls below
  // waits it out in full.
  keyringSecretStore keyring(std::chrono::seconds(2));
  ASSERT_TRUE(keyring.Set("frozen@h", "pw").has_value());

  // A stopped daemon still owns its name on the bus, so calls to it are sent and then wait.
  // Killing it would give the quite different error of a service that is not running.
  ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
  // Lets the daemon go on after an early return too; left stopped, it would block whatever uses it
  // next.
  struct resumeAtEnd {
    pid_t pid;
    ~resumeAtEnd() { ::kill(pid, SIGCONT); }
  } resume{daemon};
  auto get = keyring.Get("frozen@h");
  ASSERT_FALSE(get.has_value());
  // Once the limit has passed, the deadline gives this text whichever step was waiting, so the
  // exact message can be compared.
  EXPECT_EQ(get.error().message, "the keyring did not answer within 2 seconds");
  auto set = keyring.Set("frozen@h", "pw2");
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().message, "the keyring did not answer within 2 seconds");

  ::kill(daemon, SIGCONT);
  // The old value is still there: Set opens the service and looks up the collection before it
  // sends the new password, and it was cancelled before getting that far. The new store has the
  // default limit, which gives the daemon time to catch up.
  EXPECT_EQ(keyringSecretStore().Get("frozen@h").value_or("failed"), "pw");
}

TEST(KeyringWithoutLogin, UsesTheCollectionBehindTheDefaultAlias) {
  if (auto why = keyringMissing("no-login"); !why.empty()) GTEST_SKIP() << why;
  keyringSecretStore keyring;
  // No collection exists yet, so both the search for "login" and the "default" alias come up
  // empty.
  auto nowhere = keyring.Set("root@h", "pw");
  ASSERT_FALSE(nowhere.has_value());
  EXPECT_EQ(nowhere.error().message, "the keyring has neither a login nor a default collection");

  secretServiceBus bus;
  GVariant* created = bus.call(
      kServicePath, kMasterInterface, "CreateWithMasterPassword",
      g_variant_new("(@a{sv}@(oayays))",
                    g_variant_new_parsed("{'org.freedesktop.Secret.Collection.Label': <'Other'>}"),
                    bus.secretValue("other-password")));
  ASSERT_NE(created, nullptr);
  const gchar* path = nullptr;
  g_variant_get(created, "(&o)", &path);
  // Copied before the reply that `path` points into is released.
  const std::string collection = path;
  g_variant_unref(created);
  // The client looks for this alias when no login collection is listed; creating the collection
  // here does not set it.
  GVariant* aliased = bus.call(kServicePath, kServiceInterface, "SetAlias",
                               g_variant_new("(so)", "default", collection.c_str()));
  ASSERT_NE(aliased, nullptr);
  g_variant_unref(aliased);

  // The same store object now succeeds, because each call opens the service anew and keeps nothing
  // from the failed one.
  auto set = keyring.Set("root@h", "pw");
  ASSERT_TRUE(set.has_value()) << set.error().message;
  const auto items = bus.itemPaths("root@h");
  ASSERT_EQ(items.size(), 1u);
  // The "/" keeps a collection whose name merely begins with the same text from matching.
  EXPECT_TRUE(items[0].starts_with(collection + "/")) << items[0] << " not in " << collection;
  EXPECT_EQ(keyring.Get("root@h").value_or("failed"), "pw");
}

TEST(KeyringWithoutService, GetAndSetFailWithAClearError) {
  if (auto why = keyringMissing("no-service"); !why.empty()) GTEST_SKIP() << why;
  keyringSecretStore keyring;
  auto get = keyring.Get("root@h");
  ASSERT_FALSE(get.has_value());
  // The bus answers here, but nothing owns the service's name. The client checks for an owner
  // right after opening, so this is the message instead of a later, vaguer one.
  EXPECT_EQ(get.error().message, "the Secret Service is not running on the session bus");
  auto set = keyring.Set("root@h", "pw");
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().message, "the Secret Service is not running on the session bus");
}

// Sets or removes environment variables for one scope.
class environment {
 public:
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    // Saved before the change; nullopt records that the variable was unset, which is not the same
    // as empty.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~environment() {
    // Undone in reverse, so a name set twice gets its first value back: going from 0 to 1 to 2
    // saves 0 and 1, then restores 1 and finally 0.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(KeyringWithoutBus, GetAndSetFailWithAClearErrorAndDoNotHang) {
  // Without an address GLib looks for a socket named "bus" in XDG_RUNTIME_DIR, so that has to be a
  // directory known to be empty. DISPLAY is removed as well, so that no bus is started through it.
  std::string emptyRuntime =
      (std::filesystem::temp_directory_path() / "keyring-test-runtime-XXXXXX").string();
  ASSERT_NE(::mkdtemp(emptyRuntime.data()), nullptr);
  struct setup {
    const char* name;
    const char* address;  // nullptr: unset
  };
  for (const setup& s : {setup{"address pointing nowhere", "unix:path=/nonexistent/bus"},
                         setup{"no address and no display", nullptr}}) {
    environment env;
    env.set("DBUS_SESSION_BUS_ADDRESS", s.address);
    env.set("DISPLAY", nullptr);
    env.set("XDG_RUNTIME_DIR", emptyRuntime.c_str());
    // Far longer than the failure should take. If a call did hang until the limit, its message
    // would be the time-out's and would not match the beginning expected below.
    keyringSecretStore keyring(std::chrono::seconds(60));
    auto get = keyring.Get("root@192.168.1.1");
    ASSERT_FALSE(get.has_value()) << s.name;
    EXPECT_TRUE(get.error().message.starts_with("the keyring cannot be reached"))
        << s.name << ": " << get.error().message;
    auto set = keyring.Set("root@192.168.1.1", "pw");
    ASSERT_FALSE(set.has_value()) << s.name;
    EXPECT_TRUE(set.error().message.starts_with("the keyring cannot be reached"))
        << s.name << ": " << set.error().message;
  }
  // Removes an empty directory and throws on one with contents, so it also shows that nothing was
  // left in it.
  std::filesystem::remove(emptyRuntime);
}

}  // namespace
}  // namespace lumora
