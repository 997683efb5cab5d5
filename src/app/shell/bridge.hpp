#pragma once
// The backend side of the page bridge: receives the page's calls through the
// main view's script message handler, answers them, and delivers channel
// messages and broadcast events through one ordered queue on the GTK thread.
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ipc/dispatcher.hpp"
#include "core/json.hpp"

namespace bv::shell {

// Serves one call of the program's own commands; `reply` is called exactly once, from any thread.
using CallFn = std::function<void(std::string name, Json args, ipc::ChannelOpener opener, ipc::ReplyFn reply)>;

// Everything the backend sends to the page, in the order it was queued, run on
// the GTK thread. Scripts are tagged with the page generation they were meant
// for; a newer page never receives them.
class DeliveryQueue : public std::enable_shared_from_this<DeliveryQueue> {
public:
  explicit DeliveryQueue(WebKitWebView* view);
  ~DeliveryQueue();

  void push_script(std::uint64_t generation, std::string script);
  // Takes over one reference of `reply`.
  void push_reply(WebKitScriptMessageReply* reply, std::string envelope);

  std::uint64_t generation() const { return generation_.load(); }
  void next_generation() { generation_.fetch_add(1); }

  // The view is going away: nothing more is delivered, pending replies are dropped.
  void detach();
  bool detached() const { return closed_.load(); }

private:
  struct Item {
    std::uint64_t generation = 0;
    std::string text;
    WebKitScriptMessageReply* reply = nullptr;
  };
  void schedule_locked();
  void drain();
  // WebKit objects are let go of on the GTK thread only.
  void release(Item& item);

  std::mutex mu_;  // guards items_, scheduled_ and detached_, between any pushing thread and the GTK thread
  std::deque<Item> items_;
  bool scheduled_ = false;
  bool detached_ = false;
  WebKitWebView* view_;  // GTK thread only
  std::thread::id gtk_thread_;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<bool> closed_{false};
};

// One page channel of one call. Once the page that created it has been
// replaced (reload or navigation), it counts as gone and sends are dropped.
class ShellChannel : public ipc::Channel {
public:
  ShellChannel(std::shared_ptr<DeliveryQueue> queue, std::uint64_t id, std::uint64_t generation)
      : queue_(std::move(queue)), id_(id), generation_(generation) {}
  void send(const Json& value) override;
  bool gone() const override { return queue_->detached() || queue_->generation() != generation_; }
  std::uint64_t id() const { return id_; }

private:
  std::shared_ptr<DeliveryQueue> queue_;
  std::uint64_t id_;
  std::uint64_t generation_;
};

class Bridge {
public:
  // Registers the handler on `manager` (the main view's content manager) and
  // installs the page script.
  Bridge(WebKitWebView* view, WebKitUserContentManager* manager, GtkWindow* parent, CallFn call);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  std::shared_ptr<ipc::EventSink> event_sink() const { return events_; }
  const std::shared_ptr<DeliveryQueue>& queue() const { return queue_; }

  // Turns the page's channel handle {"__bvzChannel": n} into a channel of the current page.
  ipc::ChannelPtr open_channel(const Json& handle) const;

private:
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  void handle(JSCValue* value, WebKitScriptMessageReply* reply);

  WebKitWebView* view_;
  WebKitUserContentManager* manager_;
  GtkWindow* parent_;
  CallFn call_;
  std::shared_ptr<DeliveryQueue> queue_;
  std::shared_ptr<ipc::EventSink> events_;
  gulong message_handler_ = 0;
  gulong load_handler_ = 0;
};

// A reply's message text: the answer mark, then the envelope the page script unwraps,
// {"ok":true,"value":…} / {"ok":false,"error":"…"}.
std::string ok_answer(Json value);
std::string error_answer(const std::string& sentence);

// True for a URI of the application's own scheme.
bool is_app_uri(const char* uri);

}  // namespace bv::shell
