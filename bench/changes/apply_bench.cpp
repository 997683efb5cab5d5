// Journaled apply of a 40-file change set against the floor of writing the same bytes
// with one fsync per file (Apply/<size> against PlainCopy/<size> of the same run), and
// start-up recovery of 10,000 pending journal rows. Both run on the temporary folder's
// real file system, so the fsyncs cost what they cost there.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "changes/journal.hpp"
#include "changes/prepare.hpp"
#include "core/hash.hpp"
#include "core/ids.hpp"

namespace {

namespace fs = std::filesystem;

fs::path scratch() {
  std::string tmpl = (fs::temp_directory_path() / "bv-bench-changes-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

std::string content(std::size_t size, char fill) {
  std::string s = "HEAD\n";
  s.resize(size, fill);
  return s;
}

void write_plain(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// 40 replacements of files of the given size.
void BM_Apply(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const fs::path root = scratch();
  const fs::path ws = root / "ws";
  fs::create_directories(ws);
  auto db = bv::db::EngineDb::open(root / "sessions.sqlite3");
  std::vector<bv::changeset::EditOp> ops;
  for (int i = 0; i < 40; ++i) ops.push_back(bv::changeset::Replace{"f" + std::to_string(i), "HEAD", "NEXT", {}});
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < 40; ++i) write_plain(ws / ("f" + std::to_string(i)), content(size, 'a'));
    auto cs = bv::changeset::prepare(ws.string(), ops);
    state.ResumeTiming();
    bv::changeset::apply(*db, cs, std::nullopt);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 40 * static_cast<std::int64_t>(size));
  fs::remove_all(root);
}

// The floor: the same new bytes written over the same files, one fsync each.
void BM_PlainCopy(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const fs::path root = scratch();
  std::string bytes = content(size, 'a');
  bytes.replace(0, 4, "NEXT");
  for (int i = 0; i < 40; ++i) write_plain(root / ("f" + std::to_string(i)), content(size, 'a'));
  for (auto _ : state) {
    for (int i = 0; i < 40; ++i) {
      int fd = ::open((root / ("f" + std::to_string(i))).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0)
        std::abort();
      ::close(fd);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 40 * static_cast<std::int64_t>(size));
  fs::remove_all(root);
}

// 10,000 pending rows over 10,000 files of 1 KB in 100 folders, all found written.
void BM_Recovery(benchmark::State& state) {
  const fs::path root = scratch();
  const fs::path ws = root / "ws";
  const std::string body(1024, 'r');
  const std::string hash = bv::hash::sha256_hex(body);
  for (int d = 0; d < 100; ++d) {
    fs::create_directories(ws / ("d" + std::to_string(d)));
    for (int f = 0; f < 100; ++f) write_plain(ws / ("d" + std::to_string(d)) / ("f" + std::to_string(f)), body);
  }
  auto db = bv::db::EngineDb::open(root / "sessions.sqlite3");
  for (auto _ : state) {
    state.PauseTiming();
    db->with_mut([&](bv::db::Connection& c) {
      c.exec("DELETE FROM change_journal");
      auto ins = c.prepare(
          "INSERT INTO change_journal (id, changeset_id, workspace_path, relative_path, before_hash, after_hash, "
          "status) VALUES (?1, 'set', ?2, ?3, NULL, ?4, 'pending')");
      for (int d = 0; d < 100; ++d)
        for (int f = 0; f < 100; ++f) {
          ins.bind(1, bv::ids::new_uuid())
              .bind(2, ws.string())
              .bind(3, "d" + std::to_string(d) + "/f" + std::to_string(f))
              .bind(4, hash)
              .run();
          ins.reset();
        }
    });
    state.ResumeTiming();
    auto notes = bv::changeset::recover_pending(*db);
    benchmark::DoNotOptimize(notes);
  }
  state.counters["rows"] = 10000;
  fs::remove_all(root);
}

}  // namespace

BENCHMARK(BM_Apply)->Arg(4096)->Arg(262144)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainCopy)->Arg(4096)->Arg(262144)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Recovery)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
