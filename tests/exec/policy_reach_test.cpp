// What a command reaches beyond the folders its command line names: the links a walk
// follows, the path a "file:" URL names, and the files and programs wget's configuration
// commands name. Each is rated as the read, write or program it is.
#include "exec/policy_fixture.hpp"

#include <algorithm>

#include "exec/grants.hpp"
#include "store/db.hpp"

namespace bv::policy {
namespace {

using namespace policy_fixture;

const std::string kFollows = "Follows links while it walks folders, so it may read outside the workspace";

class PolicyReach : public PolicyPaths {
protected:
  void SetUp() override {
    PolicyPaths::SetUp();
    fs::create_directories(root_ / "ws/src");
    fs::create_directories(root_ / "outside");
    tmp_.write("ws/a.txt", "a");
    tmp_.write("outside/secret.txt", "s");
    fs::create_directory_symlink(root_ / "home/.ssh", root_ / "ws/keys");
  }
  RiskAssessment rate(const std::string& program, const std::vector<std::string>& args) const {
    return assess_command(program, args, root_ / "ws", root_ / "home");
  }
  static std::string line(const std::string& program, const std::vector<std::string>& args) {
    std::string shown = program;
    for (const auto& a : args) shown += " " + a;
    return shown;
  }
  // Whether a grant of `capability` up to R1 for this workspace, as "Always allow in this
  // workspace" on a card stores it, lets the command run unasked; and whether it runs unasked
  // in autonomous mode.
  std::pair<bool, bool> unasked(const RiskAssessment& a, const std::string& capability) {
    if (!engine_) engine_ = db::EngineDb::open(root_ / "data/sessions.sqlite3");
    const std::string ws = (root_ / "ws").string();
    return engine_->with([&](db::Connection& conn) {
      grant(conn, "workspace", ws, capability, RiskLevel::R1);
      const bool granted = is_preapproved(conn, a, ws, std::nullopt, false);
      revoke_all_grants(conn);
      return std::make_pair(granted, is_preapproved(conn, a, ws, std::nullopt, true));
    });
  }
  std::unique_ptr<db::EngineDb> engine_;
};

// grep -R through a link "keys" to ~/.ssh handed the key over unasked, while `cat keys/id_rsa`
// got a card: a walk that follows links reads outside the workspace, in every spelling.
TEST_F(PolicyReach, AWalkThatFollowsLinksReadsOutsideTheWorkspace) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> follows = {
      {"grep", {"-R", "PRIVATE", "."}},
      {"grep", {"-nR", "PRIVATE"}},
      {"grep", {"-iRn", "PRIVATE", "src"}},
      {"egrep", {"--dereference-recursive", "PRIVATE", "."}},
      {"grep", {"--der", "PRIVATE"}},
      {"rg", {"-L", "PRIVATE"}},
      {"rg", {"-iL", "PRIVATE"}},
      {"rg", {"--follow", "PRIVATE", "."}},
      {"find", {"-L", ".", "-name", "id_rsa"}},
      {"find", {".", "-follow", "-name", "id_rsa"}},
      {"cp", {"-rL", "src", "copy"}},
      {"cp", {"--deref", "-r", "src", "copy"}},
      {"du", {"-L", "."}},
      {"du", {"--dereference", "-s"}},
      {"ls", {"-RL"}},
      {"ls", {"-L", "--recursive", "."}},
      {"ls", {"-R", "--dereference"}},
      {"tree", {"-l"}},
      {"tree", {"-al", "src"}},
  };
  for (const auto& [program, args] : follows) {
    const RiskAssessment a = rate(program, args);
    EXPECT_TRUE(a.outside_workspace) << line(program, args);
    EXPECT_NE(std::find(a.reasons.begin(), a.reasons.end(), kFollows), a.reasons.end())
        << line(program, args) << ": " << a.to_json().dump();
    if (program != "cp") {
      EXPECT_EQ(a.level, RiskLevel::R1) << line(program, args);
      EXPECT_EQ(a.capability, "read_outside") << line(program, args);
    }
    EXPECT_EQ(unasked(a, a.capability), std::make_pair(false, false)) << line(program, args);
  }
  // The same walks without following links, and following a link named alone, stay as they
  // were: `cat keys/id_rsa` already names the place it reads.
  const std::vector<std::pair<std::string, std::vector<std::string>>> plain = {
      {"grep", {"-rn", "PRIVATE", "."}}, {"grep", {"-r", "-e", "R", "."}}, {"rg", {"-n", "PRIVATE"}},
      {"find", {".", "-name", "x"}},     {"du", {"-sh", "."}},             {"ls", {"-R"}},
      {"ls", {"-L", "a.txt"}},           {"tree", {"-L", "2"}},
  };
  for (const auto& [program, args] : plain) {
    const RiskAssessment a = rate(program, args);
    EXPECT_EQ(a.decision, Decision::Allow) << line(program, args) << ": " << a.to_json().dump();
    EXPECT_FALSE(a.outside_workspace) << line(program, args);
  }
  EXPECT_FALSE(rate("cp", {"-r", "src", "copy"}).outside_workspace);
  EXPECT_TRUE(rate("cat", {"keys/id_rsa"}).outside_workspace);
}

// With a link "keys" to ~/.ssh in the workspace, `tar -chf out.tar .` got a card reading
// "Creates, moves or modifies files" and `diff -r . other` ran with none: archivers, copiers
// and comparers that follow links by default or by their own option read outside too.
TEST_F(PolicyReach, ArchiversCopiersAndComparersThatFollowLinksReadOutside) {
  using Case = std::pair<std::string, std::vector<std::string>>;
  const std::vector<Case> follows = {
      {"zip", {"-r", "out.zip", "."}},
      {"zip", {"-qr9", "out.zip", "."}},
      {"zip", {"out.zip", ".", "-r"}},
      {"zip", {"--recurse-paths", "out.zip", "."}},
      {"zip", {"--recurse-patt", "out.zip", "*.c"}},
      {"zip", {"-R", "out.zip", "*.c"}},
      // -P takes "-y" as the password: links are still followed.
      {"zip", {"-r", "-P", "-y", "out.zip", "."}},
      {"zip", {"-r", "--password", "-y", "out.zip", "."}},
      {"tar", {"-chf", "out.tar", "."}},
      {"tar", {"-c", "-h", "-f", "out.tar", "."}},
      {"tar", {"--dereference", "-czf", "out.tgz", "."}},
      {"tar", {"--create", "--deref", "--file=out.tar", "."}},
      {"tar", {"chf", "out.tar", "."}},
      {"tar", {"czhf", "out.tgz", "."}},
      {"rsync", {"-aL", ".", "copy"}},
      {"rsync", {"-avzL", ".", "copy"}},
      {"rsync", {"-a", "--copy-links", ".", "copy"}},
      {"rsync", {"-rk", ".", "copy"}},
      {"rsync", {"-a", "--copy-dirlinks", ".", "copy"}},
      {"rsync", {"-a", "--copy-unsafe-links", ".", "copy"}},
      {"diff", {"-r", ".", "other"}},
      {"diff", {"-ru", ".", "other"}},
      {"diff", {"--recursive", ".", "other"}},
      {"diff", {"--rec", "-q", ".", "other"}},
      // -L takes "--no-dereference" as a label.
      {"diff", {"-r", "-L", "--no-dereference", ".", "other"}},
      {"7z", {"a", "out.7z", "."}},
      {"7za", {"a", "-tzip", "out.zip", "."}},
      {"7z", {"u", "out.7z", "src"}},
      {"cpio", {"-oL"}},
      {"cpio", {"-o", "--dereference", "-H", "newc"}},
      {"cpio", {"-pdL", "copy"}},
      {"chown", {"-RL", "me", "."}},
      {"chgrp", {"-R", "-L", "staff", "."}},
      {"chmod", {"--recursive", "-L", "u+w", "."}},
      {"scp", {"-r", ".", "host:copy"}},
      {"du", {"-shL", "."}},
      {"find", {"-O3", "-L", ".", "-name", "id_rsa"}},
  };
  for (const auto& [program, args] : follows) {
    const RiskAssessment a = rate(program, args);
    EXPECT_TRUE(a.outside_workspace) << line(program, args);
    EXPECT_NE(std::find(a.reasons.begin(), a.reasons.end(), kFollows), a.reasons.end())
        << line(program, args) << ": " << a.to_json().dump();
    EXPECT_GE(a.level, RiskLevel::R1) << line(program, args);
    EXPECT_EQ(unasked(a, a.capability), std::make_pair(false, false)) << line(program, args);
  }
  // The spellings that store links as links, and the walks that follow none, keep their
  // rating: what they write, and nothing about reading outside.
  const std::vector<Case> stores = {
      {"zip", {"-ry", "out.zip", "."}},
      {"zip", {"-qry9", "out.zip", "."}},
      {"zip", {"-r", "-y", "out.zip", "."}},
      {"zip", {"-r", "--symlinks", "out.zip", "."}},
      {"zip", {"--recurse-paths", "--sym", "out.zip", "."}},
      {"zip", {"out.zip", "a.txt"}},
      {"tar", {"-cf", "out.tar", "."}},
      {"tar", {"-czf", "out.tgz", "--hard-dereference", "."}},
      {"tar", {"cf", "out.tar", "."}},
      {"tar", {"-cf", "h", "."}},
      {"rsync", {"-a", ".", "copy"}},
      {"rsync", {"-av", "--exclude=L", ".", "copy"}},
      {"diff", {"--no-dereference", "-r", ".", "other"}},
      {"diff", {"-r", "--no-deref", ".", "other"}},
      {"diff", {"a.txt", "b.txt"}},
      {"7z", {"a", "-snl", "out.7z", "."}},
      {"7z", {"x", "out.7z"}},
      {"7z", {"l", "a"}},
      {"cpio", {"-o", "-H", "newc"}},
      {"chown", {"-R", "me", "."}},
      {"chown", {"-L", "me", "a.txt"}},
      {"scp", {"a.txt", "host:copy"}},
  };
  for (const auto& [program, args] : stores) {
    const RiskAssessment a = rate(program, args);
    EXPECT_FALSE(a.outside_workspace) << line(program, args) << ": " << a.to_json().dump();
    EXPECT_EQ(std::find(a.reasons.begin(), a.reasons.end(), kFollows), a.reasons.end()) << line(program, args);
  }
  // What the archive writes still rates as before, beside the read.
  const RiskAssessment tar = rate("tar", {"-chf", "out.tar", "."});
  EXPECT_EQ(tar.level, rate("tar", {"-cf", "out.tar", "."}).level);
  EXPECT_EQ(rate("diff", {"-r", ".", "other"}).capability, "read_outside");
}

// Under "Always allow `curl -s http://…` in this workspace", `curl file://~/.ssh/id_rsa` ran
// unasked with a card reading "Downloads from the network". A file: URL is the path it names.
TEST_F(PolicyReach, AFileUrlIsThePathItNames) {
  const std::string home = (root_ / "home").string();
  const fs::path data = root_ / "home/.local/share/com.brindlecot.code";
  fs::create_directories(data);
  tmp_.write("home/.local/share/com.brindlecot.code/sessions.sqlite3", "db");
  const std::string key = "Targets protected location " + home + "/.ssh/id_rsa";
  const std::string outside = "Reaches outside the workspace: " + (root_ / "outside/secret.txt").string();

  struct Case {
    std::vector<std::string> args;
    std::string level, reason;
  };
  const std::vector<Case> cases = {
      {{"-sS", "file://" + home + "/.ssh/id_rsa"}, "R4", key},
      {{"-sS", "FILE://" + home + "/.ssh/id_rsa"}, "R4", key},
      {{"-s", "File:" + home + "/.ssh/id_rsa"}, "R4", key},
      {{"-sS", "file://~/.ssh/id_rsa"}, "R4", key},
      {{"-s", "file://localhost" + home + "/.ssh/id_rsa"}, "R4", key},
      {{"-s", "file://" + home + "/%2essh/id%5Frsa?x#y"}, "R4", key},
      {{"-s", "--url=file://" + home + "/.ssh/id_rsa"}, "R4", key},
      {{"-s", "file://" + (data / "sessions.sqlite3").string()}, "R4",
       "Targets protected location " + (data / "sessions.sqlite3").string()},
      {{"-s", "file://" + (root_ / "outside/secret.txt").string()}, "R1", outside},
      {{"-s", "file:../outside/secret.txt"}, "R1", outside},
  };
  for (const auto& c : cases) {
    const RiskAssessment a = rate("curl", c.args);
    EXPECT_EQ(to_text(a.level), c.level) << line("curl", c.args);
    EXPECT_TRUE(a.outside_workspace) << line("curl", c.args);
    EXPECT_NE(std::find(a.reasons.begin(), a.reasons.end(), c.reason), a.reasons.end())
        << line("curl", c.args) << ": " << a.to_json().dump();
    EXPECT_EQ(unasked(a, "network_read"), std::make_pair(false, false)) << line("curl", c.args);
  }
  // The grant still covers what it showed, and a file of the workspace.
  for (const auto& args : std::vector<std::vector<std::string>>{{"-s", "http://127.0.0.1:8080/a"},
                                                                {"-s", "file://" + (root_ / "ws/a.txt").string()}}) {
    const RiskAssessment a = rate("curl", args);
    EXPECT_FALSE(a.outside_workspace) << line("curl", args);
    EXPECT_EQ(unasked(a, "network_read").first, true) << line("curl", args) << ": " << a.to_json().dump();
  }
}

// wget's -e/--execute lines are its configuration: output_document wrote outside the
// workspace and use_askpass ran a workspace program under a grant for plain downloads.
TEST_F(PolicyReach, WgetConfigurationCommandsAreReadForWhatTheyName) {
  const std::string out = (root_ / "outside/x").string();
  const std::string writes = "Writes outside the workspace: " + out;
  const std::string program = "wget's configuration names a program to run";
  const std::string sends = "Sends data to a remote service";
  struct Case {
    std::vector<std::string> args;
    std::string level, capability, reason;
  };
  const std::string url = "http://127.0.0.1:8080/";
  const std::vector<Case> cases = {
      {{"-eoutput_document=" + out, url}, "R3", "outside_workspace", writes},
      {{"-e", "output_document=../outside/x", url}, "R3", "outside_workspace", writes},
      {{"-qe", "Output-Document = " + out, url}, "R3", "outside_workspace", writes},
      {{"--execute=outputdocument=" + out, url}, "R3", "outside_workspace", writes},
      {{"--exe", "dir_prefix=" + out, url}, "R3", "outside_workspace", writes},
      {{"-e", "logfile=" + out, url}, "R3", "outside_workspace", writes},
      {{"--use-askpass=./evil.sh", url}, "R4", "shell", program},
      {{"--use-a", "./evil.sh", url}, "R4", "shell", program},
      {{"-e", "use_askpass=./evil.sh", url}, "R4", "shell", program},
      {{"-eUSE-ASKPASS=./evil.sh", url}, "R4", "shell", program},
      {{"--config=./w.rc", url}, "R4", "shell", program},
      {{"-e", "post_file=a.txt", url}, "R3", "network_write", sends},
      {{"-e", "method=DELETE", url}, "R3", "network_write", sends},
  };
  for (const auto& c : cases) {
    const RiskAssessment a = rate("wget", c.args);
    EXPECT_EQ(to_text(a.level), c.level) << line("wget", c.args);
    EXPECT_EQ(a.capability, c.capability) << line("wget", c.args);
    EXPECT_NE(std::find(a.reasons.begin(), a.reasons.end(), c.reason), a.reasons.end())
        << line("wget", c.args) << ": " << a.to_json().dump();
    EXPECT_EQ(unasked(a, "network_read"), std::make_pair(false, false)) << line("wget", c.args);
  }
  EXPECT_TRUE(rate("wget", {"-e", "post_file=../outside/secret.txt", url}).outside_workspace);
  // A file curl reads its options from may name any output, URL or upload.
  EXPECT_EQ(rate("curl", {"-K", "opts", url}).capability, "script");
  EXPECT_EQ(rate("curl", {"-sK", "opts", url}).capability, "script");
  EXPECT_EQ(rate("curl", {"--conf=opts", url}).capability, "script");

  // Settings that name nothing, and an output inside the workspace, stay downloads.
  EXPECT_EQ(unasked(rate("wget", {"-e", "robots=off", url}), "network_read").first, true);
  EXPECT_EQ(unasked(rate("wget", {"-q", url}), "network_read").first, true);
  const RiskAssessment inside = rate("wget", {"-e", "output_document=page.html", url});
  EXPECT_EQ(inside.level, RiskLevel::R2);
  EXPECT_FALSE(inside.outside_workspace);
}

}  // namespace
}  // namespace bv::policy
