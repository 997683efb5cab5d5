#pragma once
// Model downloads: the pull progress stream, the download catalogue and the registry
// reference of an installed model name.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cancel.hpp"
#include "core/json.hpp"
#include "models/model.hpp"

namespace bv::model {

struct ModelDownloadProgress {
  std::string status;
  std::optional<std::uint64_t> completed;
  std::optional<std::uint64_t> total;
  Json to_json() const;
};

// Delivers one progress message to the interface; false when it could not be delivered.
using ProgressSink = std::function<bool(const ModelDownloadProgress&)>;

// Interprets one line of the pull stream (without its line feed) and forwards it.
// Returns true when the line reported "success"; throws bv::Error with the sentence.
bool handle_pull_line(std::string_view line, const ProgressSink& sink);

struct DownloadableModel {
  std::string name;
  std::uint8_t parameters_b;
  std::uint64_t size_bytes;
  std::uint8_t min_ram_gb;
  std::string role;
  std::string description;
  std::string library_url;
  Json to_json() const;
};

const std::vector<DownloadableModel>& downloadable_models();
Json catalog_json();

struct RegistryReference {
  std::string repository;
  std::string tag;
  bool operator==(const RegistryReference&) const = default;
};

// Repository and tag under which the registry is asked, or none for a name that
// cannot be used safely in registry paths.
std::optional<RegistryReference> registry_reference(std::string_view name);

// Cuts the streamed pull answer into lines and hands each to handle_pull_line.
// A partial line may not grow past kMaxPartialLine bytes.
class PullStream {
public:
  static constexpr std::size_t kMaxPartialLine = 65536;

  explicit PullStream(ProgressSink sink) : sink_(std::move(sink)) {}

  // Throws bv::Error with the sentence of the first failing line.
  void feed(std::string_view chunk);
  // Processes a last line left without a line feed.
  void finish();
  bool succeeded() const { return success_; }
  std::size_t pending() const { return buffer_.size() - start_; }

private:
  void take_line(std::string_view line);

  ProgressSink sink_;
  std::string buffer_;
  std::size_t start_ = 0;
  bool success_ = false;
};

// Shared by the download gate and the running download; only a cancel raises it.
using CancelFlag = std::shared_ptr<CancelToken>;

// The download routine shared by pull and update: sends the pull request and runs the
// stream to its end. Throws bv::Error with the user sentence on failure.
void pull_ollama_model_at_unrestricted(std::string_view name, const ProgressSink& sink,
                                       const CancelFlag& cancel, const Config& config = {});

}  // namespace bv::model
