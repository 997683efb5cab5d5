#include "app/shell/bridge.hpp"

#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <utility>

#include "app/plugin_acl.hpp"
#include "core/error.hpp"
#include "app/shell/bridge_script.hpp"
#include "app/shell/startup_trace.hpp"
#include "platform/gtk/dialogs.hpp"

namespace bv::shell {

namespace {
constexpr std::size_t kTrimAfterBytes = 1 << 20;
}  // namespace

std::string ok_answer(Json value) {
  Json env = Json::object();
  env["ok"] = true;
  env["value"] = std::move(value);
  // Written once, after the mark, so that the drain hands WebKit this very text.
  std::string text = kAnswerMark;
  append_compact(env, text);
  return text;
}

std::string error_answer(const std::string& sentence) {
  Json env = Json::object();
  env["ok"] = false;
  env["error"] = sentence;
  return kAnswerMark + dump_compact(env);
}

bool is_app_uri(const char* uri) { return uri && std::strncmp(uri, "bvz://", 6) == 0; }

// ---- delivery queue ----

DeliveryQueue::DeliveryQueue(WebKitWebView* view) : view_(view), gtk_thread_(std::this_thread::get_id()) {}

DeliveryQueue::~DeliveryQueue() {
  for (auto& item : items_) release(item);
}

void DeliveryQueue::release(Item& item) {
  if (!item.reply) return;
  if (std::this_thread::get_id() == gtk_thread_) {
    webkit_script_message_reply_unref(item.reply);
  } else {
    // An unanswered reply answers undefined as it goes, in WebKit's script context: the GTK
    // thread only. Once the GTK loop has stopped it is simply left to the process end.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer reply) -> gboolean {
          webkit_script_message_reply_unref(static_cast<WebKitScriptMessageReply*>(reply));
          return G_SOURCE_REMOVE;
        },
        item.reply, nullptr);
  }
  item.reply = nullptr;
}

void DeliveryQueue::push_script(std::uint64_t generation, std::string script) {
  std::lock_guard<std::mutex> lock(mu_);
  if (detached_) return;
  items_.push_back(Item{generation, std::move(script), nullptr});
  schedule_locked();
}

void DeliveryQueue::push_reply(WebKitScriptMessageReply* reply, std::string envelope) {
  std::lock_guard<std::mutex> lock(mu_);
  Item item{0, std::move(envelope), reply};
  if (detached_) {
    // Dropping the reply rejects the call on the page side, if it still exists.
    release(item);
    return;
  }
  items_.push_back(std::move(item));
  schedule_locked();
}

void DeliveryQueue::schedule_locked() {
  if (scheduled_) return;
  scheduled_ = true;
  auto* weak = new std::weak_ptr<DeliveryQueue>(weak_from_this());
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        if (auto self = static_cast<std::weak_ptr<DeliveryQueue>*>(data)->lock()) self->drain();
        return G_SOURCE_REMOVE;
      },
      weak, [](gpointer data) { delete static_cast<std::weak_ptr<DeliveryQueue>*>(data); });
}

void DeliveryQueue::drain() {
  std::deque<Item> batch;
  {
    std::lock_guard<std::mutex> lock(mu_);
    batch.swap(items_);
    scheduled_ = false;
  }
  // One drain's scripts run as one evaluation: a flood of events costs one script, not one
  // each. Each stays on its own, so one that throws does not stop the next.
  std::string scripts;
  const auto run_scripts = [&] {
    if (scripts.empty()) return;
    webkit_web_view_evaluate_javascript(view_, scripts.data(), static_cast<gssize>(scripts.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    scripts.clear();
  };
  std::size_t answered_bytes = 0;
  for (auto& item : batch) {
    if (item.reply) {
      run_scripts();
      answered_bytes += item.text.size();
      // The answer travels as the reply's message text, which WebKit passes on as it is. A
      // value would have to be made in a script context, and WebKit replaces the one it
      // lent the call after ten idle seconds: a value of the old one read in the new one,
      // and the old one ended by the last reference held here, corrupt both engines.
      webkit_script_message_reply_return_error_message(item.reply, item.text.c_str());
      startup_trace::mark("first-reply");
      release(item);
    } else if (!detached_ && item.generation == generation_.load()) {
      scripts += "try{";
      scripts += item.text;
      scripts += "}catch(e){console.error(e)}\n";
    }
  }
  run_scripts();
  // A large answer (the conversation list carries whole transcripts) leaves freed heap
  // pages that the allocator would otherwise keep resident for good.
  if (answered_bytes >= kTrimAfterBytes) {
    batch.clear();
    malloc_trim(0);
  }
}

void DeliveryQueue::detach() {
  std::deque<Item> dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    detached_ = true;
    closed_ = true;
    dropped.swap(items_);
  }
  for (auto& item : dropped) release(item);
}

// ---- channels and events ----

void ShellChannel::send(const Json& value) {
  if (gone()) return;
  queue_->push_script(generation_, "window.__BVZ__&&window.__BVZ__.__deliver(" + std::to_string(id_) + "," +
                                       dump_compact(value) + ")");
}

namespace {

class ShellEvents : public ipc::EventSink {
public:
  explicit ShellEvents(std::weak_ptr<DeliveryQueue> queue) : queue_(std::move(queue)) {}
  void emit(std::string_view event, const Json& payload) override {
    auto q = queue_.lock();
    if (!q) return;
    q->push_script(q->generation(), "window.__BVZ__&&window.__BVZ__.__emit(" + dump_compact(Json(std::string(event))) +
                                        "," + dump_compact(payload) + ")");
  }

private:
  std::weak_ptr<DeliveryQueue> queue_;
};

// The page's reply slot for one call; answers with a rejection if the call is
// dropped without an answer, so the page's promise never hangs.
struct PendingReply {
  std::shared_ptr<DeliveryQueue> queue;
  WebKitScriptMessageReply* reply;
  std::atomic<bool> answered{false};

  PendingReply(std::shared_ptr<DeliveryQueue> q, WebKitScriptMessageReply* r)
      : queue(std::move(q)), reply(webkit_script_message_reply_ref(r)) {}
  ~PendingReply() {
    if (!answered.exchange(true)) queue->push_reply(reply, error_answer("The command ended without an answer"));
  }
  void answer(std::string envelope) {
    if (answered.exchange(true)) return;
    queue->push_reply(reply, std::move(envelope));
  }
};

}  // namespace

// ---- bridge ----

Bridge::Bridge(WebKitWebView* view, WebKitUserContentManager* manager, GtkWindow* parent, CallFn call)
    : view_(view), manager_(manager), parent_(parent), call_(std::move(call)) {
  queue_ = std::make_shared<DeliveryQueue>(view_);
  events_ = std::make_shared<ShellEvents>(queue_);

  WebKitUserScript* port = webkit_user_script_new_for_world(kPortScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld,
                                                            nullptr, nullptr);
  webkit_user_content_manager_add_script(manager_, port);
  webkit_user_script_unref(port);
  WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager_, script);
  webkit_user_script_unref(script);

  message_handler_ = g_signal_connect(manager_, "script-message-with-reply-received::bvz", G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager_, "bvz", kBridgeWorld);
  load_handler_ = g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
}

Bridge::~Bridge() {
  queue_->detach();
  if (message_handler_) g_signal_handler_disconnect(manager_, message_handler_);
  if (load_handler_) g_signal_handler_disconnect(view_, load_handler_);
  webkit_user_content_manager_unregister_script_message_handler_in_world(manager_, "bvz", kBridgeWorld);
}

void Bridge::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<Bridge*>(self)->queue_->next_generation();
}

gboolean Bridge::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer self) {
  static_cast<Bridge*>(self)->handle(value, reply);
  return TRUE;
}

ipc::ChannelPtr Bridge::open_channel(const Json& handle) const {
  if (!handle.is_object()) return nullptr;
  auto it = handle.find("__bvzChannel");
  if (it == handle.end() || !it->is_number_unsigned()) return nullptr;
  return std::make_shared<ShellChannel>(queue_, it->get<std::uint64_t>(), queue_->generation());
}

void Bridge::handle(JSCValue* value, WebKitScriptMessageReply* reply) {
  startup_trace::mark("first-call");
  auto pending = std::make_shared<PendingReply>(queue_, reply);

  // Only the application's own page may call the backend.
  if (!is_app_uri(webkit_web_view_get_uri(view_))) {
    pending->answer(error_answer("IPC is only available to the application's own page"));
    return;
  }
  Json message;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    message = Json::parse(text, nullptr, false);
    g_free(text);
  }
  if (!message.is_object() || !message.contains("name") || !message["name"].is_string()) {
    pending->answer(error_answer("Malformed IPC message"));
    return;
  }
  std::string name = message["name"].get<std::string>();
  Json args = message.contains("args") && !message["args"].is_null() ? message["args"] : Json::object();

  switch (app::classify_plugin_call(name)) {
    case app::PluginCall::NotPlugin: {
      auto q = queue_;
      std::uint64_t generation = q->generation();
      ipc::ChannelOpener opener = [q, generation](const Json& handle) -> ipc::ChannelPtr {
        if (!handle.is_object()) return nullptr;
        auto it = handle.find("__bvzChannel");
        if (it == handle.end() || !it->is_number_unsigned()) return nullptr;
        return std::make_shared<ShellChannel>(q, it->get<std::uint64_t>(), generation);
      };
      ipc::ReplyFn answer = [pending](ipc::Reply r) {
        // The value goes before the answer is queued, so a trim after delivery finds it freed.
        std::string envelope = r.ok ? ok_answer(std::move(r.value)) : error_answer(r.error);
        r.value = nullptr;
        pending->answer(std::move(envelope));
      };
      if (!call_) {
        pending->answer(error_answer("Command " + name + " not found"));
        return;
      }
      const std::string command = name;
      try {
        call_(std::move(name), std::move(args), std::move(opener), std::move(answer));
      } catch (const Error& e) {
        pending->answer(error_answer(e.sentence()));
      } catch (const std::exception& e) {
        // A fault's detail is for the log; the page gets one plain sentence.
        std::fprintf(stderr, "command %s failed: %s\n", command.c_str(), e.what());
        pending->answer(error_answer("Command " + command + " failed unexpectedly"));
      }
      return;
    }
    case app::PluginCall::DialogOpen:
    case app::PluginCall::DialogSave: {
      Json options = args.is_object() && args.contains("options") && args["options"].is_object() ? args["options"]
                                                                                                 : Json::object();
      auto done = [pending](Json result) { pending->answer(ok_answer(std::move(result))); };
      if (app::classify_plugin_call(name) == app::PluginCall::DialogOpen)
        platform::gtk::open_dialog(parent_, options, done);
      else
        platform::gtk::save_dialog(parent_, options, done);
      return;
    }
    case app::PluginCall::EventListen:
    case app::PluginCall::EventUnlisten:
      // Listening is kept by the page script; the backend broadcasts to the main window.
      pending->answer(ok_answer(nullptr));
      return;
    case app::PluginCall::Refused:
      pending->answer(error_answer(app::acl_refusal(name)));
      return;
  }
}

}  // namespace bv::shell
