#pragma once
// Binds the store's engine commands: get_engine_settings, save_engine_settings and
// list_engineering_events.
namespace bv::ipc {
class Dispatcher;
}
namespace bv::db {
class EngineDb;
}

namespace bv::store {

// `db` must outlive the dispatcher's use of the bound handlers.
void register_commands(ipc::Dispatcher& dispatcher, db::EngineDb& db);

}  // namespace bv::store
