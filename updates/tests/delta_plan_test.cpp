/*
 * Checks the rules that check_delta_plan applies to a manifest's delta records and to the archive
 * of chunks they draw on. Most cases start from one small valid plan, change it in one place and
 * expect a particular error text, or none when the value sits just inside a limit. The last test
 * builds a large plan that reaches the limits on chunks and operations together. No archive is
 * opened: the plan is judged from the manifest alone.
 */
#include "updates/delta_plan.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "test_support.h"
#include "updates/manifest.h"

namespace brackmoor::updates {
namespace {

using testing::kDigest;

const std::string kChunkA(64, '1');
const std::string kChunkB(64, '2');
const std::string kTargetDigest(64, 'e');

// Pads the number with zeros to 64 digits, so 16383 becomes 59 zeros and \"16383\". Decimal digits
// are also hex digits, so the result passes as a digest, and each index gives a different one.
std::string chunk_name(std::size_t i) {
  std::string name = std::to_string(i);
  return std::string(64 - name.size(), '0') + name;
}

// A plan that passes: data/a rebuilt from 4 base bytes and 6 bytes of a
// chunk; data/b from a chunk alone.
Manifest planned() {
  Manifest m;
  m.files["data/a"] = FileRecord{kTargetDigest, 10, false};
  m.files["data/b"] = FileRecord{kTargetDigest, 3, false};
  m.files["frontend/index.html"] = FileRecord{kDigest, 1, false};
  // The copy ends at byte 4 of a 4-byte base, the literal at 2 + 6 = 8 of an 8-byte chunk, and 4 +
  // 6 gives the 10 target bytes. With no slack anywhere, a change of one byte breaks a rule. Rows
  // rely on the copy being operation 0 and the literal operation 1.
  m.deltas["data/a"] = DeltaRecord{kDigest, 4, kTargetDigest, 10,
                                   {DeltaCopy{0, 4}, DeltaLiteral{kChunkA, 2, 6}}};
  // Without a base both base fields are empty, and literals must supply the whole file.
  m.deltas["data/b"] = DeltaRecord{std::nullopt, std::nullopt, kTargetDigest, 3,
                                   {DeltaLiteral{kChunkB, 0, 3}}};
  m.delta_archive = DeltaArchiveMetadata{
      {"1.0.0", kDigest},
      {"delta.zip", kDigest, 22},
      {{kChunkA, {kChunkA, 8}}, {kChunkB, {kChunkB, 3}}}};
  return m;
}

struct Row {
  const char* name;
  std::function<void(Manifest&)> change;
  std::string text;  // the user text's detail; empty: accepted
};

// Returns a reference into the manifest, so that a row edits the plan in place.
DeltaRecord& record_a(Manifest& m) { return m.deltas["data/a"]; }

TEST(DeltaPlan, EveryRuleAtAndPastItsBound) {
  // The range rows in numbers: a copy of 4 from offset 1 ends at 5, past the 4-byte base; a
  // literal of 6 from offset 3 ends at 9, past the 8-byte chunk. Offset UINT64_MAX plus length 1
  // would wrap to 0 and seem to fit, so overflow has its own error. An extra copy makes 4 + 4 + 6
  // = 14 bytes, too many for 10, and a literal of 5 leaves only 9.
  const std::vector<Row> rows{
      {"the plan as made", [](Manifest&) {}, ""},
      {"no archive, no records", [](Manifest& m) { m.delta_archive.reset(), m.deltas.clear(); }, ""},
      {"records without an archive", [](Manifest& m) { m.delta_archive.reset(); },
       "delta records require a signed delta archive"},
      {"an archive without records", [](Manifest& m) { m.deltas.clear(); },
       "invalid signed delta archive"},
      {"bare .zip", [](Manifest& m) { m.delta_archive->archive.file = ".zip"; }, ""},
      {"upper-case ZIP", [](Manifest& m) { m.delta_archive->archive.file = "d.ZIP"; },
       "invalid signed delta archive"},
      {"a space", [](Manifest& m) { m.delta_archive->archive.file = "d e.zip"; },
       "invalid signed delta archive"},
      {"160-byte name", [](Manifest& m) { m.delta_archive->archive.file = std::string(156, 'a') + ".zip"; }, ""},
      {"161-byte name", [](Manifest& m) { m.delta_archive->archive.file = std::string(157, 'a') + ".zip"; },
       "invalid signed delta archive"},
      {"archive digest", [](Manifest& m) { m.delta_archive->archive.sha256 = "A" + kDigest.substr(1); },
       "invalid signed delta archive"},
      {"21 bytes", [](Manifest& m) { m.delta_archive->archive.bytes = 21; }, "invalid signed delta archive"},
      {"1 GiB", [](Manifest& m) { m.delta_archive->archive.bytes = 1'073'741'824; }, ""},
      {"1 GiB + 1", [](Manifest& m) { m.delta_archive->archive.bytes = 1'073'741'825; },
       "invalid signed delta archive"},
      {"base version", [](Manifest& m) { m.delta_archive->base.version = "1.0"; },
       "version must be strict numeric semver"},
      {"base inventory", [](Manifest& m) { m.delta_archive->base.inventory_sha256 = "A" + kDigest.substr(1); },
       "invalid SHA-256 value"},
      {"base version before inventory",
       [](Manifest& m) {
         // Both fields are wrong, so the text shows which one is checked first.
         m.delta_archive->base.version = "01.0.0";
         m.delta_archive->base.inventory_sha256 = "x";
       },
       "version must be strict numeric semver"},
      {"16,385 chunks",
       [](Manifest& m) {
         // With the two chunks of the plan this makes 16,385. The added ones are also unused, so
         // the count has to be checked before the search for unused chunks.
         for (std::size_t i = 0; i < 16'383; ++i) m.delta_archive->chunks[chunk_name(i)] = {chunk_name(i), 1};
       },
       "invalid delta chunk count"},
      {"chunk digest differs from name", [](Manifest& m) { m.delta_archive->chunks[kChunkA].sha256 = kDigest; },
       "invalid delta chunk record"},
      {"chunk of 0 bytes", [](Manifest& m) { m.delta_archive->chunks[kChunkA].bytes = 0; },
       "invalid delta chunk record"},
      {"chunk of 1 MiB + 1", [](Manifest& m) { m.delta_archive->chunks[kChunkA].bytes = 1'048'577; },
       "invalid delta chunk record"},
      {"chunk name not a digest", [](Manifest& m) { m.delta_archive->chunks["x"] = {"x", 1}; },
       "invalid delta chunk record"},
      {"unlisted target", [](Manifest& m) { m.files.erase("data/a"); }, "unlisted delta target: data/a"},
      {"target outside the groups",
       [](Manifest& m) {
         // The file entry and the record are copied together and agree with each other, which
         // leaves the path as the only thing to reject.
         m.files["host/x"] = m.files["data/a"];
         m.deltas["host/x"] = m.deltas["data/a"];
       },
       "invalid delta for host/x"},
      {"base digest without size", [](Manifest& m) { record_a(m).base_bytes.reset(); }, "invalid delta for data/a"},
      {"base size past 1 GiB", [](Manifest& m) { record_a(m).base_bytes = 1'073'741'825; },
       "invalid delta for data/a"},
      {"target digest differs", [](Manifest& m) { record_a(m).target_sha256 = kDigest; }, "invalid delta for data/a"},
      {"target size differs", [](Manifest& m) { m.files["data/a"].bytes = 11; }, "invalid delta for data/a"},
      {"an empty file from nothing",
       [](Manifest& m) {
         // An empty target needs neither a base nor operations. Its chunk must go too, or the plan
         // would fail for an unused chunk.
         m.files["data/a"].bytes = 0;
         record_a(m) = DeltaRecord{std::nullopt, std::nullopt, kTargetDigest, 0, {}};
         m.delta_archive->chunks.erase(kChunkA);
       },
       ""},
      {"5 bytes from nothing", [](Manifest& m) { record_a(m).operations.clear(); }, "invalid delta for data/a"},
      {"4,097 operations in one record",
       [](Manifest& m) { record_a(m).operations.assign(4'097, DeltaCopy{0, 1}); }, "invalid delta for data/a"},
      {"16,385 operations in all",
       [](Manifest& m) {
         // Four records of 4,096 operations and one of a single operation add 16,385 to those of
         // the plan. Each record keeps to its own limit and its sizes add up, so only the total
         // can fail.
         for (int i = 0; i < 5; ++i) {
           const std::string path = "data/many" + std::to_string(i);
           m.files[path] = FileRecord{kTargetDigest, i < 4 ? 4'096U : 1U, false};
           m.deltas[path] = DeltaRecord{kDigest, 1, kTargetDigest, i < 4 ? 4'096U : 1U,
                                        std::vector<DeltaOperation>(i < 4 ? 4'096 : 1, DeltaCopy{0, 1})};
         }
       },
       "too many delta operations"},
      {"copy without base",
       [](Manifest& m) { m.deltas["data/b"].operations = {DeltaCopy{0, 3}}; m.delta_archive->chunks.erase(kChunkB); },
       "copy operation has no base file: data/b"},
      {"copy of length 0", [](Manifest& m) { record_a(m).operations.insert(record_a(m).operations.begin(), DeltaCopy{0, 0}); },
       "copy range is out of bounds for data/a"},
      {"copy past the base", [](Manifest& m) { record_a(m).operations[0] = DeltaCopy{1, 4}; },
       "copy range is out of bounds for data/a"},
      {"copy overflowing", [](Manifest& m) { record_a(m).operations[0] = DeltaCopy{UINT64_MAX, 1}; },
       "copy range overflow"},
      {"literal of an unlisted chunk", [](Manifest& m) { std::get<DeltaLiteral>(record_a(m).operations[1]).chunk = kDigest; },
       "unlisted literal chunk for data/a"},
      {"literal past its chunk", [](Manifest& m) { std::get<DeltaLiteral>(record_a(m).operations[1]).offset = 3; },
       "literal range is out of bounds for data/a"},
      {"literal overflowing",
       [](Manifest& m) { std::get<DeltaLiteral>(record_a(m).operations[1]).offset = UINT64_MAX; },
       "literal range overflow"},
      {"lengths passing the target",
       [](Manifest& m) { record_a(m).operations.insert(record_a(m).operations.begin(), DeltaCopy{0, 4}); },
       "delta exceeds target size for data/a"},
      {"lengths short of the target", [](Manifest& m) { std::get<DeltaLiteral>(record_a(m).operations[1]).length = 5; },
       "delta output size mismatch for data/a"},
      {"an unused chunk", [](Manifest& m) { m.delta_archive->chunks[kDigest] = {kDigest, 1}; },
       "delta archive contains an unlisted literal chunk"},
      {"the first path in order decides",
       [](Manifest& m) {
         // Both records are now invalid; the error must name data/a, so the reported path does not
         // vary.
         record_a(m).operations.clear();
         m.deltas["data/b"].operations.clear();
       },
       "invalid delta for data/a"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh plan for each row, so no change carries over to the next.
    Manifest m = planned();
    row.change(m);
    // The copy shows that the check leaves the manifest unchanged, whether it accepts or refuses.
    const Manifest before = m;
    auto checked = check_delta_plan(m);
    EXPECT_EQ(m, before);
    if (row.text.empty()) {
      EXPECT_TRUE(checked) << update_error_message(checked.error());
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), UpdateError::invalid_metadata(row.text));
    }
  }
}

TEST(DeltaPlan, SixteenThousandChunksAreAccepted) {
  Manifest m = planned();
  m.delta_archive->chunks.clear();
  m.files["data/a"].bytes = 16'384;
  record_a(m) = DeltaRecord{std::nullopt, std::nullopt, kTargetDigest, 16'384, {}};
  // The chunk that data/b reads was cleared above, so its record has to go as well.
  m.deltas.erase("data/b");
  // One operation of one byte for each chunk: every chunk is used, and the operations add up to
  // 16,384 bytes.
  for (std::size_t i = 0; i < 16'384; ++i) {
    m.delta_archive->chunks[chunk_name(i)] = {chunk_name(i), 1};
    record_a(m).operations.push_back(DeltaLiteral{chunk_name(i), 0, 1});
  }
  // One record may hold only 4,096 operations: spread them over four.
  auto& ops = record_a(m).operations;
  // Each pass moves the last 4,096 operations into a new record, leaving 12,288, then 8,192, then
  // 4,096 in data/a. They are copied before the resize drops them.
  for (int part = 1; part < 4; ++part) {
    const std::string path = "data/part" + std::to_string(part);
    m.files[path] = FileRecord{kTargetDigest, 4'096, false};
    m.deltas[path] = DeltaRecord{std::nullopt, std::nullopt, kTargetDigest, 4'096,
                                 {ops.end() - 4'096, ops.end()}};
    ops.resize(ops.size() - 4'096);
  }
  // Both sizes of data/a must shrink to the 4,096 bytes it still produces, since the file entry
  // and the record have to agree.
  m.files["data/a"].bytes = 4'096;
  record_a(m).target_bytes = 4'096;
  auto checked = check_delta_plan(m);
  EXPECT_TRUE(checked) << update_error_message(checked.error());
}

}  // namespace
}  // namespace brackmoor::updates
