#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string_view>

#include "core/cancel.hpp"
#include "core/git_env.hpp"
#include "core/git_env_parts.hpp"
#include "core/hash.hpp"

extern char** environ;

namespace bv::git_env {
using namespace detail;

namespace fs = std::filesystem;

namespace {

// ---- What repository_programs learned, kept per command and state of the repository.
//
// A learning lists the configuration and the whole index (10 MB at 120,000 files), so it is
// kept and used again while every file it depended on is as it was: the same device,
// inode, mode, size, change and modification time and content, or still absent. A file
// changed in the last moments before or during the learning (its times not older than the
// settle time before the learning began) may have changed while git read it; it is trusted
// only when its content was the same before and after the learning. Git's own status and
// diff rewrite the index as they refresh it, so without that every git state right after
// one would list the whole index again.

constexpr std::size_t kKeptLearnings = 32;
constexpr std::size_t kMaxWatched = 4096;

std::atomic<std::int64_t> settle_ns{2'000'000'000};

std::int64_t nanoseconds(const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

std::int64_t now_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return nanoseconds(t);
}

// The clock the kernel gives files their times by: a change after this reads no earlier.
std::int64_t coarse_now_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &t);
  return nanoseconds(t);
}

struct Stamp {
  int error = 0;  // errno of a failed stat, ENOENT for an absent file
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;
  off_t size = 0;
  std::int64_t mtime = 0, ctime = 0;
  // What names the file's bytes: a digest of a small file, an index's own closing checksum;
  // empty where neither is at hand.
  std::string content;
  bool operator==(const Stamp&) const = default;
};

constexpr off_t kDigestedBytes = 1 << 20;
constexpr off_t kIndexChecksumBytes = 32;  // SHA-256 repositories; SHA-1 ones end in 20 of them

std::string content_of(int fd, const struct stat& st) {
  if (st.st_size <= kDigestedBytes) {
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    if (::pread(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) return {};
    return hash::sha256_hex(bytes);
  }
  // A large file is only ever an index: git ends it with a checksum of all that precedes it
  // (zeros where index.skipHash leaves it out).
  char head[4];
  std::string tail(kIndexChecksumBytes, '\0');
  if (::pread(fd, head, sizeof head, 0) != sizeof head || std::string_view(head, 4) != "DIRC") return {};
  if (::pread(fd, tail.data(), tail.size(), st.st_size - kIndexChecksumBytes) != kIndexChecksumBytes) return {};
  if (tail.substr(kIndexChecksumBytes - 20).find_first_not_of('\0') == std::string::npos) return {};
  return "index:" + tail;
}

Stamp failed(int error) {
  Stamp s;
  s.error = error;
  return s;
}

// A folder by its identity alone: what was read is the files named in it, watched on their
// own, and its times change with every lock file git makes there.
Stamp stamp_of(const fs::path& path, bool follow) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW));
  struct stat st {};
  if (fd < 0) {
    // A link not followed, or a file this user may not open: its own stat is all there is.
    if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return failed(errno);
  } else if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    return failed(error);
  }
  Stamp out{0, st.st_dev, st.st_ino, st.st_mode, st.st_size, nanoseconds(st.st_mtim), nanoseconds(st.st_ctim), {}};
  if (S_ISDIR(st.st_mode)) out.size = out.mtime = out.ctime = 0;
  else if (fd >= 0 && S_ISREG(st.st_mode)) out.content = content_of(fd, st);
  if (fd >= 0) ::close(fd);
  return out;
}

struct Kept {
  std::string key;
  RepositoryPrograms programs;
  std::vector<std::pair<fs::path, bool>> files;
  std::vector<Stamp> stamps;
  std::uint64_t used = 0;
  // Learned while a file it read was changing: answers nothing, but names the files whose
  // content the next learning compares before and after.
  bool trusted = true;
};

struct Learnings {
  std::mutex mu;
  std::vector<Kept> kept;
  std::uint64_t clock = 0;
};

Learnings& learnings() {
  static Learnings* l = new Learnings();  // never destroyed: threads may still ask at exit
  return *l;
}

std::vector<Stamp> stamps_of(const std::vector<std::pair<fs::path, bool>>& files) {
  std::vector<Stamp> out;
  out.reserve(files.size());
  for (const auto& [path, follow] : files) out.push_back(stamp_of(path, follow));
  return out;
}

// The kept answer while its files are as they were; otherwise nothing. Either way the files
// the last learning read are in `files` and their stamps now in `now`.
std::optional<RepositoryPrograms> kept_for(const std::string& key, std::vector<std::pair<fs::path, bool>>& files,
                                           std::vector<Stamp>& now) {
  Learnings& l = learnings();
  Kept found;
  {
    std::lock_guard lock(l.mu);
    auto at = std::find_if(l.kept.begin(), l.kept.end(), [&](const Kept& k) { return k.key == key; });
    if (at == l.kept.end()) return std::nullopt;
    at->used = ++l.clock;
    found = *at;
  }
  now = stamps_of(found.files);
  files = std::move(found.files);
  if (found.trusted && now == found.stamps) return std::move(found.programs);
  return std::nullopt;
}

void keep(Kept kept) {
  Learnings& l = learnings();
  std::lock_guard lock(l.mu);
  kept.used = ++l.clock;
  auto at = std::find_if(l.kept.begin(), l.kept.end(), [&](const Kept& k) { return k.key == kept.key; });
  if (at == l.kept.end() && l.kept.size() >= kKeptLearnings)
    at = std::min_element(l.kept.begin(), l.kept.end(), [](const Kept& a, const Kept& b) { return a.used < b.used; });
  if (at == l.kept.end()) l.kept.push_back(std::move(kept));
  else *at = std::move(kept);
}

// Whether `stamp` is of the file `st` describes, as it was then.
bool stamps_file(const Stamp& stamp, const struct stat& st) {
  return stamp.error == 0 && stamp.dev == st.st_dev && stamp.ino == st.st_ino && stamp.size == st.st_size &&
         stamp.mtime == nanoseconds(st.st_mtim) && stamp.ctime == nanoseconds(st.st_ctim);
}

// Everything of the command that can change what git reads: its program, options, folder
// and environment.
std::string key_of(const process::Command& git) {
  std::string key = git.program;
  for (const auto& part : {std::cref(git.args), std::cref(*git.env)}) {
    key.push_back('\0');
    for (const std::string& s : part.get()) {
      key += s;
      key.push_back('\1');
    }
  }
  key.push_back('\0');
  if (git.cwd) key += git.cwd->native();
  return key;
}

}  // namespace

// What one operation learned for one command: answered again within it while the files it
// depended on keep their stamps, each checked before each git.
struct LearningScope::Answer {
  std::string key;
  RepositoryPrograms programs;
  std::vector<std::pair<fs::path, bool>> files;
  std::vector<Stamp> stamps;
};

void set_settle_time(std::chrono::nanoseconds settle) { settle_ns = settle.count(); }

namespace {
thread_local LearningScope* current_scope = nullptr;
}  // namespace

void index_refreshed(const fs::path& index, const struct stat& before, const struct stat& after) {
  // Git replaces an index by renaming a new file over it: the same file means nobody else's.
  const Stamp now = stamp_of(index, false);
  if (now.error != 0 || now.dev != after.st_dev || now.ino != after.st_ino || now.content.empty()) return;
  auto refresh = [&](const std::vector<std::pair<fs::path, bool>>& files, std::vector<Stamp>& stamps) {
    for (std::size_t i = 0; i < files.size(); ++i)
      if (files[i].first == index && stamps_file(stamps[i], before)) stamps[i] = now;
  };
  {
    Learnings& l = learnings();
    std::lock_guard lock(l.mu);
    for (Kept& k : l.kept) refresh(k.files, k.stamps);
  }
  if (LearningScope* scope = current_scope) {
    std::lock_guard lock(scope->mu_);
    for (LearningScope::Answer& a : scope->answers_) refresh(a.files, a.stamps);
  }
}

LearningScope::LearningScope() : outermost_(current_scope == nullptr) {
  if (outermost_) current_scope = this;
}

LearningScope::~LearningScope() {
  if (outermost_) current_scope = nullptr;
}

LearningScope* LearningScope::current() { return current_scope; }

LearningScope::Join::Join(LearningScope* scope) : previous_(current_scope) { current_scope = scope; }

LearningScope::Join::~Join() { current_scope = previous_; }

RepositoryPrograms repository_programs(process::Command git) {
  if (!git.cancel) git.cancel = cancel::current();
  git.input.reset();
  git.on_output = nullptr;
  if (!git.env) {
    git.env.emplace();
    for (char** e = environ; e && *e; ++e) git.env->emplace_back(*e);
  }
  std::erase_if(*git.env, [](const std::string& e) { return selects_repository(e); });

  const std::string key = key_of(git);
  LearningScope* scope = current_scope;
  std::vector<std::pair<fs::path, bool>> before_files;
  std::vector<Stamp> before;
  if (scope) {
    std::optional<LearningScope::Answer> held;
    {
      std::lock_guard<std::mutex> lock(scope->mu_);
      for (const LearningScope::Answer& a : scope->answers_)
        if (a.key == key) held = a;
    }
    // Another program may change the repository while the operation runs.
    if (held) {
      std::vector<Stamp> now = stamps_of(held->files);
      if (now == held->stamps) return std::move(held->programs);
      before_files = std::move(held->files);
      before = std::move(now);
    }
  }
  auto answered = [&](const RepositoryPrograms& out, std::vector<std::pair<fs::path, bool>> files,
                      std::vector<Stamp> stamps) {
    if (!scope) return out;
    std::lock_guard<std::mutex> lock(scope->mu_);
    std::erase_if(scope->answers_, [&](const LearningScope::Answer& a) { return a.key == key; });
    // Only what could be shown is answered again.
    if (!files.empty()) scope->answers_.push_back(LearningScope::Answer{key, out, std::move(files), std::move(stamps)});
    return out;
  };
  {
    std::vector<std::pair<fs::path, bool>> kept_files;
    std::vector<Stamp> kept_now;
    // The stamps a kept answer was checked by hold for the operation's next git.
    if (auto kept = kept_for(key, kept_files, kept_now)) return answered(*kept, std::move(kept_files), std::move(kept_now));
    if (before_files.empty()) {
      before_files = std::move(kept_files);
      before = std::move(kept_now);
    }
  }
  const std::int64_t began = now_ns();
  const std::int64_t began_coarse = coarse_now_ns();
  Watch watch;
  RepositoryPrograms out = learn(git, watch);
  // The index listing it read (10 MB at 120,000 files) is freed: its pages go back to the
  // system rather than stay with the process for the rest of the run.
  ::malloc_trim(0);
  if (!watch.keepable || watch.files.size() > kMaxWatched) return answered(out, {}, {});
  Kept kept{key, out, std::move(watch.files), {}, 0};
  kept.stamps = stamps_of(kept.files);
  // A file changed while git read it may hold other than git read: the operation learns
  // again for its next git unless it was seen unchanged since before the learning. One
  // changed within the settle time may change again unseen at equal times: not kept past
  // the operation unless its content names it.
  const std::int64_t settled = began - settle_ns.load();
  bool scope_sound = true;
  for (std::size_t i = 0; i < kept.files.size(); ++i) {
    const Stamp& s = kept.stamps[i];
    if (s.error != 0 || (s.ctime < settled && s.mtime < settled)) continue;
    const auto at = std::find(before_files.begin(), before_files.end(), kept.files[i]);
    const bool shown = at != before_files.end() && before[at - before_files.begin()] == s;
    kept.trusted = kept.trusted && !s.content.empty() && shown;
    const bool during = s.ctime >= began_coarse || s.mtime >= began_coarse;
    if (s.content.empty() || (during && !shown)) scope_sound = false;
  }
  if (scope_sound) answered(out, kept.files, kept.stamps);
  else answered(out, {}, {});
  keep(std::move(kept));
  return out;
}

}  // namespace bv::git_env
