#pragma once
// The public model registry and its token service on 127.0.0.1: GET /auth hands out a
// token per repository scope, HEAD /v2/<namespace>/<repo>/manifests/<tag> answers the
// manifest digest to a request bearing that token (or to any request, for a registry
// that serves public manifests without tokens). A bare repository lives under "library/".
#include <string>

#include "fakes/scripted_server.hpp"

namespace bv::fake {

class FakeRegistry : public ScriptedServer {
public:
  explicit FakeRegistry(int port = 0);

  // The host name the client is expected to send as `service`.
  static constexpr const char* kService = "registry.test";
  static std::string token_for(const std::string& repository);
  static std::string manifest_path(const std::string& repository, const std::string& tag);
  static constexpr const char* kAccept = "application/vnd.docker.distribution.manifest.v2+json";

  enum class Access { Token, Public };
  // Serves `digest` for the model; with Access::Token the request must carry the
  // repository's token.
  void set_digest(const std::string& repository, const std::string& tag, const std::string& digest,
                  Access access = Access::Token);

  // Decoded value of one form-encoded query parameter.
  static std::string param(const Recorded& request, const std::string& key);
};

}  // namespace bv::fake
