#include "platform/secret_store.hpp"

#include <libsecret/secret.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "core/cancel.hpp"
#include "core/error.hpp"

namespace bv::secret_store {
namespace {

const SecretSchema* schema() {
  // Matched on the attributes alone, so an item another tool wrote (secret-tool) is found.
  static const SecretSchema kSchema = [] {
    SecretSchema s{};
    s.name = "com.brindlecot.vuzi.Credential";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &kSchema;
}

// What one worker call hands back; shared with the worker, which may outlive the wait.
struct Outcome {
  std::mutex mu;  // guards done, failed and value
  std::condition_variable cv;
  bool done = false;  // guarded by mu
  bool failed = false;
  std::optional<std::string> value;
};

using Job = std::function<void(GCancellable*, Outcome&)>;

std::optional<std::string> run_bounded(std::chrono::milliseconds limit, Job job) {
  auto outcome = std::make_shared<Outcome>();
  GCancellable* cancellable = g_cancellable_new();
  g_object_ref(cancellable);  // one reference for the worker
  std::thread([outcome, cancellable, job = std::move(job)] {
    Outcome local;
    job(cancellable, local);
    g_object_unref(cancellable);
    std::lock_guard lock(outcome->mu);
    outcome->failed = local.failed;
    outcome->value = std::move(local.value);
    outcome->done = true;
    outcome->cv.notify_all();
  }).detach();

  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(outcome->mu);
  while (!outcome->done) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline || cancel::requested()) break;
    outcome->cv.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(50)));
  }
  const bool finished = outcome->done;
  const bool failed = outcome->failed;
  std::optional<std::string> value = outcome->value;
  lock.unlock();
  if (!finished) g_cancellable_cancel(cancellable);
  g_object_unref(cancellable);
  if (!finished || failed) throw Error(std::string(kStoreFailed));
  return value;
}

// Every item whose service and account attributes match, whichever schema wrote it;
// nothing on failure, with `out.failed` set. `flags` never asks to unlock or prompt.
GList* matching_items(SecretService* service, const std::string& account, SecretSearchFlags flags,
                      GCancellable* cancellable, Outcome& out) {
  GError* error = nullptr;
  GHashTable* attributes = secret_attributes_build(schema(), "service", std::string(kService).c_str(), "account",
                                                   account.c_str(), nullptr);
  GList* items = secret_service_search_sync(service, schema(), attributes, flags, cancellable, &error);
  g_hash_table_unref(attributes);
  if (error) {
    out.failed = true;
    g_clear_error(&error);
    g_list_free_full(items, g_object_unref);
    return nullptr;
  }
  return items;
}

// The session's service with a secret-transfer session open, or nothing with `out.failed`.
SecretService* open_service(GCancellable* cancellable, Outcome& out) {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellable, &error);
  if (!service) out.failed = true;
  g_clear_error(&error);
  return service;
}

class LibSecretStore final : public SecretStore {
public:
  explicit LibSecretStore(std::chrono::milliseconds limit) : limit_(limit) {}

  std::optional<std::string> lookup(std::string_view account) override {
    return run_bounded(limit_, [account = std::string(account)](GCancellable* cancellable, Outcome& out) {
      SecretService* service = open_service(cancellable, out);
      if (!service) return;
      // Neither SECRET_SEARCH_UNLOCK nor a prompt: a locked item is left alone.
      GList* items = matching_items(service, account,
                                    static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
                                    cancellable, out);
      for (GList* l = items; l && !out.value; l = l->next) {
        auto* item = static_cast<SecretItem*>(l->data);
        if (secret_item_get_locked(item)) continue;
        SecretValue* secret = secret_item_get_secret(item);
        if (!secret) continue;
        if (const gchar* text = secret_value_get_text(secret)) out.value = std::string(text);
        secret_value_unref(secret);
      }
      g_list_free_full(items, g_object_unref);
      g_object_unref(service);
    });
  }

  void store(std::string_view account, std::string_view value) override {
    run_bounded(limit_, [account = std::string(account), value = std::string(value)](GCancellable* cancellable,
                                                                                    Outcome& out) {
      SecretService* service = open_service(cancellable, out);
      if (!service) return;
      GList* items = matching_items(service, account, SECRET_SEARCH_ALL, cancellable, out);
      // The service's own replace only replaces an item of the same schema, and another
      // tool (secret-tool) writes a different one. So the first unlocked match takes the
      // new value and every other one goes: a lookup then has one item to find, the new one.
      bool kept = false;
      for (GList* l = items; l && !out.failed; l = l->next) {
        auto* item = static_cast<SecretItem*>(l->data);
        if (secret_item_get_locked(item)) continue;
        GError* error = nullptr;
        if (!kept) {
          SecretValue* secret = secret_value_new(value.c_str(), -1, "text/plain");
          kept = secret_item_set_secret_sync(item, secret, cancellable, &error);
          secret_value_unref(secret);
          if (!kept) out.failed = true;
        } else if (!secret_item_delete_sync(item, cancellable, &error)) {
          out.failed = true;
        }
        g_clear_error(&error);
      }
      g_list_free_full(items, g_object_unref);
      if (!kept && !out.failed) {
        GError* error = nullptr;
        GHashTable* attributes = secret_attributes_build(schema(), "service", std::string(kService).c_str(),
                                                         "account", account.c_str(), nullptr);
        const std::string label = std::string(kService) + " " + account;
        SecretValue* secret = secret_value_new(value.c_str(), -1, "text/plain");
        const gboolean ok = secret_service_store_sync(service, schema(), attributes, SECRET_COLLECTION_DEFAULT,
                                                      label.c_str(), secret, cancellable, &error);
        secret_value_unref(secret);
        g_hash_table_unref(attributes);
        if (!ok || error) out.failed = true;
        g_clear_error(&error);
      }
      g_object_unref(service);
    });
  }

  void clear(std::string_view account) override {
    run_bounded(limit_, [account = std::string(account)](GCancellable* cancellable, Outcome& out) {
      SecretService* service = open_service(cancellable, out);
      if (!service) return;
      // Every match goes, whichever tool wrote it; a locked one cannot be removed without
      // a prompt and stays, as invisible to a lookup as before.
      GList* items = matching_items(service, account, SECRET_SEARCH_ALL, cancellable, out);
      for (GList* l = items; l && !out.failed; l = l->next) {
        auto* item = static_cast<SecretItem*>(l->data);
        if (secret_item_get_locked(item)) continue;
        GError* error = nullptr;
        if (!secret_item_delete_sync(item, cancellable, &error)) out.failed = true;
        g_clear_error(&error);
      }
      g_list_free_full(items, g_object_unref);
      g_object_unref(service);
    });
  }

private:
  std::chrono::milliseconds limit_;
};

}  // namespace

std::shared_ptr<SecretStore> system_store(std::chrono::milliseconds limit) {
  return std::make_shared<LibSecretStore>(limit);
}

}  // namespace bv::secret_store
