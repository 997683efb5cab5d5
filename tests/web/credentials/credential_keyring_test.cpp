// Both service credentials in the real credential store (gnome-keyring on a session bus of
// its own) through their commands, against stand-ins of both services on 127.0.0.1: items
// other tools wrote first are replaced by a set, so exactly one item is left and the status
// and the service see the same value, and a delete leaves none.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "fakes/scripted_server.hpp"
#include "ipc/dispatcher.hpp"
#include "store/db.hpp"
#include "support/keyring_session.hpp"
#include "support/test_support.hpp"
#include "web/credentials/credential_commands.hpp"
#include "web/credentials/credentials.hpp"

namespace bv {
namespace {

using fake::Reply;

// Assembled at run time so the repository holds no key-shaped literal.
const std::string kOldKey = std::string("BSA") + "-old-" + std::string(16, 'o') + "OLD1";
const std::string kNewKey = std::string("BSA") + "-new-" + std::string(16, 'n') + "NEW2";
const std::string kNewerKey = std::string("BSA") + "-newer-" + std::string(16, 'm') + "NEW3";
const std::string kOldToken = std::string("vt") + "-old-" + std::string(20, 'o') + "OLD4";
const std::string kNewToken = std::string("vt") + "-new-" + std::string(20, 'n') + "NEW5";
const std::string kNewerToken = std::string("vt") + "-newer-" + std::string(20, 'm') + "NEW6";

struct Credential {
  const char* account;
  const char* set;
  const char* argument;  // the set command's argument
  const char* status;
  const char* test;
  const char* remove;
  const char* path;    // the stand-in route the test and the set call
  const char* header;  // the request header that carries the secret
  const char* prefix;  // before the secret in that header
  const std::string* old_value;
  const std::string* new_value;
  const std::string* newer_value;
};

const Credential kCredentials[] = {
    {"brave-search-api-key", "brave_key_set", "key", "brave_key_status", "brave_key_test", "brave_key_delete",
     "/res/v1/web/search", "X-Subscription-Token", "", &kOldKey, &kNewKey, &kNewerKey},
    {"vercel-token", "vercel_token_set", "token", "vercel_token_status", "vercel_token_test", "vercel_token_delete",
     "/v2/user", "Authorization", "Bearer ", &kOldToken, &kNewToken, &kNewerToken},
};

// How many items of the account the keyring holds, whichever tool wrote them.
std::size_t items_of(const Credential& c) {
  std::istringstream out(test::output_of(std::string("secret-tool search --all service 'Brindlecot Vuzi' account ") +
                                         c.account + " 2>/dev/null"));
  std::size_t count = 0;
  for (std::string line; std::getline(out, line);)
    if (line.starts_with("[/")) ++count;
  return count;
}

// An item as secret-tool writes it (the generic schema), with more attribute pairs when given.
void write_with_secret_tool(const Credential& c, const std::string& value, const std::string& more = "") {
  const std::string command = "printf %s '" + value + "' | secret-tool store --label=other service 'Brindlecot Vuzi' account " +
                              c.account + " " + more;
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

class KeyringCredentials : public ::testing::Test {
protected:
  void SetUp() override {
    if (!test::keyring_tools_installed())
      GTEST_SKIP() << "dbus-run-session, gnome-keyring-daemon or secret-tool is not installed";
  }

  // The commands over the session's real keyring, with neither secret in the environment.
  void open_commands() {
    engine = db::EngineDb::open_in(dir.path());
    slot.set(engine);
    credentials::Sources sources = credentials::system_sources();
    sources.environment = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    web_search::Config brave;
    brave.brave_base = server.base_url();
    brave.duck_html = server.base_url() + "/html/";
    brave.net.log = &slot;
    brave.keys = sources;
    vercel::Config vercel;
    vercel.base = server.base_url();
    vercel.keys = sources;
    vercel.log = &slot;
    credential_commands::register_commands(dispatcher, brave, vercel);
    credentials::register_commands(dispatcher, sources);
    dispatcher.open();
  }

  Json call(const std::string& command, const Json& args = Json::object()) {
    auto reply = dispatcher.call_and_wait(command, args);
    EXPECT_TRUE(reply.ok) << command << ": " << reply.error;
    return reply.value;
  }

  // Sets the value through the command, then checks that it is the one item, the status
  // shows it and the test sends it.
  void set_and_check(const Credential& c, const std::string& value) {
    SCOPED_TRACE(value);
    EXPECT_EQ(call(c.set, {{c.argument, value}})["last4"], credentials::last4(value));
    EXPECT_EQ(items_of(c), 1u);
    const Json status = call(c.status);
    EXPECT_EQ(status["source"], "keychain");
    EXPECT_EQ(status["last4"], credentials::last4(value));
    const std::size_t before = server.count("GET", c.path);
    call(c.test);
    const auto sent = server.requests("GET", c.path);
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().header(c.header), c.prefix + value);
  }

  void expect_gone(const Credential& c) {
    EXPECT_EQ(items_of(c), 0u);
    EXPECT_EQ(call(c.status)["source"], "none");
  }

  test::TempDir dir;
  std::shared_ptr<db::EngineDb> engine;
  netlog::AppSlot slot;
  fake::ScriptedServer server;
  ipc::Dispatcher dispatcher;
};

TEST_F(KeyringCredentials, ASetReplacesEveryItemOtherToolsWroteAndADeleteRemovesThemAll) {
  if (!test::in_keyring_session()) return;
  server.on("GET", "/res/v1/web/search", [](const fake::Recorded&) {
    return Reply::json({{"web", {{"results", Json::array({{{"title", "Hit"}, {"url", "https://h.example/"}}})}}}});
  });
  server.on("GET", "/v2/user", [](const fake::Recorded&) { return Reply::json({{"user", {{"id", "u1"}}}}); });
  open_commands();

  struct Seed {
    const char* name;
    bool blank;            // the first item holds only a space
    bool another_tool;     // plus an item with one more attribute
  };
  const Seed seeds[] = {
      {"an item of secret-tool", false, false},
      {"a blank item of secret-tool", true, false},
      {"items of two tools", false, true},
  };
  for (const Credential& c : kCredentials) {
    for (const Seed& seed : seeds) {
      SCOPED_TRACE(std::string(c.account) + ", " + seed.name);
      auto write_seed = [&] {
        write_with_secret_tool(c, seed.blank ? " " : *c.old_value);
        if (seed.another_tool) write_with_secret_tool(c, *c.old_value + "x", "origin another-tool");
        ASSERT_EQ(items_of(c), seed.another_tool ? 2u : 1u);
      };
      write_seed();
      set_and_check(c, *c.new_value);
      set_and_check(c, *c.newer_value);
      call(c.remove);
      expect_gone(c);

      // A delete right after the other tools wrote takes every item too.
      write_seed();
      call(c.remove);
      expect_gone(c);
    }
  }
}

}  // namespace
}  // namespace bv
