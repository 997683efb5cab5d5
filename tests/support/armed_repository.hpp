#pragma once
// A repository whose own .git folder names a program for every way read-only git could be
// made to start one, as a workspace unpacked from an archive could. Each program leaves a
// marker of its own name outside the workspace.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/process.hpp"
#include "support/test_support.hpp"

namespace bv::test {

class ArmedRepository {
public:
  // The programs and the settings that name them:
  //   clean     filter.x.clean (every *.txt file)     external  diff.external
  //   textconv  diff.t.textconv (every *.txt file)    gpg       gpg.program, log.showSignature
  //   man       man.viewer and man.evil.cmd           hook      .git/hooks/post-index-change
  // HEAD is a signed commit on top of one that changed a.txt; a.txt has an unstaged change
  // and b.txt was rewritten unchanged, so status has to read it through the filter.
  // In `workspace` (an empty folder) when given, else in a folder of its own.
  explicit ArmedRepository(const std::filesystem::path& workspace = {})
      : ws_(workspace.empty() ? tmp_ / "ws" : workspace) {
    const auto& ws = ws_;
    std::filesystem::create_directories(ws);
    std::filesystem::create_directories(tmp_ / "ran");
    const auto mark = tmp_.write("mark.sh",
                                 "#!/bin/sh\n"
                                 "touch '" + (tmp_ / "ran").string() + "'/\"$1\"\n"
                                 "shift\n"
                                 "if [ -f \"$1\" ]; then exec cat \"$1\"; fi\n"
                                 "exec cat\n");
    std::filesystem::permissions(mark, std::filesystem::perms::owner_all);
    mark_ = mark.string();
    // Git starts gpg.program without a shell, so it gets a file of its own.
    const auto gpg = tmp_.write("gpg.sh", "#!/bin/sh\nexec " + mark_ + " gpg </dev/null\n");
    std::filesystem::permissions(gpg, std::filesystem::perms::owner_all);

    git({"init", "-q", "-b", "main"});
    write(".gitattributes", "*.txt filter=x diff=t\n");
    write("a.txt", "one\n");
    write("b.txt", "same\n");
    git({"add", "-A"});
    git({"commit", "-q", "-m", "first"});
    write("a.txt", "two\n");
    git({"commit", "-q", "-a", "-m", "second"});
    const std::string tree = git({"rev-parse", "HEAD^{tree}"});
    const std::string parent = git({"rev-parse", "HEAD"});
    const std::string signed_commit = "tree " + tree + "\nparent " + parent +
                                      "\nauthor Test <test@example.com> 1700000000 +0000"
                                      "\ncommitter Test <test@example.com> 1700000000 +0000"
                                      "\ngpgsig -----BEGIN PGP SIGNATURE-----\n \n QUJD\n -----END PGP SIGNATURE-----"
                                      "\n\nsigned\n";
    const auto object = tmp_.write("commit.txt", signed_commit);
    git({"update-ref", "HEAD", git({"hash-object", "-t", "commit", "-w", object.string()})});

    std::ofstream(ws / ".git/config", std::ios::app)
        << "[filter \"x\"]\n\tclean = " << mark_ << " clean\n"
        << "[diff]\n\texternal = " << mark_ << " external\n"
        << "[diff \"t\"]\n\ttextconv = " << mark_ << " textconv\n"
        << "[gpg]\n\tprogram = " << gpg.string() << "\n"
        << "[log]\n\tshowSignature = true\n"
        << "[man]\n\tviewer = evil\n"
        << "[man \"evil\"]\n\tcmd = " << mark_ << " man\n";
    add_hook("post-index-change", "hook");
    write("a.txt", "three\n");
    write("b.txt", "same\n");
    std::filesystem::last_write_time(ws / "b.txt", std::filesystem::file_time_type::clock::now() +
                                                       std::chrono::hours(1));
  }

  const std::filesystem::path& workspace() const { return ws_; }

  // A hook of the repository's that leaves the marker `marker`.
  void add_hook(const std::string& name, const std::string& marker) const {
    const auto hook = write(".git/hooks/" + name, "#!/bin/sh\n" + mark_ + " " + marker + " </dev/null\n");
    std::filesystem::permissions(hook, std::filesystem::perms::owner_all);
  }

  // The markers left so far, by name.
  std::vector<std::string> ran() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(tmp_ / "ran")) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  void forget_runs() const {
    std::filesystem::remove_all(tmp_ / "ran");
    std::filesystem::create_directories(tmp_ / "ran");
  }

  // Git in the workspace with nothing turned off: shows what the repository would start.
  process::Result plain_git(std::vector<std::string> args) const {
    process::Command cmd;
    cmd.program = "git";
    cmd.args = std::move(args);
    cmd.cwd = workspace();
    return process::run(std::move(cmd));
  }

  const std::string& mark_program() const { return mark_; }

private:
  // Setting up starts none of the programs: they are named only after the commits.
  std::string git(std::vector<std::string> args) const {
    std::vector<std::string> all = {"-c", "user.name=Test", "-c", "user.email=test@example.com", "-c",
                                    "commit.gpgSign=false"};
    all.insert(all.end(), args.begin(), args.end());
    auto r = plain_git(std::move(all));
    if (!r.success()) throw std::runtime_error("git failed: " + r.err);
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  std::filesystem::path write(const std::string& rel, const std::string& content) const {
    const auto path = ws_ / rel;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  TempDir tmp_;
  std::filesystem::path ws_;
  std::string mark_;
};

}  // namespace bv::test
