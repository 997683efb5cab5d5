#include "workspace/workspace.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Workspace, SensitivePathRule) {
  const char* sensitive[] = {
      "src/.env.local", ".ENV", ".envrc", "certs/server.PEM", "deploy.key", "keys/ID_RSA", "id_ed25519",
      ".git", "repo/.git/config", ".Git/HEAD", "/home/u/.ssh/known_hosts", "a/.SSH", "../.env",
      "/abs/secret.Key",
  };
  const char* ordinary[] = {
      ".github/workflows/ci.yml", ".gitignore", "id_rsa.pub", "keyboard.ts", "monkey", "",
      "/", ".", "..", "src/environment.ts", "my.env", "pem", "key", "a/b/", "git/ssh",
      "deploy.\u212AEY",  // KELVIN SIGN lower-cases to "k" in Unicode, but only A-Z are folded
  };
  for (const char* p : sensitive) EXPECT_TRUE(bv::workspace::is_sensitive(p)) << p;
  for (const char* p : ordinary) EXPECT_FALSE(bv::workspace::is_sensitive(p)) << p;
  // Invalid UTF-8 in a name does not hide the suffix.
  EXPECT_TRUE(bv::workspace::is_sensitive("x/\xFF\xFE.pem"));
}

}  // namespace
