// The catalogue refresh's merge of fresh model lists into the workspace, and
// the start's loading of the installed catalogue files.
#include "engine/model_catalog/catalog_loading.h"
#include "engine/model_catalog/catalog_refresh.h"

#include "common/json/json.h"
#include "common/testing/json_text.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>

namespace brackmoor::engine::model_catalog_unit {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

core::ModelInfo model(std::string id, std::string name = "", bj::object extra = {}) {
  core::ModelInfo info;
  info.id = std::move(id);
  info.name = std::move(name);
  info.extra = std::move(extra);
  return info;
}

// One provider, p1, and one chat that selects the model "chosen". That id is therefore the single
// one in use, and the merge may drop any other.
core::WorkspaceState workspace_with(std::vector<core::ModelInfo> models) {
  core::WorkspaceState workspace;
  core::Provider provider;
  provider.id = "p1";
  provider.models = std::move(models);
  workspace.providers.push_back(std::move(provider));
  core::Chat chat;
  chat.id = "c1";
  chat.selection = core::Selection{.provider_id = "p1", .model_id = "chosen", .effort = ""};
  workspace.chats.push_back(std::move(chat));
  return workspace;
}

// Writes the provider's models on one line as id:name, then the extra members as key=value, with a
// semicolon after each model. Order is part of the text, so a comparison also checks where a
// retired model ends up.
std::string listed(const core::WorkspaceState& workspace) {
  std::string out;
  for (const core::ModelInfo& info : workspace.providers.at(0).models) {
    out += info.id + ":" + info.name;
    for (const auto& member : info.extra) out += " " + std::string(member.key()) + "=" + common::json::to_string(member.value());
    out += ";";
  }
  return out;
}

// Runs one merge per case and checks both the resulting list and the returned flag, since records
// can change while the flag stays false.
TEST(CatalogMergeTest, OverridesAreKeptSelectedModelsRetiredAndOnlyIdChangesCount) {
  struct Case {
    const char* name;
    std::vector<core::ModelInfo> current;
    std::vector<core::ModelInfo> fresh;
    const char* expected;
    bool changed;
  };
  // In the second case the old ids are chosen and gone, and the fresh list has b. The merge keeps
  // chosen behind b with its override and the retired mark, and drops gone because no selection
  // names it. In the third case the fresh record replaces the retired one, so the mark goes away
  // without the ids changing.
  const Case cases[] = {
      {"a fresh record keeps the user's override",
       {model("a", "old", bj::object{{"contextOverride", 50000}})},
       {model("a", "new")},
       "a:new contextOverride=50000;", false},
      {"a selected model the list lacks stays, retired, at the end",
       {model("chosen", "C", bj::object{{"contextOverride", 9}}), model("gone")},
       {model("b")},
       "b:;chosen:C contextOverride=9 catalogRetired=true;", true},
      {"a retired model that comes back is the fresh record",
       {model("chosen", "C", bj::object{{"catalogRetired", true}})},
       {model("chosen", "fresh")},
       "chosen:fresh;", false},
      {"names only change nothing that counts",
       {model("a", "A"), model("b", "B")},
       {model("a", "A2"), model("b", "B2")},
       "a:A2;b:B2;", false},
      {"an order change counts",
       {model("a"), model("b")},
       {model("b"), model("a")},
       "b:;a:;", true},
  };
  for (const Case& c : cases) {
    core::WorkspaceState workspace = workspace_with(c.current);
    const bool changed = merge_collected_models(workspace, {{"p1", c.fresh}});
    EXPECT_EQ(listed(workspace), c.expected) << c.name;
    EXPECT_EQ(changed, c.changed) << c.name;
  }
  // A list for a provider id that the workspace does not have is ignored: p1 keeps its model and
  // nothing counts as changed.
  core::WorkspaceState workspace = workspace_with({model("a")});
  EXPECT_FALSE(merge_collected_models(workspace, {{"removed", {model("x")}}}));
  EXPECT_EQ(listed(workspace), "a:;");
}

// Gives each test its own scratch folder with a runtime and a profile side by side, holding the
// two required catalogue files but no model directory.
class CatalogLoadingTest : public ::testing::Test {
 protected:
  CatalogLoadingTest() {
    std::string pattern = (fs::temp_directory_path() / "catalog-loading-XXXXXX").string();
    // The call replaces the X characters in the string itself, so afterwards the pattern holds the
    // path of the folder that was made.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("no scratch folder");
    root_ = pattern;
    fs::create_directories(root_ / "runtime" / "data");
    fs::create_directories(root_ / "profile");
    write("runtime/data/model-catalog.json", R"({"source":"s","entries":[{"provider":"p","id":"m"}]})");
    write("runtime/data/model-overrides.json", R"({"entries":[]})");
  }
  ~CatalogLoadingTest() override { fs::remove_all(root_); }

  void write(const std::string& relative, std::string_view text) {
    // Opening this way truncates, so writing a file again replaces its content. Binary mode keeps
    // the bytes exactly as given.
    std::ofstream out(root_ / relative, std::ios::binary);
    out << text;
  }
  // Reads the files anew on each call, so a test can change one and load again to see the effect.
  common::Result<std::shared_ptr<providers::InstalledModelCatalog>> load() {
    return load_model_catalog_and_directory(root_ / "runtime", root_ / "profile");
  }
  fs::path root_;
};

// Goes through the directory candidates step by step: a good cache, two caches that are refused,
// and finally no usable directory at all.
TEST_F(CatalogLoadingTest, TheCacheWinsABadOneFallsBackAndNeitherFailsTheStart) {
  write("runtime/data/model-directory.json", R"({"data":[{"id":"v/default"}]})");
  write("profile/model-directory-cache.json", R"({"data":[{"id":"v/cached"}]})");
  EXPECT_EQ((*load())->live_directory_models()->at(0).at("id").as_string(), "v/cached");
  // This is 16 MiB plus one byte (16 * 1,048,576 + 1). The cache is passed over and the shipped
  // default applies.
  write("profile/model-directory-cache.json", std::string(16'777'217, ' '));
  EXPECT_EQ((*load())->live_directory_models()->at(0).at("id").as_string(), "v/default");
  // Readable and well formed, but without models, so it does not apply and the default is used
  // again.
  write("profile/model-directory-cache.json", R"({"data":[]})");
  EXPECT_EQ((*load())->live_directory_models()->at(0).at("id").as_string(), "v/default");
  // The refused cache is still in place and the default is now gone, so neither candidate is left
  // to apply. Loading must succeed all the same, with no live models and with the one record of
  // the catalogue file in the snapshot.
  fs::remove(root_ / "runtime" / "data" / "model-directory.json");
  auto bare = load();
  ASSERT_TRUE(bare);
  EXPECT_FALSE((*bare)->live_directory_models());
  EXPECT_EQ(common::json::to_string((*bare)->model_directory_snapshot()), R"({"updatedAt":null,"records":1,"source":"s"})");
  EXPECT_FALSE(fs::exists(root_ / "profile" / "model-directory.json"));
}

// Damages or removes one required file per case and expects the load to fail with the text for
// that kind of failure.
TEST_F(CatalogLoadingTest, RefusedCatalogueFiles) {
  struct Case {
    const char* file;
    std::string text;  // empty: the file is removed
    const char* expected;
  };
  // The byte 0xff cannot occur in UTF-8, so that file is refused before it is parsed. The last
  // text is 2 MiB plus one byte (2 * 1,048,576 + 1) and fails in the storage read, which is why
  // its message is not one of the catalogue's.
  const Case cases[] = {
      {"runtime/data/model-overrides.json", "", "The installed model catalog is missing."},
      {"runtime/data/model-catalog.json", "", "The installed model catalog is missing."},
      {"runtime/data/model-catalog.json", "{\"entries\":[\"\xff\"]}", "The installed model catalog is not valid UTF-8."},
      {"runtime/data/model-overrides.json", std::string(2'097'153, ' '), "Invalid private storage file."},
  };
  for (const Case& c : cases) {
    // Both files are put back first, because the case before has removed or spoiled one of them
    // and would otherwise decide this result.
    write("runtime/data/model-catalog.json", R"({"entries":[]})");
    write("runtime/data/model-overrides.json", R"({"entries":[]})");
    if (c.text.empty()) {
      fs::remove(root_ / c.file);
    } else {
      write(c.file, c.text);
    }
    auto loaded = load();
    // Must end the test on a load that succeeds, since the next line reads the error, which exists
    // only after a failure.
    ASSERT_FALSE(loaded) << c.expected;
    EXPECT_EQ(loaded.error().text(), c.expected);
  }
}

}  // namespace
}  // namespace brackmoor::engine::model_catalog_unit
