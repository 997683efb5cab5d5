// A tiny development server for the supervisor tests.
//   serve 4|6 [--ignore-term] [--grandchild FILE] [--http]
//                                                    listen on 127.0.0.1 or ::1 and announce it;
//                                                    with --http answer every request with a page
//   exit N                                           print one line, exit with N
//   env -                                            print a few variables, then wait
//   lines N                                          print N lines of 1200 characters, then wait
//   key N                                            print a private-key block of N body lines, then wait
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace {

// Reads one request's head and answers it with a small page, whatever it asked for.
void answer(int c) {
  std::string head;
  char buf[1024];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = read(c, buf, sizeof buf);
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  if (!head.empty()) {
    std::string body = "<!doctype html><html><head><title>Fixture app</title></head>"
                       "<body><h1>Fixture app is up</h1></body></html>";
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)!write(c, reply.data(), reply.size());
  }
  close(c);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string mode = argv[1];
  if (mode == "exit") {
    std::printf("bye\n");
    return std::atoi(argv[2]);
  }
  if (mode == "env") {
    auto get = [](const char* n) { const char* v = std::getenv(n); return v ? v : "(unset)"; };
    std::printf("home=%s browser=%s ci=%s extra=%s\n", get("HOME"), get("BROWSER"), get("CI"), get("BV_TEST_SECRET"));
    std::fflush(stdout);
    pause();
    return 0;
  }
  if (mode == "lines") {
    int n = std::atoi(argv[2]);
    for (int i = 1; i <= n; ++i) std::printf("%d %s\n", i, std::string(1200, 'x').c_str());
    std::fflush(stdout);
    pause();
    return 0;
  }
  if (mode == "key") {
    std::printf("signing with:\n-----BEGIN RSA PRIVATE KEY-----\n");
    for (int i = 1; i <= std::atoi(argv[2]); ++i) std::printf("MIIEowIBAAKCAQEAkeybody%04dQx7Ur9z\n", i);
    std::printf("-----END RSA PRIVATE KEY-----\ntoken=ghp_Zx81kQ2mLw93NbV7cT4yR6pJ0sHdF5aGe1Ku\nkey loaded\n");
    std::fflush(stdout);
    pause();
    return 0;
  }
  bool six = std::string(argv[2]) == "6";
  bool http = false;
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--http") == 0) http = true;
    if (std::strcmp(argv[i], "--ignore-term") == 0) signal(SIGTERM, SIG_IGN);
    if (std::strcmp(argv[i], "--grandchild") == 0 && i + 1 < argc) {
      pid_t pid = fork();
      if (pid == 0) {
        signal(SIGTERM, SIG_IGN);
        for (;;) pause();
      }
      std::ofstream(argv[++i]) << pid;
    }
  }
  int fd = socket(six ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  int port = 0;
  if (six) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 3;
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin6_port);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 3;
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  listen(fd, 16);
  // An earlier announcement on standard error, then the real one (coloured) on standard output.
  std::fprintf(stderr, "proxy on 127.0.0.1:4999 db postgres://admin:hunter2@db/app\n");
  std::fflush(stderr);
  usleep(200000);
  std::printf("  \x1b[32m\xe2\x9e\x9c\x1b[39m  Local:   http://%s:%d/\n", six ? "[::1]" : "localhost", port);
  std::printf("again localhost:4999\n");
  std::fflush(stdout);
  for (;;) {
    int c = accept(fd, nullptr, nullptr);
    // A browser may open a connection and send nothing on it: each gets a thread.
    if (c >= 0 && http) std::thread(answer, c).detach();
    else if (c >= 0) close(c);
  }
}
