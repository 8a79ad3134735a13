// Model discovery over a scripted loopback model service and small
// executable stand-ins for the Devin program.
#include "providers/discovery/model_discovery.h"

#include "common/async/tests/support/async_test_support.h"
#include "common/json/json.h"
#include "common/testing/json_text.h"
#include "common/url/openrouter_base.h"
#include "tests/fakes/fake_model_server.h"

#include <sys/stat.h>

#include <boost/json/array.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace brackmoor::providers {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using brackmoor::testing::FakeModelServer;
using common::json::to_string;
using common::testing::parse;

// Builds one scripted exchange: what the service should receive and what it answers. Members of
// expect_extra are merged into "expect" after method and path, so a test can also pin a body or
// headers. For example, step("GET", "/models", r) gives
// {"expect":{"method":"GET","path":"/models"},"reply":r}.
bj::object step(std::string_view method, std::string path, bj::value reply, bj::object expect_extra = {}) {
  bj::object expect{{"method", method}, {"path", std::move(path)}};
  for (auto& member : expect_extra) expect[member.key()] = member.value();
  return bj::object{{"expect", std::move(expect)}, {"reply", std::move(reply)}};
}

bj::object json_reply(std::string_view text) { return bj::object{{"json", parse(text)}}; }

// Gives each test a discovery context plus a service it scripts itself. A test calls serve() first
// and then passes fake_->base_url() to discover(). The key callback stored in the context points
// back at the fixture, so the context must not be used after the fixture is gone.
class DiscoveryTest : public common::async::testing::AsyncTest {
 protected:
  DiscoveryTest() {
    auto client = build_http_client();
    // Throws because gtest's ASSERT macros cannot be used in a constructor.
    if (!client) throw std::runtime_error("no client");
    auto context = std::make_shared<DiscoveryContext>();
    // Both documents have an empty entries list, so the details a test sees come from the scripted
    // replies or from a directory the test applies itself.
    context->catalog = *load_model_catalog(R"({"entries":[]})", R"({"entries":[]})");
    context->client = *client;
    // The lambda is a coroutine, so its captured pointer lives in the lambda object and not in the
    // coroutine frame; the context must hold the callback until the read has finished. It returns
    // stored_key_ as it is at the time of the call, which lets a test set the key after
    // construction.
    context->provider_api_key = [this](const Provider&) -> common::async::Task<common::Result<std::optional<std::string>>> {
      ++key_reads_;
      co_return stored_key_;
    };
    context_ = context;
  }

  // Starts a service that plays the steps. It returns void because ASSERT_TRUE needs that. The
  // base URL belongs to the server just started, so it has to be read again after each call.
  void serve(std::vector<bj::object> steps) {
    auto started = FakeModelServer::start(bj::object{{"steps", bj::array(steps.begin(), steps.end())}});
    ASSERT_TRUE(started) << started.error();
    fake_.emplace(std::move(*started));
  }

  // The fixed name "Local" is what shows up as the prefix in error texts such as "Local: model
  // list exceeded 20000 entries."
  Provider provider(std::string kind, std::string protocol, std::string mode, std::string url) {
    Provider p;
    p.id = "p1";
    p.name = "Local";
    p.kind = std::move(kind);
    p.protocol = std::move(protocol);
    p.mode = std::move(mode);
    p.url = std::move(url);
    return p;
  }

  // Runs one discovery to its end with a fresh token that nobody cancels. A non-empty key is used
  // as given; with no key, or an empty one, the context's key callback is asked.
  common::Result<std::vector<bj::object>> discover(Provider p, std::optional<std::string> key = std::nullopt,
                                                   std::optional<std::string> command = std::nullopt) {
    DiscoveryRequest request{.provider = std::move(p), .command = std::move(command), .api_key = std::move(key)};
    return run(discover_models_cancellable(context_, std::move(request), common::async::CancellationToken()));
  }

  std::shared_ptr<DiscoveryContext> context_;
  // Empty until serve() has a script; tests that expect no request leave it empty.
  std::optional<FakeModelServer> fake_;
  std::optional<std::string> stored_key_;
  // Counts runs of the key callback over the whole test, so a second discovery in the same test
  // adds to the first one's count.
  int key_reads_ = 0;
};

// Renders the chosen members as one string for comparison. Boost.JSON objects keep insertion
// order, so the text follows the order of keys, and a missing member reads "(absent)", which sets
// it apart from a null.
std::string pick(const bj::object& details, std::initializer_list<std::string_view> keys) {
  bj::object out;
  for (std::string_view key : keys) out.emplace(key, details.contains(key) ? details.at(key) : bj::value("(absent)"));
  return to_string(out);
}

// Three models are listed, but the one that declares just "embedding" is dropped without a
// /api/show request. The other two are asked for details, and the failed answer for "slow" must
// not fail the whole discovery.
TEST_F(DiscoveryTest, OllamaListsCompletionModelsWithTheirDetails) {
  serve({step("GET", "/api/tags",
              json_reply(R"({"models":[{"name":"qwen3:8b"},{"name":"emb","capabilities":["embedding"]},{"name":"slow"}]})")),
         step("POST", "/api/show",
              json_reply(R"({"capabilities":["completion","thinking"],"model_info":{"general.architecture":"qwen3",)"
                         R"("qwen3.context_length":40960}})"),
              bj::object{{"body", parse(R"({"model":"qwen3:8b"})")}}),
         step("POST", "/api/show", bj::object{{"status", 500}, {"json", parse(R"({"error":"busy"})")}},
              bj::object{{"body", parse(R"({"model":"slow"})")}})});
  auto models = discover(provider("ollama", "ollama", "local", fake_->base_url()));
  ASSERT_TRUE(models) << models.error().display();
  ASSERT_EQ(models->size(), 2u);
  // The "thinking" capability yields the efforts none and high, and the missing tools and vision
  // capabilities read false. The window comes from "qwen3.context_length", whose prefix is the
  // reported architecture. Comparing text also pins the number types: 40960 is an integer, 40960.0
  // a double.
  EXPECT_EQ(pick(models->at(0), {"id", "efforts", "effortSource", "tools", "vision", "modelContextWindow",
                                 "modelCapacitySource", "contextWindow", "capacitySource"}),
            R"({"id":"qwen3:8b","efforts":["none","high"],"effortSource":"Reported by Ollama","tools":false,)"
            R"("vision":false,"modelContextWindow":40960,"modelCapacitySource":"Ollama model metadata",)"
            R"("contextWindow":40960.0,"capacitySource":"Configured Ollama runtime"})");
  // The model whose details failed is still listed, with its id as its name and no known maximum.
  EXPECT_EQ(pick(models->at(1), {"id", "name", "modelCapacitySource"}),
            R"({"id":"slow","name":"slow","modelCapacitySource":"Unknown model maximum"})");
  // One listing plus two detail requests.
  EXPECT_EQ(fake_->requests().size(), 3u);
  // The key is read once for the whole discovery, not once per request.
  EXPECT_EQ(key_reads_, 1);
}

TEST_F(DiscoveryTest, AnEmptyListIsNoAnswer) {
  serve({step("GET", "/api/tags", json_reply(R"({"models":[]})"))});
  auto models = discover(provider("ollama", "ollama", "local", fake_->base_url()));
  ASSERT_FALSE(models);
  EXPECT_EQ(models.error().text(), "Connected, but no models were returned. Load a model or enter its ID manually.");

  fake_.reset();
  // An array under "data" wins even when it is empty, so the "m" under "models" is not picked up
  // and the answer still counts as empty.
  serve({step("GET", "/models", json_reply(R"({"data":[],"models":[{"id":"m"}]})"))});
  EXPECT_FALSE(discover(provider("vllm", "chat", "local", fake_->base_url())));
}

TEST_F(DiscoveryTest, ModelListsUseTheRequestKeyAndOnlyAnthropicPages) {
  // The reply claims more pages, but the chat protocol stops after this one; the single scripted
  // step is all it should request.
  serve({step("GET", "/models", json_reply(R"({"data":[{"id":"m1"}],"has_more":true,"last_id":"m1"})"),
              bj::object{{"headers", bj::object{{"authorization", "Bearer k1"}}}})});
  auto chat = discover(provider("vllm", "chat", "local", fake_->base_url()), std::string("k1"));
  ASSERT_TRUE(chat) << chat.error().display();
  EXPECT_EQ(chat->size(), 1u);
  // A key in the request makes the stored one unnecessary.
  EXPECT_EQ(key_reads_, 0);

  fake_.reset();
  stored_key_ = "stored";
  // The cursor is percent-encoded into the next request: "m/1 x" becomes "m%2F1%20x". On the
  // second page "data" is null, so "models" is read instead, and the empty last_id ends the paging
  // although has_more is still true.
  serve({step("GET", "/models", json_reply(R"({"data":[{"id":"m/1 x"}],"has_more":true,"last_id":"m/1 x"})"),
              bj::object{{"headers", bj::object{{"x-api-key", "stored"}}}}),
         step("GET", "/models?after_id=m%2F1%20x", json_reply(R"({"data":null,"models":[{"id":"m2"}],"has_more":true,"last_id":""})"))});
  // An empty request key counts as none, so the stored key goes out in x-api-key.
  auto anthropic = discover(provider("anthropic", "anthropic", "local", fake_->base_url()), std::string());
  ASSERT_TRUE(anthropic) << anthropic.error().display();
  ASSERT_EQ(anthropic->size(), 2u);
  EXPECT_EQ(anthropic->at(1).at("id").as_string(), "m2");
  // Both pages share one key read.
  EXPECT_EQ(key_reads_, 1);
}

TEST_F(DiscoveryTest, ListLimitsEndTheDiscovery) {
  std::string many = R"({"data":[)";
  // Ids run from m0 to m20000, which makes 20,001 entries, one more than the limit.
  for (int i = 0; i < 20'001; ++i) many += (i ? "," : "") + std::string(R"({"id":"m)") + std::to_string(i) + "\"}";
  many += "]}";
  // Sent as raw text with its own content type, as the body is already assembled JSON.
  serve({step("GET", "/models", bj::object{{"body", many}, {"headers", bj::object{{"content-type", "application/json"}}}})});
  auto too_many = discover(provider("vllm", "chat", "local", fake_->base_url()));
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().text(), "Local: model list exceeded 20000 entries.");

  fake_.reset();
  // This page names itself as the next one and adds no models, so a limit on entries alone would
  // not stop the loop.
  bj::object endless = step("GET", "/models?after_id=a", json_reply(R"({"data":[],"has_more":true,"last_id":"a"})"));
  // The first page and 999 repeats add up to the 1000 requests checked below.
  endless["repeat"] = 999;
  serve({step("GET", "/models", json_reply(R"({"data":[],"has_more":true,"last_id":"a"})")), endless});
  auto pages = discover(provider("anthropic", "anthropic", "local", fake_->base_url()));
  ASSERT_FALSE(pages);
  // Running out of pages is reported with the same text as too many entries.
  EXPECT_EQ(pages.error().text(), "Local: model list exceeded 20000 entries.");
  EXPECT_EQ(fake_->requests().size(), 1000u);
}

// No service is started here: each refusal has to come from the checks made before the key is
// read.
TEST_F(DiscoveryTest, RefusalsBeforeAnyRequest) {
  struct Case {
    Provider p;
    const char* expected;
  };
  // The first case has a valid protocol but an empty mode. The others have a valid mode, and
  // "Chat" shows that protocol names are matched with their case.
  const Case cases[] = {
      {provider("x", "responses", "", "http://127.0.0.1:9"), "Invalid provider mode."},
      {provider("x", "Chat", "local", "http://127.0.0.1:9"), "Unsupported API provider protocol for the HTTP provider module."},
      {provider("x", "", "local", "http://127.0.0.1:9"), "Unsupported API provider protocol for the HTTP provider module."},
  };
  for (const Case& c : cases) {
    auto refused = discover(c.p);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), c.expected);
  }
  EXPECT_EQ(key_reads_, 0);

  common::async::CancellationToken scope;
  // Cancelled before the run starts; the reason given here must come back as the error text.
  scope.cancel("Stopped.");
  DiscoveryRequest request{.provider = provider("x", "chat", "local", "http://127.0.0.1:9"), .command = {}, .api_key = {}};
  auto cancelled = run(discover_models_cancellable(context_, request, scope));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind(), common::CoreErrorKind::Cancelled);
  EXPECT_EQ(cancelled.error().text(), "Stopped.");
}

TEST_F(DiscoveryTest, TheOfficialConnectionAnswersFromTheDirectory) {
  // The added trailing slash must not keep the URL from being recognised as the official one.
  Provider official = provider("openrouter", "chat", "cloud", std::string(common::url::openrouter_api_base()) + "/");
  // Has to precede discover(), which reads the same catalog object through the context. No service
  // is scripted, so the answer can come from this directory alone.
  ASSERT_TRUE(context_->catalog->apply_model_directory(
      R"({"data":[{"id":"v/m1","name":"Model One","context_length":200000,"supported_parameters":["tools","reasoning"],)"
      R"("pricing":{"prompt":"0.000003","completion":"0.000015"}}]})",
      kCurrentDirectoryLabel));
  auto models = discover(official, std::string("ignored"));
  ASSERT_TRUE(models) << models.error().display();
  // The "reasoning" parameter gives the listed efforts and "tools" sets the tools flag.
  EXPECT_EQ(pick(models->at(0), {"name", "efforts", "tools", "contextWindow", "capacitySource"}),
            R"({"name":"Model One","efforts":["none","low","medium","high"],"tools":true,"contextWindow":200000.0,)"
            R"("capacitySource":"Bundled catalog"})");
  EXPECT_EQ(models->at(0).at("referencePricing").at("kind").as_string(), "catalog-api");
  // The directory gives prices as strings, while the model carries them as doubles; as_double()
  // throws for another number kind.
  EXPECT_EQ(models->at(0).at("pricing").at("rates").at("input").as_double(), 0.000003);
  EXPECT_EQ(key_reads_, 0);
}

// Adds a scratch folder in which each test case writes its own shell script to stand in for the
// program.
class DevinDiscoveryTest : public DiscoveryTest {
 protected:
  DevinDiscoveryTest() {
    // mkdtemp writes the real name over the X characters, so the pattern must be a mutable string,
    // and scratch_ is taken from it afterwards.
    std::string pattern = (fs::temp_directory_path() / "devin-discovery-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("no scratch folder");
    scratch_ = pattern;
  }
  ~DevinDiscoveryTest() override {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(scratch_, ignored);
  }
  /// A `devin` that runs `body` as a shell script.
  std::string devin(std::string_view body) {
    const fs::path program = scratch_ / "devin";
    {
      // The inner block closes the stream before the script is used. Without that the text might
      // still be buffered, and Linux refuses to execute a file that is open for writing.
      std::ofstream out(program);
      out << "#!/bin/sh\n" << body << "\n";
    }
    ::chmod(program.c_str(), 0755);
    return program.string();
  }
  fs::path scratch_;
};

TEST_F(DevinDiscoveryTest, TheListingIsReadAndItsFailuresNamed) {
  const std::string args_file = (scratch_ / "args").string();
  struct Case {
    std::string body;
    const char* expected;
  };
  // The first script records its arguments and lists one model as a bare string and one as an
  // object with "modelId"; both forms must give an id. The later scripts do not touch the
  // arguments file, so it can be checked after the loop.
  const Case cases[] = {
      {"echo \"$@\" > " + args_file + "; echo '[\"a\",{\"modelId\":\"b\",\"displayName\":\"B\"}]'", "a,b"},
      {"echo 'not json'", "Devin returned an invalid model list."},
      {"echo '{\"models\":\"x\"}'", "Devin returned an unsupported model list."},
      {"echo '[]'", "Devin reported no available models. Check your Devin account and CLI sign-in."},
      {"exit 1", "Could not discover Devin models. Run devin auth login first. command failed"},
  };
  for (const Case& c : cases) {
    auto models = discover(provider("devin", "devin-acp", "cloud", ""), std::nullopt, devin(c.body));
    std::string got;
    // Ids are joined with commas and a failure gives its text, so one string comparison covers
    // both outcomes.
    if (models) {
      for (const bj::object& model : *models) got += (got.empty() ? "" : ",") + std::string(model.at("id").as_string());
    } else {
      got = models.error().text();
    }
    EXPECT_EQ(got, c.expected) << c.body;
  }
  std::ifstream args(args_file);
  std::string line;
  std::getline(args, line);
  EXPECT_EQ(line, "models list --format json");
}

// Checks the folder's content as well as the file, since a leftover temporary file would show up
// as an extra entry.
TEST(DirectoryCacheTest, TheCacheIsReplacedWholeAndNoTemporaryFileStays) {
  std::string pattern = (fs::temp_directory_path() / "directory-cache-XXXXXX").string();
  ASSERT_TRUE(::mkdtemp(pattern.data()));
  const fs::path folder = pattern;
  write_directory_cache(folder, R"({"data":[1]})");
  write_directory_cache(folder, R"({"data":[2]})");
  std::ifstream in(folder / "model-directory-cache.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), R"({"data":[2]})");
  // Two writes leave a single entry, the cache file itself.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  // A cache that cannot be renamed into place leaves nothing behind.
  fs::create_directory(folder / "blocked");
  // The target folder does not exist, and the count at the end also shows that the write did not
  // create it.
  write_directory_cache(folder / "blocked" / "missing", R"({"data":[3]})");
  // A non-empty folder with the cache's own name blocks the rename.
  fs::create_directory(folder / "blocked" / "model-directory-cache.json");
  fs::create_directory(folder / "blocked" / "model-directory-cache.json" / "inside");
  write_directory_cache(folder / "blocked", R"({"data":[3]})");
  // The one entry left is the blocking folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder / "blocked"), fs::directory_iterator()), 1);
  fs::remove_all(folder);
}

}  // namespace
}  // namespace brackmoor::providers
