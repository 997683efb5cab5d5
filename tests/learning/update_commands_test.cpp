/*
 * Runs the build, verify, install and rollback commands through a dispatcher, and the online
 * update check by calling check_online directly. In the command tests an Owner Node and a Team
 * Node come from one UpdateTeam: the owner writes a package file, and the team verifies and
 * installs it under the trust set up beforehand. The online tests put a loopback HTTPS server in
 * place of the file and read the network log back from the team's database. Many refusals are
 * compared as whole sentences, so rewording one in the engine breaks a test here.
 */
#include "learning/update_commands.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <fstream>
#include <future>

#include "core/cancel.hpp"
#include "core/hash.hpp"
#include "core/http.hpp"
#include "fakes/scripted_server.hpp"
#include "ipc/dispatcher.hpp"
#include "learning/commands.hpp"
#include "learning/learning_state.hpp"
#include "learning/update_team.hpp"
#include "store/commands.hpp"
#include "store/events.hpp"
#include "support/network_log.hpp"
#include "store/history.hpp"
#include "support/test_support.hpp"

namespace bv::updates {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fake::Reply;
using fake::ScriptedServer;

// One installation as the app wires it: the engine database, the session store on its
// own connection, and the settings, role and update commands bound.
struct App {
  test::Machine& machine;
  // Declared before the dispatcher, so it is destroyed after it: the bound commands reach this
  // store through a reference.
  std::unique_ptr<history::SessionStore> log =
      history::SessionStore::open(machine.dir.path() / std::string(db::kDatabaseFileName));
  ipc::Dispatcher dispatcher;

  explicit App(test::Machine& m) : machine(m) {
    store::register_commands(dispatcher, *machine.db);
    // Captures this, so an App has to stay at the address it was constructed at for as long as its
    // dispatcher can run commands.
    auto sessions = [this]() -> history::SessionStore& { return *log; };
    roles::register_commands(dispatcher, *machine.db, {machine.dir.path(), sessions});
    register_commands(dispatcher, *machine.db, {machine.dir.path(), sessions});
    // Comes last, once all three sets of commands are bound.
    dispatcher.open();
  }
  ipc::Reply call(const std::string& name, Json args = Json::object()) {
    return dispatcher.call_and_wait(name, std::move(args));
  }
  // For calls that must succeed. A failure is reported with the command's own error text, but the
  // test goes on with whatever value the reply holds.
  Json ok(const std::string& name, Json args = Json::object()) {
    auto r = call(name, std::move(args));
    EXPECT_TRUE(r.ok) << name << ": " << r.error;
    return r.value;
  }
  // The counterpart of ok for calls that must be refused; the text returned is what the tests
  // compare.
  std::string error(const std::string& name, Json args = Json::object()) {
    auto r = call(name, std::move(args));
    EXPECT_FALSE(r.ok) << name;
    return r.error;
  }
  // Flattens each permission entry to "proposal id|kind|decision|target|detail", so that one
  // vector comparison checks count, order and contents together.
  std::vector<std::string> permissions() {
    std::vector<std::string> rows;
    for (const auto& e : log->list_permissions())
      rows.push_back(e.proposal_id + "|" + e.kind + "|" + e.decision + "|" + e.target + "|" + e.detail);
    return rows;
  }
};

class UpdateCommands : public ::testing::Test {
protected:
  // The role source is set outside the fixture object, so TearDown has to clear it again or the
  // next test in the process would inherit it.
  void SetUp() override { roles::install_verified_role(); }
  void TearDown() override { settings::set_verified_role_source({}); }
};

// A null bundle becomes a JSON null for appBundle, which builds a package without an app
// component. Profiles are always asked for, so even an owner without saved profiles produces a
// model profiles component.
Json build_args(const std::string& version, const std::string& output, Json bundle = nullptr) {
  return Json{{"version", version}, {"notes", "Release"}, {"includeProfiles", true}, {"appBundle", bundle},
              {"outputPath", output}};
}

// Follows one package through its whole life: built on the owner's side, then verified, installed
// and rolled back on the team's. The rule, the empty profile list and the bundle give it three
// components.
TEST_F(UpdateCommands, AnOwnerBuildsAndATeamNodeVerifiesInstallsAndRollsBack) {
  test::UpdateTeam t;
  App owner(t.owner);
  App team(t.team);
  t.set_rules(t.owner, {test::owner_rule("r1", "style", "Two spaces.")});
  const fs::path out = t.owner.dir / "release" / "v1.bcq";
  fs::create_directories(out.parent_path());
  const auto bundle = t.owner.dir.write("bundle.zip", "zip");
  EXPECT_EQ(owner.ok("build_update_package", build_args("1.0.0", out.string(), bundle.string())), out.string());

  const Json verified = team.ok("verify_update_package", Json{{"path", out.string()}});
  EXPECT_EQ(verified["keyId"], t.key_id);
  EXPECT_EQ(verified["keyLabel"], "Owner (team enrollment)");
  EXPECT_EQ(verified["manifest"]["packageVersion"], "1.0.0");
  // An assertion that stops the test, because the next line indexes the third component.
  ASSERT_EQ(verified["manifest"]["components"].size(), 3u);
  // The bundle is not empty, yet its payload is blank in the reply: verification answers with the
  // description of a component and leaves its bytes out.
  EXPECT_EQ(verified["manifest"]["components"][2]["payload"], "");

  // A path of 300 bytes installs; its log entry's proposal id is cut to 128 bytes.
  fs::path deep = t.team.dir.path();
  while (deep.string().size() < 290) deep /= std::string(20, 'd');
  fs::create_directories(deep);
  fs::path long_path = deep / (std::string(300 - deep.string().size() - 5, 'p') + ".bcq");
  ASSERT_EQ(long_path.string().size(), 300u);
  fs::copy_file(out, long_path);
  const Json report = team.ok("install_update_package", Json{{"path", long_path.string()}, {"allowDowngrade", false}});
  EXPECT_EQ(report["installed"], Json::array({"1 rules/skills v1.0.0", "0 model profiles v1.0.0"}));
  ASSERT_EQ(report["staged"].size(), 1u);
  // The target field joins the installed lines with a comma and a space, and the detail field
  // carries the sentence about the staged bundle. The id is the path given to the command, here
  // 300 bytes long and so shortened.
  EXPECT_EQ(team.permissions(),
            (std::vector<std::string>{long_path.string().substr(0, 128) + "|update|installed|" +
                                      "1 rules/skills v1.0.0, 0 model profiles v1.0.0|" +
                                      report["staged"][0].get<std::string>()}));
  EXPECT_EQ(t.rules(t.team).at(0).source, "signed:" + t.key_id);

  // The answer is the label of the snapshot that was restored. The team had no rules before the
  // install, so going back leaves none, and with that snapshot used up a second rollback finds
  // nothing.
  EXPECT_EQ(team.ok("rollback_last_update"), "before update 1.0.0");
  EXPECT_TRUE(t.rules(t.team).empty());
  EXPECT_EQ(team.error("rollback_last_update"), kNoUpdateToRollBack);

  // A refused install: only the rejection is recorded, and no permission entry.
  const auto forged = t.team.dir.write("forged.bcq", "{}");
  EXPECT_EQ(team.error("install_update_package", Json{{"path", forged.string()}, {"allowDowngrade", false}}),
            kNotAPackage);
  // Still the single entry of the first install: neither the rollback nor the refused package
  // added one.
  EXPECT_EQ(team.permissions().size(), 1u);
  EXPECT_EQ(team.error("install_update_package", Json{{"path", (t.team.dir / "none.bcq").string()}, {"allowDowngrade", false}}),
            "No such file or directory");
  // In UTF-8 the byte 0xE9 opens a three-byte sequence, so at the end of a file it is incomplete.
  // The encoding is judged before the package format, otherwise the answer would be kNotAPackage.
  const auto latin1 = t.team.dir.write("latin1.bcq", "caf\xe9");
  EXPECT_EQ(team.error("verify_update_package", Json{{"path", latin1.string()}}), "stream did not contain valid UTF-8");
}

TEST_F(UpdateCommands, TheOutputPathIsCheckedFirstAndAFailedWriteLeavesTheOldFile) {
  test::UpdateTeam t;
  App team(t.team);
  App owner(t.owner);
  struct Case {
    std::string path;
    bool good;
  };
  // The refused ones are a relative path, an extension in the wrong case, another extension, and a
  // bare extension with no name in front of it.
  const Case cases[] = {{"out.bcq", false},
                        {(t.owner.dir / "out.BCQ").string(), false},
                        {(t.owner.dir / "out.json").string(), false},
                        {(t.owner.dir / ".bcq").string(), false},
                        {(t.owner.dir / "out.bcq").string(), true}};
  for (const auto& c : cases) {
    // The path check comes before the role check, also on a Team Node.
    if (!c.good) {
      EXPECT_EQ(team.error("build_update_package", build_args("1", c.path)), kBadOutputPath) << c.path;
      // The version 0.0.0 is itself refused, as the good path below shows. Getting kBadOutputPath
      // here therefore proves that the path is checked before the version too.
      EXPECT_EQ(owner.error("build_update_package", build_args("0.0.0", c.path)), kBadOutputPath) << c.path;
    } else {
      EXPECT_EQ(team.error("build_update_package", build_args("1", c.path)), kOwnerOnly);
      EXPECT_EQ(owner.error("build_update_package", build_args("0.0.0", c.path)), kBadVersion);
      EXPECT_FALSE(fs::exists(c.path));
    }
  }
  const fs::path out = t.owner.dir / "out.bcq";
  owner.ok("build_update_package", build_args("1", out.string()));
  const std::string first = test::read_file(out);
  // The missing parent folder is not created; the error of the failed write is passed on as it is.
  EXPECT_EQ(owner.error("build_update_package", build_args("2", (t.owner.dir / "no" / "x.bcq").string())),
            "No such file or directory");
  // The output path is the existing package, so this also shows that a bundle which can't be read
  // fails the build before that file is replaced.
  EXPECT_EQ(owner.error("build_update_package", build_args("2", out.string(), (t.owner.dir / "nope").string())),
            "Could not read app bundle: No such file or directory");
  EXPECT_EQ(test::read_file(out), first);
}

// A package file is read as a workspace file is: a FIFO is refused without waiting for a
// writer, a file past the package limit without reading it, and a link is not followed.
TEST_F(UpdateCommands, PackageFilesAreReadBoundedAndNeverWaitedOn) {
  test::UpdateTeam t;
  App team(t.team);
  const fs::path fifo = t.team.dir / "pipe.bcq";
  test::make_fifo(fifo);
  const fs::path large = t.team.dir / "large.bcq";
  {
    // The temporary stream closes at the end of this statement, so the byte is on file before the
    // resize. The resize then extends the file one byte past the limit without writing that much
    // data.
    std::ofstream(large).put('{');
    fs::resize_file(large, kMaxPackageBytes + 1);
  }
  const fs::path genuine = t.team.dir / "genuine.bcq";
  {
    std::ofstream(genuine) << t.build("1.0.0");
  }
  const fs::path link = t.team.dir / "link.bcq";
  fs::create_symlink(genuine, link);

  // Both commands must refuse the same paths with the same text. The verify command is sent
  // allowDowngrade as well, though elsewhere it is called with the path alone.
  for (const char* command : {"verify_update_package", "install_update_package"}) {
    auto call = [&](const fs::path& path) {
      return team.error(command, Json{{"path", path.string()}, {"allowDowngrade", false}});
    };
    std::string refused;
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here. The
    // time limit turns such a hang into a failed expectation.
    EXPECT_TRUE(test::returns_within(20s, [&] { refused = call(fifo); }, {fifo})) << command << " waited on the FIFO";
    EXPECT_EQ(refused, kPackageNotAFile) << command;
    EXPECT_EQ(call(large), "Update package too large (limit 450 MiB)") << command;
    EXPECT_EQ(call(t.team.dir.path()), kPackageNotAFile) << command;
    // This is the system's text for ELOOP, which an open that refuses symbolic links reports when
    // the last path element is one.
    EXPECT_EQ(call(link), "Too many levels of symbolic links") << command;
  }
  // The same file verifies under its own path, so the refusal above was due to the link and not to
  // the contents.
  EXPECT_EQ(team.ok("verify_update_package", Json{{"path", genuine.string()}})["manifest"]["packageVersion"], "1.0.0");
}

// ---- the online check against an HTTPS server on 127.0.0.1 ----

class OnlineCheckTest : public UpdateCommands {
protected:
  test::UpdateTeam t;
  // Takes the database over from the team machine, whose own db pointer is null from here on.
  // Tests of this fixture must go through engine and not through helpers that use t.team.db.
  std::shared_ptr<db::EngineDb> engine = std::move(t.team.db);
  netlog::AppSlot slot;
  fake::TlsFiles tls = fake::make_loopback_certificate(t.team.dir.path());
  ScriptedServer server{tls};
  OnlineCheck check;

  OnlineCheckTest() {
    // The check logs through this slot into the same engine that logged() reads, in place of the
    // application-wide slot it uses by default.
    slot.set(engine);
    // The server's certificate is made on the spot, so the client accepts it only when it is named
    // as the authority.
    check.ca_file = tls.cert;
    check.log = &slot;
  }
  settings::EngineSettings at(const std::string& url) {
    settings::EngineSettings s = t.team_settings;
    s.update_url = url;
    return s;
  }
  std::string error_at(const std::string& url) {
    return test::error_of([&] { check_online(*engine, at(url), check); });
  }
  std::vector<std::string> logged() { return test::logged_requests(*engine); }
};

TEST_F(OnlineCheckTest, AddressesThatAreRefusedBeforeAnyRequest) {
  EXPECT_EQ(error_at(""), kNoUpdateUrl);
  EXPECT_EQ(error_at("not a url"), kInvalidUpdateUrl);
  // Plain HTTP is refused even for the loopback address. The port is that of the running server,
  // so a request sent by mistake would have somewhere to arrive.
  EXPECT_EQ(error_at("http://127.0.0.1:" + std::to_string(server.port()) + "/p.bcq"), kUpdateUrlNotHttps);
  EXPECT_EQ(error_at("ftp://127.0.0.1/p.bcq"), kUpdateUrlNotHttps);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(logged().empty());
}

TEST_F(OnlineCheckTest, AnOfferedPackageIsVerifiedAndNothingIsKept) {
  const std::string text = t.build("1.4.0", true);
  server.on("GET", "/team/latest.bcq", [&](const fake::Recorded&) { return Reply::text(text, 200, "application/json"); });
  const std::string url = server.base_url() + "/team/latest.bcq?x=1";
  const std::string before = engine->with([](db::Connection& c) { return test::learning_state(c); });
  const VerifiedPackage v = check_online(*engine, at(url), check);
  // The online check must give exactly what verify gives for the same text, while the learning
  // state stays as it was before the download.
  EXPECT_EQ(v.to_json(), engine->with([&](db::Connection& c) { return verify(c, t.team_settings, text); }).to_json());
  EXPECT_EQ(v.manifest.package_version, "1.4.0");
  EXPECT_EQ(engine->with([](db::Connection& c) { return test::learning_state(c); }), before);
  // The log line leaves out the query string, although the server did receive it, as the next
  // expectation shows.
  EXPECT_EQ(logged(), (std::vector<std::string>{"GET " + server.base_url() + "/team/latest.bcq 200 update check"}));
  EXPECT_EQ(server.requests()[0].target, "/team/latest.bcq?x=1");

  // An untrusted package: verification's sentence, and no rejection event.
  test::UpdateTeam other;
  const std::string foreign = other.build("1");
  // A queued reply is served ahead of the handler registered above for the same path.
  server.queue("GET", "/team/latest.bcq", Reply::text(foreign));
  EXPECT_EQ(error_at(url), kUntrusted);
  EXPECT_EQ(engine->with([](db::Connection& c) {
              // Trusting the owner's key during setup left an event of its own, so summaries
              // starting with "Trusted" are not counted.
              auto st = c.prepare("SELECT count(*) FROM engineering_events WHERE kind LIKE 'update.%' AND summary NOT LIKE 'Trusted%'");
              st.step();
              return st.integer(0);
            }),
            0);
}

TEST_F(OnlineCheckTest, FailedRequestsAreLoggedAndAnswerWithTheClientsText) {
  const std::string base = server.base_url();
  server.on("GET", "/missing", [](const fake::Recorded&) { return Reply::status_only(404); });
  EXPECT_EQ(error_at(base + "/missing"), http::status_error(404, base + "/missing"));

  // The transfer itself succeeds, so the log below shows status 200 although the check fails on
  // the encoding.
  server.on("GET", "/latin1", [](const fake::Recorded&) { return Reply::text("caf\xe9"); });
  EXPECT_EQ(error_at(base + "/latin1"), kPackageNotUtf8);

  // A second server without TLS. The redirect to it must fail the check, and its request count of
  // zero shows that the client never went there.
  ScriptedServer plain;
  plain.on("GET", "/p", [](const fake::Recorded&) { return Reply::text("{}"); });
  server.on("GET", "/moved", [&](const fake::Recorded&) {
    return Reply::status_only(302).header("Location", plain.base_url() + "/p");
  });
  EXPECT_FALSE(error_at(base + "/moved").empty());
  EXPECT_EQ(plain.count("GET", "/p"), 0u);

  const std::string refused = "https://127.0.0.1:" + std::to_string(fake::unused_port()) + "/p";
  EXPECT_FALSE(error_at(refused).empty());

  // One line per attempt, in order. The redirect is logged with its own 302, and the refused
  // connection, which got no status, with a dash.
  EXPECT_EQ(logged(), (std::vector<std::string>{
                          "GET " + base + "/missing 404 update check",
                          "GET " + base + "/latin1 200 update check",
                          "GET " + base + "/moved 302 update check",
                          "GET " + refused + " - update check",
                      })) ;
}

// The value is the high-water mark of the whole process, in KiB on Linux. It never falls, so a
// difference of two readings shows only growth beyond earlier peaks.
long peak_rss_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

TEST_F(OnlineCheckTest, TheDownloadStopsAtTheCapWithoutHoldingIt) {
  const OnlineCheck defaults;
  // 450 MiB: 450 * 1024 * 1024 = 471,859,200, the same limit that package files have.
  EXPECT_EQ(defaults.max_bytes, 471'859'200u);
  EXPECT_EQ(defaults.time_limit, 60s);
  EXPECT_EQ(defaults.log, &netlog::application_slot);

  // Static, so the inner lambda can pass it to std::min by reference without capturing it.
  static constexpr std::size_t kChunk = 64 << 10;
  auto stream_of = [&](std::size_t total) {
    return Reply::stream(200, "application/json").generated([total](std::size_t i) -> std::string {
      const std::size_t from = i * kChunk;
      // An empty string ends the stream. For 4 MiB + 1 byte, chunks 0 to 63 are full, chunk 64
      // starts at 4,194,304 and holds one byte, and chunk 65 is empty.
      if (from >= total) return {};
      return std::string(std::min(kChunk, total - from), ' ');
    });
  };
  check.max_bytes = 4 << 20;
  server.queue("GET", "/big", stream_of(check.max_bytes + 1));
  EXPECT_EQ(error_at(server.base_url() + "/big"), "Update package too large (limit 4 MiB)");
  // Exactly the cap passes the size test; the spaces are then no package.
  server.queue("GET", "/big", stream_of(check.max_bytes));
  EXPECT_EQ(error_at(server.base_url() + "/big"), kNotAPackage);

  // A body far past the cap is not read on: memory stays near the cap.
  server.queue("GET", "/big", stream_of(std::size_t{300} << 20));
  const long before = peak_rss_kib();
  EXPECT_EQ(error_at(server.base_url() + "/big"), "Update package too large (limit 4 MiB)");
  // The allowance of 64 MiB is far above the 4 MiB cap but far below the 300 MiB offered, so
  // holding the whole body would fail here.
  EXPECT_LT(peak_rss_kib() - before, 64 * 1024);
}

TEST_F(OnlineCheckTest, QuitEndsADownloadThatStalls) {
  server.queue("GET", "/slow", Reply::stream(200, "application/json").chunk("{").stall());
  // Declared before the future, whose destructor waits for the task, so the token outlives the
  // thread that uses it even when an assertion ends the test early.
  CancelToken quit;
  auto running = std::async(std::launch::async, [&] {
    // Opened inside the task, so that it applies on the thread that runs the download.
    cancel::Scope scope(&quit);
    return test::error_of([&] { check_online(*engine, at(server.base_url() + "/slow"), check); });
  });
  // Waits until the request has reached the server; otherwise the cancel could come before there
  // is a download to end.
  ASSERT_TRUE(server.wait_for("GET", "/slow", 1));
  quit.cancel();
  // Two seconds is well below the default time limit of 60, so finishing in time can be put down
  // to the cancel.
  ASSERT_EQ(running.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(running.get(), "Request cancelled");
  server.release_stalls();
  // A cancelled request leaves no log line, unlike the refused connection in the test above.
  EXPECT_TRUE(logged().empty());
}

}  // namespace
}  // namespace bv::updates
