/*
 * Connects four command names to the search and deploy services' own functions for saving and
 * testing a secret. The set commands pass on the secret from the call, while the test commands
 * work on the saved one.
 */
#include "web/credentials/credential_commands.hpp"

#include <memory>

#include "ipc/dispatcher.hpp"

namespace bv::credential_commands {

void register_commands(ipc::Dispatcher& d, web_search::Config brave, vercel::Config vercel) {
  // Held by shared pointer because the handlers outlive this function's parameters.
  auto b = std::make_shared<const web_search::Config>(std::move(brave));
  auto v = std::make_shared<const vercel::Config>(std::move(vercel));
  d.bind("brave_key_set", [b](const ipc::Args& args) { return web_search::set_key(args.text("key"), *b); });
  d.bind("brave_key_test", [b](const ipc::Args&) { return web_search::to_json(web_search::test_saved_key(*b)); });
  d.bind("vercel_token_set", [v](const ipc::Args& args) { return vercel::set(args.text("token"), *v); });
  d.bind("vercel_token_test", [v](const ipc::Args&) { return vercel::to_json(vercel::test_saved(*v)); });
}

}  // namespace bv::credential_commands
