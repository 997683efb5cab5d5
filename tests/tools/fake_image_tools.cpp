// Stand-ins for the image generator and for uv, one program: run under the name "uv" it
// installs a copy of itself as the generator into $HOME/.local/bin; under any other name
// it behaves as the generator. Environment variables choose a misbehaviour:
//   FAKE_GEN_MODE: ok (default), fail (20 lines, exit 1), hang (with a sleeping grandchild),
//                  jpeg, nofile, longline (a 10,000-byte line before the image)
//   FAKE_GEN_MODE_FILE: file holding the mode, read at each start (for a program whose
//                  environment is fixed when it starts)
//   FAKE_GEN_ARGV: file that receives the arguments, one per line
//   FAKE_GEN_PIDS: file that receives this process's pid and its grandchild's
//   FAKE_GEN_ENV:  file that receives PATH, PYTHONUNBUFFERED and HF_HUB_DISABLE_TELEMETRY
//   FAKE_UV_MODE:  ok (default), fail (20 lines, exit 1), nothing (installs nothing), hang
//   FAKE_UV_ARGV:  file that receives uv's arguments, one per line
//   FAKE_UV_PIDS:  file that receives uv's pid once it hangs
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

void record_args(const char* var, int argc, char** argv) {
  std::string path = env(var);
  if (path.empty()) return;
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  for (int i = 1; i < argc; ++i) f << argv[i] << '\n';
}

void put_be32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

std::string chunk(const char* type, const std::string& data) {
  std::string out;
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  put_be32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
  return out;
}

// A 2x2 RGB PNG that any reader accepts.
std::string small_png() {
  std::string ihdr;
  put_be32(ihdr, 2);
  put_be32(ihdr, 2);
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  std::string raw;
  for (int row = 0; row < 2; ++row) raw += std::string("\x00\xff\x80\x00\x20\x40\xff", 7);
  uLongf size = compressBound(raw.size());
  std::string packed(size, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size());
  packed.resize(size);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", packed) + chunk("IEND", "");
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
}

void twenty_lines_then_fail(const char* label) {
  for (int i = 1; i <= 20; ++i) std::printf("%s line %d\n", label, i);
  std::fflush(stdout);
  std::exit(1);
}

[[noreturn]] void hang() {
  for (;;) ::pause();
}

int generator(int argc, char** argv) {
  record_args("FAKE_GEN_ARGV", argc, argv);
  if (std::string path = env("FAKE_GEN_ENV"); !path.empty()) {
    std::ofstream f(path, std::ios::trunc);
    for (const char* name : {"PATH", "PYTHONUNBUFFERED", "HF_HUB_DISABLE_TELEMETRY"})
      f << name << '=' << env(name, "<unset>") << '\n';
  }
  std::string output;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--output") == 0) output = argv[i + 1];
  std::string mode = env("FAKE_GEN_MODE", "ok");
  if (std::string file = env("FAKE_GEN_MODE_FILE"); !file.empty()) {
    std::ifstream in(file);
    if (in) std::getline(in, mode);
  }

  if (mode == "fail") twenty_lines_then_fail("generator");
  if (mode == "hang") {
    pid_t grandchild = ::fork();
    if (grandchild == 0) hang();
    std::string pids = env("FAKE_GEN_PIDS");
    if (!pids.empty()) {
      std::ofstream f(pids, std::ios::trunc);
      f << ::getpid() << '\n' << grandchild << '\n';
    }
    std::printf("loading\n");
    std::fflush(stdout);
    hang();
  }

  std::printf("\x1b[1;32mLoading\x1b[0m the \x1b[33mmodel\x1b[0m\n");
  std::printf("\x1b[0m   \x1b[2K\n");  // nothing but escape codes and spaces
  std::fflush(stdout);
  std::fprintf(stderr, "Fetching 3 files: 100%%|##########| 3/3 [00:00<00:00, 9.1it/s]\n");
  for (int step = 1; step <= 9; ++step)
    std::fprintf(stderr, "\r %3d%%|####      | %d/9 [00:0%d<00:01, 1.5it/s]", step * 100 / 9, step, step);
  std::fprintf(stderr, "\n");
  std::fflush(stderr);
  if (mode == "longline") {
    std::string line(10000, 'x');
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
  if (mode == "nofile") return 0;
  if (mode == "jpeg") {
    write_file(output, std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00\xFF\xD9", 24));
  } else {
    write_file(output, small_png());
  }
  std::printf("Saved the image\n");
  return 0;
}

int uv(int argc, char** argv) {
  record_args("FAKE_UV_ARGV", argc, argv);
  const std::string mode = env("FAKE_UV_MODE", "ok");
  if (mode == "fail") twenty_lines_then_fail("uv");
  std::printf("Resolved \x1b[1m12 packages\x1b[0m in 0.4s\n");
  std::fflush(stdout);
  if (mode == "hang") {
    if (std::string pids = env("FAKE_UV_PIDS"); !pids.empty()) std::ofstream(pids, std::ios::trunc) << ::getpid() << '\n';
    hang();
  }
  std::fprintf(stderr, "Installed 1 executable: mflux-generate-z-image-turbo\n");
  if (mode == "nothing") return 0;
  auto bin = std::filesystem::path(env("HOME")) / ".local/bin";
  std::filesystem::create_directories(bin);
  auto target = bin / "mflux-generate-z-image-turbo";
  std::filesystem::copy_file("/proc/self/exe", target, std::filesystem::copy_options::overwrite_existing);
  ::chmod(target.c_str(), 0755);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string name = std::filesystem::path(argv[0]).filename().string();
  return name == "uv" ? uv(argc, argv) : generator(argc, argv);
}
