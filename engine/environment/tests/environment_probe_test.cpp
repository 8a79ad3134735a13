/*
 * Checks the probe against real files in a temporary folder. The fixture passes fixed variables
 * and set_modified pins modification times, so an id moves only when the test changes something
 * that counts. One test rebuilds the fingerprint by hand and hashes it, the following ones compare
 * ids or receipt members, and the last goes through EnvironmentRole and the blocking pool and
 * expects the same receipt as a direct call.
 */
#include "engine/environment/environment_probe.h"

#include "common/async/tests/support/async_test_support.h"
#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "common/os/tests/temp_dir.h"
#include "engine/environment/environment_unit.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace brackmoor::engine::environment_unit {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using common::os::testing::TempDir;
using common::os::testing::write_plain;

// A fixed PATH keeps the ids independent of the machine the tests run on.
constexpr const char* kPlainPath = "/usr/local/bin:/usr/bin:/bin";

// Sets a path's modification time exactly (links followed).
void set_modified(const fs::path& path, long long seconds, long nanoseconds) {
  // The first element is the access time, which UTIME_OMIT leaves alone; the second is the
  // modification time the probe reads.
  const timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT}, {.tv_sec = seconds, .tv_nsec = nanoseconds}};
  // A failed ASSERT returns from this helper only; the calling test is marked failed but runs on.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

void make_executable(const fs::path& path, fs::perms perms = fs::perms::owner_all) {
  write_plain(path, "#!/bin/sh\n");
  fs::permissions(path, perms);
}

// The entries of a folder in the order the system lists them.
std::vector<std::string> listing_order(const fs::path& folder) {
  // Listing order is not sorted and depends on the file system, so a test cannot tell from the
  // names which entries the probe counts. A folder that cannot be opened gives an empty list,
  // which the caller's size check catches.
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

ProbeVariables plain_variables() {
  return ProbeVariables{.shell = "/bin/bash", .path = kPlainPath, .virtual_env = std::nullopt, .conda_prefix = {}};
}

// Each test gets a fresh fixture and so its own empty project folder.
class EnvironmentProbeTest : public ::testing::Test {
 protected:
  core::ProjectRef project() const {
    return core::ProjectRef{.id = "p1", .name = "Site", .root = folder.path().string()};
  }
  // The operation is empty because it has no part in the id, which comes from the project, the
  // variables and the files.
  std::string id_with(const ProbeVariables& variables) const {
    return std::string(probe_environment(project(), bj::object(), variables).at("id").as_string());
  }
  std::string id() const { return id_with(plain_variables()); }

  TempDir folder;
};

TEST_F(EnvironmentProbeTest, TheIdIsTheDigestOfTheFingerprintLines) {
  // No marker file: twelve "null" lines after the host's and the project's.
  std::string lines =
      std::string("linux\nx86_64\n/bin/bash\n") + kPlainPath + "\n" + folder.path().string() + "\n/opt/venv\n";
  // The text so far ends in a newline after "/opt/venv", which leaves the CONDA_PREFIX line empty.
  // Each round then adds one marker line, and with no library folders nothing follows them.
  for (int i = 0; i < 12; ++i) lines += "\nnull";
  ProbeVariables variables = plain_variables();
  variables.virtual_env = "/opt/venv";
  const bj::object bare = probe_environment(project(), bj::object(), variables);
  // Member order is compared too, not just which members are present.
  std::vector<std::string> keys;
  for (const auto& member : bare) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "os", "architecture", "shell", "pathState", "executableState",
                                            "resolvedExecutable"}));
  EXPECT_EQ(bare.at("id"), bj::value(common::crypto::sha256_hex(std::string_view(lines))));
  EXPECT_EQ(bare.at("os"), "linux");
  EXPECT_EQ(bare.at("architecture"), "x86_64");
  EXPECT_EQ(bare.at("shell"), "/bin/bash");

  // A lock file takes its place as its compact path state.
  write_plain(folder / "package-lock.json", "{}\n");
  // The content is three bytes, and 5 ns must come out padded to nine digits, which tests the
  // zeros in the expected text.
  set_modified(folder / "package-lock.json", 1700000000, 5);
  std::string with_lock = std::string("linux\nx86_64\n/bin/bash\n") + kPlainPath + "\n" + folder.path().string() +
                          "\n/opt/venv\n\nnull\n" + R"({"bytes":3,"modified":"1700000000000000005"})";
  // package-lock.json is the second marker: one "null" before it and ten after it make twelve
  // lines.
  for (int i = 0; i < 10; ++i) with_lock += "\nnull";
  EXPECT_EQ(probe_environment(project(), bj::object(), variables).at("id"),
            bj::value(common::crypto::sha256_hex(std::string_view(with_lock))));
}

TEST_F(EnvironmentProbeTest, MarkerFilesAndTheirChangesChangeTheId) {
  const std::string empty = id();
  // Probing twice without a change must give the same id, or the comparisons below would prove
  // nothing.
  EXPECT_EQ(id(), empty);
  write_plain(folder / "Cargo.lock", "v1");
  set_modified(folder / "Cargo.lock", 1700000000, 0);
  const std::string created = id();
  EXPECT_NE(created, empty);
  set_modified(folder / "Cargo.lock", 1700000001, 0);
  const std::string touched = id();
  EXPECT_NE(touched, created);
  write_plain(folder / "Cargo.lock", "v2");
  // Rewriting the file moved its time, so it is set back; "v1" and "v2" are both two bytes long.
  set_modified(folder / "Cargo.lock", 1700000001, 0);
  EXPECT_EQ(id(), touched);  // the same size and time: the content is not read
  write_plain(folder / "notes.txt", "not a marker");
  EXPECT_EQ(id(), touched);
  // The folder .venv is itself no marker, and no lib is made in it, so the new id comes from
  // pyvenv.cfg alone.
  fs::create_directories(folder / ".venv");
  write_plain(folder / ".venv" / "pyvenv.cfg", "home = /usr/bin\n");
  EXPECT_NE(id(), touched);
}

TEST_F(EnvironmentProbeTest, TheFirstTwentyLibraryEntriesOfEachVirtualEnvironmentCount) {
  for (const char* lib : {".venv/lib", "venv/lib"}) {
    // With 25 entries per folder, at least five fall past the limit of 20, whatever the listing
    // order.
    for (int i = 0; i < 25; ++i) {
      const fs::path packages = folder / lib / ("python3." + std::to_string(i)) / "site-packages";
      fs::create_directories(packages);
      set_modified(packages, 1700000000, 0);
    }
  }
  // A listing entry that is no folder counts too, with a null state.
  write_plain(folder / "venv" / "lib" / "README", "x");
  // Taken after README is written, because a new entry changes the modification time of venv/lib,
  // which is a marker itself.
  const std::string before = id();
  for (const char* lib : {".venv/lib", "venv/lib"}) {
    SCOPED_TRACE(lib);
    const std::vector<std::string> order = listing_order(folder / lib);
    // Guards the fixed indexes below; .venv/lib has 25 entries, and venv/lib has 26 with README.
    ASSERT_GE(order.size(), 25u);
    // Index 20 is the twenty-first entry, the first one the probe leaves out.
    for (std::size_t i = 20; i < order.size(); ++i) {
      if (fs::exists(folder / lib / order[i] / "site-packages")) {
        set_modified(folder / lib / order[i] / "site-packages", 1800000000, 0);
      }
    }
    EXPECT_EQ(id(), before) << "an entry past the twentieth changed the id";
    // Index 19 is the last entry that counts, so together with the loop above this pins the limit
    // from both sides.
    const fs::path twentieth = folder / lib / order[19] / "site-packages";
    if (!fs::exists(twentieth)) continue;  // the README took that place
    set_modified(twentieth, 1800000000, 0);
    EXPECT_NE(id(), before);
    // Restores the time so that the id returns to its earlier value, which the next library folder
    // is compared with.
    set_modified(twentieth, 1700000000, 0);
    EXPECT_EQ(id(), before);
  }
}

TEST_F(EnvironmentProbeTest, VariablesThatAreUnsetEmptyOrNotUtf8) {
  using Variable = std::optional<std::string> ProbeVariables::*;
  // The plain variables with one of them changed.
  const auto with = [](Variable variable, std::optional<std::string> value) {
    // The variable is a pointer to member, so one helper can change any of the four fields.
    ProbeVariables variables = plain_variables();
    variables.*variable = std::move(value);
    return variables;
  };
  const auto probe = [&](const ProbeVariables& variables) {
    return probe_environment(project(), bj::object(), variables);
  };
  // Naming /bin/sh outright gives the receipt that the fallback cases must match in both shell and
  // id.
  const bj::object sh = probe(with(&ProbeVariables::shell, "/bin/sh"));
  for (const std::optional<std::string>& shell :
       {std::optional<std::string>(), std::optional<std::string>("/bin/\xff\xfesh")}) {
    const bj::object fallback = probe(with(&ProbeVariables::shell, shell));
    EXPECT_EQ(fallback.at("shell"), "/bin/sh");
    EXPECT_EQ(fallback.at("id"), sh.at("id"));
  }
  EXPECT_EQ(probe(plain_variables()).at("shell"), "/bin/bash");
  // Shows that the shell counts in the id, without which the equal ids above would say little.
  EXPECT_NE(probe(plain_variables()).at("id"), sh.at("id"));

  // Unset, empty and non-UTF-8 environment folders are all the empty line.
  for (Variable variable : {&ProbeVariables::virtual_env, &ProbeVariables::conda_prefix}) {
    // id() has both variables unset, so this sets empty and unset side by side.
    EXPECT_EQ(id_with(with(variable, "")), id());
    EXPECT_EQ(id_with(with(variable, "/opt/\xc3")), id());
    EXPECT_NE(id_with(with(variable, "/opt/env")), id());
  }
  // An unset PATH is the empty line; one that is not UTF-8 is kept, repaired.
  const std::string no_path = id_with(with(&ProbeVariables::path, std::nullopt));
  EXPECT_EQ(id_with(with(&ProbeVariables::path, "")), no_path);
  // Were the bad PATH dropped like the other variables, its id would equal that of an unset one.
  EXPECT_NE(id_with(with(&ProbeVariables::path, "/usr/\xffoops")), no_path);
}

TEST_F(EnvironmentProbeTest, TheProgramIsTheFirstExecutableRegularFileOnTheSearchPath) {
  const fs::path bin = folder / "bin";
  for (const char* sub : {"empty", "plain", "link", "exec", "dir", "other"}) fs::create_directories(bin / sub);
  write_plain(bin / "plain" / "tool", "not executable");
  make_executable(bin / "exec" / "tool");
  // The owner may only read this file and others may only execute it; any one execute bit is
  // enough, so the search must stop here.
  make_executable(bin / "other" / "tool", fs::perms::owner_read | fs::perms::others_exec);
  fs::create_symlink(bin / "exec" / "tool", bin / "link" / "tool");
  fs::create_directories(bin / "dir" / "tool");
  // A folder normally has execute bits, so only the regular-file check keeps this one from being
  // taken as the program.
  fs::permissions(bin / "dir" / "tool", fs::perms::owner_all);
  make_executable(bin / "exec" / "tool.exe");
  // The byte 0xff cannot occur in UTF-8, so this folder tests that the search works on raw bytes
  // while the receipt shows repaired text.
  const fs::path odd = folder / "b\xffin";
  fs::create_directories(odd);
  make_executable(odd / "tool");

  const std::string b = bin.string();
  struct Case {
    std::string path;
    bj::value capability;
    std::optional<std::string> found;
    fs::path file;  // the file found, by its bytes
  };
  // The expected path is the one met on PATH, so a link is reported under its own name, not its
  // target's. Names are matched whole: "tool.exe" is not found where only "tool" exists.
  // "exec/tool" and the name with a NUL would both reach a real file if they were joined or cut
  // short, so their null results come from the name check. The number 7 stands for a capability
  // that is no string.
  const std::vector<Case> cases = {
      {b + "/empty:" + b + "/plain:" + b + "/exec", "tool", b + "/exec/tool", bin / "exec" / "tool"},
      {b + "/dir:" + b + "/link:" + b + "/exec", "tool", b + "/link/tool", bin / "link" / "tool"},
      {b + "/other:" + b + "/exec", "tool", b + "/other/tool", bin / "other" / "tool"},
      {b + "/exec/:" + b + "/link", "tool", b + "/exec/tool", bin / "exec" / "tool"},
      // Empty and relative entries are no folders to search, even where they would find the program.
      {"::" + fs::relative(bin / "exec").string() + ":" + b + "/plain", "tool", std::nullopt, {}},
      {b + "/exec", "tool.exe", b + "/exec/tool.exe", bin / "exec" / "tool.exe"},
      {b + "/link", "tool.exe", std::nullopt, {}},
      {b + "/exec", "", std::nullopt, {}},
      {b + "/exec", 7, std::nullopt, {}},
      {b, "exec/tool", std::nullopt, {}},
      {b + "/exec", "../exec/tool", std::nullopt, {}},
      {b + "/exec", bj::value(std::string("tool\0x", 6)), std::nullopt, {}},
      {odd.string(), "tool", folder.path().string() + "/b\xef\xbf\xbdin/tool", odd / "tool"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + common::json::to_string(c.capability));
    ProbeVariables variables = plain_variables();
    variables.path = c.path;
    const bj::object receipt = probe_environment(project(), bj::object{{"capability", c.capability}}, variables);
    // With no program found, both members are null together.
    if (!c.found) {
      EXPECT_TRUE(receipt.at("resolvedExecutable").is_null());
      EXPECT_TRUE(receipt.at("executableState").is_null());
      continue;
    }
    EXPECT_EQ(receipt.at("resolvedExecutable"), bj::value(*c.found));
    // The state is the file's, through a link.
    EXPECT_EQ(receipt.at("executableState"), path_state(fs::canonical(c.file).string()));
    EXPECT_FALSE(receipt.at("executableState").is_null());
  }

  ProbeVariables unset = plain_variables();
  unset.path.reset();
  // Without PATH no default folders are searched, so even "sh" is not found.
  EXPECT_TRUE(probe_environment(project(), bj::object{{"capability", "sh"}}, unset).at("resolvedExecutable").is_null());
}

TEST_F(EnvironmentProbeTest, TheNamedPathsStateIsItsSizeAndNanosecondTime) {
  write_plain(folder / "data.bin", "12345");
  // All nine fraction digits are in use here, so seconds and nanoseconds simply join.
  set_modified(folder / "data.bin", 1700000000, 123456789);
  write_plain(folder / "old.txt", "ab");
  // Five seconds before 1970: the time becomes null but the size stays.
  set_modified(folder / "old.txt", -5, 0);
  write_plain(folder / "epoch.txt", "");
  // Zero seconds must leave no leading zeros, so the expected time is "42".
  set_modified(folder / "epoch.txt", 0, 42);
  fs::create_symlink(folder / "data.bin", folder / "link");
  // Links are followed, so one whose target is absent has no state of its own.
  fs::create_symlink(folder / "absent", folder / "dangling");
  // Exists in the project folder so that the relative path below would be found if it were
  // resolved against the project root.
  write_plain(folder / "only-in-the-project.txt", "x");

  const std::string root = folder.path().string();
  struct Case {
    bj::value path;
    const char* state;
  };
  const Case cases[] = {
      {bj::value(root + "/data.bin"), R"({"bytes":5,"modified":"1700000000123456789"})"},
      {bj::value(root + "/link"), R"({"bytes":5,"modified":"1700000000123456789"})"},
      {bj::value(root + "/old.txt"), R"({"bytes":2,"modified":null})"},
      {bj::value(root + "/epoch.txt"), R"({"bytes":0,"modified":"42"})"},
      {bj::value(root + "/dangling"), "null"},
      {bj::value(root + "/absent"), "null"},
      {bj::value(std::string("/\0etc", 5)), "null"},
      // Taken as given: relative to the engine's working folder, not the project.
      {bj::value("only-in-the-project.txt"), "null"},
      {bj::value(5), "null"},
      {bj::value(), "null"},
  };
  // States are compared as compact JSON text, the form in which marker states enter the
  // fingerprint, so member order is checked as well.
  for (const Case& c : cases) {
    SCOPED_TRACE(common::json::to_string(c.path));
    const bj::object receipt = probe_environment(project(), bj::object{{"path", c.path}}, plain_variables());
    EXPECT_EQ(common::json::to_string(receipt.at("pathState")), c.state);
  }
  // Folders (node_modules, .venv/lib) have states too.
  EXPECT_TRUE(path_state(root).is_object());
}

class HostEnvironmentProbeTest : public common::async::testing::AsyncTest {};

TEST_F(HostEnvironmentProbeTest, TheHostProbesThisProcessesEnvironmentOnTheBlockingPool) {
  TempDir folder;
  write_plain(folder / "package.json", "{}");
  // The machine description is null because this test calls only the probe, which does not use it.
  auto host = std::make_shared<EnvironmentRole>(bj::value(), &runtime.blocking_pool());
  const core::ProjectRef project{.id = "p1", .name = "Site", .root = folder.path().string()};
  const bj::value operation = bj::object{{"capability", "sh"}, {"path", (folder / "package.json").string()}};

  const bj::object probed = run(host->probe_environment(project, operation));
  // Whole receipts can be compared because the process's variables and the file stay the same
  // between the two calls.
  EXPECT_EQ(probed, probe_environment(project, operation, current_probe_variables()));
  // Two null states would also compare equal, so this makes sure the operation's path reached the
  // probe.
  EXPECT_FALSE(probed.at("pathState").is_null());
}

}  // namespace
}  // namespace brackmoor::engine::environment_unit
