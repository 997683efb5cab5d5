// generate_image, cancel_image_job, image_generator_status and install_image_generator
// through the dispatcher, with the stand-in generator and uv, a fake model server and a
// real engine database for the event log.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <thread>

#include "core/hash.hpp"
#include "core/text.hpp"
#include "fakes/fake_channel.hpp"
#include "fakes/fake_ollama.hpp"
#include "ipc/dispatcher.hpp"
#include "media/media.hpp"
#include "models/prompts.hpp"
#include "store/db.hpp"
#include "support/test_support.hpp"

namespace bv::media {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

void install_tool(const fs::path& dir, const std::string& name) {
  fs::create_directories(dir);
  fs::copy_file(BV_FAKE_IMAGE_TOOLS, dir / name, fs::copy_options::overwrite_existing);
  ::chmod((dir / name).c_str(), 0755);
}

// One row of the event log, with the columns in the order in which events() selects them.
struct Event {
  std::string kind, summary, detail;
};

// Fixture that drives the commands through a dispatcher. The order of members matters: tmp comes
// first because the paths, the database and the environment values are built from it, and d comes
// after job and channels so that it is destroyed before them. HOME points into tmp, which makes
// bin the ~/.local/bin that the commands see. The generator and uv live in separate directories,
// so each can be present without the other.
struct ImageCommands : ::testing::Test {
  test::TempDir tmp;
  fs::path home = tmp / "home";
  fs::path bin = home / ".local/bin";
  fs::path uv_dir = tmp / "uv-bin";
  fs::path data = tmp / "data";
  fs::path meminfo = tmp / "meminfo";
  fake::FakeOllama server;
  std::unique_ptr<db::EngineDb> engine = db::EngineDb::open(tmp / "engine.sqlite3");
  ImageJob job;
  test::FakeChannels channels;
  std::unique_ptr<ipc::Dispatcher> d;
  test::ScopedEnv home_env{"HOME", (tmp / "home").string()};
  test::ScopedEnv argv_env{"FAKE_GEN_ARGV", (tmp / "argv").string()};
  test::ScopedEnv uv_argv_env{"FAKE_UV_ARGV", (tmp / "uv-argv").string()};

  void SetUp() override { start(); }

  // The data directory and the engine are passed as functions that read this fixture when called.
  // The timeout is a parameter so that the time-out test can shorten it; the other limits are wide
  // enough not to interfere.
  Services services(milliseconds generate_timeout = milliseconds(60000)) {
    Services s;
    s.model.base_url = server.base_url();
    s.model.manage_total = milliseconds(2000);
    s.model.chat_total = milliseconds(5000);
    s.meminfo = meminfo;
    s.data_dir = [this] { return data; };
    s.engine = [this] { return engine.get(); };
    s.dirs = {bin, uv_dir, "/usr/bin", "/bin"};
    s.generate_timeout = generate_timeout;
    s.install_timeout = milliseconds(60000);
    return s;
  }
  // Builds a new dispatcher and drops the old one. job, the database and the channels outlive it,
  // so a test can change the services halfway and keep the gate and the log. The commands are
  // registered before the dispatcher opens.
  void start(Services s) {
    d = std::make_unique<ipc::Dispatcher>();
    register_commands(*d, job, std::move(s));
    d->open();
  }
  void start() { start(services()); }
  // The file counts in kB, so 16384 MB is written as 16777216. The available memory is always the
  // same tiny amount, so differences between the tests can come only from the total.
  void memory_mb(std::uint64_t mb) {
    std::ofstream(meminfo) << "MemTotal:       " << mb * 1024 << " kB\nMemAvailable:   1024 kB\n";
  }
  ipc::Reply call(const std::string& name, Json args = Json::object()) {
    return d->call_and_wait(name, std::move(args), channels.opener());
  }
  // Uses the prompt as given unless a test sets exact itself, which keeps the writer out of tests
  // that are not about it. A channel name of its own per call keeps the progress of several runs
  // apart.
  ipc::Reply generate(Json args, const std::string& channel = "progress") {
    args["onProgress"] = channels.handle(channel);
    if (!args.contains("exact")) args["exact"] = true;
    return call("generate_image", std::move(args));
  }
  // Sorted by rowid, so the events come back in the order they were recorded.
  std::vector<Event> events() {
    return engine->with([](db::Connection& c) {
      std::vector<Event> out;
      auto st = c.prepare("SELECT kind, summary, detail FROM engineering_events ORDER BY rowid");
      while (st.step()) out.push_back({st.text(0), st.text(1), st.text(2)});
      return out;
    });
  }
  // Messages without a step count too, so the list holds one stage per progress message, in order
  // of arrival.
  std::vector<std::string> stages(const std::string& channel = "progress") {
    std::vector<std::string> out;
    for (const auto& v : channels.channel(channel)->values()) out.push_back(v["stage"]);
    return out;
  }
  bool ran() { return fs::exists(tmp / "argv"); }
};

TEST_F(ImageCommands, TheWriterPlansAndTheArgumentOverridesItsAspect) {
  install_tool(bin, "mflux-generate-z-image-turbo");
  // At 16384 MB the job both unloads the chat models and asks for the low-memory mode, so one run
  // goes through all the stages.
  memory_mb(16384);
  server.set_loaded(Json::array({{{"name", "llama3:8b"}}, {{"name", "qwen2.5vl:7b"}}}));
  // The plan sits behind other text and its prompt has spaces around it, so it has to be found in
  // the answer and trimmed. Its aspect is square while the call asks for 16:9, and the call must
  // win.
  server.set_chat_content(R"(Here: {"prompt":"  A red fox in deep snow, golden hour  ","aspect":"square","title":"Fuchs im Schnee"})");
  auto reply = generate({{"request", "  ein Fuchs im Schnee  "}, {"modelName", "llama3:8b"}, {"exact", false},
                         {"aspect", "16:9"}, {"seed", 1234}});
  ASSERT_TRUE(reply.ok) << reply.error;
  const Json& image = reply.value;
  std::vector<std::string> keys;
  for (auto it = image.begin(); it != image.end(); ++it) keys.push_back(it.key());
  // The list is compared in order, so the position of each key in the reply is part of the check.
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "data", "prompt", "title", "aspect", "width", "height", "seed",
                                            "durationMs"}));
  EXPECT_EQ(image["prompt"], "A red fox in deep snow, golden hour");
  EXPECT_EQ(image["title"], "Fuchs im Schnee");
  EXPECT_EQ(image["aspect"], "landscape");
  EXPECT_EQ(image["width"], 1280);
  EXPECT_EQ(image["height"], 720);
  EXPECT_EQ(image["seed"], 1234);

  // The prompt writer's request: the prompt without its title line, the user's request.
  auto chats = server.requests("POST", "/api/chat");
  ASSERT_EQ(chats.size(), 1u);
  auto body = chats[0].json();
  std::string system(prompts::text(prompts::PromptRole::ImagePrompt));
  // Drops the title line. If there were no line break, find would give npos, adding 1 would wrap
  // to 0, and the whole text would be kept.
  system = system.substr(system.find('\n') + 1);
  EXPECT_EQ(body["model"], "llama3:8b");
  EXPECT_EQ(body["messages"][0]["content"], std::string(text::trim(system)));
  EXPECT_EQ(body["messages"][1]["content"], "User request: ein Fuchs im Schnee");
  EXPECT_EQ(body["format"], "json");
  // Compared with a tolerance because 0.4 has no exact binary form.
  EXPECT_NEAR(body["options"]["temperature"].get<double>(), 0.4, 1e-6);

  // The file on disk is the marked one the reply carries, named with the seed.
  const fs::path path = image["path"].get<std::string>();
  EXPECT_EQ(path.parent_path(), data / "generated");
  EXPECT_TRUE(path.filename().string().starts_with("image-"));
  // The middle of the name is left open. Only the prefix and the seed at the end are fixed.
  EXPECT_TRUE(path.filename().string().ends_with("-1234.png"));
  const std::string bytes = test::read_file(path);
  // The reply must be encoded from the file after it was marked. Encoding the generator's raw
  // output would give different bytes.
  EXPECT_EQ(hash::base64_encode(bytes), image["data"]);
  // In a PNG text chunk the type iTXt is followed directly by the keyword, here the one under
  // which XMP metadata is stored.
  EXPECT_NE(bytes.find("iTXtXML:com.adobe.xmp"), std::string::npos);
  // The sidecar has the image's name with another extension. The change is made on a copy, so path
  // still names the image.
  auto sidecar = Json::parse(test::read_file(fs::path(path).replace_extension("json")));
  EXPECT_EQ(sidecar["seed"], 1234);
  EXPECT_EQ(sidecar["steps"], 9);
  EXPECT_EQ(sidecar["title"], "Fuchs im Schnee");

  auto argv = test::read_lines(tmp / "argv");
  // Seven flags with a value each, plus --low-ram. The value of the width is therefore at index 5
  // and that of the height at index 7.
  ASSERT_EQ(argv.size(), 15u);
  EXPECT_EQ(argv[5], "1280");
  EXPECT_EQ(argv[7], "720");
  EXPECT_EQ(argv.back(), "--low-ram");

  // The job's own stages come first; the generator's two streams interleave as they arrive,
  // so only the order within each is fixed.
  auto values = channels.channel("progress")->values();
  auto seen = stages();
  ASSERT_GE(seen.size(), 6u);
  // These three are sent in sequence by the job itself, before the generator has printed anything,
  // so their order can be checked exactly.
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 3),
            (std::vector<std::string>{"Writing the image prompt", "Freeing memory (unloading chat models)",
                                      "Loading the image model"}));
  std::vector<std::string> rest;
  // Compared as text so that a null step or total is checked along with the stage.
  for (std::size_t i = 3; i < values.size(); ++i) rest.push_back(values[i].dump());
  std::vector<std::string> bars;
  for (const auto& v : rest)
    if (v.find("\"Generating\"") != std::string::npos) bars.push_back(v);
  // One message per redraw of the bar. The 3/3 of the fetch line is not among them because its
  // stage is the download.
  ASSERT_EQ(bars.size(), 9u);
  EXPECT_EQ(bars.front(), R"({"stage":"Generating","step":1,"total":9})");
  EXPECT_EQ(bars.back(), R"({"stage":"Generating","step":9,"total":9})");
  auto has = [&](const std::string& v) { return std::find(rest.begin(), rest.end(), v) != rest.end(); };
  EXPECT_TRUE(has(R"x({"stage":"Downloading the model (first run, ~5.9 GB)","step":3,"total":3})x"));
  EXPECT_TRUE(has(R"({"stage":"Loading the model","step":null,"total":null})"));
  EXPECT_TRUE(has(R"({"stage":"Saved the image","step":null,"total":null})"));

  auto log = events();
  // A successful job records its completion and no separate start.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].kind, "tool.completed");
  EXPECT_EQ(log[0].summary, "Generated image \u201cFuchs im Schnee\u201d (1280\u00d7720, seed 1234)");
  // The duration and the path differ from run to run, so the detail is checked at its two ends and
  // for the path key between them.
  EXPECT_TRUE(log[0].detail.starts_with("{\"durationMs\":")) << log[0].detail;
  EXPECT_NE(log[0].detail.find(",\"path\":"), std::string::npos);
  EXPECT_TRUE(log[0].detail.ends_with(",\"prompt\":\"A red fox in deep snow, golden hour\"}")) << log[0].detail;
}

TEST_F(ImageCommands, MemoryDecidesUnloadingAndTheLowMemoryMode) {
  install_tool(bin, "mflux-generate-z-image-turbo");
  server.set_loaded(Json::array({{{"name", "a:1b"}}, {{"name", "b:2b"}}}));
  // mb is the total memory to pretend, and the flags say what the job must then do. 0 stands for a
  // file that cannot be made sense of.
  struct Case {
    std::uint64_t mb;
    bool unloads;
    bool low_ram;
  };
  // The values sit on both sides of each limit. Low-memory mode applies up to 16384 and is off at
  // 16385, while unloading applies up to 40959 and is off at 40960. With an unknown amount the job
  // does neither.
  const std::vector<Case> cases = {{0, false, false}, {16384, true, true}, {16385, true, false}, {40959, true, false},
                                   {40960, false, false}};
  for (const auto& c : cases) {
    // The server keeps its requests for the whole test, so the counts taken before each run tell
    // this round's requests from earlier ones.
    const auto unloads_before = server.requests("POST", "/api/generate").size();
    const auto lists_before = server.requests("GET", "/api/ps").size();
    memory_mb(c.mb);
    // Replaces what memory_mb has just written with a text that has no total in it.
    if (c.mb == 0) std::ofstream(meminfo) << "nothing to read\n";
    const std::string label = "memory " + std::to_string(c.mb);
    auto reply = generate({{"request", "a lighthouse"}}, label);
    ASSERT_TRUE(reply.ok) << c.mb << ": " << reply.error;
    auto all = server.requests("POST", "/api/generate");
    std::vector<fake::Recorded> unloads(all.begin() + static_cast<std::ptrdiff_t>(unloads_before), all.end());
    if (c.unloads) {
      // One request per loaded model, in the order the server listed them. A keep_alive of 0 tells
      // Ollama to drop the model at once.
      ASSERT_EQ(unloads.size(), 2u) << c.mb;
      EXPECT_EQ(unloads[0].json(), Json::parse(R"({"keep_alive":0,"model":"a:1b"})")) << c.mb;
      EXPECT_EQ(unloads[1].json()["model"], "b:2b");
    } else {
      EXPECT_TRUE(unloads.empty()) << c.mb;
      // With nothing to unload, the job does not even ask which models are loaded.
      EXPECT_EQ(server.requests("GET", "/api/ps").size(), lists_before) << c.mb;
    }
    // The flag is the last argument when present. Otherwise the last one is the output path.
    EXPECT_EQ(test::read_lines(tmp / "argv").back() == "--low-ram", c.low_ram) << c.mb;
    auto seen = stages(label);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "Freeing memory (unloading chat models)"), c.unloads ? 1 : 0);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "Writing the image prompt"), 0);  // exact: no writer
  }
}

TEST_F(ImageCommands, RefusalsBeforeTheJobAndTheWritersOwn) {
  memory_mb(8192);
  // Not installed: nothing is taken, nothing recorded.
  EXPECT_EQ(generate({{"request", "a fox"}}).error,
            "The image generator is not installed. Open Settings \u203a Models \u203a Images and choose Install.");
  install_tool(bin, "mflux-generate-z-image-turbo");
  std::string long_request;
  // 2001 characters, one over the limit.
  for (int i = 0; i < 2001; ++i) long_request += "é";
  // Whitespace is trimmed before the length is checked, so this counts as an empty request.
  EXPECT_EQ(generate({{"request", " \t\n "}}).error, "Describe the image in 1 to 2000 characters");
  EXPECT_EQ(generate({{"request", long_request}}).error, "Describe the image in 1 to 2000 characters");
  // A request turned down before the job begins leaves no trace in the log and does not reach the
  // generator.
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(ran());

  // A loaded model and 8192 MB would normally lead to unloading. That no such request arrives
  // shows the writer's refusal ends the job before memory is freed.
  server.set_loaded(Json::array({{{"name", "a:1b"}}}));
  server.set_chat_content(R"({"prompt":"","aspect":"square","title":"","refusal":" Das zeichne ich nicht. "})");
  auto refused = generate({{"request", "something"}, {"modelName", "llama3:8b"}, {"exact", false}});
  // The model's refusal is passed on word for word, including the spaces around it.
  EXPECT_EQ(refused.error, " Das zeichne ich nicht. ");
  EXPECT_FALSE(ran());
  EXPECT_TRUE(server.requests("POST", "/api/generate").empty());
  auto log = events();
  // The writer refuses once the job is under way, so unlike the refusals above this one is
  // recorded as a failed task.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].kind, "task.failed");
  EXPECT_EQ(log[0].summary, "Image generation failed");
  EXPECT_EQ(log[0].detail, R"({"error":" Das zeichne ich nicht. "})");

  // 2,000 characters of two bytes each are within the limit.
  auto ok = generate({{"request", long_request.substr(2)}});
  EXPECT_TRUE(ok.ok) << ok.error;
}

TEST_F(ImageCommands, WithoutTheWriterTheRequestIsThePrompt) {
  install_tool(bin, "mflux-generate-z-image-turbo");
  // Enough memory that nothing is unloaded, so the first stage shows directly whether the writer
  // was tried.
  memory_mb(65536);
  struct Case {
    const char* label;
    Json args;
  };
  const std::vector<Case> cases = {
      {"exact", {{"exact", true}, {"modelName", "llama3:8b"}}},
      {"no model", {{"exact", false}, {"modelName", nullptr}}},
      {"empty model", {{"exact", false}, {"modelName", ""}}},
  };
  for (const auto& c : cases) {
    Json args = c.args;
    // Seven words with spaces around them: the prompt is the trimmed request and the title its
    // first five words.
    args["request"] = "  one two three four five six seven ";
    auto reply = generate(args, c.label);
    ASSERT_TRUE(reply.ok) << c.label << ": " << reply.error;
    EXPECT_EQ(reply.value["prompt"], "one two three four five six seven") << c.label;
    EXPECT_EQ(reply.value["title"], "one two three four five") << c.label;
    EXPECT_EQ(reply.value["aspect"], "square") << c.label;
    EXPECT_EQ(stages(c.label).front(), "Loading the image model") << c.label;
  }
  // Covers all three cases at once, since the server has kept every request since the test began.
  EXPECT_TRUE(server.requests("POST", "/api/chat").empty());

  // A model server that is not there: the writer is passed over without a word.
  Services s = services();
  // Nothing is expected to listen on this port, so the connection to the writer fails.
  s.model.base_url = "http://127.0.0.1:9";
  start(s);
  auto reply = generate({{"request", "a quiet harbour"}, {"modelName", "llama3:8b"}, {"exact", false}}, "offline");
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.value["prompt"], "a quiet harbour");
  // The writer's stage is still announced, because the attempt is made before the failure is
  // known.
  EXPECT_EQ(stages("offline").front(), "Writing the image prompt");
}

TEST_F(ImageCommands, GeneratorFailuresEndTheJobWithTheirSentence) {
  install_tool(bin, "mflux-generate-z-image-turbo");
  memory_mb(65536);
  struct Case {
    const char* mode;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"jpeg", "The generator wrote an invalid image"},
      {"nofile", "The generator finished but no image was written"},
      {"fail", "The image generator exited with an error:\ngenerator line 15\ngenerator line 16\ngenerator line 17\n"
               "generator line 18\ngenerator line 19\ngenerator line 20"},
  };
  for (const auto& c : cases) {
    test::ScopedEnv mode("FAKE_GEN_MODE", c.mode);
    EXPECT_EQ(generate({{"request", "a fox"}}).error, c.error) << c.mode;
    // A failed job must release the gate, or the next case would be turned away as already
    // running.
    EXPECT_FALSE(job.running()) << c.mode;
  }
  auto log = events();
  ASSERT_EQ(log.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(log[i].kind, "task.failed");
    // The detail is parsed so that the line breaks in the sentence are compared unescaped.
    EXPECT_EQ(Json::parse(log[i].detail)["error"], cases[i].error);
  }
  // The unmarked JPEG stays where the generator put it.
  int left = 0;
  // Adds 1 for each .png. Only the first case leaves a file, since the other two end without
  // writing an image.
  for (const auto& e : fs::directory_iterator(data / "generated")) left += e.path().extension() == ".png";
  EXPECT_EQ(left, 1);
}

TEST_F(ImageCommands, CancelAndTimeOutEndTheGroupAndFreeTheGate) {
  install_tool(bin, "mflux-generate-z-image-turbo");
  memory_mb(65536);
  // With no job running there is nothing to cancel, and the command says so with false instead of
  // an error.
  EXPECT_EQ(call("cancel_image_job").value, Json(false));
  {
    test::ScopedEnv mode("FAKE_GEN_MODE", "hang");
    test::ScopedEnv pids("FAKE_GEN_PIDS", (tmp / "pids").string());
    // generate blocks until the job ends, so the hanging one runs on another thread while this one
    // tries the gate.
    auto running = std::async(std::launch::async, [&] { return generate({{"request", "a fox"}}, "first"); });
    while (test::read_lines(tmp / "pids").size() < 2) std::this_thread::sleep_for(milliseconds(10));
    EXPECT_EQ(generate({{"request", "another"}}, "second").error, "An image job is already running");
    // Generating and installing share one gate, so an install is turned away by a running image
    // job as well.
    EXPECT_EQ(call("install_image_generator", {{"onLine", channels.handle("install")}}).error,
              "An image job is already running");
    EXPECT_EQ(call("cancel_image_job").value, Json(true));
    ASSERT_EQ(running.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(running.get().error, "Image generation canceled");
    // Lists the generator and its child, so both must be gone.
    for (const auto& pid : test::read_lines(tmp / "pids")) EXPECT_TRUE(test::ended_within(std::stoi(pid), milliseconds(2000)));
  }
  auto log = events();
  ASSERT_EQ(log.size(), 1u);  // neither refusal is recorded
  EXPECT_EQ(log[0].kind, "task.failed");
  EXPECT_EQ(log[0].detail, R"({"error":"Image generation canceled"})");
  EXPECT_EQ(call("cancel_image_job").value, Json(false));

  // The same job object goes on with a one-second limit, so a gate left closed by the cancelled
  // run would show up here.
  start(services(milliseconds(1000)));
  {
    test::ScopedEnv mode("FAKE_GEN_MODE", "hang");
    // A file of its own, so that the processes of the cancelled run are not mistaken for those of
    // this one.
    test::ScopedEnv pids("FAKE_GEN_PIDS", (tmp / "pids2").string());
    bool returned = test::returns_within(milliseconds(5000), [&] {
      EXPECT_EQ(generate({{"request", "a fox"}}).error, "Image generation timed out");
    });
    ASSERT_TRUE(returned);
    for (const auto& pid : test::read_lines(tmp / "pids2")) EXPECT_TRUE(test::ended_within(std::stoi(pid), milliseconds(2000)));
  }
  // The gate is free again.
  auto after = generate({{"request", "a fox"}}, "after");
  EXPECT_TRUE(after.ok) << after.error;
}

TEST_F(ImageCommands, StatusFollowsWhatIsInstalled) {
  auto status = call("image_generator_status").value;
  // The complete text is compared, which fixes the order of the keys and shows that a missing
  // binary is given as null.
  EXPECT_EQ(status.dump(),
            R"({"supported":true,"installed":false,"binary":null,"uvInstalled":false,"modelRepo":")" +
                std::string(image_gen::kModelRepo) +
                R"(","modelDownloadGb":5.9,"note":"Install uv first (see uv's installation page), then install the image generator here."})");
  // No restart follows, so the changed answer shows that the status is looked up anew on each
  // call.
  install_tool(uv_dir, "uv");
  status = call("image_generator_status").value;
  EXPECT_EQ(status["uvInstalled"], true);
  EXPECT_EQ(status["note"], "Not installed yet. Install downloads the MFLUX engine with uv.");
  install_tool(bin, "mflux-generate-z-image-turbo");
  status = call("image_generator_status").value;
  EXPECT_EQ(status["installed"], true);
  EXPECT_EQ(status["binary"], (bin / "mflux-generate-z-image-turbo").string());
  EXPECT_EQ(status["note"], "Ready. The first image downloads the Z-Image Turbo model (~5.9 GB) once.");
}

TEST_F(ImageCommands, InstallRunsUvAndStreamsItsLines) {
  install_tool(uv_dir, "uv");
  auto reply = call("install_image_generator", {{"onLine", channels.handle("lines")}});
  ASSERT_TRUE(reply.ok) << reply.error;
  // The install answers with the same fields as the status command, already showing the new state.
  EXPECT_EQ(reply.value["installed"], true);
  EXPECT_EQ(reply.value["binary"], (bin / "mflux-generate-z-image-turbo").string());
  EXPECT_EQ(test::read_lines(tmp / "uv-argv"), (std::vector<std::string>{"tool", "install", "--upgrade", "mflux"}));
  auto lines = channels.channel("lines")->values();
  // Each line arrives as a plain string, without the stage object that image jobs send.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Resolved 12 packages in 0.4s");
  EXPECT_EQ(lines[1], "Installed 1 executable: mflux-generate-z-image-turbo");
  auto log = events();
  // Only the start of an install is recorded. Its success adds nothing to the log.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].kind, "tool.started");
  EXPECT_EQ(log[0].summary, "Installing the local image generator (uv tool install mflux)");
  EXPECT_EQ(log[0].detail, R"({"tool":"mflux"})");
  // What it installed now makes images.
  memory_mb(65536);
  // The same dispatcher finds the new program, so no restart is needed after an install.
  auto image = generate({{"request", "a fox"}});
  EXPECT_TRUE(image.ok) << image.error;
}

TEST_F(ImageCommands, InstallFailures) {
  // No uv: the start is recorded, the sentence names the installation page, the gate is free.
  auto missing = call("install_image_generator", {{"onLine", channels.handle("none")}});
  EXPECT_EQ(missing.error, "uv is not installed. Install it (see https://docs.astral.sh/uv/getting-started/installation/), "
                           "then try again.");
  // The start is recorded before uv is looked for, so even this attempt leaves an event.
  EXPECT_EQ(events().size(), 1u);
  EXPECT_FALSE(job.running());

  install_tool(uv_dir, "uv");
  {
    test::ScopedEnv mode("FAKE_UV_MODE", "fail");
    // A failing uv is reported with the generator's sentence and the same limit of six lines.
    EXPECT_EQ(call("install_image_generator", {{"onLine", channels.handle("fail")}}).error,
              "The image generator exited with an error:\nuv line 15\nuv line 16\nuv line 17\nuv line 18\nuv line 19\n"
              "uv line 20");
    // All 20 lines still went to the channel as they came.
    EXPECT_EQ(channels.channel("fail")->size(), 20u);
  }
  {
    // Here uv itself succeeds but leaves no generator behind, so success is decided by finding the
    // program and not by the exit status alone.
    test::ScopedEnv mode("FAKE_UV_MODE", "nothing");
    EXPECT_EQ(call("install_image_generator", {{"onLine", channels.handle("nothing")}}).error,
              "MFLUX installed, but mflux-generate-z-image-turbo was not found in ~/.local/bin");
  }
  {
    test::ScopedEnv mode("FAKE_UV_MODE", "hang");
    test::ScopedEnv pids("FAKE_UV_PIDS", (tmp / "uv-pid").string());
    auto installing =
        std::async(std::launch::async, [&] { return call("install_image_generator", {{"onLine", channels.handle("hang")}}); });
    while (test::read_lines(tmp / "uv-pid").empty()) std::this_thread::sleep_for(milliseconds(10));
    // Cancel once its first line has come through: before that, a loaded machine may not have read it yet.
    EXPECT_TRUE(channels.channel("hang")->wait_for(1));
    // The command that cancels an image job also stops an install, and the reply carries the same
    // sentence.
    EXPECT_EQ(call("cancel_image_job").value, Json(true));
    ASSERT_EQ(installing.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(installing.get().error, "Image generation canceled");
    EXPECT_TRUE(test::ended_within(std::stoi(test::read_lines(tmp / "uv-pid")[0]), milliseconds(2000)));
    // The second line of a normal install is missing, so uv was stopped partway and nothing more
    // was sent after the cancel.
    EXPECT_EQ(channels.channel("hang")->values(), (std::vector<Json>{"Resolved 12 packages in 0.4s"}));
  }
  EXPECT_FALSE(job.running());
  // One start for each of the four attempts: without uv, failing, installing nothing and
  // cancelled. The failures add no events of their own.
  EXPECT_EQ(events().size(), 4u);
}

}  // namespace
}  // namespace bv::media
