/*
 * Connects three engine commands to the settings and events code. Each handler reads its arguments
 * first, runs one store call through `db.with`, and builds the JSON answer after that call has
 * returned.
 */
#include "store/commands.hpp"

#include <limits>

#include "ipc/dispatcher.hpp"
#include "store/db.hpp"
#include "store/events.hpp"
#include "store/settings.hpp"

namespace bv::store {

void register_commands(ipc::Dispatcher& dispatcher, db::EngineDb& db) {
  dispatcher.bind("get_engine_settings", [&db](const ipc::Args&) {
    return db.with([](db::Connection& c) { return settings::load(c); }).to_json();
  });

  dispatcher.bind("save_engine_settings", [&db](const ipc::Args& args) {
    settings::EngineSettings next;
    // Only the decoding is inside the try, so a failure while saving keeps its own text instead of
    // being reported as an invalid argument.
    try {
      next = settings::EngineSettings::from_json(args.record("next"));
    } catch (const Error& e) {
      throw Error(ipc::invalid_args_sentence("next", "save_engine_settings", e.what()));
    }
    return db.with([&](db::Connection& c) { return settings::save(c, next); }).to_json();
  });

  dispatcher.bind("list_engineering_events", [&db](const ipc::Args& args) {
    auto objective = args.opt_text("objectiveId");
    // `events::list` clamps this value, so a limit of 0 still asks for one row.
    auto limit = static_cast<std::uint32_t>(args.opt_uint("limit").value_or(events::kDefaultListLimit));
    auto list = db.with([&](db::Connection& c) { return events::list(c, objective, limit); });
    Json out = Json::array();
    for (const auto& e : list) out.push_back(e.to_json());
    return out;
  });
}

}  // namespace bv::store
