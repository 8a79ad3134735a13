// Setup detection over the strict local services on the fixed ports (in
// the test's private network namespace) and real small programs in a
// scratch home folder and PATH.
#include "platform/setup/setup_detection.h"

#include "common/json/json.h"
#include "platform/loopback/tests/support/scripted_local_service.h"
#include "platform/setup/tests/support/setup_test_support.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <fstream>
#include <regex>

namespace brackmoor::platform {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using testing::json_reply;
using testing::kOllamaPort;
using testing::kZeredazadPort;
using testing::ReceivedRequest;
using testing::ScriptedLocalService;
using testing::ScriptedReply;

// The credential that context() hands to detection and that the scripted Zeredazad service
// expects. Both sides have to use the same value, or the service refuses the request and the entry
// reads as not found.
constexpr const char* kBearer = "tessaril-harbor";

// What the first-run setup shows with a local Ollama holding one
// model, nothing on Zeredazad's port and no program installed.
constexpr const char* kOllamaAlone =
    R"([{"id":"zeredazad","name":"Zeredazad","status":"not-found","available":false,"preferredModelId":null,)"
    R"("loadedModelId":null,"description":"Start Zeredazad and load a model. Its default local service is on port )"
    R"(10100; Windows uses WSL."},{"id":"ollama","name":"Ollama","status":"ready","available":true,)"
    R"("url":"http://127.0.0.1:11434","models":[{"name":"llama3:8b"}],"preferredModelId":"llama3:8b",)"
    R"("loadedModelId":null,"description":"Found 1 installed model. Connect to confirm chat capabilities."},)"
    R"({"id":"codex","name":"Codex App Server","status":"not-found","available":false,"preferredModelId":null,)"
    R"("loadedModelId":null,"description":"No installed Codex CLI was found. Install it or choose its executable )"
    R"(path."},{"id":"claude-code","name":"Claude Code","status":"not-found","available":false,)"
    R"("preferredModelId":null,"loadedModelId":null,"description":"No installed Claude Code CLI was found. Install )"
    R"(it or choose its executable path."}])";

// Plays an Ollama with fixed answers for the two paths detection asks for, and 404 for others.
// Both texts are moved into the returned function, so it stays valid after this call and can
// answer repeatedly. The default ps text means that no model is loaded.
ScriptedLocalService::Answer ollama_answers(std::string tags, std::string ps = R"({"models":[]})") {
  return [tags = std::move(tags), ps = std::move(ps)](const ReceivedRequest& request) {
    if (request.path == "/api/tags") return json_reply(tags);
    if (request.path == "/api/ps") return json_reply(ps);
    return testing::status_reply("404 Not Found", "{}");
  };
}

// Comparing the written JSON instead of single fields also pins the order of the members and which
// of them are left out.
std::string text_of(const Recommendation& recommendation) {
  return common::json::to_string(serialize_recommendation(recommendation));
}

// Every test starts from an empty home and an empty PATH folder, adds its programs and services,
// then runs detection through detect() or the two narrower helpers built on it. Services have to
// be up before that call, because detection asks the fixed ports while it runs.
class SetupDetectionTest : public testing::SetupTest {
 protected:
  void SetUp() override {
    // The machine's own programs at the one fixed folder would answer for
    // the scratch ones: inside the test's mount namespace an empty folder
    // takes its place.
    for (const char* name : {"/usr/local/bin/codex", "/usr/local/bin/claude"}) {
      // The mount is made only where a program is really installed, so other machines run these
      // tests without needing the right to mount.
      if (!fs::exists(name)) continue;
      if (::mount("tmpfs", "/usr/local/bin", "tmpfs", 0, "mode=0755") != 0) {
        // A skip in SetUp also keeps the test body from running, so an installed program cannot
        // turn into a misleading failure.
        GTEST_SKIP() << name << " is installed on this machine";
      }
      // Both names lie in the same folder, so one mount hides them both.
      break;
    }
    fs::create_directories(at("home"));
    fs::create_directories(at("path"));
  }

  // Returns a new value on each call, with no providers set, so what one test case changes does
  // not reach the next.
  SetupContext context() const {
    SetupContext context;
    context.home = at("home");
    context.path = at("path").string();
    context.local_service_bearer = kBearer;
    return context;
  }

  // Runs detection to its end on the calling thread's behalf and hands back the result. The
  // default cancel flag is made anew for each call, so a flag set in one run cannot stop another.
  OperationResult<SetupDiscovery> detect(SetupContext setup, std::chrono::milliseconds limit = kSetupProbeLimit,
                                         CancelFlag cancel = new_cancel_flag()) {
    return run(detect_local_setup(std::move(setup), limit, std::move(cancel)));
  }

  std::vector<Recommendation> recommendations(SetupContext setup) {
    auto discovery = detect(std::move(setup));
    if (!discovery) {
      // ASSERT macros need a function returning void, so the failure is recorded here and an empty
      // list returned. Callers therefore check for four entries before they index into the list.
      ADD_FAILURE() << operation_error_text(discovery.error());
      return {};
    }
    return discovery->recommendations;
  }

  // Gives nothing when no entry has the id or when detection failed, so callers assert on the
  // result before reading it.
  std::optional<Recommendation> one(std::string_view id, SetupContext setup) {
    for (auto& recommendation : recommendations(std::move(setup))) {
      if (recommendation.id == id) return recommendation;
    }
    return std::nullopt;
  }
};

TEST_F(SetupDetectionTest, AnOllamaAloneAsTheSetupScreenShowsIt) {
  ScriptedLocalService ollama(kOllamaPort, ollama_answers(R"({"models":[{"name":"llama3:8b"}]})"));
  auto discovery = detect(context());
  ASSERT_TRUE(discovery.has_value());
  const auto written = serialize_setup_discovery(*discovery);
  // The entries come in a fixed order, Zeredazad, Ollama, Codex, Claude Code, and other tests rely
  // on it when they use the indexes 0 to 3.
  EXPECT_EQ(common::json::to_string(written.at("recommendations")), kOllamaAlone);
  EXPECT_EQ(written.at("scope").as_string(),
            "Read-only local discovery; account authentication and inference are not tested.");
  // The fraction is optional and has to end in a digit other than zero: "00.25Z" matches,
  // "00.250Z" and "00.Z" do not.
  EXPECT_TRUE(std::regex_match(std::string(written.at("checkedAt").as_string()),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?Z)")));
  // Exactly one request for the installed models, then one for the loaded ones; a retry or a
  // further probe would show up here.
  ASSERT_EQ(ollama.requests().size(), 2u);
  EXPECT_EQ(ollama.requests()[0].path, "/api/tags");
  EXPECT_EQ(ollama.requests()[1].path, "/api/ps");
  EXPECT_TRUE(ollama.violations().empty());
}

TEST_F(SetupDetectionTest, AnOllamaWithoutBoundedFramingIsNotFound) {
  // The reply has neither Content-Length nor chunked encoding, so only the closing of the
  // connection would end its body. Despite status 200 and valid JSON, detection treats this as no
  // answer.
  ScriptedLocalService ollama(kOllamaPort, [](const ReceivedRequest&) {
    ScriptedReply reply;
    reply.pieces = {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"models\":[]}"};
    return reply;
  });
  auto found = recommendations(context());
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(text_of(found[1]),
            R"({"id":"ollama","name":"Ollama","status":"not-found","available":false,"url":"http://127.0.0.1:11434",)"
            R"("models":[],"preferredModelId":null,"loadedModelId":null,"description":"No Ollama server responded at )"
            R"(127.0.0.1:11434. Start Ollama or configure a connection manually."})");
  // One unusable service leaves the run successful and the other three entries as they would be
  // without it.
  EXPECT_EQ(found[0].status, RecommendationStatus::NotFound);
  EXPECT_EQ(found[2].status, RecommendationStatus::NotFound);
  EXPECT_EQ(found[3].status, RecommendationStatus::NotFound);
}

TEST_F(SetupDetectionTest, ZeredazadModels) {
  std::string many = R"({"data":[)";
  // The comma goes before each entry but the first. 250 entries are more than the 200 that
  // detection counts.
  for (int i = 0; i < 250; ++i) many += (i ? "," : "") + std::string(R"({"id":"m)") + std::to_string(i) + "\"}";
  many += "]}";
  // The bearer here is the one detection sends; the service expects kBearer in every case, so any
  // other text makes it refuse.
  struct Case {
    std::string name;
    std::string answer;
    std::vector<ProviderSummary> providers;
    std::string bearer;
    std::string expected;
  };
  // The members shared by the cases in which the service answered. The refused cases have neither
  // "url" nor "modelCount", so they don't use it.
  const std::string running = R"("url":"http://127.0.0.1:10100/inference/v1","preferredModelId":null,)"
                              R"("loadedModelId":null,)";
  // Only entries with a text as "id" count, so {"name":"a"}, {"id":7} and "m" give 0 and the
  // status needs-model. An answer of another shape also counts as 0 models from a running service.
  // A matching provider changes just the status to configured: "available" and the description
  // still tell what the probe found, even after a refusal.
  const std::vector<Case> cases = {
      {"250 models",
       many,
       {},
       kBearer,
       R"({"id":"zeredazad","name":"Zeredazad","status":"ready","available":true,)" + running +
           R"("modelCount":200,"description":"Zeredazad’s local inference service is ready. Connect your installed )"
           R"(models."})"},
      {"ids that are not texts",
       R"({"data":[{"name":"a"},{"id":7},"m"]})",
       {},
       kBearer,
       R"({"id":"zeredazad","name":"Zeredazad","status":"needs-model","available":true,)" + running +
           R"("modelCount":0,"description":"Zeredazad is running. Use zeredazad setup to install and load a model )"
           R"(first."})"},
      {"an answer that is not an object",
       R"([{"id":"m"}])",
       {},
       kBearer,
       R"({"id":"zeredazad","name":"Zeredazad","status":"needs-model","available":true,)" + running +
           R"("modelCount":0,"description":"Zeredazad is running. Use zeredazad setup to install and load a model )"
           R"(first."})"},
      {"configured by protocol",
       R"({"data":[]})",
       {{"openai", "zeredazad", std::nullopt, std::nullopt}},
       kBearer,
       R"({"id":"zeredazad","name":"Zeredazad","status":"configured","available":true,)" + running +
           R"("modelCount":0,"description":"Zeredazad is running. Use zeredazad setup to install and load a model )"
           R"(first."})"},
      {"another credential",
       many,
       {},
       "wrong-bearer",
       R"({"id":"zeredazad","name":"Zeredazad","status":"not-found","available":false,"preferredModelId":null,)"
       R"("loadedModelId":null,"description":"Start Zeredazad and load a model. Its default local service is on )"
       R"(port 10100; Windows uses WSL."})"},
      {"configured but refused",
       many,
       {{"zeredazad", std::nullopt, std::nullopt, std::nullopt}},
       "wrong-bearer",
       R"({"id":"zeredazad","name":"Zeredazad","status":"configured","available":false,"preferredModelId":null,)"
       R"("loadedModelId":null,"description":"Start Zeredazad and load a model. Its default local service is on )"
       R"(port 10100; Windows uses WSL."})"},
  };
  for (const auto& zeredazad_case : cases) {
    SCOPED_TRACE(zeredazad_case.name);
    // Built anew in each pass and destroyed at its end, which frees the fixed port for the next
    // case. The answer refers to the current case, which outlives the service.
    ScriptedLocalService zeredazad(
        kZeredazadPort, [&](const ReceivedRequest&) { return json_reply(zeredazad_case.answer); }, kBearer);
    auto setup = context();
    setup.providers = zeredazad_case.providers;
    setup.local_service_bearer = zeredazad_case.bearer;
    auto found = one("zeredazad", setup);
    ASSERT_TRUE(found);
    EXPECT_EQ(text_of(*found), zeredazad_case.expected);
    EXPECT_TRUE(zeredazad.violations().empty());
  }
}

TEST_F(SetupDetectionTest, OllamaModels) {
  // One character more than the longest name accepted, which is 300.
  const std::string name301(301, 'n');
  std::string many = R"({"models":[)";
  for (int i = 0; i < 250; ++i) many += (i ? "," : "") + std::string(R"({"name":"m)") + std::to_string(i) + "\"}";
  many += "]}";
  // "models" is the expected JSON text of the kept entries, which shows that they are passed on
  // whole and not cut down to their names.
  struct Case {
    std::string name;
    ScriptedLocalService::Answer answer;
    std::vector<ProviderSummary> providers;
    RecommendationStatus status;
    std::optional<std::string> preferred;
    std::optional<std::string> loaded;
    std::string models;
    std::string description;
  };
  const std::string three = R"({"models":[{"name":"a:1"},{"name":"b:2"},{"name":"c:3"}]})";
  // The list of installed models succeeds and the list of loaded ones fails, to show that the
  // second request only refines the result: the entry stays ready and the first installed model is
  // preferred.
  auto ps_fails = [three](const ReceivedRequest& request) {
    if (request.path == "/api/tags") return json_reply(three);
    return testing::status_reply("500 Internal Server Error", "{}");
  };
  // A loaded model counts only if it is installed: "x:9" is passed over and "b:2" is taken, though
  // its entry uses "model" instead of "name". An entry whose "name" is 7 is dropped without
  // falling back to its "model". A cloud Ollama provider doesn't make the local server configured,
  // but a later provider with the protocol "ollama" and no location does, even when no model is
  // installed.
  const std::vector<Case> cases = {
      {"three models and a failing ps",
       ps_fails,
       {},
       RecommendationStatus::Ready,
       "a:1",
       std::nullopt,
       R"([{"name":"a:1"},{"name":"b:2"},{"name":"c:3"}])",
       "Found 3 installed models. Connect to confirm chat capabilities."},
      {"a running model that is installed",
       ollama_answers(three, R"({"models":[{"name":"x:9"},{"model":"b:2","size_vram":1}]})"),
       {},
       RecommendationStatus::Ready,
       "b:2",
       "b:2",
       R"([{"name":"a:1"},{"name":"b:2"},{"name":"c:3"}])",
       "Found 3 installed models; a currently loaded model is preferred. Connect to confirm chat capabilities."},
      {"names that do not count",
       ollama_answers(R"({"models":[{"name":7,"model":"x"},{"model":"kept","digest":"d"},{"name":")" + name301 +
                      R"("},"text",{"name":"last"}]})"),
       {},
       RecommendationStatus::Ready,
       "kept",
       std::nullopt,
       R"([{"model":"kept","digest":"d"},{"name":"last"}])",
       "Found 2 installed models. Connect to confirm chat capabilities."},
      {"no models",
       ollama_answers(R"({"models":[]})"),
       {},
       RecommendationStatus::NeedsModel,
       std::nullopt,
       std::nullopt,
       "[]",
       "Ollama is running, but no models were found. Install a model in Ollama, then scan again."},
      {"no models array",
       ollama_answers(R"({"tags":[]})"),
       {},
       RecommendationStatus::NeedsModel,
       std::nullopt,
       std::nullopt,
       "[]",
       "Ollama is running, but no models were found. Install a model in Ollama, then scan again."},
      {"a cloud Ollama provider",
       ollama_answers(three),
       {{"ollama", std::nullopt, "cloud", std::nullopt}},
       RecommendationStatus::Ready,
       "a:1",
       std::nullopt,
       R"([{"name":"a:1"},{"name":"b:2"},{"name":"c:3"}])",
       "Found 3 installed models. Connect to confirm chat capabilities."},
      {"a local Ollama provider after a cloud one",
       ollama_answers(R"({"models":[]})"),
       {{"ollama", std::nullopt, "cloud", std::nullopt}, {"custom", "ollama", std::nullopt, std::nullopt}},
       RecommendationStatus::Configured,
       std::nullopt,
       std::nullopt,
       "[]",
       "Ollama is already configured. Its default local server is available."},
  };
  for (const auto& ollama_case : cases) {
    SCOPED_TRACE(ollama_case.name);
    ScriptedLocalService ollama(kOllamaPort, ollama_case.answer);
    auto setup = context();
    setup.providers = ollama_case.providers;
    auto found = one("ollama", setup);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->status, ollama_case.status);
    // Holds in every case, also without models: a server that answers is available, and the status
    // tells what it lacks.
    EXPECT_TRUE(found->available);
    EXPECT_EQ(found->preferred_model_id, ollama_case.preferred);
    EXPECT_EQ(found->loaded_model_id, ollama_case.loaded);
    ASSERT_TRUE(found->models);
    EXPECT_EQ(common::json::to_string(*found->models), ollama_case.models);
    EXPECT_EQ(found->description, ollama_case.description);
  }
  // The services of the loop are gone by now, so the port can be bound again. The 250 models are
  // cut to 200 in the list as well as in the description's count.
  ScriptedLocalService ollama(kOllamaPort, ollama_answers(many));
  auto found = one("ollama", context());
  ASSERT_TRUE(found && found->models);
  EXPECT_EQ(found->models->size(), 200u);
  EXPECT_EQ(found->description, "Found 200 installed models. Connect to confirm chat capabilities.");
}

TEST_F(SetupDetectionTest, InstalledPrograms) {
  // One program lies in the home folder and the other in PATH, so both places are covered in a
  // single run.
  const auto claude = program("home/.local/bin/claude", "echo '2.0.14 (Claude Code)'");
  const auto codex = program("path/codex", "echo 'codex-cli 0.46.0'");
  auto found = recommendations(context());
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(text_of(found[2]),
            R"({"id":"codex","name":"Codex App Server","status":"ready","available":true,"preferredModelId":null,)"
            R"("loadedModelId":null,"executable":")" +
                codex.string() +
                R"(","version":"codex-cli 0.46.0","description":"Installed Codex CLI found. Configure App Server, )"
                R"(then complete Codex’s own sign-in if needed. Account access has not been checked."})");
  // The text holds a bracket followed by a quote after "Claude Code", which would end a plain raw
  // string; the x delimiter prevents that.
  EXPECT_EQ(text_of(found[3]),
            R"({"id":"claude-code","name":"Claude Code","status":"ready","available":true,"preferredModelId":null,)"
            R"("loadedModelId":null,"executable":")" +
                claude.string() +
                R"x(","version":"2.0.14 (Claude Code)","description":"Installed Claude Code found. Set it up as a )x"
                R"(chat provider; sign-in stays in the installed CLI."})");
  // Configured providers keep the program's facts under "configured".
  auto setup = context();
  // This switch alone makes Claude Code configured, with no provider entry for it, whereas Codex
  // becomes configured through a provider's id.
  setup.native_claude_enabled = true;
  setup.providers = {{"codex", std::nullopt, std::nullopt, std::nullopt}};
  auto configured = recommendations(setup);
  ASSERT_EQ(configured.size(), 4u);
  EXPECT_EQ(configured[2].status, RecommendationStatus::Configured);
  EXPECT_EQ(configured[3].status, RecommendationStatus::Configured);
  EXPECT_EQ(configured[3].executable, claude.string());
}

TEST_F(SetupDetectionTest, VersionTextsThatAreNotAccepted) {
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::string> version;  ///< nothing when the program is skipped
  };
  // Long enough for the whole output to pass the 160 characters that are kept of a version text.
  const std::string long_tail(200, 'x');
  // The escape byte is removed but "[1m" stays in front, so the text no longer starts with a
  // version. Right output doesn't help a program that exits with 2. In the long case the cut comes
  // before the trimming: two spaces and the 21 characters up to the tail use 23 of the 160, so 137
  // x remain. Of the third part only the first character has to be a digit, so "3-beta" passes.
  const std::vector<Case> cases = {
      {"colour codes before the version", "printf '\\033[1m2.0.14 (Claude Code)\\033[0m\\n'", std::nullopt},
      {"a two-part version", "echo '2.0 (Claude Code)'", std::nullopt},
      {"a version starting with v", "echo 'v2.0.14 (Claude Code)'", std::nullopt},
      {"without the program's name", "echo '2.0.14 (claude)'", std::nullopt},
      {"exit 2", "echo '2.0.14 (Claude Code)'; exit 2", std::nullopt},
      {"white space and a long tail", "echo '  2.0.14 (Claude Code) " + long_tail + "'",
       "2.0.14 (Claude Code) " + long_tail.substr(0, 160 - 23)},
      {"a third part with letters", "printf '1.2.3-beta Claude Code\\n'", "1.2.3-beta Claude Code"},
  };
  for (const auto& version_case : cases) {
    SCOPED_TRACE(version_case.name);
    // Each pass writes over the same file, so this is the only Claude Code program that detection
    // can find.
    program("home/.local/bin/claude", version_case.body);
    auto found = one("claude-code", context());
    ASSERT_TRUE(found);
    if (version_case.version) {
      EXPECT_EQ(found->status, RecommendationStatus::Ready);
      EXPECT_EQ(found->version, version_case.version);
    } else {
      EXPECT_EQ(found->status, RecommendationStatus::NotFound);
      EXPECT_FALSE(found->executable);
      EXPECT_EQ(found->description,
                "No installed Claude Code CLI was found. Install it or choose its executable path.");
    }
  }
}

TEST_F(SetupDetectionTest, CandidatesAreTriedInTurnFourAtMost) {
  // A failing program first, then an accepted one further down PATH.
  const std::string failing = "echo run >> " + at("runs").string() + "; echo 'codex-cli 0.46.0'; exit 2";
  program("path/codex", failing);
  program("path2/codex", "echo 'codex-cli 0.47.0'");
  auto setup = context();
  // PATH order decides: the failing copy in "path" comes up first, and detection has to go on to
  // "path2" to report 0.47.0.
  setup.path = at("path").string() + ":" + at("path2").string();
  auto found = one("codex", setup);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->version, "codex-cli 0.47.0");

  // Four failing programs: the fifth, acceptable, is never run.
  setup.path.clear();
  // Each copy has a folder of its own, which makes four different paths; the same path listed four
  // times would be run just once. The colon after each folder joins it to the next and finally to
  // "good".
  for (int i = 1; i <= 4; ++i) {
    program("fail" + std::to_string(i) + "/codex", failing);
    setup.path += at("fail" + std::to_string(i)).string() + ":";
  }
  program("good/codex", "echo 'codex-cli 0.47.0'");
  setup.path += at("good").string();
  // Matches by protocol and names no command, so the list of candidates stays as PATH gives it.
  // The entry is then configured but not available, with a description of its own instead of the
  // usual advice to install.
  setup.providers = {{"custom", "codex", std::nullopt, std::nullopt}};
  found = one("codex", setup);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->status, RecommendationStatus::Configured);
  EXPECT_FALSE(found->available);
  EXPECT_EQ(found->description, "Codex is already configured, but its CLI was not available during this scan.");
}

TEST_F(SetupDetectionTest, TheSameProgramRunsOnce) {
  // The exit code 2 matters: after an accepted program the search would stop, and one run would
  // prove nothing about copies. As it fails, detection goes on through the remaining candidates.
  const auto claude =
      program("home/.local/bin/claude", "echo run >> " + at("runs").string() + "; echo '2.0.14 (Claude Code)'; exit 2");
  auto setup = context();
  // The same program is reachable in four ways: as the provider's command, through the home
  // folder, and through PATH with and without a slash at the end.
  setup.path = at("home/.local/bin").string() + ":" + at("home/.local/bin/").string();
  setup.providers = {{"claude-code", std::nullopt, std::nullopt, claude}};
  auto found = one("claude-code", setup);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->status, RecommendationStatus::Configured);
  std::ifstream runs(at("runs"));
  const std::string text((std::istreambuf_iterator<char>(runs)), std::istreambuf_iterator<char>());
  // One line means exactly one run; an empty text would mean that the program was never started.
  EXPECT_EQ(text, "run\n");
}

TEST_F(SetupDetectionTest, TheRunLimitDiscardsEveryProbe) {
  // Ollama answers at once; four Claude Code candidates hang, each for the
  // whole probe limit, so the run limit passes first.
  ScriptedLocalService ollama(kOllamaPort, ollama_answers(R"({"models":[{"name":"llama3:8b"}]})"));
  // The shell writes its own process id, and exec then puts sleep in its place under the same id.
  // The number in the file is therefore that of the process that hangs, with no child left out of
  // sight.
  const std::string hang = "echo $$ >> " + at("pids").string() + "; exec sleep 1000";
  program("home/.local/bin/claude", hang);
  program("home/.claude/local/claude", hang);
  program("path/claude", hang);
  program("path2/claude", hang);
  auto setup = context();
  setup.path = at("path").string() + ":" + at("path2").string();
  // The limit holds for a single probe, so four hanging candidates tried in turn would need about
  // 400 ms together.
  auto discovery = detect(setup, 100ms);
  // Passing the run limit is not an error: the discovery still has a value, with all four entries
  // in it.
  ASSERT_TRUE(discovery.has_value());
  std::vector<std::string> written;
  for (const auto& recommendation : discovery->recommendations) written.push_back(text_of(recommendation));
  // Nothing found is kept, not even the model Ollama had already reported. The descriptions also
  // differ from those of a finished scan, saying that detection didn't complete or that the
  // service didn't respond.
  EXPECT_EQ(written,
            (std::vector<std::string>{
                R"({"id":"zeredazad","name":"Zeredazad","status":"not-found","available":false,)"
                R"("preferredModelId":null,"loadedModelId":null,"description":"Zeredazad did not respond at its )"
                R"(fixed local endpoint."})",
                R"({"id":"ollama","name":"Ollama","status":"not-found","available":false,)"
                R"("url":"http://127.0.0.1:11434","models":[],"preferredModelId":null,"loadedModelId":null,)"
                R"("description":"Ollama did not respond at 127.0.0.1:11434."})",
                R"({"id":"codex","name":"Codex App Server","status":"not-found","available":false,)"
                R"("preferredModelId":null,"loadedModelId":null,"description":"Codex CLI detection did not )"
                R"(complete."})",
                R"({"id":"claude-code","name":"Claude Code","status":"not-found","available":false,)"
                R"("preferredModelId":null,"loadedModelId":null,"description":"Claude Code detection did not )"
                R"(complete."})",
            }));
  // Both requests did reach Ollama, so its not-found entry above comes from discarding the answer
  // and not from a probe that never ran.
  EXPECT_EQ(ollama.requests().size(), 2u);
  // No probe process is left.
  std::ifstream pids(at("pids"));
  // Reads the ids until the file ends, one for each program that got as far as starting.
  for (pid_t pid; pids >> pid;) EXPECT_TRUE(process_gone(pid)) << pid;
}

TEST_F(SetupDetectionTest, CancellingARun) {
  program("home/.local/bin/claude", "echo $$ > " + at("pid").string() + "; exec sleep 1000");
  auto flag = new_cancel_flag();
  // Started on the runtime's own strand instead of through detect(), which would wait for the end;
  // this thread has to stay free to set the flag while the run is under way.
  auto running = boost::asio::co_spawn(runtime.make_strand(), detect_local_setup(context(), kSetupProbeLimit, flag),
                                       boost::asio::use_future);
  // Waiting for the id makes sure that the program is running before the cancel. Otherwise the
  // flag could be seen before any process exists, and nothing would be shown about ending one.
  const auto pid = wait_pid_file("pid");
  ASSERT_TRUE(pid);
  set_cancel_flag(flag);
  // Blocks until the run has ended, so the check below shows that the process is gone by the time
  // the result is delivered, not some time later.
  auto result = running.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), OperationError::cancelled());
  EXPECT_TRUE(process_gone(*pid));
  // Set before the run: nothing starts.
  EXPECT_EQ(detect(context(), kSetupProbeLimit, flag), std::unexpected(OperationError::cancelled()));
}

TEST(SetupRulesTest, VersionTexts) {
  // Only the control bytes go; the printable rest of a colour code stays and later makes the text
  // fail the version check.
  EXPECT_EQ(clean_version_text("\x1b[32m 2.0.14 \x1b[0m\n"), "[32m 2.0.14 [0m");
  EXPECT_EQ(clean_version_text(" \t\n"), "");
  // The first 160 characters are kept and then trimmed: 150 spaces leave room for 10 more, so the
  // "x" of "codex" is lost.
  EXPECT_EQ(clean_version_text(std::string(150, ' ') + "0.1.2 codex"), "0.1.2 code");
  // What counts for Codex is a digit, a dot and a digit in a row, at any place: "1." lacks the
  // digit after the dot, ".5" the one before it, and "v1.2" passes.
  const std::vector<std::pair<std::string, bool>> codex = {
      {"codex-cli 0.46.0", true}, {"codex 1", false}, {"codex 1.", false}, {"codex .5", false}, {"v1.2", true}};
  for (const auto& [text, accepted] : codex) EXPECT_EQ(is_codex_version(text), accepted) << text;
  // Claude Code is stricter: three parts at the very start, each beginning with a digit. This
  // check doesn't ask for the program's name, so a bare "2.0.14" passes here although detection
  // rejects output without "Claude Code".
  const std::vector<std::pair<std::string, bool>> claude = {
      {"2.0.14 (Claude Code)", true},
      {"2.0.14", true},
      {"2.0.1x", true},
      {"2.0", false},
      {"v2.0.14", false},
      {"2.0.x", false},
      {"2..14", false},
      {"Claude 2.0.14", false},
      {"2.0.14\t(Claude Code)", true},
      {"", false},
  };
  for (const auto& [text, accepted] : claude) EXPECT_EQ(is_claude_version(text), accepted) << text;
}

TEST(SetupRulesTest, ModelNamesAndPicks) {
  // "model" is read only when "name" is missing. A "name" of the wrong type hides a usable
  // "model", and an entry that isn't an object has no name.
  const std::vector<std::pair<std::string, std::optional<std::string>>> names = {
      {R"({"name":"a","model":"b"})", "a"},
      {R"({"name":7,"model":"b"})", std::nullopt},
      {R"({"model":"b"})", "b"},
      {R"({"model":null})", std::nullopt},
      {R"("a")", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& [entry, name] : names) EXPECT_EQ(model_name_field(*common::json::parse(entry)), name) << entry;
  const auto installed = common::json::parse(R"([{"name":"a"},{"name":"b"}])")->as_array();
  // The order of the loaded list decides: "z" isn't installed, so "b" is taken before "a", though
  // "a" comes first among the installed models. The pair is the preferred model and the loaded
  // one.
  EXPECT_EQ(
      pick_ollama_models(installed, common::json::parse(R"([{"name":"z"},{"model":"b"},{"name":"a"}])")->as_array()),
      std::make_pair(std::optional<std::string>("b"), std::optional<std::string>("b")));
  // With nothing loaded the first installed model is preferred, and the loaded one stays empty.
  EXPECT_EQ(pick_ollama_models(installed, json::array()),
            std::make_pair(std::optional<std::string>("a"), std::optional<std::string>()));
  // Loaded models alone give no pick, since each has to be found among the installed ones.
  EXPECT_EQ(pick_ollama_models(json::array(), installed),
            std::make_pair(std::optional<std::string>(), std::optional<std::string>()));
}

TEST(SetupRulesTest, CheckedAtTexts) {
  using std::chrono::system_clock;
  const auto base = system_clock::time_point(std::chrono::seconds(1'798'632'000));
  EXPECT_EQ(checked_at_text(base), "2026-12-30T12:00:00Z");
  // Zeros at the end of the fraction are cut, so 250 ms reads ".25"; whole seconds above have no
  // dot at all, and a single nanosecond below needs all nine digits.
  EXPECT_EQ(checked_at_text(base + std::chrono::milliseconds(250)), "2026-12-30T12:00:00.25Z");
  EXPECT_EQ(checked_at_text(base + std::chrono::nanoseconds(1)), "2026-12-30T12:00:00.000000001Z");
}

TEST(SetupRulesTest, ConfiguredProviders) {
  // The first provider counts as Claude Code through its protocol, whatever its id says.
  const std::vector<ProviderSummary> providers = {{"openai", "claude-native", std::nullopt, std::nullopt},
                                                  {"ollama", std::nullopt, "cloud", std::nullopt}};
  EXPECT_TRUE(provider_configured(providers, "claude-code"));
  EXPECT_FALSE(provider_configured(providers, "codex"));
  // A cloud provider counts here but not in has_local_ollama_provider, which is why a scan with
  // only that one reports the local Ollama as ready and not as configured.
  EXPECT_TRUE(provider_configured(providers, "ollama"));
  EXPECT_FALSE(has_local_ollama_provider(providers));
  EXPECT_TRUE(has_local_ollama_provider({{"ollama", std::nullopt, "local", std::nullopt}}));
  // Ids are compared with their case, so "Codex" is not "codex".
  EXPECT_FALSE(provider_configured({{"Codex", std::nullopt, std::nullopt, std::nullopt}}, "codex"));
  // An id that none of the other branches know gets the texts of Claude Code.
  EXPECT_EQ(missing_service_recommendation("other", false, "d").name, "Claude Code");
}

// The walk yields the named entries of the list, copies in their order,
// at most as many as it may, and skips every entry without a short name.
TEST(SetupRulesTest, NamedModelEntriesAreWalkedInOrderUpToTheirLimit) {
  const auto drain = [](const json::value& tags, std::uint64_t most) {
    // The cursor points into the caller's JSON and doesn't own it, so "tags" has to outlive the
    // walk. A null source stands for a missing or wrongly typed "models" and gives an empty walk.
    NamedModelEntryCursor cursor{
        .remaining = most,
        .source = tags.is_object() && tags.as_object().contains("models") && tags.at("models").is_array()
                      ? &tags.at("models").as_array()
                      : nullptr};
    std::vector<std::string> names;
    while (auto entry = next_named_model_entry(cursor)) names.push_back(model_name_field(*entry).value_or("?"));
    // Asked once more after the end, which holds both when the list has run out and when the limit
    // was reached.
    EXPECT_FALSE(next_named_model_entry(cursor)) << "a drained walk stays at its end";
    return names;
  };
  const json::value tags =
      common::json::parse(R"({"models":[{"name":"a"},{"size":1},{"name":")" + std::string(301, 'n') +
                          R"("},{"name":")" + std::string(300, 'm') + R"("},{"name":"b"},{"name":"c"}]})")
          .value();
  EXPECT_EQ(drain(tags, 200), (std::vector<std::string>{"a", std::string(300, 'm'), "b", "c"}));
  // Skipped entries don't use up the limit: the one without a name and the one with 301 characters
  // lie between "a" and the 300-character name, yet both named entries are returned.
  EXPECT_EQ(drain(tags, 2), (std::vector<std::string>{"a", std::string(300, 'm')}));
  EXPECT_TRUE(drain(common::json::parse(R"({"models":{"name":"a"}})").value(), 200).empty());
}

}  // namespace
}  // namespace brackmoor::platform
