#pragma once
// The commands that test a service credential live and store it: brave_key_set,
// brave_key_test, vercel_token_set and vercel_token_test, all run on the call pool.
#include "web/search/search.hpp"
#include "web/deploy/vercel.hpp"

namespace bv::ipc {
class Dispatcher;
}

namespace bv::credential_commands {

void register_commands(ipc::Dispatcher& dispatcher, web_search::Config brave, vercel::Config vercel);

}  // namespace bv::credential_commands
