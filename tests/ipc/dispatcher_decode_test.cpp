// The command table and the dispatcher (helpers in dispatcher_fixture.hpp).
#include "ipc/dispatcher_fixture.hpp"

namespace bv::ipc {
namespace {

using namespace dispatcher_fixture;

// Binds the echo handler to every command in the table and then opens the dispatcher, so each test
// can call any command and read back the arguments as a handler would see them.
class DispatcherTest : public ::testing::Test {
protected:
  void SetUp() override {
    bind_all_echo(d);
    d.open();
  }
  Reply call(const std::string& name, Json args) {
    return d.call_and_wait(name, std::move(args), channels.opener());
  }
  // Declared before the dispatcher and therefore destroyed after it, so calls finishing during its
  // destruction still find the channels.
  test::FakeChannels channels;
  Dispatcher d;
};

// Each row pairs a call with the exact sentence it must be answered with. Argument errors name the
// key and the command and then say what was found and what was expected; names outside the table
// get only the "not found" sentence.
TEST_F(DispatcherTest, RejectsCallsThatDoNotMatchOrDecode) {
  // A real command, also called unchanged after the loop. Its success there shows that the row
  // with an "s" appended fails because of that letter alone.
  const std::string long_name = "resume_interrupted_engineering_task";  // 35 characters
  struct Case {
    const char* what;
    std::string name;
    Json args;
    std::string error;
  };
  // Where several arguments are wrong, the order declared in the command table decides, not the
  // order in the call: with task 1 and modelName true, the error names modelName. Number rows sit
  // just past a limit, such as 65536 where u16 ends at 65535 and 4294967296 where u32 ends at
  // 4294967295. A value written as 80.0 is refused although it is whole.
  const std::vector<Case> cases = {
      {"missing key",
       "run_task",
       {{"model_name", "m"}, {"task", "t"}, {"workspacePath", ""}, {"onProgress", {{"id", 1}}}},
       "invalid args `modelName` for command `run_task`: command run_task missing required key "
       "modelName"},
      {"text given a number",
       "save_session",
       {{"workspacePath", 5}, {"modelName", "m"}, {"task", "t"}, {"answer", "a"}},
       "invalid args `workspacePath` for command `save_session`: invalid type: integer `5`, "
       "expected a string"},
      {"first bad key in declared order wins",
       "save_session",
       {{"task", 1}, {"modelName", true}, {"workspacePath", "w"}},
       "invalid args `modelName` for command `save_session`: invalid type: boolean `true`, "
       "expected a string"},
      {"required key given null",
       "delete_session",
       {{"id", nullptr}},
       "invalid args `id` for command `delete_session`: invalid type: null, expected a string"},
      {"optional key of the wrong kind",
       "list_engineering_events",
       {{"objectiveId", 3}},
       "invalid args `objectiveId` for command `list_engineering_events`: invalid type: integer "
       "`3`, expected a string"},
      {"boolean given text",
       "set_app_grant",
       {{"appId", "a"}, {"allowed", "yes"}},
       "invalid args `allowed` for command `set_app_grant`: invalid type: string \"yes\", "
       "expected a boolean"},
      {"fraction",
       "terminal_resize",
       {{"id", "s"}, {"cols", 80.5}, {"rows", 24}},
       "invalid args `cols` for command `terminal_resize`: invalid type: floating point `80.5`, "
       "expected u16"},
      {"whole number written as a fraction",
       "terminal_resize",
       {{"id", "s"}, {"cols", 80.0}, {"rows", 24}},
       "invalid args `cols` for command `terminal_resize`: invalid type: floating point `80.0`, "
       "expected u16"},
      {"negative",
       "terminal_resize",
       {{"id", "s"}, {"cols", 80}, {"rows", -1}},
       "invalid args `rows` for command `terminal_resize`: invalid value: integer `-1`, expected "
       "u16"},
      {"u16 out of range",
       "terminal_resize",
       {{"id", "s"}, {"cols", 65536}, {"rows", 24}},
       "invalid args `cols` for command `terminal_resize`: invalid value: integer `65536`, "
       "expected u16"},
      {"u32 out of range",
       "network_activity",
       {{"limit", 4294967296ull}},
       "invalid args `limit` for command `network_activity`: invalid value: integer "
       "`4294967296`, expected u32"},
      {"text list element",
       "browser_smoke",
       {{"url", "u"}, {"expectText", {"a", 1}}},
       "invalid args `expectText` for command `browser_smoke`: invalid type: integer `1`, "
       "expected a string"},
      {"record given text",
       "save_model_profile",
       {{"profile", "fast"}},
       "invalid args `profile` for command `save_model_profile`: invalid type: string \"fast\", "
       "expected struct ModelProfile"},
      {"record list element",
       "describe_images",
       {{"task", "t"}, {"images", {Json::object(), 2}}},
       "invalid args `images` for command `describe_images`: invalid type: integer `2`, expected "
       "struct ImageInput"},
      {"argument value not an object", "delete_session", Json::array({1}),
       "invalid args `id` for command `delete_session`: invalid type: sequence, expected a map"},
      {"bad channel handle",
       "pull_model",
       {{"modelName", "m"}, {"onProgress", "nope"}},
       "invalid args `onProgress` for command `pull_model`: invalid channel handle"},
      {"missing channel",
       "chat_task",
       {{"modelName", "m"}, {"task", "t"}},
       "invalid args `onText` for command `chat_task`: command chat_task missing required key "
       "onText"},
      {"7 characters", "list_ab", Json::object(), "Command list_ab not found"},
      {"36 characters", long_name + "s", {{"taskId", "t"}}, "Command " + long_name + "s not found"},
      {"one letter appended", "run_taskx", Json::object(), "Command run_taskx not found"},
      {"case differs", "Run_Task", Json::object(), "Command Run_Task not found"},
      {"empty name", "", Json::object(), "Command  not found"},
  };
  // Expectations do not stop the loop, so one run reports every failing row, each labelled with
  // its `what` text.
  for (const auto& c : cases) {
    Reply r = call(c.name, c.args);
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_EQ(rejection(r), c.error) << c.what;
    // A rejected call carries no value beside its error.
    EXPECT_TRUE(r.value.is_null()) << c.what;
  }
  EXPECT_TRUE(call(long_name, {{"taskId", "t"}}).ok);
}

// The expected side is what echo_args builds from the declared arguments, not a copy of the input.
// An optional argument left out or given as null reads "absent", a channel reads "channel", and
// undeclared keys disappear.
TEST_F(DispatcherTest, DecodesAcceptedShapes) {
  // One handle serves all rows that need a channel, so their messages add up in the same place.
  auto progress = channels.handle("progress");
  struct Case {
    const char* what;
    std::string name;
    Json args;
    Json expected;
  };
  // The run_task row shows three rules at once: engineeringTaskId is null and comes back as
  // "absent", `extra` is not declared and is dropped, and the empty workspacePath is kept as valid
  // text. The seed 18446744073709551615 is the largest unsigned 64-bit value and must come back
  // unrounded and without turning negative.
  const std::vector<Case> cases = {
      {"null optional equals absent; extra keys ignored",
       "run_task",
       {{"modelName", "m"},
        {"task", "t"},
        {"workspacePath", ""},
        {"engineeringTaskId", nullptr},
        {"onProgress", progress},
        {"extra", {1, 2}}},
       {{"modelName", "m"},
        {"task", "t"},
        {"workspacePath", ""},
        {"engineeringTaskId", "absent"},
        {"onProgress", "channel"}}},
      {"optional given",
       "assign_session_project",
       {{"sessionId", "s"}, {"projectId", "p"}},
       {{"sessionId", "s"}, {"projectId", "p"}}},
      {"integer bounds",
       "generate_image",
       {{"request", "r"},
        {"exact", false},
        {"seed", 18446744073709551615ull},
        {"onProgress", progress}},
       {{"request", "r"},
        {"modelName", "absent"},
        {"exact", false},
        {"aspect", "absent"},
        {"seed", 18446744073709551615ull},
        {"onProgress", "channel"}}},
      {"u16 limits",
       "terminal_resize",
       {{"id", "s"}, {"cols", 65535}, {"rows", 0}},
       {{"id", "s"}, {"cols", 65535}, {"rows", 0}}},
      {"no arguments, keys ignored", "list_sessions", {{"anything", 1}}, Json::object()},
      {"no arguments, no object", "list_sessions", nullptr, Json::object()},
      {"records and lists",
       "vision_chat",
       {{"task", "t"}, {"images", {{{"mime", "image/png"}}}}, {"onText", progress}},
       {{"task", "t"},
        {"images", {{{"mime", "image/png"}}}},
        {"preferredModel", "absent"},
        {"onText", "channel"}}},
  };
  for (const auto& c : cases) {
    Reply r = call(c.name, c.args);
    // Stops at the first rejected row, since there is no value worth comparing; the message
    // includes the error received.
    ASSERT_TRUE(r.ok) << c.what << ": " << r.error;
    EXPECT_EQ(r.value, c.expected) << c.what;
  }
  // The echo handler sends one message for each channel argument, and three rows pass one:
  // run_task, generate_image and vision_chat. A new row with this handle changes the count.
  EXPECT_EQ(channels.channel("progress")->size(), 3u);
}

// The call spells its key model_name, so the required modelName is missing, while the channel
// handle itself is valid. Decoding must finish for all arguments before the handler starts.
TEST_F(DispatcherTest, RejectedCallNeverRunsItsHandlerNorTouchesItsChannel) {
  auto progress = channels.handle("p");
  Reply r =
      call("run_task",
           {{"model_name", "m"}, {"task", "t"}, {"workspacePath", ""}, {"onProgress", progress}});
  EXPECT_FALSE(r.ok);
  // The echo handler would have sent "opened" here, so an empty channel shows both that it did not
  // run and that the rejection itself sent nothing.
  EXPECT_EQ(channels.channel("p")->size(), 0u);
}

}  // namespace
}  // namespace bv::ipc
