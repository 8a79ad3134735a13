// A test publisher: the program's openssl key pair, an installed runtime
// that trusts it, a well-formed release, and signing through release_tool.py.
#pragma once

#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <vector>

#include "common/json/json.h"
#include "release_tool.h"
#include "shared_fixtures.h"
#include "test_support.h"
#include "updates/manifest.h"
#include "updates/manifest_json.h"
#include "updates/trust_key.h"
#include "updates/update_runtime.h"

namespace brackmoor::updates::testing {

namespace bj = boost::json;
namespace fs = std::filesystem;

/// The installed runtime's family.
inline const std::string kFamilyDigest(64, 'f');
/// The one chunk of the delta-only release.
inline const std::string kChunk(64, 'c');

/// Keys made once per test program; releases signed by the independent
/// publisher.
class PublisherTest : public ::testing::Test {
 public:
  static UpdateRuntime runtime() {
    UpdateRuntime runtime;
    RuntimeDescriptor& d = runtime.descriptor;
    d.baseline_version = "1.0.0";
    d.runtime_family = kFamilyDigest;
    d.host_protocol = 3;
    d.data_schema = 4;
    d.platform = "linux";
    d.architecture = "x64";
    d.baseline_files = {{"frontend/index.html", FileRecord{kDigest, 5, false}},
                        {"agent/engine", FileRecord{kDigest, 7, true}},
                        {"host/shell", FileRecord{kDigest, 9, true}}};
    auto key = decode_update_trust_key(read_file(key_folder() / "public.pem"));
    EXPECT_TRUE(key);
    if (key) runtime.trust_key = *key;
    return runtime;
  }

  static Manifest release() {
    Manifest m;
    m.schema = 2;
    m.kind = "brackmoor-native-update";
    m.version = "1.1.0";
    m.runtime_family = kFamilyDigest;
    m.host_protocol = 3;
    m.data_schema = 4;
    m.platform = "linux";
    m.architecture = "x64";
    m.payload.frontend = {"frontend/index.html", "frontend/app.js"};
    m.payload.data = {"data/pets/a.json"};
    m.payload.skills = {};
    m.payload.agent = "agent/engine";
    m.files = {{"frontend/index.html", FileRecord{kDigest, 5, false}},
               {"frontend/app.js", FileRecord{kDigest, 6, false}},
               {"data/pets/a.json", FileRecord{kDigest, 2, false}},
               {"agent/engine", FileRecord{kDigest, 7, true}}};
    m.archive = ArchiveRecord{"full.zip", kDigest, 22};
    m.notes = "a note";
    return m;
  }

  // A delta-only release on the installed baseline.
  static Manifest delta_only_release() {
    Manifest m = release();
    m.archive.reset();
    m.delta_only = true;
    m.deltas["frontend/app.js"] =
        DeltaRecord{std::nullopt, std::nullopt, kDigest, 6, {DeltaLiteral{kChunk, 0, 6}}};
    auto digest = inventory_digest(runtime().descriptor.baseline_files);
    EXPECT_TRUE(digest);
    m.delta_archive = DeltaArchiveMetadata{
        {"1.0.0", digest.value_or("")}, {"delta.zip", kDigest, 40}, {{kChunk, {kChunk, 6}}}};
    return m;
  }

  // Signs every value with the publisher and reads each result back as our
  // parser reads a pointer file's manifest.
  static std::vector<SignedManifest> sign(const std::vector<bj::value>& payloads) {
    bj::array array;
    for (const bj::value& payload : payloads) array.push_back(payload);
    auto signed_values = common::json::parse(publisher_signed(common::json::to_string(array)));
    EXPECT_TRUE(signed_values);
    std::vector<SignedManifest> out;
    for (const bj::value& value : signed_values->as_array()) {
      auto parsed = parse_signed_manifest(common::json::to_string(value));
      EXPECT_TRUE(parsed) << update_error_message(parsed.error());
      out.push_back(parsed.value_or(SignedManifest{}));
    }
    return out;
  }

  static const fs::path& key_folder() { return publisher_keys(); }
};

}  // namespace brackmoor::updates::testing
