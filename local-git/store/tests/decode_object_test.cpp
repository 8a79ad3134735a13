/*
 * Builds loose object files by hand and gives them to decode_object, with no store and no git
 * involved. A header and payload are joined with a NUL, hashed for the id, and compressed; each
 * refused row then carries a flaw at one stage, and the expected text shows which stage caught it.
 * Together the rows fix the order: stored size, inflating, header, declared size, and the
 * comparison with the id at the end. The remaining tests probe the size limits at and just beyond
 * their edges.
 */
#include <zlib.h>

#include <gtest/gtest.h>

#include "local-git/store/loose_object.h"

namespace brackmoor::local_git {
namespace {

// One zlib stream of `pieces`, `repeat` times over (so large inflated sizes
// need no large input buffer).
std::string zlib_of(const std::vector<std::string>& pieces, std::size_t repeat = 1) {
  // The braces zero the allocator fields, which deflateInit reads; null there selects zlib's own
  // allocator. Level 1 is the fastest, which matters for the inputs of hundreds of MiB below.
  z_stream stream{};
  deflateInit(&stream, 1);
  std::string out;
  char buffer[1 << 16];
  // Runs deflate until it leaves room in the buffer. A completely filled buffer may mean that more
  // output is waiting, so stopping after one call could lose bytes. The const_cast is needed
  // because next_in may be declared non-const; deflate only reads from it.
  auto pump = [&](const std::string& input, int flush) {
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    // The length is narrowed to uInt, so a single piece has to fit in that type. Very large
    // contents are passed as many pieces instead.
    stream.avail_in = static_cast<uInt>(input.size());
    do {
      stream.next_out = reinterpret_cast<Bytef*>(buffer);
      stream.avail_out = sizeof buffer;
      deflate(&stream, flush);
      out.append(buffer, sizeof buffer - stream.avail_out);
    } while (stream.avail_out == 0);
  };
  for (std::size_t round = 0; round < repeat; ++round) {
    for (const std::string& piece : pieces) pump(piece, Z_NO_FLUSH);
  }
  // Finishing once, after the last piece, is what makes the pieces one stream. It also writes the
  // closing checksum, without which the inflating side would see a truncated file.
  pump("", Z_FINISH);
  deflateEnd(&stream);
  return out;
}

// The size in the header is taken as given and not computed from the payload, which lets a test
// declare a wrong one. The NUL is built by count because the literal "\0" would convert to an
// empty string.
std::string raw(std::string_view header, std::string_view payload) {
  return std::string(header) + std::string(1, '\0') + std::string(payload);
}

// The id covers the header and its NUL as well as the payload, so the argument is the whole
// inflated text.
ObjectId id_of(std::string_view inflated) { return compute_object_id(inflated); }

// Rows with damaged contents still pass good_id, which their bytes do not hash to. That they
// report their own error and not an id mismatch shows that the id is compared last.
TEST(DecodeObject, EachCheckInOrderOnAHandMadeFile) {
  const std::string good = raw("blob 3", "abc");
  const ObjectId good_id = id_of(good);
  const std::string stream = zlib_of({good});
  const std::string header_64(64, 'x');
  struct Case {
    const char* what;
    std::string stored;
    ObjectId expected;
    std::string display;  // exact, or a prefix when it ends in ": "
  };
  // Cutting 4 bytes removes just the checksum at the end of the zlib stream, so the data is
  // complete but the file is not. The header of 64 characters has no space and so fails one check
  // later than the one of 65. The size 99999999999999999999 consists of digits only, which passes
  // the form check, but exceeds the 64-bit maximum of 18446744073709551615.
  const Case cases[] = {
      {"not zlib", "plain bytes", good_id, "corrupt local Git data: zlib decompression failed: "},
      {"truncated stream", stream.substr(0, stream.size() - 4), good_id,
       "corrupt local Git data: zlib decompression failed: "},
      {"bytes after the stream", stream + "x", good_id, "corrupt local Git data: zlib decompression failed: "},
      {"empty data", zlib_of({""}), good_id, "corrupt local Git data: object header has no NUL terminator"},
      {"no NUL", zlib_of({"blob 3abc"}), good_id, "corrupt local Git data: object header has no NUL terminator"},
      {"65-byte header", zlib_of({raw(std::string(65, 'x'), "")}), good_id,
       "corrupt local Git data: object header is too long"},
      {"64-byte header passes to the next check", zlib_of({raw(header_64, "")}), good_id,
       "corrupt local Git data: object header is malformed"},
      {"header not UTF-8", zlib_of({raw("blob\xff 3", "abc")}), good_id,
       "corrupt local Git data: object header is not ASCII"},
      {"no space", zlib_of({raw("blob3", "abc")}), good_id, "corrupt local Git data: object header is malformed"},
      {"unknown kind", zlib_of({raw("tag 3", "abc")}), good_id,
       "corrupt local Git data: object header has an invalid type or size"},
      {"upper-case kind", zlib_of({raw("Blob 3", "abc")}), good_id,
       "corrupt local Git data: object header has an invalid type or size"},
      {"leading zero", zlib_of({raw("blob 03", "abc")}), good_id,
       "corrupt local Git data: object header has an invalid type or size"},
      {"plus sign", zlib_of({raw("blob +3", "abc")}), good_id,
       "corrupt local Git data: object header has an invalid type or size"},
      {"empty size", zlib_of({raw("blob ", "")}), good_id,
       "corrupt local Git data: object header has an invalid type or size"},
      {"second space", zlib_of({raw("blob 3 ", "abc")}), good_id,
       "corrupt local Git data: object header has an invalid type or size"},
      {"size beyond 64 bits", zlib_of({raw("blob 99999999999999999999", "abc")}), good_id,
       "corrupt local Git data: object size is invalid"},
      {"size larger than the payload", zlib_of({raw("blob 4", "abc")}), good_id,
       "corrupt local Git data: object size does not match its payload"},
      {"size smaller than the payload", zlib_of({raw("blob 2", "abc")}), good_id,
       "corrupt local Git data: object size does not match its payload"},
      {"another object's id", stream, id_of(raw("blob 3", "abd")),
       "corrupt local Git data: object bytes do not match ID " + object_id_hex(id_of(raw("blob 3", "abd")))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto decoded = decode_object(c.stored, c.expected);
    ASSERT_FALSE(decoded);
    const std::string shown = decoded.error().display();
    // The reason after the colon is not fixed by the test; it only has to be there, hence the
    // check that the text is longer than the prefix.
    if (c.display.ends_with(": ")) {
      EXPECT_EQ(shown.substr(0, c.display.size()), c.display);
      EXPECT_GT(shown.size(), c.display.size());
    } else {
      EXPECT_EQ(shown, c.display);
    }
  }
  // The same stream and id that the rows above vary are accepted when left alone, so those
  // refusals come from the flaw and not from the way the file was made.
  auto decoded = decode_object(stream, good_id);
  ASSERT_TRUE(decoded) << decoded.error().display();
  EXPECT_EQ(decoded->kind, "blob");
  EXPECT_EQ(decoded->payload, "abc");
  // A size of "0" is valid although "03" is not: the rule against leading zeros spares the single
  // digit.
  auto empty = decode_object(zlib_of({raw("blob 0", "")}), *parse_object_id("e69de29bb2d1d6434b8b29ae775ad8c2e48c5391"));
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_EQ(empty->payload, "");
}

TEST(DecodeObject, TreeAndCommitPayloadLimitsHoldAtTheirEdges) {
  struct Case {
    const char* kind;
    std::size_t size;
    bool accepted;
    const char* display;
  };
  // The blob row is one byte larger than the tree limit and passes, so the limit depends on the
  // kind in the header.
  const Case cases[] = {
      {"tree", kMaxTreePayload, true, ""},
      {"tree", kMaxTreePayload + 1, false, "local Git limit exceeded: tree object exceeds the size limit"},
      {"commit", kMaxCommitPayload, true, ""},
      {"commit", kMaxCommitPayload + 1, false, "local Git limit exceeded: commit object exceeds the size limit"},
      {"blob", kMaxTreePayload + 1, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.size));
    // A run of 'p' is neither a real tree nor a real commit. The rows at the limit are accepted
    // all the same, because decode_object does not look into the payload's structure.
    const std::string inflated = raw(std::string(c.kind) + " " + std::to_string(c.size), std::string(c.size, 'p'));
    auto decoded = decode_object(zlib_of({inflated}), id_of(inflated));
    EXPECT_EQ(decoded.has_value(), c.accepted);
    if (!decoded) {
      EXPECT_EQ(decoded.error().display(), c.display);
    }
  }
}

// Hundreds of MiB inflated from a small stream: the cap, not the memory of
// the test, decides.
TEST(DecodeObject, SizeCapsStopHugeObjects) {
  const std::size_t mib = 1 << 20;
  const std::string zeros(mib, '\0');
  // 256 blocks of 1 MiB then 256 more bytes: exactly the cap.
  std::vector<std::string> pieces(256, zeros);
  pieces.push_back(std::string(256, '\0'));
  const std::string reaching = zlib_of(pieces);
  // Reaching the cap already counts as exceeding it. The contents begin with a NUL, which would
  // make an empty, malformed header, so getting the size error means that inflating stopped before
  // the header was examined.
  auto reached = decode_object(reaching, ObjectId{});
  ASSERT_FALSE(reached);
  EXPECT_EQ(reached.error().display(), "local Git limit exceeded: decompressed Git object exceeds the maximum size");

  // A payload one byte over 256 MiB inflates below the cap and is refused
  // by its declared size.
  const std::string header = "blob " + std::to_string(kMaxObjectPayload + 1) + std::string(1, '\0');
  // The header takes 15 bytes ("blob ", nine digits, NUL), so the whole is 268,435,456 + 1 + 15 =
  // 268,435,472 bytes, 240 short of the cap of 268,435,712. Inflating therefore completes, and the
  // refusal has to come from the later check.
  std::vector<std::string> over = {header};
  for (int i = 0; i < 256; ++i) over.push_back(zeros);
  over.push_back(std::string(1, '\0'));
  auto too_big = decode_object(zlib_of(over), ObjectId{});
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().display(), "local Git limit exceeded: decompressed Git object exceeds the maximum size");

  // These bytes are not a zlib stream, yet the error is about size: the stored length is checked
  // before anything is inflated.
  auto stored_too_big = decode_object(std::string(kMaxStoredObject + 1, 'x'), ObjectId{});
  ASSERT_FALSE(stored_too_big);
  EXPECT_EQ(stored_too_big.error().display(),
            "local Git limit exceeded: compressed Git object exceeds the maximum size");
}

}  // namespace
}  // namespace brackmoor::local_git
