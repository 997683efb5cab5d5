// Image generation and installation as image jobs, and their commands.
#include "media/media.hpp"

#include "core/error.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/startup.hpp"
#include "models/prompts.hpp"
#include "store/db.hpp"
#include "store/events.hpp"

namespace bv::media {

namespace {

constexpr std::size_t kMaxRequestChars = 2000;
constexpr std::uint64_t kUnloadBelowMb = 40960;
constexpr std::uint64_t kLowRamUpToMb = 16384;

void record_event(const Services& services, std::string_view kind, std::string_view summary, const Json& detail) {
  if (!services.engine) return;
  try {
    // The engine function may be set and still return null while the database is closed. Only
    // bv::Error is swallowed; other exceptions reach the caller.
    if (db::EngineDb* engine = services.engine()) events::record(*engine, std::nullopt, std::nullopt, kind, summary, detail);
  } catch (const Error&) {
    // The log is a record of what happened, not a condition of it.
  }
}

std::filesystem::path data_dir(const Services& services) {
  return services.data_dir ? services.data_dir() : ipc::resolve_data_dir();
}

std::vector<std::filesystem::path> dirs_of(const Services& services) {
  return services.dirs.empty() ? image_gen::search_dirs() : services.dirs;
}

// The image prompt without its title line.
std::string writer_system_text() {
  std::string_view text = prompts::text(prompts::PromptRole::ImagePrompt);
  auto newline = text.find('\n');
  // A text without a newline is kept whole, so a prompt of one line is not lost as a title.
  if (newline != std::string_view::npos) text.remove_prefix(newline + 1);
  return std::string(text::trim(text));
}

void send(const image_gen::ProgressSink& progress, const std::string& stage) {
  if (progress) progress({stage, std::nullopt, std::nullopt});
}

// The job's part of generate_image, with the gate held.
image_gen::GeneratedImage run_job(const CancelToken* cancel, const std::string& request, const ImageRequest& args,
                                  const image_gen::ProgressSink& progress, const Services& services) {
  // This plan is what remains when the writer is skipped or fails: the request itself as prompt,
  // its first words as title, a square picture.
  image_gen::PromptPlan plan = image_gen::default_plan(request);
  if (!args.exact && args.model_name && !args.model_name->empty()) {
    send(progress, "Writing the image prompt");
    model::ChatOptions options;
    options.temperature = 0.4f;
    options.json_output = true;
    try {
      auto reply = model::chat_with_options(*args.model_name, writer_system_text(), "User request: " + request, options,
                                            false, services.model);
      // A reply without usable JSON does not throw here; it comes back as the default plan again.
      plan = image_gen::parse_prompt_plan(reply, request);
    } catch (const Error&) {
      // Without the writer the request itself is the prompt.
    }
  }
  // Thrown ahead of the memory step, so a refused request does not cost the user the loaded chat
  // models.
  if (plan.refusal) throw Error(*plan.refusal);
  // The caller's aspect wins over the writer's. Text that parse does not know becomes square, so
  // "4:3" gives 1024×1024 even if the writer chose landscape.
  if (args.aspect && !args.aspect->empty()) plan.aspect = image_gen::Aspect::parse(*args.aspect);
  // Last stop before the costly part: a cancel raised while the prompt was being written ends the
  // job before any chat model is unloaded.
  if (cancel::requested(cancel)) throw Error(std::string(image_gen::kCanceled));

  const std::uint64_t ram = total_ram_mb(services.meminfo);
  // A total of 0 means the memory size is unknown, and then neither measure applies. With 16384 MB
  // the models are unloaded and low_ram is set, with 32768 MB they are only unloaded, and with
  // 40960 MB neither happens.
  if (ram >= 1 && ram < kUnloadBelowMb) {
    send(progress, "Freeing memory (unloading chat models)");
    free_model_memory(services.model);
  }
  const auto out_dir = data_dir(services) / "generated";
  const bool low_ram = ram >= 1 && ram <= kLowRamUpToMb;
  image_gen::GenerateOptions options;
  options.dirs = dirs_of(services);
  options.timeout = services.generate_timeout;
  return image_gen::generate(args.seed, plan.prompt, plan.title, out_dir, cancel, progress, low_ram, plan.aspect,
                             options);
}

}  // namespace

std::uint64_t total_ram_mb(const std::filesystem::path& meminfo) {
  return router::resource_snapshot({}, meminfo).total_mb;
}

void free_model_memory(const model::Config& config) {
  std::vector<model::LoadedModel> loaded;
  try {
    loaded = model::loaded_ollama_models(config);
  } catch (const Error&) {
    return;
  }
  // Each unload has its own try, so one model that fails does not keep the later ones in memory.
  for (const auto& m : loaded) {
    try {
      model::unload_ollama_model(m.name, config);
    } catch (const Error&) {
      // The next one may still go.
    }
  }
}

image_gen::GeneratedImage generate_image(ImageJob& job, const ImageRequest& args,
                                         const image_gen::ProgressSink& progress, const Services& services) {
  const std::string request(text::trim(args.request));
  // Counted in characters after trimming, not bytes: 2000 letters "é" take 4000 bytes and still
  // pass, while a request of white space counts 0 and is refused.
  const std::size_t chars = utf8::char_count(request);
  if (chars == 0 || chars > kMaxRequestChars) throw Error("Describe the image in 1 to 2000 characters");
  // Checked before the job is taken, so a missing generator neither occupies the gate nor leaves a
  // failure event.
  if (!image_gen::status(dirs_of(services)).installed) throw Error(std::string(image_gen::kNotInstalled));

  std::optional<image_gen::GeneratedImage> image;
  std::string failure;
  {
    // Taken outside the try, so an error from a busy gate goes straight to the caller and is not
    // logged as a failed generation. The inner block ends the hold before the event is written,
    // which is why the result and the error text are declared above it.
    JobHold hold(job);
    try {
      image = run_job(hold.token(), request, args, progress, services);
    } catch (const Error& e) {
      failure = e.what();
    }
  }
  // An empty optional is the mark of failure here, whatever text the error carried.
  if (!image) {
    record_event(services, "task.failed", "Image generation failed", Json{{"error", failure}});
    throw Error(failure);
  }
  const std::string summary = "Generated image \u201c" + image->title + "\u201d (" +
                              std::to_string(image->aspect.width()) + "\u00d7" + std::to_string(image->aspect.height()) +
                              ", seed " + std::to_string(image->seed) + ")";
  record_event(services, "tool.completed", summary,
               Json{{"durationMs", image->duration_ms}, {"path", image->path}, {"prompt", image->prompt}});
  return std::move(*image);
}

image_gen::GeneratorStatus install_image_generator(ImageJob& job, const image_gen::LineHandler& on_line,
                                                   const Services& services) {
  // Held to the end of the function, so the final status check still belongs to the job and no
  // generation can start in between.
  JobHold hold(job);
  record_event(services, "tool.started", "Installing the local image generator (uv tool install mflux)",
               Json{{"tool", "mflux"}});
  // Looked up once, so that finding uv, running it and checking the result all use the same
  // folders.
  const auto dirs = dirs_of(services);
  auto uv = image_gen::find_in(dirs, image_gen::kInstallerCommand);
  if (!uv) throw Error("uv is not installed. Install it (see " + std::string(kUvInstallPage) + "), then try again.");
  image_gen::run_streaming(*uv, {"tool", "install", "--upgrade", "mflux"}, dirs, services.install_timeout,
                           hold.token(), on_line);
  // A run that ends without an error is not enough: the command must also be found in the searched
  // folders before success is reported.
  auto status = image_gen::status(dirs);
  if (!status.installed)
    throw Error("MFLUX installed, but " + std::string(image_gen::kGeneratorCommand) + " was not found in ~/.local/bin");
  return status;
}

void register_commands(ipc::Dispatcher& d, ImageJob& job, Services services) {
  // The handlers outlive this call, so they share one constant copy of the services; the job is
  // captured by reference and stays the caller's.
  auto svc = std::make_shared<const Services>(std::move(services));
  d.bind("generate_image", [svc, &job](const ipc::Args& a) {
    ImageRequest request{a.text("request"), a.opt_text("modelName"), a.boolean("exact"), a.opt_text("aspect"),
                         a.opt_uint("seed")};
    auto channel = a.channel("onProgress");
    auto progress = [channel](const image_gen::GenerationProgress& p) {
      try {
        channel->send(p.to_json());
      } catch (const Error&) {
        // The page is gone; the job goes on.
      }
    };
    return generate_image(job, request, progress, *svc).to_json();
  });
  d.bind("cancel_image_job", [&job](const ipc::Args&) { return Json(cancel_image_job(job)); });
  d.bind("image_generator_status",
         [svc](const ipc::Args&) { return image_gen::status(dirs_of(*svc)).to_json(); });
  d.bind("install_image_generator", [svc, &job](const ipc::Args& a) {
    auto channel = a.channel("onLine");
    auto on_line = [channel](const std::string& line) {
      try {
        channel->send(Json(line));
      } catch (const Error&) {
      }
    };
    return install_image_generator(job, on_line, *svc).to_json();
  });
  d.bind("save_generated_image", [svc](const ipc::Args& a) {
    return Json(save_generated_image(a.text("path"), a.text("workspacePath"), a.opt_text("fileName"), *svc));
  });
  d.bind("reveal_generated_image", [svc](const ipc::Args& a) {
    reveal_generated_image(a.text("path"), *svc);
    return Json(nullptr);
  });
}

}  // namespace bv::media
