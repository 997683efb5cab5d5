/*
 * Plays a model registry with its token service: /auth turns a repository scope into a token, and
 * the HEAD routes added by set_digest() check that token before giving the digest. Both sides
 * derive the token from the repository name with token_for(), so no issued tokens are stored.
 */
#include "fakes/fake_registry.hpp"

namespace bv::fake {

namespace {
std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      // "%2F" becomes stoi("2F", 16) = 47, a slash. An escape cut short by the end of the input is
      // copied as it stands.
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}
}  // namespace

std::string FakeRegistry::param(const Recorded& request, const std::string& key) {
  std::string_view q = request.query;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    auto eq = pair.find('=');
    // Without '=' the whole pair is the key and its value is empty. The first match wins.
    if (form_decode(pair.substr(0, eq)) == key) {
      return eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return {};
}

std::string FakeRegistry::token_for(const std::string& repository) { return "token-" + repository; }

namespace {
// "llama3" becomes "library/llama3"; "user/llama3" stays as it is.
std::string in_namespace(const std::string& repository) {
  return repository.find('/') == std::string::npos ? "library/" + repository : repository;
}
}  // namespace

std::string FakeRegistry::manifest_path(const std::string& repository, const std::string& tag) {
  return "/v2/" + in_namespace(repository) + "/manifests/" + tag;
}

FakeRegistry::FakeRegistry(int port) : ScriptedServer(port) {
  on("GET", "/auth", [](const Recorded& r) {
    std::string scope = param(r, "scope");
    const std::string head = "repository:", tail = ":pull";
    if (param(r, "service") != kService || !scope.starts_with(head) || !scope.ends_with(tail)) {
      return Reply::json({{"errors", Json::array()}}, 400);
    }
    // "repository:library/llama3:pull" has 30 characters, so 30 - 11 - 5 leaves the 14 of
    // "library/llama3". Dropping the 8 of "library/" gives "token-llama3", which matches only if
    // set_digest() was given the bare name.
    std::string repo = scope.substr(head.size(), scope.size() - head.size() - tail.size());
    if (repo.starts_with("library/")) repo.erase(0, 8);
    return Reply::json({{"token", token_for(repo)}});
  });
}

void FakeRegistry::set_digest(const std::string& repository, const std::string& tag, const std::string& digest,
                              Access access) {
  on("HEAD", manifest_path(repository, tag), [repository, digest, access](const Recorded& r) {
    const bool token_ok = access == Access::Public || r.header("Authorization") == "Bearer " + token_for(repository);
    // Accept must equal kAccept exactly, even with Access::Public; a mismatch gets the same 401 as
    // a bad token.
    if (!token_ok || r.header("Accept") != kAccept) return Reply::status_only(401);
    return Reply::status_only(200).header("Docker-Content-Digest", digest);
  });
}

}  // namespace bv::fake
