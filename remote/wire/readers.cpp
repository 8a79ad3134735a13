// Readers of the remote server's inputs over the strict JSON parser. Each
// record is an object of its own fields or an array of their values; a
// record's shape says which fields it has, which it needs and whether keys
// it does not know refuse it or are passed over. Repeats are found by a
// parse that reports them, so a record can refuse a repeat of one of its
// own keys while a repeat inside a value it skips goes unremarked.
#include "remote/wire/readers.h"

#include "common/json/json.h"
#include "common/json/record_reader.h"
#include "remote/wire/json_out.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <limits>
#include <span>
#include <type_traits>

namespace brackmoor::remote::wire {
namespace {

namespace bj = boost::json;
namespace cj = common::json;

using cj::RecordPath;

// These readers turn JSON into records, or into the text of the first refusal. A body or the token
// file goes through parse_document, then read_record, which has find_fields match the value
// against a RecordShape and lets a lambda pull the fields out through FieldReads. The index given
// to take is the field's position in the shape's array, so the two must change together. A
// RecordPath travels beside the value so that a nested record can look up repeated keys at its own
// place; readers handed an already parsed value have no list of repeats and start from a default
// path.
template <class T>
using Result = std::expected<T, std::string>;

std::string backticked(std::string_view name) {
  std::string text = "`";
  text += name;
  text += '`';
  return text;
}

std::unexpected<std::string> refuse(cj::RecordError error) { return std::unexpected(std::move(error.message)); }

// ---- One parsed document with the repeats its parse found.

struct Document {
  bj::value value;
  std::vector<cj::DuplicateKey> repeats;
  RecordPath root() const { return RecordPath(repeats); }
};

// Repeated keys do not fail the parse here; they are collected in the document, and find_fields
// later refuses those that hit a record's own fields.
Result<Document> parse_document(std::string_view text) {
  Document document;
  cj::ParseOptions options;
  options.duplicates = cj::DuplicateKeys::Report;
  options.found_duplicates = &document.repeats;
  auto parsed = cj::parse(text, options);
  if (!parsed) return std::unexpected(parsed.error().display());
  document.value = std::move(*parsed);
  return document;
}

// ---- Record shapes.

struct FieldShape {
  std::string_view name;
  // True by default, so a shape spells out only its optional fields, as in {"effort", false}.
  bool required = true;
};

// Refuse turns a key outside the shape into an error; Skip ignores it together with its value.
enum class UnknownKeys : std::uint8_t { Refuse, Skip };
// Governs the array form only. Exact wants one element per field; UpToAll lets trailing fields be
// left off, which then count as absent.
enum class ArrayLength : std::uint8_t { Exact, UpToAll };

struct RecordShape {
  std::string_view expected;  ///< "struct CreateChatRequest"
  // A view, so the field array must outlive the shape; the arrays used here are constants at
  // namespace scope.
  std::span<const FieldShape> fields;
  UnknownKeys unknown = UnknownKeys::Refuse;
  ArrayLength array = ArrayLength::Exact;
};

// The fields of one record as found: each field's value (null pointer when
// absent) and where it lies for the record readers below it.
struct FoundFields {
  // The pointers lead into the parsed value, which must stay alive and unchanged while the fields
  // are read.
  std::vector<const bj::value*> values;
  RecordPath path;
  bool array_form = false;
  std::span<const FieldShape> fields;

  const bj::value* operator[](std::size_t index) const { return values[index]; }
  // Repeats are looked up by where a value lies, and that is an index in the array form and a
  // member name in the object form.
  RecordPath path_of(std::size_t index) const {
    return array_form ? path.element(index) : path.member(fields[index].name);
  }
};

// Finds where each field's value stands without reading it. A repeat of an own key is reported
// before an unknown key, and both before a missing field. The repeat check looks at this record's
// names at this path only, so a nested record has to make its own check with its own path.
Result<FoundFields> find_fields(const bj::value& value, const RecordPath& path, const RecordShape& shape) {
  FoundFields found{std::vector<const bj::value*>(shape.fields.size(), nullptr), path, false, shape.fields};
  if (const bj::array* array = value.if_array()) {
    const std::size_t count = shape.fields.size();
    const bool fits = shape.array == ArrayLength::Exact ? array->size() == count : array->size() <= count;
    if (!fits) {
      return std::unexpected("invalid length " + std::to_string(array->size()) + ", expected " +
                             std::string(shape.expected) +
                             (shape.array == ArrayLength::Exact ? " with " : " with at most ") + std::to_string(count) +
                             (count == 1 ? " element" : " elements"));
    }
    // Elements fill the fields from the front in shape order. With fewer elements than fields the
    // remaining pointers stay null.
    for (std::size_t i = 0; i < array->size(); ++i) found.values[i] = &(*array)[i];
    found.array_form = true;
  } else if (const bj::object* object = value.if_object()) {
    std::vector<std::string_view> names;
    for (const FieldShape& field : shape.fields) names.push_back(field.name);
    if (const auto repeated = path.first_duplicate(names)) return refuse(cj::duplicate_field(*repeated));
    for (const bj::key_value_pair& member : *object) {
      const std::string_view key(member.key().data(), member.key().size());
      std::size_t index = 0;
      while (index < names.size() && names[index] != key) ++index;
      if (index < names.size()) {
        found.values[index] = &member.value();
      } else if (shape.unknown == UnknownKeys::Refuse) {
        return std::unexpected(unknown_field_message(key, names));
      }
    }
  } else {
    return refuse(cj::invalid_type(value, shape.expected));
  }
  // Missing means that no value was given. A field sent as null has a pointer and passes here; its
  // own reader then accepts or refuses the null.
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (shape.fields[i].required && found.values[i] == nullptr) return refuse(cj::missing_field(shape.fields[i].name));
  }
  return found;
}

// ---- Field values.

bool is_absent(const bj::value* value) { return value == nullptr || value->is_null(); }

Result<std::string> text_of(const bj::value& value) {
  if (const bj::string* text = value.if_string()) return std::string(text->data(), text->size());
  return refuse(cj::invalid_type(value, "a string"));
}

// A missing field and a null one both give an empty optional, while "" stays a present, empty
// string.
Result<std::optional<std::string>> optional_text_of(const bj::value* value) {
  if (is_absent(value)) return std::optional<std::string>();
  auto text = text_of(*value);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

Result<bool> bool_of(const bj::value& value) {
  if (const bool* flag = value.if_bool()) return *flag;
  return refuse(cj::invalid_type(value, "a boolean"));
}

// An integer literal within 0..max; `expected` names the type ("u64").
Result<std::uint64_t> unsigned_of(const bj::value& value, std::uint64_t max, std::string_view expected) {
  // An integer can be held as unsigned or signed, and settings_value itself stores the port as a
  // signed one, so both are tried.
  if (const std::uint64_t* u = value.if_uint64()) {
    if (*u <= max) return *u;
  } else if (const std::int64_t* i = value.if_int64()) {
    // The sign is tested before the cast: -1 would turn into 18446744073709551615 and pass the u64
    // limit.
    if (*i >= 0 && static_cast<std::uint64_t>(*i) <= max) return static_cast<std::uint64_t>(*i);
  } else {
    return refuse(cj::invalid_type(value, expected));
  }
  // Reached by integers outside the range, such as 70000 for a port, which are refused as a wrong
  // value; a string or 1.5 was refused above as a wrong type.
  return refuse(cj::invalid_value(value, expected));
}

Result<std::uint64_t> u64_of(const bj::value& value) {
  return unsigned_of(value, std::numeric_limits<std::uint64_t>::max(), "u64");
}

constexpr std::string_view kExpectUuid = "a formatted UUID string";

Result<Uuid> uuid_of(const bj::value& value) {
  const bj::string* text = value.if_string();
  // Something other than a string is a wrong type, while a string that does not parse as a UUID is
  // a wrong value; the two refusals differ.
  if (text == nullptr) return refuse(cj::invalid_type(value, kExpectUuid));
  if (auto id = Uuid::parse(std::string_view(text->data(), text->size()))) return *id;
  return refuse(cj::invalid_value(value, kExpectUuid));
}

// A unit variant of an enumeration named by its text; `names` in value order.
template <class Enum>
Result<Enum> variant_of(const bj::value& value, std::string_view expected, std::span<const std::string_view> names) {
  const bj::string* text = value.if_string();
  if (text == nullptr) return refuse(cj::invalid_type(value, expected));
  const std::string_view name(text->data(), text->size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The position becomes the enumeration value, so the names must cover the values from 0
    // upwards without a gap. A reordered list would read a different value with no error.
    if (names[i] == name) return static_cast<Enum>(i);
  }
  std::string message = "unknown variant " + backticked(name) + ", ";
  message += expected_names(names);
  return std::unexpected(std::move(message));
}

Result<ChatStatus> chat_status_of(const bj::value& value) {
  return variant_of<ChatStatus>(value, "enum ChatStatus", chat_status_names());
}

Result<Scope> scope_of(const bj::value& value) { return variant_of<Scope>(value, "enum Scope", scope_names()); }

// An array read as a set: each element once, however often it stands.
template <class Set, class ReadElement>
Result<Set> set_of(const bj::value* value, ReadElement read_element) {
  const bj::array* array = value == nullptr ? nullptr : value->if_array();
  // A null pointer means that the list was not given; it is reported as a JSON null and not taken
  // for an empty set.
  if (array == nullptr) return refuse(cj::invalid_type(value == nullptr ? bj::value() : *value, "a sequence"));
  Set set;
  for (const bj::value& element : *array) {
    auto member = read_element(element);
    if (!member) return std::unexpected(std::move(member.error()));
    set.insert(std::move(*member));
  }
  return set;
}

Result<ScopeSet> scope_set_of(const bj::value* value) { return set_of<ScopeSet>(value, scope_of); }

Result<std::set<std::string, std::less<>>> text_set_of(const bj::value* value) {
  return set_of<std::set<std::string, std::less<>>>(value, text_of);
}

Result<Digest> digest_of(const bj::value& value) {
  const bj::array* array = value.if_array();
  if (array == nullptr) return refuse(cj::invalid_type(value, "an array of 32 bytes"));
  Digest digest{};
  // The exact length is settled first, so the loop below can index the array by the digest's size.
  if (array->size() != digest.size()) {
    return std::unexpected("invalid length " + std::to_string(array->size()) + ", expected an array of 32 bytes");
  }
  for (std::size_t i = 0; i < digest.size(); ++i) {
    // Each element has its own range check, so 256 or -1 is refused and the narrowing cast cannot
    // change a value.
    auto byte = unsigned_of((*array)[i], 255, "u8");
    if (!byte) return std::unexpected(std::move(byte.error()));
    digest[i] = static_cast<std::uint8_t>(*byte);
  }
  return digest;
}

// Reads the fields of one found record in order, keeping the first refusal.
// A field reader takes the field's value, or, for a field that may be
// absent, a pointer to it (null when absent); a reader of a record inside
// the field takes where it lies as well.
class FieldReads {
 public:
  // Keeps a reference, so the found fields must outlive this object; read_record holds both in one
  // scope.
  explicit FieldReads(const FoundFields& found) : found_(found) {}

  template <class T, class Read>
  FieldReads& take(T& into, std::size_t index, Read read) {
    // After a refusal the remaining calls in a chain do nothing, so the message is about the first
    // bad field in the order of the calls, whatever the order in the text.
    if (!error_) keep(into, call(read, index));
    return *this;
  }
  /// A field read only when given; `into` keeps its default otherwise.
  template <class T, class Read>
  FieldReads& take_given(T& into, std::size_t index, Read read) {
    // Only a field that was not given is passed over. One given as null still reaches its reader,
    // so "lan": null is refused as no boolean.
    if (found_[index] != nullptr) take(into, index, read);
    return *this;
  }
  template <class T>
  Result<T> result(T&& record) {
    // On a refusal the partly filled record is dropped and only the message is returned.
    if (error_) return std::unexpected(std::move(*error_));
    return std::forward<T>(record);
  }

 private:
  template <class Read>
  auto call(Read& read, std::size_t index) const {
    // A required field is never absent once find_fields found the record.
    const bj::value* value = found_[index];
    // The reader's own parameters pick the call. The forms that take a reference dereference the
    // pointer, so an optional field needs a reader that takes a pointer, or take_given.
    if constexpr (std::is_invocable_v<Read, const bj::value&, const RecordPath&>) {
      return read(*value, found_.path_of(index));
    } else if constexpr (std::is_invocable_v<Read, const bj::value*, const RecordPath&>) {
      return read(value, found_.path_of(index));
    } else if constexpr (std::is_invocable_v<Read, const bj::value&>) {
      return read(*value);
    } else {
      return read(value);
    }
  }

  template <class T, class R>
  void keep(T& into, R&& value) {
    // The target is assigned only on success, so a refused field leaves it as it was.
    if (value) {
      into = std::move(*value);
    } else {
      error_ = std::move(value.error());
    }
  }

  const FoundFields& found_;
  std::optional<std::string> error_;
};

// Finds a record's fields by its shape and hands them to `fill`.
template <class Record, class Fill>
Result<Record> read_record(const bj::value& value, const RecordPath& path, const RecordShape& shape, Fill fill) {
  auto found = find_fields(value, path, shape);
  if (!found) return std::unexpected(std::move(found.error()));
  // Starts from the record's defaults, which is what a field passed over by take_given keeps.
  Record record;
  FieldReads reads(*found);
  fill(reads, record);
  return reads.result(std::move(record));
}

// A request body: one JSON value holding the record.
template <class Record, class Fill>
Result<Record> read_body(std::string_view body, const RecordShape& shape, Fill fill) {
  auto document = parse_document(body);
  if (!document) return std::unexpected(std::move(document.error()));
  // The document ends with this function, so field readers must return values that own their data,
  // as text_of does by copying into a std::string.
  return read_record<Record>(document->value, document->root(), shape, fill);
}

// ---- Records.

constexpr std::array<FieldShape, 2> kSelectionFields{{{"reference"}, {"effort", false}}};
// The defaults hold here: unknown keys are refused and the array form needs both elements. ["m",
// null] reads as a selection without effort, but ["m"] is refused with "invalid length 1, expected
// struct ModelSelection with 2 elements".
constexpr RecordShape kSelectionShape{"struct ModelSelection", kSelectionFields};

// Takes a pointer because the field may be absent, and a path because a given selection is a
// record that checks its own repeats.
Result<std::optional<ModelSelection>> optional_selection_of(const bj::value* value, const RecordPath& path) {
  if (is_absent(value)) return std::optional<ModelSelection>();
  return read_record<ModelSelection>(*value, path, kSelectionShape, [](FieldReads& reads, ModelSelection& selection) {
    reads.take(selection.reference, 0, text_of).take(selection.effort, 1, optional_text_of);
  });
}

// The order of the entries is also the order of the array form and of the indexes used in the
// reader, so moving one changes what is accepted.
constexpr std::array<FieldShape, 4> kCreateFields{
    {{"request_id"}, {"project_id"}, {"title", false}, {"selection", false}}};
constexpr std::array<FieldShape, 3> kSendFields{{{"request_id"}, {"content"}, {"selection", false}}};
constexpr std::array<FieldShape, 2> kSteerFields{{{"request_id"}, {"content"}}};
constexpr std::array<FieldShape, 1> kStopFields{{{"request_id"}}};
constexpr std::array<FieldShape, 1> kPairFields{{{"code"}}};

constexpr std::array<FieldShape, 4> kSettingsFields{{{"enabled"}, {"lan"}, {"address"}, {"port"}}};
// Same names and order as kSettingsFields, which lets settings_of read both shapes with one set of
// indexes.
constexpr std::array<FieldShape, 4> kStoredSettingsFields{
    {{"enabled", false}, {"lan", false}, {"address", false}, {"port", false}}};

constexpr std::array<FieldShape, 4> kPrincipalFields{{{"credential_id"}, {"name"}, {"scopes"}, {"project_ids"}}};
// Skip lets a stored principal carry further members and still be read.
constexpr RecordShape kPrincipalShape{"struct Principal", kPrincipalFields, UnknownKeys::Skip};
constexpr std::array<FieldShape, 3> kSavedTokenFields{{{"digest"}, {"principal"}, {"expires_at"}}};
constexpr RecordShape kSavedTokenShape{"struct SavedToken", kSavedTokenFields, UnknownKeys::Skip};

constexpr std::array<FieldShape, 3> kReceiptFields{{{"chat_id"}, {"state"}, {"sequence", false}}};
constexpr std::array<FieldShape, 5> kSummaryFields{
    {{"id"}, {"project_id"}, {"title"}, {"status"}, {"revision", false}}};

Result<std::uint64_t> port_of(const bj::value& value) { return unsigned_of(value, 65535, "u16"); }

// take_given suits both shapes: under the strict one find_fields has already refused a missing
// field, so it passes nothing over there.
Result<Settings> settings_of(const bj::value& value, const RecordShape& shape) {
  // port_of yields a 64-bit number, so the port is read into this variable and narrowed
  // afterwards. When no port was given it stays 0, and that 0 is what the record gets.
  std::uint64_t port = 0;
  auto settings = read_record<Settings>(value, RecordPath(), shape, [&](FieldReads& reads, Settings& read) {
    reads.take_given(read.enabled, 0, bool_of)
        .take_given(read.lan, 1, bool_of)
        .take_given(read.address, 2, text_of)
        .take_given(port, 3, port_of);
  });
  // port_of has held the value to 65535 at most, so the cast loses nothing.
  if (settings) settings->port = static_cast<std::uint16_t>(port);
  return settings;
}

Result<std::optional<std::uint64_t>> optional_u64_of(const bj::value* value) {
  if (is_absent(value)) return std::optional<std::uint64_t>();
  return u64_of(*value);
}

Result<Principal> principal_of(const bj::value& value, const RecordPath& path) {
  return read_record<Principal>(value, path, kPrincipalShape, [](FieldReads& reads, Principal& principal) {
    reads.take(principal.credential_id, 0, uuid_of)
        .take(principal.name, 1, text_of)
        .take(principal.scopes, 2, scope_set_of)
        .take(principal.project_ids, 3, text_set_of);
  });
}

// principal_of takes the path as well, so a repeated key inside the principal is found at its
// place within this token.
Result<SavedToken> saved_token_of(const bj::value& value, const RecordPath& path) {
  return read_record<SavedToken>(value, path, kSavedTokenShape, [](FieldReads& reads, SavedToken& token) {
    reads.take(token.digest, 0, digest_of).take(token.principal, 1, principal_of).take(token.expires_at, 2, u64_of);
  });
}

}  // namespace

// Builds the closing part of a refusal, for field names and enumeration names alike. One name
// gives "expected `a`", two give "expected `a` or `b`", and three give "expected one of `a`, `b`,
// `c`".
std::string expected_names(std::span<const std::string_view> names) {
  if (names.empty()) return "there are no fields";
  if (names.size() == 1) return "expected " + backticked(names[0]);
  if (names.size() == 2) return "expected " + backticked(names[0]) + " or " + backticked(names[1]);
  std::string text = "expected one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) text += ", ";
    text += backticked(names[i]);
  }
  return text;
}

// The query string reader in page_query.cpp uses this too, so a changed wording shows up in both
// kinds of refusal.
std::string unknown_field_message(std::string_view name, std::span<const std::string_view> names) {
  return "unknown field " + backticked(name) + ", " + expected_names(names);
}

// title and selection may be left out of an object, but the array form needs all four elements,
// with null standing for an absent one.
ReadResult<CreateChatRequest> read_create_chat_request(std::string_view body) {
  static constexpr RecordShape kShape{"struct CreateChatRequest", kCreateFields};
  return read_body<CreateChatRequest>(body, kShape, [](FieldReads& reads, CreateChatRequest& request) {
    reads.take(request.request_id, 0, uuid_of)
        .take(request.project_id, 1, text_of)
        .take(request.title, 2, optional_text_of)
        .take(request.selection, 3, optional_selection_of);
  });
}

ReadResult<SendMessageRequest> read_send_message_request(std::string_view body) {
  static constexpr RecordShape kShape{"struct SendMessageRequest", kSendFields};
  return read_body<SendMessageRequest>(body, kShape, [](FieldReads& reads, SendMessageRequest& request) {
    reads.take(request.request_id, 0, uuid_of)
        .take(request.content, 1, text_of)
        .take(request.selection, 2, optional_selection_of);
  });
}

ReadResult<SteerRequest> read_steer_request(std::string_view body) {
  static constexpr RecordShape kShape{"struct SteerRequest", kSteerFields};
  return read_body<SteerRequest>(body, kShape, [](FieldReads& reads, SteerRequest& request) {
    reads.take(request.request_id, 0, uuid_of).take(request.content, 1, text_of);
  });
}

ReadResult<StopRequest> read_stop_request(std::string_view body) {
  static constexpr RecordShape kShape{"struct StopRequest", kStopFields};
  return read_body<StopRequest>(
      body, kShape, [](FieldReads& reads, StopRequest& request) { reads.take(request.request_id, 0, uuid_of); });
}

ReadResult<PairRequest> read_pair_request(std::string_view body) {
  static constexpr RecordShape kShape{"struct PairRequest", kPairFields};
  return read_body<PairRequest>(body, kShape,
                                [](FieldReads& reads, PairRequest& request) { reads.take(request.code, 0, text_of); });
}

ReadResult<Uuid> read_uuid_text(std::string_view text) {
  // The text is wrapped as a JSON string so that a UUID from outside a JSON document is refused in
  // the same words as one in a body.
  return uuid_of(bj::value(bj::string_view(text.data(), text.size())));
}

ReadResult<Settings> read_settings_strict(const bj::value& value) {
  static constexpr RecordShape kShape{"struct Settings", kSettingsFields};
  // settings_of would also take an array of four values, so the array form has to be turned away
  // before it.
  if (!value.is_object()) return refuse(cj::invalid_type(value, kShape.expected));
  return settings_of(value, kShape);
}

ReadResult<Settings> read_settings_stored(const bj::value& value) {
  // With every field optional and short arrays allowed, {} and [] both read, and [true] sets
  // enabled alone. An unknown key is still refused.
  static constexpr RecordShape kShape{"struct Settings", kStoredSettingsFields, UnknownKeys::Refuse,
                                      ArrayLength::UpToAll};
  return settings_of(value, kShape);
}

bj::value settings_value(const Settings& settings) {
  // These keys must match the names in kSettingsFields for the value to read back through
  // read_settings_strict.
  return bj::object{{"enabled", settings.enabled},
                    {"lan", settings.lan},
                    {"address", settings.address},
                    {"port", static_cast<std::int64_t>(settings.port)}};
}

// The pointer may be null for a list that was not given, which is refused; an empty array is
// accepted and gives an empty set.
ReadResult<ScopeSet> read_scope_list(const bj::value* value) { return scope_set_of(value); }

ReadResult<std::set<std::string, std::less<>>> read_project_list(const bj::value* value) { return text_set_of(value); }

ReadResult<std::vector<SavedToken>> read_saved_tokens(std::string_view text) {
  auto document = parse_document(text);
  if (!document) return std::unexpected(std::move(document.error()));
  const bj::array* array = document->value.if_array();
  if (array == nullptr) return refuse(cj::invalid_type(document->value, "a sequence"));
  // Each token is read with the path of its own element, so a key repeated in one entry is looked
  // up there and not in its neighbours.
  const RecordPath root = document->root();
  std::vector<SavedToken> tokens;
  tokens.reserve(array->size());
  for (std::size_t i = 0; i < array->size(); ++i) {
    auto token = saved_token_of((*array)[i], root.element(i));
    // One bad entry refuses the whole list, and the tokens read before it are dropped.
    if (!token) return std::unexpected(std::move(token.error()));
    tokens.push_back(std::move(*token));
  }
  return tokens;
}

// Unknown members are passed over, and a sequence that is missing or null reads as none; chat_id
// and state must be there.
ReadResult<MutationReceipt> read_mutation_receipt(const bj::value& value) {
  static constexpr RecordShape kShape{"struct MutationReceipt", kReceiptFields, UnknownKeys::Skip};
  return read_record<MutationReceipt>(value, RecordPath(), kShape, [](FieldReads& reads, MutationReceipt& receipt) {
    reads.take(receipt.chat_id, 0, text_of)
        .take(receipt.state, 1, chat_status_of)
        .take(receipt.sequence, 2, optional_u64_of);
  });
}

// Only revision may be missing or null. The status must be one of chat_status_names, so a name
// outside that list refuses the whole summary.
ReadResult<ChatSummary> read_chat_summary(const bj::value& value) {
  static constexpr RecordShape kShape{"struct ChatSummary", kSummaryFields, UnknownKeys::Skip};
  return read_record<ChatSummary>(value, RecordPath(), kShape, [](FieldReads& reads, ChatSummary& summary) {
    reads.take(summary.id, 0, text_of)
        .take(summary.project_id, 1, text_of)
        .take(summary.title, 2, text_of)
        .take(summary.status, 3, chat_status_of)
        .take(summary.revision, 4, optional_text_of);
  });
}

}  // namespace brackmoor::remote::wire
