// The argument check against an independent reader of the same keywords:
// python3-jsonschema's Draft 7 validator judges thousands of seeded
// (value, schema) pairs of the supported subset, and both must accept or
// both refuse. The few places where the check departs from Draft 7 on
// purpose are kept out of the generated pairs and pinned in a table.
#include "common/json/json.h"
#include "common/json/tool_arguments.h"
#include "common/testing/json_text.h"
#include "common/testing/source_file.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::common::json {
namespace tool_arguments_draft7_tests {

namespace bj = boost::json;

// The standard fixes the output of std::mt19937_64 for a seed, so a reported pair number comes up
// again on the next run. Adding, removing or reordering a draw in the generator changes the pairs
// that follow.
constexpr std::uint64_t kSeed = 20250611;
constexpr std::size_t kGeneratedPairs = 20000;
constexpr int kSchemaDepth = 3;  // nesting of generated schemas, far inside the check's limit

// Picks are uniform over the names, so numbers come up in two of seven draws, through "integer"
// and "number".
constexpr std::string_view kTypeNames[] = {"null", "boolean", "integer", "number", "string", "array", "object"};

// Member names; none is reserved, which Draft 7 does not know.
constexpr std::string_view kKeys[] = {"path", "offset", "limit",        "a",  "b", "mode",
                                      "x y",  "\u00e9", "\u4e2d\u6587", "a.b"};

// Characters inside the Basic Multilingual Plane, where UTF-16 units and
// Python's code points count alike; one to three UTF-8 bytes each.
constexpr std::string_view kCharacters[] = {"a", "b",  "z",  "\u00e9", "\u4e2d", "\u03a9",
                                            " ", "\"", "\\", "\n",     "\u00ff", "\u20ac"};

// Numbers of the three forms. Their values never meet across forms and
// never are 0 or 1: Python's == makes the integer 2 equal the floating 2.0,
// and true equal 1 inside arrays, where the check keeps them apart.
std::vector<bj::value> number_pool() {
  // An addition must differ from the other entries after conversion to double too, because near()
  // looks a bound up by that value. 9007199254740993 becomes 9007199254740992 there, which no
  // other entry does.
  std::vector<bj::value> pool = {
      bj::value(std::int64_t{-7}), bj::value(std::int64_t{-3}), bj::value(std::int64_t{-2}), bj::value(std::int64_t{2}),
      bj::value(std::int64_t{3}), bj::value(std::int64_t{5}), bj::value(std::int64_t{10}), bj::value(std::int64_t{42}),
      bj::value(std::int64_t{200}), bj::value(std::int64_t{9007199254740993}),
      bj::value(std::numeric_limits<std::uint64_t>::max()), bj::value(std::numeric_limits<std::int64_t>::min()),
      // whole floating numbers, which "integer" takes
      bj::value(4.0), bj::value(-5.0), bj::value(100.0), bj::value(1e20),
      // fractional ones
      bj::value(0.5), bj::value(-0.5), bj::value(2.5), bj::value(3.25), bj::value(-7.75), bj::value(1e-7),
      bj::value(10.5)};
  // near() steps to neighbouring indexes, so the pool must be ordered by value across the signed,
  // unsigned and floating kinds.
  std::sort(pool.begin(), pool.end(),
            [](const bj::value& a, const bj::value& b) { return a.to_number<double>() < b.to_number<double>(); });
  return pool;
}

// Random (value, schema) pairs of the supported keywords, the values drawn
// mostly from their schema and close to its bounds so that both verdicts
// come up often.
class PairGenerator {
 public:
  explicit PairGenerator(std::uint64_t seed) : random_(seed), numbers_(number_pool()) {}

  // Draws a target kind first, then a "type" keyword that mostly agrees with it, then the keywords
  // belonging to that kind. Nested schemas come from add_kind_keywords, which calls back here with
  // depth + 1.
  bj::value schema(int depth) {
    bj::object schema;
    const std::string_view target = pick(kTypeNames);
    // Of ten draws, five name the target alone, two give a list, one names a random type that may
    // contradict the keywords, and two leave "type" out.
    switch (below(10)) {
      case 0:
      case 1:
      case 2:
      case 3:
      case 4:
        schema["type"] = target;
        break;
      case 5:
      case 6: {
        bj::array names;
        if (chance(70)) names.emplace_back(target);
        // The list may repeat a name or stay empty; value_for checks for the empty one before it
        // picks from it.
        for (std::size_t n = below(3); n > 0; --n) names.emplace_back(pick(kTypeNames));
        schema["type"] = std::move(names);
        break;
      }
      case 7:
        schema["type"] = pick(kTypeNames);
        break;
      default:
        break;
    }
    if (chance(15)) {
      bj::array choices;
      // Starting one level short of the limit lets a choice be an array or object, but its
      // elements are then scalars. The list may come out empty, which value_for also checks for.
      for (std::size_t n = below(5); n > 0; --n) choices.push_back(any_value(kSchemaDepth - 1));
      schema["enum"] = std::move(choices);
    }
    if (chance(10)) schema["description"] = "ignored by both";
    add_kind_keywords(schema, target, depth);
    // Keywords of another kind, which a value of the target kind ignores.
    if (chance(15)) add_kind_keywords(schema, pick(kTypeNames), depth);
    return schema;
  }

  // Draws a value that leans towards the schema but need not satisfy it: 15 in 100 ignore it
  // altogether, some are copied from "enum", and the rest follow a type it names. The test
  // compares two verdicts on the pair, so no expected verdict is kept.
  bj::value value_for(const bj::object& schema, int depth) {
    if (chance(15)) return any_value(depth);
    if (const bj::value* choices = schema.if_contains("enum");
        choices != nullptr && !choices->as_array().empty() && chance(60)) {
      const bj::array& list = choices->as_array();
      const bj::value& choice = list[below(list.size())];
      return chance(50) ? reversed_members(choice) : choice;
    }
    // This random type stands when the schema names none, when its list is empty, or in the 15 of
    // 100 draws that pass over the named type.
    std::string_view type = pick(kTypeNames);
    if (const bj::value* named = schema.if_contains("type"); named != nullptr && chance(85)) {
      if (named->is_string()) type = named->as_string();
      if (named->is_array() && !named->as_array().empty()) {
        const bj::array& names = named->as_array();
        type = names[below(names.size())].as_string();
      }
    }
    return of_type(type, schema, depth);
  }

 private:
  // n must not be zero. Taking the remainder of the raw output gives the same numbers with any
  // standard library, which the std distributions do not promise.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(random_() % n); }
  bool chance(unsigned percent) { return below(100) < percent; }
  template <class T, std::size_t N>
  const T& pick(const T (&items)[N]) {
    return items[below(N)];
  }

  void add_kind_keywords(bj::object& schema, std::string_view kind, int depth) {
    // The two bounds are drawn independently, so the minimum may exceed the maximum and leave no
    // number that fits. Lengths and item counts below can cross in the same way.
    if (kind == "integer" || kind == "number") {
      if (chance(40)) schema["minimum"] = numbers_[below(numbers_.size())];
      if (chance(40)) schema["maximum"] = numbers_[below(numbers_.size())];
    } else if (kind == "string") {
      if (chance(40)) schema["maxLength"] = below(7);
      if (chance(40)) schema["minLength"] = below(5);
    } else if (kind == "array") {
      if (chance(30)) schema["maxItems"] = below(5);
      if (chance(30)) schema["minItems"] = below(4);
      // The depth test ends the mutual recursion with schema(); at the limit an array schema
      // simply has no "items".
      if (depth < kSchemaDepth && chance(70)) schema["items"] = this->schema(depth + 1);
    } else if (kind == "object") {
      add_object_keywords(schema, depth);
    }
  }

  void add_object_keywords(bj::object& schema, int depth) {
    std::vector<std::string_view> declared;
    if (chance(80)) {
      bj::object properties;
      for (std::size_t n = below(5); n > 0; --n) {
        const std::string_view key = pick(kKeys);
        // A key drawn twice uses up its turn, so there may be fewer properties than drawn, and
        // `declared` holds no name twice.
        if (properties.contains(key)) continue;
        declared.push_back(key);
        // At the depth limit the property gets an empty object as its schema, not `true`, because
        // boolean property schemas are one of the departures listed in the table.
        properties[key] = depth < kSchemaDepth ? this->schema(depth + 1) : bj::value(bj::object{});
      }
      schema["properties"] = std::move(properties);
    }
    if (chance(50)) {
      bj::array required;
      for (std::size_t n = 1 + below(3); n > 0; --n) {
        // Three in four names come from the declared properties if there are any; the others may
        // be undeclared, so that "required" also meets "additionalProperties".
        required.emplace_back(!declared.empty() && chance(75) ? declared[below(declared.size())] : pick(kKeys));
      }
      schema["required"] = std::move(required);
    }
    // Case 0 falls to the default and leaves the keyword out.
    switch (below(4)) {
      case 1:
        schema["additionalProperties"] = false;
        break;
      case 2:
        schema["additionalProperties"] = true;
        break;
      case 3:
        schema["additionalProperties"] = depth < kSchemaDepth ? this->schema(depth + 1) : bj::value(false);
        break;
      default:
        break;
    }
  }

  bj::value number() { return numbers_[below(numbers_.size())]; }

  // The bound itself or its neighbour below or above among the numbers.
  bj::value near(const bj::value& bound) {
    // The bound must come from numbers_, as those set by add_kind_keywords do. For a bound of 3
    // the result is 2.5, 3 or 3.25.
    const auto at = std::find_if(numbers_.begin(), numbers_.end(), [&](const bj::value& n) {
      return n.to_number<double>() == bound.to_number<double>();
    });
    const auto index = static_cast<std::size_t>(at - numbers_.begin());
    // The first entry has no lower neighbour, and index - 1 would wrap around at zero.
    const std::size_t lowest = index == 0 ? 0 : index - 1;
    const std::size_t highest = std::min(index + 1, numbers_.size() - 1);
    return numbers_[lowest + below(highest - lowest + 1)];
  }

  // A size for an array or a string: at or just past the schema's bounds,
  // or any small one.
  std::size_t size_near(const bj::object& schema, std::string_view least, std::string_view most) {
    // With a least size of 2 and a most of 4, the candidates are 2, 1, 4, 5 and one random size
    // from 0 to 5, each equally likely.
    std::vector<std::size_t> sizes = {below(6)};
    if (const auto low = as_u64_id(schema.if_contains(least))) {
      sizes.push_back(*low);
      // Without the test a bound of 0 would wrap to a huge size.
      if (*low > 0) sizes.push_back(*low - 1);
    }
    if (const auto high = as_u64_id(schema.if_contains(most))) {
      sizes.push_back(*high);
      sizes.push_back(*high + 1);
    }
    return sizes[below(sizes.size())];
  }

  bj::value text(std::size_t length) {
    std::string out;
    // The length counts characters, not bytes: a euro sign adds three bytes but one to the length
    // both validators measure.
    for (std::size_t i = 0; i < length; ++i) out += pick(kCharacters);
    return bj::value(bj::string(out));
  }

  bj::value of_type(std::string_view type, const bj::object& schema, int depth) {
    if (type == "null") return nullptr;
    if (type == "boolean") return chance(50);
    // Both names draw from the same pool, so a schema asking for "integer" also meets fractions
    // such as 2.5 and must refuse them.
    if (type == "integer" || type == "number") {
      const bj::value* minimum = schema.if_contains("minimum");
      const bj::value* maximum = schema.if_contains("maximum");
      if (minimum != nullptr && chance(40)) return near(*minimum);
      if (maximum != nullptr && chance(40)) return near(*maximum);
      return number();
    }
    if (type == "string") return text(size_near(schema, "minLength", "maxLength"));
    if (type == "array") {
      bj::array array;
      const bj::value* items = schema.if_contains("items");
      for (std::size_t n = size_near(schema, "minItems", "maxItems"); n > 0; --n) {
        // The cast to an object holds because generated schemas write "items" only as a schema
        // object, never as a list or a boolean.
        array.push_back(items != nullptr ? value_for(items->as_object(), depth + 1) : any_value(depth + 1));
      }
      return array;
    }
    return object_for(schema, depth);
  }

  // Collects member names first, then fills them in. Leaving out some required names and adding
  // some random ones gives both sides objects to refuse.
  bj::value object_for(const bj::object& schema, int depth) {
    std::vector<std::string_view> keys;
    const auto add = [&](std::string_view key) {
      // A name can be both required and declared, so repeats are dropped here. The views point
      // into the schema or kKeys, which outlive this call.
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    };
    if (const bj::value* required = schema.if_contains("required")) {
      for (const bj::value& name : required->as_array()) {
        if (chance(85)) add(name.as_string());
      }
    }
    const bj::value* properties = schema.if_contains("properties");
    if (properties != nullptr) {
      for (const auto& member : properties->as_object()) {
        if (chance(50)) add(std::string_view(member.key().data(), member.key().size()));
      }
    }
    for (std::size_t n = chance(25) ? 1 + below(2) : 0; n > 0; --n) add(pick(kKeys));
    // A Fisher-Yates shuffle from the back, where below(i) may also choose the element's own
    // place. It keeps the member order from following the order of the schema.
    for (std::size_t i = keys.size(); i > 1; --i) std::swap(keys[i - 1], keys[below(i)]);

    const bj::value* additional = schema.if_contains("additionalProperties");
    bj::object object;
    for (const std::string_view key : keys) {
      const bj::value* member_schema = properties != nullptr ? properties->as_object().if_contains(key) : nullptr;
      // An undeclared name is judged by "additionalProperties" when that is a schema. When it is a
      // boolean, the value is drawn freely.
      if (member_schema == nullptr && additional != nullptr && additional->is_object()) member_schema = additional;
      object[key] = member_schema != nullptr ? value_for(member_schema->as_object(), depth + 1) : any_value(depth + 1);
    }
    return object;
  }

  bj::value any_value(int depth) {
    // At the depth limit only the four scalar cases remain, which is what ends the recursion.
    switch (below(depth >= kSchemaDepth ? 4 : 6)) {
      case 0:
        return nullptr;
      case 1:
        return chance(50);
      case 2:
        return number();
      case 3:
        return text(below(5));
      case 4: {
        bj::array array;
        for (std::size_t n = below(4); n > 0; --n) array.push_back(any_value(depth + 1));
        return array;
      }
      default: {
        bj::object object;
        // A key drawn again overwrites its earlier value, so the object may have fewer members
        // than turns.
        for (std::size_t n = below(4); n > 0; --n) object[pick(kKeys)] = any_value(depth + 1);
        return object;
      }
    }
  }

  // The same value with every object's members in reverse order, which
  // "enum" must still find equal.
  static bj::value reversed_members(const bj::value& value) {
    // Elements keep their places, since order matters in an array; only objects inside them are
    // reversed.
    if (const bj::array* array = value.if_array()) {
      bj::array out;
      for (const bj::value& element : *array) out.push_back(reversed_members(element));
      return out;
    }
    if (const bj::object* object = value.if_object()) {
      std::vector<const bj::key_value_pair*> members;
      for (const auto& member : *object) members.push_back(&member);
      bj::object out;
      for (auto it = members.rbegin(); it != members.rend(); ++it) out[(*it)->key()] = reversed_members((*it)->value());
      return out;
    }
    return value;
  }

  std::mt19937_64 random_;
  std::vector<bj::value> numbers_;
};

// Where the check departs from Draft 7 on purpose.
struct Deviation {
  const char* what;
  std::string value;   ///< JSON text
  std::string schema;  ///< JSON text
  bool ours_accepts;
  // Compared word for word with the script's line, so it may also be an error, which the generated
  // pairs must never produce.
  const char* python_verdict;
};

// `levels` arrays inside the top-level one, each described by "items".
std::pair<std::string, std::string> nested_arrays_text(std::size_t levels) {
  // Each turn wraps both texts once, so 2 levels give the value [[[]]] and a schema with "items"
  // inside "items".
  std::string value = "[]";
  std::string schema = R"({"type":"array"})";
  for (std::size_t i = 0; i < levels; ++i) {
    value = "[" + value + "]";
    schema = R"({"type":"array","items":)" + schema + "}";
  }
  return {value, schema};
}

std::vector<Deviation> deviations() {
  const auto [deep_value, deep_schema] = nested_arrays_text(65);
  // In the first row each emoji takes two UTF-16 units, so the text measures 4 against a limit of
  // 3, while Python counts 2. In the row on doubles, 9007199254740993 rounds to 9007199254740992
  // and so equals the maximum, while Python compares the integers exactly.
  return {
      {"lengths count UTF-16 units, Python counts code points", "\"\U0001F600\U0001F600\"", R"({"maxLength":3})", false,
       "accept"},
      {"reserved member names are refused even when declared", R"({"constructor":1})",
       R"({"properties":{"constructor":{}}})", false, "accept"},
      {"the integer 1 and the floating 1.0 differ in enum", "1.0", R"({"enum":[1]})", false, "accept"},
      {"a size bound written as 1.0 is ignored", "[]", R"({"minItems":1.0})", true, "refuse"},
      {"a negative size bound is ignored", R"("abcd")", R"({"maxLength":-1})", true, "refuse"},
      {"a boolean schema is no tool schema", "{}", "true", false, "accept"},
      {"a boolean property schema is no tool schema", R"({"a":1})", R"({"properties":{"a":true}})", false, "accept"},
      {"names in required that are not texts are skipped", R"({"a":1})", R"({"required":[3,"a"]})", true, "refuse"},
      {"items as a list checks no element", R"(["a",1])", R"({"items":[{"type":"integer"}]})", true, "refuse"},
      {"keywords outside the subset are ignored", R"("abc")", R"({"pattern":"^x"})", true, "refuse"},
      {"an unknown type name matches nothing", "3", R"({"type":"Number"})", false, "error UnknownType"},
      {"a bound that is not a number is ignored", "3", R"({"minimum":"5"})", true, "error TypeError"},
      {"numbers are compared as doubles", "9007199254740993", R"({"maximum":9007199254740992})", true, "refuse"},
      {"sixty-five levels below the root pass the nesting limit", deep_value, deep_schema, false, "accept"},
  };
}

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
  // quote and opens it again: it's becomes 'it'\''s'.
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// What the Draft 7 validator said, one verdict per pair, or why it could not
// be asked.
struct Draft7Answer {
  // Matched to the input by position: verdict i belongs to line i.
  std::vector<std::string> verdicts;
  std::string unavailable;  ///< set when python3 or its jsonschema module is missing
  std::string failure;      ///< set when the script ran but failed
};

// Runs the verdict script once over all `lines` (JSON texts [value, schema]).
Draft7Answer ask_draft7(const std::vector<std::string>& lines) {
  Draft7Answer answer;
  const auto script = common::testing::source_file(__FILE__).parent_path() / "data" / "draft7_verdicts.py";
  std::string input_path = (std::filesystem::temp_directory_path() / "draft7-pairs-XXXXXX").string();
  // mkstemp creates the file and writes its unique name over the X's, so it needs the string's own
  // writable buffer.
  const int fd = ::mkstemp(input_path.data());
  if (fd < 0) {
    answer.failure = "cannot create the input file";
    return answer;
  }
  ::close(fd);
  {
    // The inner scope closes the stream, and so flushes it, before the shell opens the file. JSON
    // escapes line breaks inside strings, so a pair never spreads over two lines.
    std::ofstream input(input_path, std::ios::binary);
    for (const std::string& line : lines) input << line << '\n';
  }
  // Debian's python3 is where scripts/setup installs the module.
  const std::string python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  const std::string command = python + " " + shell_quote(script.string()) + " < " + shell_quote(input_path);
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char chunk[65536];
    std::size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, got);
    // The output has been read to its end by now, so the child cannot be stuck on a full pipe
    // while pclose waits for it.
    const int status = ::pclose(pipe);
    // A process that did not exit normally gets -1 and so counts as a failure. 127 is the shell's
    // code for a command it cannot find.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code == 127) answer.unavailable = "python3 is not installed";
    if (code == 3) answer.unavailable = "python3 has no jsonschema module (scripts/setup installs python3-jsonschema)";
    if (code != 0 && code != 127 && code != 3)
      answer.failure = "the verdict script exited with " + std::to_string(code);
  } else {
    answer.failure = "cannot start python3";
  }
  // Only after pclose has waited for the script is its input no longer needed.
  std::filesystem::remove(input_path);
  std::istringstream verdicts(out);
  for (std::string line; std::getline(verdicts, line);) answer.verdicts.push_back(line);
  // The tests index the verdicts by position, so a missing line would shift later verdicts or
  // leave an index past the end.
  if (answer.failure.empty() && answer.unavailable.empty() && answer.verdicts.size() != lines.size()) {
    answer.failure = "the verdict script answered " + std::to_string(answer.verdicts.size()) + " of " +
                     std::to_string(lines.size()) + " pairs";
  }
  return answer;
}

std::string pair_line(const bj::value& value, const bj::value& schema) { return to_string(bj::array{value, schema}); }

// The generated pairs and the deviations, judged by Python in one run.
class Draft7Agreement : public ::testing::Test {
 protected:
  // Runs once for the suite, so Python starts a single time for both tests. The schema must be
  // drawn before its value, because the value is drawn from it.
  static void SetUpTestSuite() {
    PairGenerator generator(kSeed);
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < kGeneratedPairs; ++i) {
      bj::value schema = generator.schema(0);
      bj::value value = generator.value_for(schema.as_object(), 0);
      // The line is written before the pair is moved into pairs_, which would leave nothing to
      // print.
      lines.push_back(pair_line(value, schema));
      pairs_.emplace_back(std::move(value), std::move(schema));
    }
    // These rows follow the generated pairs, and the second test relies on that order to find
    // their verdicts.
    for (const Deviation& deviation : deviations()) {
      lines.push_back(pair_line(common::testing::parse(deviation.value), common::testing::parse(deviation.schema)));
    }
    answer_ = ask_draft7(lines);
  }

  void SetUp() override {
    // A missing interpreter or module skips the test, while a script that ran and failed makes it
    // fail. Either way the test body does not run, so it never indexes an incomplete list of
    // verdicts.
    if (!answer_.unavailable.empty()) GTEST_SKIP() << "Draft 7 comparison skipped: " << answer_.unavailable;
    ASSERT_EQ(answer_.failure, "");
  }

  static std::vector<std::pair<bj::value, bj::value>> pairs_;
  static Draft7Answer answer_;
};

std::vector<std::pair<bj::value, bj::value>> Draft7Agreement::pairs_;
Draft7Answer Draft7Agreement::answer_;

TEST_F(Draft7Agreement, GeneratedPairsGetTheSameVerdict) {
  std::size_t accepted = 0;
  std::size_t refused = 0;
  std::size_t disagreements = 0;
  for (std::size_t i = 0; i < pairs_.size(); ++i) {
    const auto& [value, schema] = pairs_[i];
    const std::string& python = answer_.verdicts[i];
    // Any other line, such as an error, means the generator left the supported subset, and the
    // test stops at that pair.
    ASSERT_TRUE(python == "accept" || python == "refuse")
        << "Python could not judge " << pair_line(value, schema) << ": " << python;
    const auto refusal = check_tool_arguments(value, schema, "arguments");
    (refusal ? refused : accepted) += 1;
    // A set refusal means the check said no, so the two sides agree when both comparisons are true
    // or both are false.
    if (refusal.has_value() == (python == "refuse")) continue;
    // Only the first ten disagreements are printed in full; the rest are still counted for the
    // total below.
    if (++disagreements <= 10) {
      ADD_FAILURE() << "pair " << i << ": " << pair_line(value, schema) << "\n  ours: " << refusal.value_or("accepted")
                    << "\n  Draft 7: " << python;
    }
  }
  EXPECT_EQ(disagreements, 0u);
  // Both verdicts must come up often, or the comparison proves little.
  EXPECT_GT(accepted, kGeneratedPairs / 5);
  // With 20000 pairs, each verdict must come up more than 4000 times.
  EXPECT_GT(refused, kGeneratedPairs / 5);
}

TEST_F(Draft7Agreement, DeparturesFromDraft7StandAsDocumented) {
  const auto table = deviations();
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Deviation& deviation = table[i];
    const auto refusal = check_tool_arguments(common::testing::parse(deviation.value),
                                              common::testing::parse(deviation.schema), "arguments");
    // Both sides are pinned, so a row fails when either our check or the Python validator changes
    // its answer.
    EXPECT_EQ(!refusal.has_value(), deviation.ours_accepts) << deviation.what << ": " << refusal.value_or("accepted");
    // Row 0 has its verdict at index 20000, right after those of the generated pairs.
    EXPECT_EQ(answer_.verdicts[pairs_.size() + i], deviation.python_verdict) << deviation.what;
  }
}

}  // namespace tool_arguments_draft7_tests
}  // namespace brackmoor::common::json
