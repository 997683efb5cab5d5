#pragma once
// Plain chat and web chat with the local model, streamed to an onText channel, and
// the local-time shortcut that answers "what time is it" without a model.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/active_task.hpp"
#include "core/cancel.hpp"
#include "ipc/dispatcher.hpp"
#include "models/model.hpp"
#include "web/search/search.hpp"

namespace bv::agent {

// The local clock at one moment, with its offset from UTC.
struct LocalTime {
  int year = 1970, month = 1, day = 1;
  int hour = 0, minute = 0, second = 0;
  int weekday = 4;         // 0 = Sunday
  int offset_minutes = 0;  // east of UTC
};
LocalTime now_local();

// "+02:00", "-03:30".
std::string format_offset(int offset_minutes);
// "2026-12-13 14:05:09 Sunday" (English weekday whatever the locale).
std::string format_local(const LocalTime& t);

std::optional<std::string> local_time_answer(std::string_view text, const LocalTime& now);
std::optional<std::string> local_time_answer(std::string_view text);

// One hit of a web search, with its kind ("web" or "news"), and a search's hits under
// the label of the provider that answered.
using SearchHit = web_tools::SearchHit;
using SearchOutcome = web_tools::SearchOutcome;

// The web search the web chat grounds its answer in. Unbound, searching fails with
// the sentence of a context without internet tools.
struct WebSearch {
  // Freshness code ("pd", "pw", "pm", "py") the wording asks for, if any.
  std::function<std::optional<std::string>(std::string_view request)> freshness_hint;
  // The provider label with its hits in provider order; throws bv::Error with the
  // search's sentence. `cancel` is the job's stop token, to be watched by every wait.
  std::function<SearchOutcome(std::string_view query, const std::optional<std::string>& freshness,
                              const CancelToken* cancel)>
      search;
};
inline constexpr std::string_view kNoInternetTools = "Internet tools are not available in this context";
WebSearch unavailable_web_search();

struct ChatServices {
  model::Config model{};  // local model server address and limits
  std::function<LocalTime()> clock = now_local;
  WebSearch web = unavailable_web_search();
};

std::string chat_system_prompt(const LocalTime& now, std::string_view message);
std::string web_chat_system_prompt(std::string_view request);
std::string source_context(const std::vector<SearchHit>& hits);
// Lines of http(s) sources only, with "<", ">", spaces and control characters encoded.
std::string sources_footer(const std::vector<SearchHit>& hits);
std::string link_target(std::string_view url);

// The commands; each throws bv::Error with its sentence.
std::string chat_task(ActiveTask& gate, const ChatServices& services, const std::string& model_name,
                      const std::string& task, const ipc::ChannelPtr& on_text);
std::string web_chat_task(ActiveTask& gate, const ChatServices& services, const std::string& model_name,
                          const std::string& task, const ipc::ChannelPtr& on_text);

// Binds chat_task, web_chat_task and stop_task.
void register_chat_commands(ipc::Dispatcher& d, ActiveTask& gate, engine_commands::EngineRun& run,
                            ChatServices services = {});

}  // namespace bv::agent
