/*
 * Sends named calls with JSON arguments through a dispatcher and checks the single reply each one
 * gets, after pinning the command table those calls are decoded against. The fixture binds an
 * echoing handler to each row, so its tests read back what decoding produced; the standalone tests
 * bind handlers of their own. Calls made before open() are held at a gate, and a reply carries
 * either a value or an error sentence. Later tests deal with threads: serial sync calls,
 * overlapping async calls, drain, shutdown and destruction. Their callbacks write to captured
 * locals, so a test waits for its replies before it reads them.
 */
#include "ipc/dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "fakes/fake_channel.hpp"

namespace bv::ipc {
namespace {

using namespace std::chrono_literals;

// Answers with what the accessors give for every declared argument, so a test sees
// exactly what a handler would.
Json echo_args(const CommandSpec& spec, const Args& a) {
  // Starting from an object rather than a null value makes a command without arguments answer {},
  // which the list_sessions cases compare against.
  Json out = Json::object();
  // Walks the declared arguments, not the keys that were sent, so an extra key cannot show up in
  // the answer. In the run_task case the caller's "extra" list is simply missing from the expected
  // value.
  for (const auto& arg : spec.args) {
    std::string k(arg.key);
    switch (arg.kind) {
      case ArgKind::Text:
        if (arg.optional) {
          // An empty result becomes the visible text "absent". A key left out and a key given as
          // null both end up here, which is how the tests show that the two are treated alike.
          auto v = a.opt_text(k);
          out[k] = v ? Json(*v) : Json("absent");
        } else {
          out[k] = a.text(k);
        }
        break;
      case ArgKind::Bool:
        out[k] = a.boolean(k);
        break;
      // The three widths share one pair of accessors, so the declared width leaves no trace in the
      // echo: 65535 for a u16 and 18446744073709551615 for a u64 come back by the same path.
      case ArgKind::U16:
      case ArgKind::U32:
      case ArgKind::U64:
        if (arg.optional) {
          auto v = a.opt_uint(k);
          out[k] = v ? Json(*v) : Json("absent");
        } else {
          out[k] = a.uint(k);
        }
        break;
      case ArgKind::TextList:
        // There is no optional branch here or for Bool because the table declares no optional
        // argument of either kind. If one is added, this switch has to learn the "absent" answer
        // for it.
        out[k] = a.text_list(k);
        break;
      case ArgKind::Record:
      case ArgKind::RecordList:
        // A list of records is read through the same accessor as a single record, so the whole
        // array comes back as one value, as the vision_chat case shows for its images.
        if (arg.optional) {
          auto v = a.opt_record(k);
          out[k] = v ? *v : Json("absent");
        } else {
          out[k] = a.record(k);
        }
        break;
      case ArgKind::Channel:
        // A channel has no JSON form to echo, so the handler proves it got a working one by
        // sending a message. Tests count these messages to tell how many echo handlers ran: three
        // accepted calls leave three, a rejected call leaves none.
        a.channel(k)->send(Json("opened"));
        out[k] = "channel";
        break;
    }
  }
  return out;
}

void bind_all_echo(Dispatcher& d) {
  // Each handler keeps a reference to its own row instead of a copy, so the table must outlive the
  // dispatcher. A command_table() that returned a fresh table by value would leave these
  // references dangling.
  for (const auto& spec : command_table())
    d.bind(spec.name, [&spec](const Args& a) { return echo_args(spec, a); });
}

// Flattens a reply into one string so that a single comparison covers both outcomes. A call that
// succeeds where a refusal was expected yields its value behind "ok: ", which differs from the
// expected sentence and shows up in the failure output. A successful null reads "ok: null".
std::string rejection(const Reply& r) { return r.ok ? "ok: " + r.value.dump() : r.error; }

// Rebuilds each row as text and compares it with the golden line at the same position, so names,
// order, modes, subsystem numbers, keys, kinds and optional marks are all pinned. Adding a command
// therefore means a new golden line in the right place, new totals in the two size checks and a
// new sync or async count.
TEST(CommandTable, HoldsEveryCommandWithItsKeysModeAndSubsystem) {
  // name mode subsystem:key=kind,... (t text, b boolean, u16/u32/u64, [t] text list,
  // r record, [r] record list, ch channel; ? optional)
  // clang-format off
  static const char* const golden[] = {
      "open_external_url sync 1:url=t",
      "save_session sync 2:workspacePath=t,modelName=t,task=t,answer=t,projectId?=t",
      "list_sessions sync 2:",
      "update_session_answer sync 2:id=t,answer=t",
      "delete_session sync 2:id=t",
      "clear_sessions sync 2:confirmation=t",
      "create_project sync 2:name=t,workspacePath=t",
      "list_projects sync 2:",
      "delete_project sync 2:id=t",
      "assign_session_project sync 2:sessionId=t,projectId?=t",
      "list_permission_events sync 2:",
      "get_access_settings sync 2:",
      "set_access_mode sync 2:mode=t",
      "add_access_folder sync 2:path=t",
      "remove_access_folder sync 2:path=t",
      "get_app_access_settings sync 2:",
      "set_app_access_mode sync 2:mode=t",
      "set_app_grant sync 2:appId=t,allowed=b",
      "get_engine_settings sync 2:",
      "save_engine_settings sync 2:next=r",
      "list_engineering_events sync 2:objectiveId?=t,limit?=u32",
      "network_activity sync 2:limit?=u32",
      "memory_report sync 2:",
      "provider_status async 3:",
      "list_models async 3:",
      "warm_model async 3:modelName=t",
      "unload_model async 3:model=t",
      "test_model async 3:modelName=t",
      "pull_model async 3:modelName=t,onProgress=ch",
      "update_model async 3:modelName=t,onProgress=ch",
      "cancel_model_download sync 3:",
      "model_catalog sync 3:",
      "check_model_updates async 3:",
      "list_provider_models async 3:providerId=t,baseUrl=t",
      "provider_health async 3:providerId=t,baseUrl=t",
      "system_resources async 3:",
      "list_model_profiles sync 3:",
      "save_model_profile sync 3:profile=r",
      "sync_auto_model_routing async 3:",
      "auto_configure_profiles async 3:",
      "inspect_workspace sync 4:path=t",
      "read_workspace_file sync 4:root=t,relative=t",
      "refresh_project_index async 4:workspacePath=t",
      "related_files sync 4:workspacePath=t,path=t",
      "symbol_source sync 4:workspacePath=t,path=t,name=t",
      "find_symbol sync 4:workspacePath=t,name=t",
      "analyze_project async 4:workspacePath=t",
      "get_project_brain sync 4:workspacePath=t",
      "add_project_memory sync 4:workspacePath=t,kind=t,title=t,body=t",
      "list_project_memory sync 4:workspacePath=t,kind?=t",
      "search_project_memory sync 4:workspacePath=t,query=t",
      "delete_project_memory sync 4:id=t,workspacePath?=t",
      "compact_project_memory sync 4:workspacePath=t",
      "clear_project_memory sync 4:workspacePath=t,confirmation=t",
      "assess_command_risk sync 5:program=t,args=[t],workspacePath=t",
      "suggest_verification sync 5:id=t,engineeringTaskId?=t",
      "approve_command async 5:id=t,confirmation?=t",
      "reject_command sync 5:id=t",
      "list_grants sync 5:",
      "revoke_grant sync 5:id=t",
      "revoke_all_grants sync 5:",
      "mac_permissions_status sync 5:",
      "open_permission_settings sync 5:id=t",
      "list_supported_apps sync 5:",
      "start_dev_server async 5:workspacePath=t",
      "stop_process async 5:id=t",
      "list_processes async 5:",
      "terminal_open async 5:workspacePath?=t,cols=u16,rows=u16",
      "terminal_write sync 5:id=t,data=t",
      "terminal_resize sync 5:id=t,cols=u16,rows=u16",
      "terminal_close sync 5:id=t",
      "apply_edit sync 6:id=t",
      "reject_edit sync 6:id=t",
      "create_checkpoint sync 6:workspacePath=t,label=t",
      "list_checkpoints sync 6:workspacePath=t",
      "restore_checkpoint sync 6:checkpointId=t,confirmed=b",
      "discard_checkpoint sync 6:checkpointId=t,confirmed=b",
      "list_changesets sync 6:workspacePath=t",
      "changeset_diff sync 6:changesetId=t",
      "rollback_changeset sync 6:changesetId=t",
      "run_task async 7:modelName=t,task=t,workspacePath=t,engineeringTaskId?=t,onProgress=ch",
      "chat_task async 7:modelName=t,task=t,onText=ch",
      "web_chat_task async 7:modelName=t,task=t,onText=ch",
      "plan_engineering_objective async 7:modelName=t,request=t,workspacePath=t,onProgress=ch",
      "review_edit async 7:id=t,modelName=t,task=t,allowRepair=b,onProgress=ch",
      "stop_task sync 7:",
      "list_prompts sync 7:",
      "detect_project_validators sync 8:workspacePath=t",
      "browser_smoke async 8:url=t,expectText=[t]",
      "create_engineering_objective sync 9:request=t,workspacePath=t,acceptanceCriteria=[t]",
      "list_engineering_objectives sync 9:",
      "delete_engineering_objective sync 9:objectiveId=t",
      "list_engineering_tasks sync 9:objectiveId=t",
      "add_engineering_task sync 9:objectiveId=t,title=t,dependencies=[t],acceptanceCriteria=[t],preferredRole=t",
      "ready_engineering_tasks sync 9:objectiveId=t",
      "claim_next_engineering_task sync 9:objectiveId=t",
      "complete_engineering_task sync 9:taskId=t,commandId=t",
      "fail_engineering_task sync 9:taskId=t,observedError=t",
      "resume_interrupted_engineering_task sync 9:taskId=t",
      "cancel_running_engineering_task sync 9:taskId=t",
      "cancel_engineering_task sync 9:taskId=t",
      "reopen_engineering_task sync 9:taskId=t",
      "task_runtime sync 9:taskId=t",
      "objective_progress sync 9:objectiveId=t",
      "workspace_git_info sync 9:workspacePath=t",
      "fix_finding sync 9:objectiveId=t,finding=r",
      "isolate_objective sync 9:objectiveId=t",
      "objective_worktree sync 9:objectiveId=t",
      "integrate_objective sync 9:objectiveId=t",
      "discard_objective_worktree sync 9:objectiveId=t",
      "run_objective async 10:objectiveId=t,maxSteps?=u32,onEvent=ch",
      "stop_objective sync 10:",
      "decide_pending_action sync 10:id=t,approve=b,scope=t,confirmation?=t",
      "list_pending_actions sync 10:objectiveId?=t",
      "project_resume sync 10:workspacePath=t",
      "explain_finding async 10:finding=r,diff=t,language?=t,onText=ch",
      "browser_open async 11:url?=t,bounds?=r",
      "browser_close async 11:",
      "browser_set_visible async 11:visible=b",
      "browser_set_bounds async 11:bounds=r",
      "browser_history async 11:action=t",
      "browser_status async 11:",
      "browser_site_decision async 11:id=t,decision=t",
      "browser_screenshot async 11:",
      "web_search_status sync 11:",
      "brave_key_status sync 11:",
      "brave_key_set async 11:key=t",
      "brave_key_test async 11:",
      "brave_key_delete sync 11:",
      "vercel_token_status sync 11:",
      "vercel_token_set async 11:token=t",
      "vercel_token_test async 11:",
      "vercel_token_delete sync 11:",
      "vercel_prepare_preview async 11:workspacePath=t",
      "vercel_deploy_preview async 11:planId=t",
      "vercel_discard_preview sync 11:planId=t",
      "generate_image async 12:request=t,modelName?=t,exact=b,aspect?=t,seed?=u64,onProgress=ch",
      "cancel_image_job sync 12:",
      "image_generator_status sync 12:",
      "install_image_generator async 12:onLine=ch",
      "save_generated_image sync 12:path=t,workspacePath=t,fileName?=t",
      "reveal_generated_image sync 12:path=t",
      "capture_screen async 12:",
      "load_image_file async 12:path=t",
      "describe_images async 12:task=t,images=[r],preferredModel?=t",
      "vision_chat async 12:task=t,images=[r],preferredModel?=t,onText=ch",
      "vision_status async 12:",
      "role_status sync 13:",
      "become_owner_node sync 13:",
      "create_team_enrollment sync 13:",
      "team_enrollment_fingerprint sync 13:enrollment=t",
      "join_team_node sync 13:enrollment=t",
      "clear_node_role sync 13:",
      "list_learning_records sync 13:",
      "list_rule_candidates sync 13:",
      "propose_rule_candidate sync 13:kind=t,name=t,body=t,sourceRecord?=t",
      "benchmark_candidate async 13:candidateId=t",
      "promote_rule_candidate sync 13:candidateId=t,ownerApproved=b",
      "list_owner_rules sync 13:",
      "rollback_last_improvement sync 13:",
      "export_learning_bundle sync 13:path=t",
      "run_benchmark async 13:role=t",
      "benchmark_stats sync 13:",
      "list_benchmark_cases sync 13:",
      "create_owner_signing_key sync 13:",
      "owner_public_key sync 13:",
      "trust_owner_key sync 13:publicKey=t,label=t",
      "revoke_trusted_key sync 13:keyId=t",
      "list_trusted_keys sync 13:",
      "build_update_package sync 13:version=t,notes=t,includeProfiles=b,appBundle?=t,outputPath=t",
      "verify_update_package sync 13:path=t",
      "install_update_package sync 13:path=t,allowDowngrade=b",
      "rollback_last_update sync 13:",
      "check_online_update async 13:",
      "check_app_update async 13:",
      "install_app_update async 13:expectedVersion=t",
  };
  // clang-format on
  static const std::map<ArgKind, std::string> kinds = {
      {ArgKind::Text, "t"},   {ArgKind::Bool, "b"},         {ArgKind::U16, "u16"},
      {ArgKind::U32, "u32"},  {ArgKind::U64, "u64"},        {ArgKind::TextList, "[t]"},
      {ArgKind::Record, "r"}, {ArgKind::RecordList, "[r]"}, {ArgKind::Channel, "ch"}};
  const auto& table = command_table();
  // Both sizes are asserted, not just expected, because the loop uses the table's index on the
  // golden array. If the table were longer than the array, the comparison would read past its end.
  ASSERT_EQ(table.size(), 176u);
  ASSERT_EQ(std::size(golden), 176u);
  int sync = 0, async = 0;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& c = table[i];
    std::string row = std::string(c.name) + (c.mode == Mode::Sync ? " sync " : " async ") +
                      std::to_string(c.subsystem) + ":";
    for (std::size_t j = 0; j < c.args.size(); ++j) {
      const auto& a = c.args[j];
      // The comma goes in front of the second and later arguments, so a command without arguments
      // ends at its colon, as in "list_sessions sync 2:". For terminal_resize the pieces add up to
      // "terminal_resize sync 5:id=t,cols=u16,rows=u16". kinds.at throws when a kind has no entry
      // in the map, so a new ArgKind has to be added there as well.
      row += (j ? "," : "") + std::string(a.key) + (a.optional ? "?" : "") + "=" + kinds.at(a.kind);
    }
    EXPECT_EQ(row, golden[i]);
    (c.mode == Mode::Sync ? sync : async)++;
    // Compares addresses, so the lookup must return the table's own entry and not a copy. It also
    // catches a duplicate name, because one lookup cannot return both rows.
    EXPECT_EQ(find_command(c.name), &c);
    // The shortest name, run_task, has 8 characters and the longest,
    // resume_interrupted_engineering_task, has 35. The rejection cases try names of 7 and 36
    // characters, one step outside each bound, so a new name beyond this range needs those cases
    // changed too.
    EXPECT_GE(c.name.size(), 8u);
    EXPECT_LE(c.name.size(), 35u);
  }
  // The two mode counts must add up to the table size: 122 + 54 = 176.
  EXPECT_EQ(sync, 122);
  EXPECT_EQ(async, 54);
  // A real name with one letter added must miss, which rules out a lookup that accepts a matching
  // prefix.
  EXPECT_EQ(find_command("run_taskx"), nullptr);
}

// Gives each test a dispatcher with the whole table bound and the gate already open, so a call
// goes straight to decoding. Handlers here do nothing but echo; a test that needs other behavior
// builds its own Dispatcher, because a name that is already bound cannot be bound again.
class DispatcherTest : public ::testing::Test {
protected:
  void SetUp() override {
    bind_all_echo(d);
    d.open();
  }
  Reply call(const std::string& name, Json args) {
    // The opener turns a channel handle found in the arguments into one of the fixture's fake
    // channels, so the test can look at what the handler sent.
    return d.call_and_wait(name, std::move(args), channels.opener());
  }
  // Declared before the dispatcher, and so destroyed after it. The dispatcher's destructor waits
  // for running calls, and an echo handler may still be sending on one of these channels at that
  // point.
  test::FakeChannels channels;
  Dispatcher d;
};

// Compares the complete sentence for each refusal, since that text is what the caller receives.
// Three parts are checked for each case: the reply is not ok, the sentence matches, and the value
// stays null so that no partial result leaks out beside an error.
TEST_F(DispatcherTest, RejectsCallsThatDoNotMatchOrDecode) {
  const std::string long_name = "resume_interrupted_engineering_task";  // 35 characters
  struct Case {
    const char* what;
    std::string name;
    Json args;
    std::string error;
  };
  // A wrong kind is reported as "invalid type" and a whole number outside the range as "invalid
  // value": 65536 and 4294967296 are one past the largest u16 and u32, and -1 is one below zero. A
  // number written 80.0 counts as a fraction even though it is whole. In the declared order case
  // both task and modelName are bad and answer is missing, yet modelName is named, because the
  // table lists it first after the valid workspacePath.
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
  for (const auto& c : cases) {
    Reply r = call(c.name, c.args);
    EXPECT_FALSE(r.ok) << c.what;
    // Goes through rejection() instead of reading r.error, so a call that was accepted by mistake
    // prints the value it returned.
    EXPECT_EQ(rejection(r), c.error) << c.what;
    EXPECT_TRUE(r.value.is_null()) << c.what;
  }
  // The same 35-character name is accepted here, so the refusal of its 36-character form above is
  // due to the added letter and not to a limit that is set too low.
  EXPECT_TRUE(call(long_name, {{"taskId", "t"}}).ok);
}

// The counterpart of the rejection cases: each call must pass, and its echo must equal the
// expected object exactly. Optional arguments that were not given appear as "absent", which keeps
// the expected objects complete.
TEST_F(DispatcherTest, DecodesAcceptedShapes) {
  auto progress = channels.handle("progress");
  struct Case {
    const char* what;
    std::string name;
    Json args;
    Json expected;
  };
  // The seed is 2^64 - 1, the top of u64, and must return unchanged; a trip through a double would
  // round it. The terminal_resize case holds both ends of u16, 65535 and 0. A command without
  // arguments accepts an object with unknown keys and even null in place of an object.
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
    // Asserted so that a refused case ends the test with the sentence it was refused with, before
    // its empty value is compared.
    ASSERT_TRUE(r.ok) << c.what << ": " << r.error;
    EXPECT_EQ(r.value, c.expected) << c.what;
  }
  // The run_task, generate_image and vision_chat cases share one handle, and each echo sends one
  // message, so the same channel holds three.
  EXPECT_EQ(channels.channel("progress")->size(), 3u);
}

// The key model_name is not the declared modelName, so the call fails on a missing key although
// its channel handle is good. Since the echo handler sends a message for each channel it is given,
// an empty channel shows that the handler never ran and that decoding sent nothing itself.
TEST_F(DispatcherTest, RejectedCallNeverRunsItsHandlerNorTouchesItsChannel) {
  auto progress = channels.handle("p");
  Reply r =
      call("run_task",
           {{"model_name", "m"}, {"task", "t"}, {"workspacePath", ""}, {"onProgress", progress}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(channels.channel("p")->size(), 0u);
}

TEST(Dispatcher, UnboundCommandIsNotFoundAndBindingIsChecked) {
  Dispatcher d;
  d.bind("list_sessions", [](const Args&) { return Json::array(); });
  d.open();
  // list_projects is in the command table but has no handler yet. The caller gets the same answer
  // as for a name that is not in the table.
  EXPECT_EQ(rejection(d.call_and_wait("list_projects", Json::object())),
            "Command list_projects not found");
  EXPECT_TRUE(d.call_and_wait("list_sessions", Json::object()).ok);
  EXPECT_TRUE(d.is_bound("list_sessions"));
  EXPECT_FALSE(d.is_bound("list_projects"));
  // A second handler for a bound name and a handler for a name outside the table both throw
  // std::logic_error at the bind call, so a wiring mistake shows up there instead of when a page
  // makes the call.
  EXPECT_THROW(d.bind("list_sessions", [](const Args&) { return Json(); }), std::logic_error);
  EXPECT_THROW(d.bind("no_such_command", [](const Args&) { return Json(); }), std::logic_error);
  // Binding later, after open, takes effect for later calls.
  d.bind("list_projects", [](const Args&) { return Json("late"); });
  EXPECT_EQ(d.call_and_wait("list_projects", Json::object()).value, Json("late"));
}

// Covers four ways a handler can fail: Error from a sync command, Error from an async command,
// another standard exception, and a thrown int that is no exception object at all. The text of an
// Error reaches the caller unchanged, while the runtime_error is replaced by a general sentence.
// For the int the test asks just that the call is answered as failed.
TEST(Dispatcher, HandlerFailuresAreAnsweredOnceWithTheirSentence) {
  Dispatcher d;
  d.bind("delete_session", [](const Args&) -> Json { throw Error("Session was not found"); });
  d.bind("warm_model", [](const Args&) -> Json { throw Error("Model server is not running"); });
  d.bind("list_sessions", [](const Args&) -> Json { throw std::runtime_error("disk I/O error"); });
  d.bind("list_projects", [](const Args&) -> Json { throw 42; });
  d.open();
  std::atomic<int> replies{0};
  std::promise<Reply> got;
  // The callback counts each reply but fulfills the promise for the first one alone, because a
  // second set_value would throw inside the callback. A duplicate answer then shows up as a count
  // of 2 at the end of the test.
  d.call("delete_session", {{"id", "x"}}, {}, [&](Reply r) {
    if (++replies == 1) got.set_value(std::move(r));
  });
  EXPECT_EQ(rejection(got.get_future().get()), "Session was not found");
  EXPECT_EQ(rejection(d.call_and_wait("warm_model", {{"modelName", "m"}})),
            "Model server is not running");
  // A fault that is not a sentence reaches the page as one plain sentence; its detail
  // goes to standard error only.
  testing::internal::CaptureStderr();
  EXPECT_EQ(rejection(d.call_and_wait("list_sessions", {})), "Command list_sessions failed unexpectedly");
  // Reads the captured text as soon as call_and_wait returns, so the detail has to be written
  // before the reply is delivered. Reversing those two steps in the dispatcher would make this
  // check fail now and then.
  EXPECT_NE(testing::internal::GetCapturedStderr().find("disk I/O error"), std::string::npos);
  EXPECT_FALSE(d.call_and_wait("list_projects", {}).ok);
  // Waits for outstanding work first, so that a late second reply would already be in the count.
  d.drain();
  EXPECT_EQ(replies.load(), 1);
}

// Queues six calls on a closed gate and expects no answer until open(), then all six in the order
// they were made. The handler returns the id it was given, so the recorded answers show that order
// directly.
TEST(Dispatcher, CallsBeforeOpenWaitAndKeepTheirOrder) {
  Dispatcher d;
  std::mutex mu;
  std::vector<std::string> answered;
  d.bind("delete_session", [](const Args& a) { return Json(a.text("id")); });
  for (int i = 0; i < 5; ++i)
    d.call("delete_session", {{"id", std::to_string(i)}}, {}, [&](Reply r) {
      std::lock_guard<std::mutex> lock(mu);
      answered.push_back(r.value.get<std::string>());
    });
  // An unknown name waits its turn like the others: its refusal must come after "4" and not
  // overtake the held calls by being answered at once.
  d.call("run_taskx", {}, {}, [&](Reply r) {
    std::lock_guard<std::mutex> lock(mu);
    answered.push_back(r.error);
  });
  // This drain has to return although six calls are being held. If held calls counted as running
  // work, the test would block here, because open() comes later.
  d.drain();  // nothing has passed the gate yet
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_TRUE(answered.empty());
  }
  d.open();
  // All six callbacks must be over when this returns. They use mu and answered, which are declared
  // after the dispatcher and so are destroyed before it.
  d.drain();
  // Taken after the drain on purpose. The callbacks lock the same mutex, so holding it during the
  // drain would stop them from finishing and the drain from returning.
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(answered,
            (std::vector<std::string>{"0", "1", "2", "3", "4", "Command run_taskx not found"}));
}

// The gate is never opened here, so the call is still held when the dispatcher is destroyed. Its
// callback must run all the same, with a failed reply, or a caller waiting for an answer would
// wait forever.
TEST(Dispatcher, HeldCallsAreAnsweredWhenTheDispatcherGoesAway) {
  // Lives outside the inner block because the callback writes to it during the dispatcher's
  // destruction. It is read without a lock, which relies on the destructor having run the callback
  // before it returns.
  std::optional<Reply> got;
  {
    Dispatcher d;
    d.call("list_sessions", {}, {}, [&](Reply r) { got = std::move(r); });
  }
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->ok);
}

// One handler keeps making nested calls while the main thread destroys the dispatcher. The
// destructor must refuse new calls first and then wait for the running handler: waiting without
// refusing would keep this loop going until its deadline.
TEST(Dispatcher, DestructionWaitsForRunningCallsAndRefusesNewOnes) {
  auto d = std::make_unique<Dispatcher>();
  // The handler cannot go through d itself, because unique_ptr::reset stores null before it
  // deletes the object, and that happens on another thread.
  Dispatcher* raw = d.get();  // the handler keeps reaching it while it is destroyed
  std::promise<void> started;
  std::string last_inner;
  d->bind("list_sessions", [](const Args&) { return Json::array(); });
  d->bind("warm_model", [&](const Args&) {
    started.set_value();
    // Keeps calling until the dispatcher starts going away and refuses the call.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    // The 30 second limit keeps a missing refusal from hanging the test. The loop would then end
    // with last_inner still empty, and the final comparison would fail.
    while (std::chrono::steady_clock::now() < deadline) {
      // warm_model is an async command and list_sessions a sync one, so this handler does not
      // occupy the serial worker that has to run the call it is waiting for.
      Reply r = raw->call_and_wait("list_sessions", Json::object());
      if (!r.ok) {
        last_inner = r.error;
        break;
      }
      std::this_thread::sleep_for(1ms);
    }
    return Json("finished");
  });
  d->open();
  std::optional<Reply> outer;
  d->call("warm_model", {{"modelName", "m"}}, {}, [&](Reply r) { outer = std::move(r); });
  // Makes sure the handler is running before destruction starts. Without this wait, reset() could
  // come first, and the call might be refused instead of finished.
  started.get_future().wait();
  d.reset();
  // No lock is needed to read outer and last_inner: reset() returns after the handler and its
  // callback have ended. The running call still delivers its own value, while the nested one got
  // the refusal.
  ASSERT_TRUE(outer.has_value());
  EXPECT_EQ(outer->value, Json("finished"));
  EXPECT_EQ(last_inner, "The application is shutting down");
}

// Quitting: every running call sees its cancel (through Args and as the thread's
// current token), new calls are refused, and the wait for stragglers is bounded.
TEST(Dispatcher, ShutdownCancelsRunningCallsAndWaitsABoundedTime) {
  Dispatcher d;
  std::atomic<int> started{0};
  std::atomic<bool> release_stubborn{false};
  std::atomic<bool> saw_current{false};
  d.bind("warm_model", [&](const Args& a) -> Json {
    // Checks that the token is not null as well as equal, because two missing tokens would also
    // compare equal.
    saw_current = cancel::current() == a.cancel_token() && a.cancel_token() != nullptr;
    ++started;
    while (!a.cancelled()) std::this_thread::sleep_for(1ms);
    // The handler leaves its loop by throwing, and that text becomes the reply. Shutdown does not
    // put a sentence of its own in place of what a canceled call answers.
    throw Error("Warm-up canceled");
  });
  // A sync command, while warm_model is async, so the two handlers can run at the same time. This
  // one keeps going until the test releases it, which forces the first shutdown to run out of
  // time.
  d.bind("delete_session", [&](const Args&) {
    ++started;
    while (!release_stubborn) std::this_thread::sleep_for(1ms);  // ignores its cancel
    return Json(nullptr);
  });
  d.open();
  std::promise<Reply> cooperative;
  d.call("warm_model", {{"modelName", "m"}}, {}, [&](Reply r) { cooperative.set_value(std::move(r)); });
  std::promise<Reply> stubborn;
  d.call("delete_session", {{"id", "x"}}, {}, [&](Reply r) { stubborn.set_value(std::move(r)); });
  while (started < 2) std::this_thread::sleep_for(1ms);

  auto begun = std::chrono::steady_clock::now();
  // False means that a call was still running when the 300 ms ended. The elapsed time checked next
  // must be at least the full wait, so shutdown may not give up early because one of the two calls
  // has finished.
  EXPECT_FALSE(d.shutdown(300ms));
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 300ms);
  EXPECT_EQ(rejection(cooperative.get_future().get()), "Warm-up canceled");
  EXPECT_TRUE(saw_current);
  // list_sessions has no handler in this test, yet the answer is about shutting down and not
  // "Command list_sessions not found". The shutdown check therefore comes before the lookup.
  EXPECT_EQ(rejection(d.call_and_wait("list_sessions", {})), "The application is shutting down");

  // The release has to come before the test ends, because destroying the dispatcher waits for
  // running calls. Shutdown can be called again, and returns true this time because the last
  // handler finishes within the 5 seconds.
  release_stubborn = true;
  EXPECT_TRUE(d.shutdown(5s));
  // A call that ignored its cancel still delivers its own result, here a null value, even though
  // the first shutdown had stopped waiting for it.
  EXPECT_EQ(rejection(stubborn.get_future().get()), "ok: null");
}

// Sync calls answer in submission order and never overlap; async calls run beside
// them and beside each other.
TEST(Dispatcher, SyncCallsAreSerialWhileAsyncCallsOverlap) {
  Dispatcher d;
  std::mutex mu;
  std::condition_variable cv;
  // async_running, sync_released and order are guarded by mu. The sync counters are atomic
  // instead, because the sync handler changes them without holding the mutex.
  int async_running = 0;
  bool sync_released = false;
  std::atomic<int> sync_running{0}, sync_max{0};
  std::vector<std::string> order;

  auto record = [&](std::string s) {
    std::lock_guard<std::mutex> lock(mu);
    order.push_back(std::move(s));
  };
  d.bind("delete_session", [&](const Args& a) {
    // Counts the sync handlers inside at this moment and keeps the highest number seen. A final
    // maximum of 1 means that no two of them overlapped.
    int now = ++sync_running;
    sync_max = std::max(sync_max.load(), now);
    if (a.text("id") == "blocker") {
      // Held until both async calls have answered: a sync call never holds up the pool.
      std::unique_lock<std::mutex> lock(mu);
      // Waiting gives up mu, so the async handlers, which need the same mutex, can get on. The
      // time limit lets the test fail instead of hanging if the release never comes.
      cv.wait_for(lock, 30s, [&] { return sync_released; });
    }
    --sync_running;
    return Json(a.text("id"));
  });
  // Each of two async calls waits until the other one is running too.
  d.bind("warm_model", [&](const Args&) {
    std::unique_lock<std::mutex> lock(mu);
    // Each handler raises the count before it waits, and nobody lowers it again, so the first one
    // still sees 2 if the second has already left. With a single async thread the first would wait
    // out its 30 seconds and answer false.
    ++async_running;
    // Wakes all waiters because the sync blocker sleeps on the same condition variable. Waking
    // just one could pick the blocker, whose condition is still false, and leave the other async
    // handler asleep.
    cv.notify_all();
    return Json(cv.wait_for(lock, 30s, [&] { return async_running >= 2; }));
  });
  d.open();

  std::vector<std::future<Reply>> async_replies;
  auto call = [&](const std::string& name, Json args) {
    // Held through a shared pointer so that the promise lives as long as the callback, which runs
    // after this lambda has returned. The name is captured by value for the same reason.
    auto p = std::make_shared<std::promise<Reply>>();
    auto f = p->get_future();
    d.call(name, std::move(args), {}, [p, &record, name](Reply r) {
      // Records the answer before fulfilling the promise, so once a future is ready its entry is
      // already in the list. Async answers are booleans and get a fixed mark, since reading them
      // as text would fail.
      record(name == "warm_model" ? "async" : r.value.get<std::string>());
      p->set_value(std::move(r));
    });
    return f;
  };
  std::vector<std::future<Reply>> sync_replies;
  // The blocker goes in first, twenty sync calls line up behind it, and the two async calls are
  // submitted last. They can be answered first only by overtaking all 21 earlier calls.
  sync_replies.push_back(call("delete_session", {{"id", "blocker"}}));
  for (int i = 0; i < 20; ++i)
    sync_replies.push_back(call("delete_session", {{"id", std::to_string(i)}}));
  async_replies.push_back(call("warm_model", {{"modelName", "a"}}));
  async_replies.push_back(call("warm_model", {{"modelName", "b"}}));

  // A true value means that each async handler saw the other one running. These futures are
  // collected before the blocker is released, so the async calls cannot depend on the serial queue
  // moving.
  for (auto& f : async_replies) EXPECT_EQ(f.get().value, Json(true));
  {
    // The flag is changed under the mutex so that the blocker cannot test it, find it false and
    // fall asleep just as the notification goes by.
    std::lock_guard<std::mutex> lock(mu);
    sync_released = true;
  }
  cv.notify_all();
  for (auto& f : sync_replies) EXPECT_TRUE(f.get().ok);
  d.drain();
  EXPECT_EQ(sync_max.load(), 1);
  std::vector<std::string> sync_order;
  for (const auto& s : order)
    if (s != "async") sync_order.push_back(s);
  ASSERT_EQ(sync_order.size(), 21u);
  EXPECT_EQ(sync_order.front(), "blocker");
  // The blocker takes index 0, so call i is found at i + 1: "0" at index 1 and "19" at index 20.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(sync_order[i + 1], std::to_string(i));
  // Both async answers came while the blocker still held the serial worker.
  EXPECT_EQ(order[0], "async");
  EXPECT_EQ(order[1], "async");
}

// The argument has the wrong kind, so the handler does not run, and the refusal still has to
// arrive the way an async answer would, on another thread.
TEST(Dispatcher, AsyncCommandRejectsABadArgumentFromItsTask) {
  Dispatcher d;
  d.bind("warm_model", [](const Args&) { return Json(nullptr); });
  d.open();
  std::promise<std::thread::id> where;
  std::promise<std::string> what;
  d.call("warm_model", {{"modelName", 1}}, {}, [&](Reply r) {
    where.set_value(std::this_thread::get_id());
    what.set_value(r.error);
  });
  EXPECT_EQ(what.get_future().get(),
            "invalid args `modelName` for command `warm_model`: invalid type: integer `1`, "
            "expected a string");
  // The thread id was set before the error text, so it is ready by now. An id other than the
  // test's own shows that the callback was not run from inside call(), where a caller holding a
  // lock could be surprised by it.
  EXPECT_NE(where.get_future().get(), std::this_thread::get_id());
}

TEST(Dispatcher, OneChannelKeepsEachSendersOrderUnderEightThreads) {
  Dispatcher d;
  test::FakeChannels channels;
  d.bind("pull_model", [](const Args& a) {
    // Each sender thread captures its own copy of ch, and t by value, because the loop changes t
    // while earlier threads are still starting.
    auto ch = a.channel("onProgress");
    std::vector<std::thread> senders;
    for (int t = 0; t < 8; ++t)
      senders.emplace_back([ch, t] {
        for (int i = 0; i < 500; ++i) ch->send(Json{{"t", t}, {"i", i}});
      });
    // Joining before the handler returns puts all the sends ahead of the reply, so the test can
    // read the full list once call_and_wait is back. Destroying a std::thread that was not joined
    // would also end the program.
    for (auto& s : senders) s.join();
    return Json(nullptr);
  });
  d.open();
  Reply r = d.call_and_wait(
      "pull_model", {{"modelName", "m"}, {"onProgress", channels.handle("p")}}, channels.opener());
  ASSERT_TRUE(r.ok) << r.error;
  auto values = channels.channel("p")->values();
  ASSERT_EQ(values.size(), 8u * 500u);
  // Holds the number expected next from each sender. Messages of different senders may mix freely:
  // sender 0 sending 0, then sender 3 sending 0, then sender 0 sending 1 passes, while 1 before 0
  // from the same sender fails.
  std::vector<int> next(8, 0);
  for (const auto& v : values) {
    int t = v["t"].get<int>();
    EXPECT_EQ(v["i"].get<int>(), next[t]);
    // Continues from the number actually seen instead of adding one to the expected value, so one
    // lost message gives one failure and not one for each message after it.
    next[t] = v["i"].get<int>() + 1;
  }
}

// Both commands are sync and share the serial worker. If the inner call were queued, the outer
// handler would wait for a worker that it occupies itself, so a nested sync call has to run
// directly on the same thread.
TEST(Dispatcher, NestedSyncCallRunsInPlaceAndEventsReachTheSink) {
  Dispatcher d;
  auto sink = std::make_shared<test::RecordingEventSink>();
  d.set_event_sink(sink);
  d.bind("list_sessions", [](const Args&) { return Json::array({"s"}); });
  d.bind("list_projects", [&d](const Args&) {
    // The handler fetches the sink from the dispatcher at the time of the call, so the sink has to
    // be set before the command runs, as it is above.
    d.event_sink()->emit("terminal://data", {{"id", "t"}});
    return d.call_and_wait("list_sessions", Json::object()).value;
  });
  d.open();
  EXPECT_EQ(d.call_and_wait("list_projects", {}).value, Json::array({"s"}));
  // Exactly one event must arrive. The size is asserted because the next line reads the first
  // entry.
  ASSERT_EQ(sink->events().size(), 1u);
  EXPECT_EQ(sink->events()[0].first, "terminal://data");
}

}  // namespace
}  // namespace bv::ipc
