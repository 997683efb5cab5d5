#include "web/credentials/credentials.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "core/error.hpp"
#include "core/process.hpp"
#include "fakes/fake_secret_store.hpp"
#include "ipc/dispatcher.hpp"

namespace bv::credentials {
namespace {

struct Fixture : ::testing::Test {
  std::shared_ptr<fake::SecretStore> store = std::make_shared<fake::SecretStore>();
  std::map<std::string, std::string> env;
  Sources sources() {
    Sources s;
    s.store = store;
    s.environment = [this](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    return s;
  }
};

TEST_F(Fixture, TheStoreWinsOverTheEnvironmentUnlessBlankOrUnreachable) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    std::optional<std::string> environment;
    bool unavailable;
    std::optional<Selected> expected;
  };
  const Case cases[] = {
      {"nothing", std::nullopt, std::nullopt, false, std::nullopt},
      {"store only", "stored-key", std::nullopt, false, Selected{"stored-key", "keychain"}},
      {"both", "stored-key", "env-key", false, Selected{"stored-key", "keychain"}},
      {"blank item", " \t\n", "env-key", false, Selected{"env-key", "env"}},
      {"blanks kept", "  padded  ", std::nullopt, false, Selected{"  padded  ", "keychain"}},
      {"store down", "stored-key", "env-key", true, Selected{"env-key", "env"}},
      {"blank env", std::nullopt, "\u3000", false, std::nullopt},
      {"short env unchecked", std::nullopt, "ab", false, Selected{"ab", "env"}},
      {"invalid UTF-8 env", std::nullopt, "\xff\xfe", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store->unavailable = false;
    store->clear(kBraveKey.account);
    env.clear();
    if (c.stored) store->store(kBraveKey.account, *c.stored);
    if (c.environment) env[kBraveKey.environment] = *c.environment;
    store->unavailable = c.unavailable;
    auto got = select(sources(), kBraveKey);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(got->value, c.expected->value);
      EXPECT_EQ(got->source, c.expected->source);
    }
  }
}

TEST(CredentialFormat, CharactersAreCountedAndWhiteSpaceRefused) {
  struct Case {
    std::string value;
    const Secret& secret;
    bool ok;
  };
  std::string twenty_letters;
  for (int i = 0; i < 20; ++i) twenty_letters += "\u00E6";  // two bytes each
  const Case cases[] = {
      {std::string(19, 'k'), kBraveKey, false},      {std::string(20, 'k'), kBraveKey, true},
      {std::string(100, 'k'), kBraveKey, true},      {std::string(101, 'k'), kBraveKey, false},
      {twenty_letters, kBraveKey, true},             {std::string(20, 'k') + "\n", kBraveKey, false},
      {std::string(10, 'k') + "\u3000" + std::string(10, 'k'), kBraveKey, false},
      {std::string(10, 'k') + "\u00A0" + std::string(10, 'k'), kBraveKey, false},
      {std::string(200, 't'), kVercelToken, true},  {std::string(201, 't'), kVercelToken, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    if (c.ok) EXPECT_NO_THROW(validate(c.value, c.secret, kBraveFormat));
    else EXPECT_THROW(validate(c.value, c.secret, kBraveFormat), Error);
  }
  EXPECT_EQ(last4("abcdefgh"), "efgh");
  EXPECT_EQ(last4("ab"), "ab");
  EXPECT_EQ(last4("x\u00E6\u00F8\u00E5\U0001F600"), "\u00E6\u00F8\u00E5\U0001F600");
  EXPECT_EQ(safe_error("failed for key ABCDEFGHIJKLMNOPQRST and ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKLMNOPQRST"),
            "failed for key <REDACTED_PRESENT> and <REDACTED_PRESENT>");
}

TEST_F(Fixture, StatusAndDeleteCommands) {
  ipc::Dispatcher d;
  register_commands(d, sources());
  d.open();
  auto call = [&](const std::string& name) { return d.call_and_wait(name, Json::object()); };

  EXPECT_EQ(call("brave_key_status").value.dump(), R"({"configured":false,"source":"none","last4":""})");
  EXPECT_EQ(call("web_search_status").value.dump(), R"({"configured":true,"provider":"DuckDuckGo"})");
  store->store(kBraveKey.account, "BSA-0123456789abcdefWXYZ");
  EXPECT_EQ(call("brave_key_status").value.dump(), R"({"configured":true,"source":"keychain","last4":"WXYZ"})");
  EXPECT_EQ(call("web_search_status").value.dump(), R"({"configured":true,"provider":"Brave Search"})");

  env[kVercelToken.environment] = "tok";
  EXPECT_EQ(call("vercel_token_status").value.dump(), R"({"configured":true,"source":"env","last4":"tok"})");
  // Deleting a missing item succeeds and leaves the environment's token in place.
  auto deleted = call("vercel_token_delete");
  EXPECT_TRUE(deleted.ok) << deleted.error;
  EXPECT_EQ(call("vercel_token_status").value["source"], "env");

  EXPECT_TRUE(call("brave_key_delete").ok);
  EXPECT_FALSE(store->holds(kBraveKey.account));
  store->fail_deletes = true;
  auto failed = call("brave_key_delete");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.error, kBraveDeleteFailed);
  EXPECT_EQ(call("vercel_token_delete").error, secret_store::kStoreFailed);
}

// The real Secret Service: a keyring daemon in a private D-Bus session, fed by
// secret-tool as a user would. Skipped where the programs are not installed.
TEST(SecretService, AValueSecretToolStoredIsReadAndALockedOneYieldsToTheEnvironment) {
  if (std::system("command -v dbus-run-session >/dev/null && command -v gnome-keyring-daemon >/dev/null && "
                  "command -v secret-tool >/dev/null") != 0)
    GTEST_SKIP() << "dbus-run-session, gnome-keyring-daemon or secret-tool is not installed";
  if (!std::getenv("BV_SECRET_SERVICE_SESSION")) {
    // Runs this test again inside its own session bus with an unlocked keyring.
    const char* self = "/proc/self/exe";
    const std::string script =
        std::string("export BV_SECRET_SERVICE_SESSION=1 XDG_DATA_HOME=$(mktemp -d) HOME=$(mktemp -d); ") +
        "printf pw | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null; " +
        "exec \"$0\" --gtest_filter=SecretService.*";
    const std::string exe = std::filesystem::read_symlink(self).string();
    const std::string command = "dbus-run-session -- sh -c '" + script + "' " + exe + " >/tmp/bv-secret-service-$$.log 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << "see /tmp/bv-secret-service-*.log";
    return;
  }
  const std::string value = "BSA-secret-tool-value-1234";
  const std::string store_cmd = "printf %s '" + value +
                                "' | secret-tool store --label=x service 'Brindlecot Vuzi' account brave-search-api-key";
  ASSERT_EQ(std::system(store_cmd.c_str()), 0);
  Sources s = system_sources();
  s.environment = [](const std::string&) -> std::optional<std::string> { return std::string("env-value"); };
  auto picked = select(s, kBraveKey);
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->value, value);
  EXPECT_EQ(picked->source, "keychain");

  // A locked collection is not unlocked: the environment takes over without a prompt.
  ASSERT_EQ(std::system("gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
                        "--method org.freedesktop.Secret.Service.Lock \"['/org/freedesktop/secrets/collection/login']\" "
                        ">/dev/null"),
            0);
  picked = select(s, kBraveKey);
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->source, "env");

  remove(s, kBraveKey, kBraveDeleteFailed);
}

}  // namespace
}  // namespace bv::credentials
