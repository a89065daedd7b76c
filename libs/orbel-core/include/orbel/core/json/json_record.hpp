#pragma once
// Record declarations: a record lists its members once, and its reader, its compact writer and
// its conversion to a value tree all come from that list, so they cannot drift apart.
//
//   struct BlockContent {
//     BlockKind kind;
//     std::string content;
//     JsonObject properties;
//     std::optional<std::string> original_markdown;
//   };
//
//   // In a .cpp: the one declaration.
//   const JsonRecord<BlockContent>& block_content_record() {
//     using namespace json;
//     static const JsonRecord<BlockContent> record{
//         "BlockContent",
//         required("kind", &BlockContent::kind),
//         required("content", &BlockContent::content),
//         defaulted("properties", &BlockContent::properties),
//         optional("originalMarkdown", &BlockContent::original_markdown)};
//     return record;
//   }
//
//   // In the header beside the struct: the codec that other records and read_json use.
//   const JsonRecord<BlockContent>& block_content_record();
//   template <>
//   struct JsonCodec<BlockContent> : JsonRecordCodec<BlockContent, &block_content_record> {};
//
// Every member type needs a `JsonCodec` (json_codec.hpp). Members are type-erased behind a few
// function pointers, so each member costs one tiny instantiation and the reading logic is
// compiled once.
//
// Reading a record (object form):
// - members in any order; keys matched exactly; unknown keys skipped with their values, or
//   refused when the record says `deny_unknown_fields`: "unknown field `x`, expected `a` or `b`"
//   ("expected `a`", "expected one of `a`, `b`, `c`", "there are no fields");
// - a key given twice: "duplicate field `x`" (also when the first value was null);
// - required member missing: "missing field `x`" (the first in declared order);
// - optional members: missing or null is absent; defaulted and omit-empty members: missing is
//   the type's value-initialised default, null is refused as a wrong type;
// - from text, these record-level refusals point at the last consumed byte: just after the
//   key for a duplicate or unknown key, at the closing brace for a missing member.
// Reading a record (positional form): a JSON array of the members in declared order. When it
// ends early, each remaining member takes its default or is absent if it may be; the first
// required one refuses the record: "invalid length N, expected struct Name with M elements"
// (N = the elements given). More elements than members are refused: from text with
// "trailing characters" (or "trailing comma" before the closing bracket), from a value tree
// with "invalid length L, expected fewer elements in array", from buffered content with
// "invalid length L, expected M elements in sequence".
// Any other JSON type: "invalid type: <found>, expected struct Name".
//
// Writing: '{', members in declared order as "key":value, ',' between, '}'; absent optional
// members left out (or written as null for `optional_null` members), and so are empty lists
// declared `omit_empty`.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "orbel/core/json/json_codec.hpp"

namespace orbel::core {

enum class JsonFieldKind : std::uint8_t {
  Required,      // must be present
  Optional,      // std::optional: missing or null is absent; left out when writing
  OptionalNull,  // std::optional: as Optional, but written as null when absent
  Defaulted,     // missing is the default; null is a wrong type
  OmitEmpty,     // std::vector: as Defaulted, but left out when writing while empty
};

// The type-erased operations on one member type M.
struct JsonFieldOps {
  JsonStatus (*read)(JsonIn& in, void* member);
  void (*write)(std::string& out, const void* member);
  JsonValue (*to_value)(const void* member);
  void (*reset)(void* member);  // value-initialises (default, or absent)
  // Whether the member is left out when its kind allows: an optional that holds no value, a
  // list without elements.
  bool (*is_absent)(const void* member);
};

template <class M>
struct JsonFieldOpsFor {
  static constexpr JsonFieldOps ops{
      [](JsonIn& in, void* member) { return JsonCodec<M>::read(in, *static_cast<M*>(member)); },
      [](std::string& out, const void* member) {
        JsonCodec<M>::write(out, *static_cast<const M*>(member));
      },
      [](const void* member) { return JsonCodec<M>::to_value(*static_cast<const M*>(member)); },
      [](void* member) { *static_cast<M*>(member) = M{}; },
      [](const void* member) {
        if constexpr (requires(const M& m) { m.has_value(); }) {
          return !static_cast<const M*>(member)->has_value();
        } else if constexpr (requires(const M& m) { m.empty(); }) {
          return static_cast<const M*>(member)->empty();
        } else {
          return false;
        }
      },
  };
};

// One member of a record: its key, kind, the operations of its type and where it sits.
class JsonFieldBase {
 public:
  std::string_view key() const { return key_; }
  JsonFieldKind kind() const { return kind_; }
  const JsonFieldOps& ops() const { return *ops_; }
  void* locate(void* object) const { return locate_(object, member_); }
  const void* locate(const void* object) const {
    return locate_(const_cast<void*>(object), member_);
  }

 protected:
  template <class C, class M>
  JsonFieldBase(std::string_view key, JsonFieldKind kind, M C::*member)
      : key_(key), kind_(kind), ops_(&JsonFieldOpsFor<M>::ops) {
    static_assert(sizeof(member) <= sizeof(member_));
    std::memcpy(member_, &member, sizeof(member));
    locate_ = [](void* object, const unsigned char* stored) -> void* {
      M C::*pointer;
      std::memcpy(&pointer, stored, sizeof(pointer));
      return &(static_cast<C*>(object)->*pointer);
    };
  }

 private:
  std::string_view key_;
  JsonFieldKind kind_;
  const JsonFieldOps* ops_;
  void* (*locate_)(void* object, const unsigned char* stored);
  alignas(std::max_align_t) unsigned char member_[16] = {};
};

// A member of record C. Made by the helpers in namespace `json` below.
template <class C>
class JsonField : public JsonFieldBase {
 public:
  template <class M>
  JsonField(std::string_view key, JsonFieldKind kind, M C::*member)
      : JsonFieldBase(key, kind, member) {}
};

// A record-wide setting, passed among the members of a declaration.
struct JsonRecordOption {
  enum class What : std::uint8_t { DenyUnknownFields, Expecting } what;
  std::string_view text;
};

// The non-template part of a record declaration.
class JsonRecordBase {
 public:
  JsonRecordBase(const JsonRecordBase&) = delete;
  JsonRecordBase& operator=(const JsonRecordBase&) = delete;

  const std::string& name() const { return name_; }
  // "struct Name", or the text given with `json::expecting`.
  const std::string& expecting() const { return expecting_; }
  std::size_t size() const { return fields_.size(); }
  const JsonFieldBase& field(std::size_t index) const { return fields_[index].field; }

  JsonStatus read_erased(JsonIn& in, void* object) const;
  void write_erased(std::string& out, const void* object) const;
  JsonValue to_value_erased(const void* object) const;

  // The members alone, each preceded by ',' unless `first` (used by tagged unions).
  void write_members(std::string& out, const void* object, bool first) const;
  JsonObject to_object(const void* object) const;

 protected:
  explicit JsonRecordBase(std::string_view name);
  ~JsonRecordBase() = default;
  void add(const JsonFieldBase& field);
  void add(const JsonRecordOption& option);
  // Checks the declaration (unique keys, at most 64 members); a faulty one panics.
  void finish();

 private:
  friend struct JsonInImpl;
  struct Field {
    JsonFieldBase field;
    std::string quoted_key;  // "\"key\":", written before the value
  };

  std::string name_;
  std::string expecting_;
  std::string expecting_length_;  // "struct Name with M elements"
  bool deny_unknown_fields_ = false;
  std::vector<Field> fields_;
  std::vector<std::string_view> keys_;
};

// The declaration of record C: a name, then members and options in any mix. C must be
// default-constructible. Keys must be unique and must outlive the record (string literals).
template <class C>
class JsonRecord final : public JsonRecordBase {
 public:
  template <class... Items>
  explicit JsonRecord(std::string_view name, const Items&... items) : JsonRecordBase(name) {
    (add_item(items), ...);
    finish();
  }

  JsonStatus read(JsonIn& in, C& out) const { return read_erased(in, &out); }
  void write(std::string& out, const C& value) const { write_erased(out, &value); }
  JsonValue to_value(const C& value) const { return to_value_erased(&value); }

 private:
  void add_item(const JsonField<C>& field) { add(field); }
  void add_item(const JsonRecordOption& option) { add(option); }
};

namespace json {

template <class C, class M>
JsonField<C> required(std::string_view key, M C::*member) {
  return JsonField<C>(key, JsonFieldKind::Required, member);
}
template <class C, class T>
JsonField<C> optional(std::string_view key, std::optional<T> C::*member) {
  return JsonField<C>(key, JsonFieldKind::Optional, member);
}
template <class C, class T>
JsonField<C> optional_null(std::string_view key, std::optional<T> C::*member) {
  return JsonField<C>(key, JsonFieldKind::OptionalNull, member);
}
template <class C, class M>
JsonField<C> defaulted(std::string_view key, M C::*member) {
  return JsonField<C>(key, JsonFieldKind::Defaulted, member);
}
template <class C, class T>
JsonField<C> omit_empty(std::string_view key, std::vector<T> C::*member) {
  return JsonField<C>(key, JsonFieldKind::OmitEmpty, member);
}

// Refuse keys the record does not know.
inline constexpr JsonRecordOption deny_unknown_fields{JsonRecordOption::What::DenyUnknownFields,
                                                      {}};
// Replace "struct Name" in messages, e.g. "struct variant PatchOperation::DeleteBlock".
constexpr JsonRecordOption expecting(std::string_view text) {
  return {JsonRecordOption::What::Expecting, text};
}

}  // namespace json

template <class C, const JsonRecord<C>& (*Declaration)()>
struct JsonRecordCodec {
  static JsonStatus read(JsonIn& in, C& out) { return Declaration().read(in, out); }
  static void write(std::string& out, const C& value) { Declaration().write(out, value); }
  static JsonValue to_value(const C& value) { return Declaration().to_value(value); }
};

// ---------------------------------------------------------------------------------------------
// Enumerations without data: written as the name string; read from the name string or from an
// object whose only key is the name and whose value is null (or, with `accept_empty_object`,
// an empty object). The enumerators must be 0, 1, 2, ... in the order of the names.
//
// Refusals: another name "unknown variant `x`, expected one of `a`, `b`, `c`"; from text any
// other JSON type "expected value", a value other than null inside the object "invalid type:
// ..., expected unit"; from a value tree or buffered content any other type "invalid type: ...,
// expected string or map" and an object without exactly one key "invalid value: map, expected
// map with a single key". With `accept_empty_object` or `text_by_value_rules` the value-tree
// rules apply to text too.

struct JsonEnumOptions {
  // Take {"name":{}} beside {"name":null}; only for the enumerations whose rules say so. Every
  // other value inside the object is refused ("expected unit").
  bool accept_empty_object = false;
  // Read text by the value-tree rules, so that a value of the wrong type is refused naming the
  // type found ("invalid type: integer `1`, expected string or map").
  bool text_by_value_rules = false;
};

class JsonEnumBase {
 public:
  JsonEnumBase(const JsonEnumBase&) = delete;
  JsonEnumBase& operator=(const JsonEnumBase&) = delete;

  std::size_t size() const { return names_.size(); }
  // Requires index < size().
  std::string_view name(std::size_t index) const { return names_[index]; }
  std::optional<std::size_t> index_of(std::string_view name) const;

  JsonStatus read_index(JsonIn& in, std::size_t& index) const;
  void write_index(std::string& out, std::size_t index) const;

 protected:
  JsonEnumBase(std::initializer_list<std::string_view> names, JsonEnumOptions options);
  ~JsonEnumBase() = default;

 private:
  friend struct JsonInImpl;
  std::vector<std::string_view> names_;
  std::vector<std::string> quoted_;  // "\"name\""
  JsonEnumOptions options_;
};

template <class E>
class JsonEnum final : public JsonEnumBase {
 public:
  // `names` must outlive the declaration (string literals).
  JsonEnum(std::initializer_list<std::string_view> names, JsonEnumOptions options = {})
      : JsonEnumBase(names, options) {}

  JsonStatus read(JsonIn& in, E& out) const {
    std::size_t index = 0;
    auto status = read_index(in, index);
    if (status) out = static_cast<E>(index);
    return status;
  }
  void write(std::string& out, E value) const { write_index(out, static_cast<std::size_t>(value)); }
  JsonValue to_value(E value) const { return JsonValue(name_of(value)); }
  std::string_view name_of(E value) const { return name(static_cast<std::size_t>(value)); }
};

template <class E, const JsonEnum<E>& (*Declaration)()>
struct JsonEnumCodec {
  static JsonStatus read(JsonIn& in, E& out) { return Declaration().read(in, out); }
  static void write(std::string& out, const E& value) { Declaration().write(out, value); }
  static JsonValue to_value(const E& value) { return Declaration().to_value(value); }
};

// ---------------------------------------------------------------------------------------------
// Internally tagged unions: a std::variant whose alternatives are records. The object holds a
// tag member (such as "kind" or "operation") naming the alternative, among that record's
// members; it is written first and read from anywhere in the object.
//
// Reading (object form): the members are scanned in order; the tag is read at once and every
// other member is buffered with its value, keeping text order and repeats. A second tag is
// "duplicate field `tag`", no tag "missing field `tag`", an unknown name "unknown variant `x`,
// expected one of ...", a tag that is not a string "invalid type: ..., expected variant
// identifier". Then the chosen record reads the buffered members under its own rules.
// Positional form: the first element is the tag, the rest the record's positional form (an
// empty array is "missing field `tag`"). Other JSON types: "invalid type: ..., expected
// <expecting>".
//
// Only inside content buffered by an enclosing tagged union is an unsigned integer taken as the
// alternative's index ("invalid value: integer `9`, expected variant index 0 <= i < 8" when out
// of range). Errors found in buffered content read from text carry the position where reading
// stood when they surfaced (after the object), not where the member was.

class JsonTaggedBase {
 public:
  JsonTaggedBase(const JsonTaggedBase&) = delete;
  JsonTaggedBase& operator=(const JsonTaggedBase&) = delete;

  const std::string& tag() const { return tag_; }
  std::size_t size() const { return cases_.size(); }
  std::string_view name(std::size_t index) const { return names_[index]; }

  JsonStatus read_erased(JsonIn& in, void* object) const;
  void write_erased(std::string& out, const void* object) const;
  JsonValue to_value_erased(const void* object) const;

 protected:
  struct Case {
    std::string_view name;
    const JsonRecordBase* record;
    void* (*emplace)(void* object);          // makes this alternative active
    const void* (*get)(const void* object);  // the active alternative, if it is this one
  };
  JsonTaggedBase(std::string_view tag, std::string_view expecting, std::vector<Case> cases,
                 std::size_t (*active)(const void* object));
  ~JsonTaggedBase() = default;

 private:
  friend struct JsonInImpl;
  const Case& active_case(const void* object) const;

  std::string tag_;
  std::string quoted_tag_;  // "{\"tag\":"
  std::string expecting_;
  std::string expecting_index_;  // "variant index 0 <= i < N"
  std::vector<Case> cases_;
  std::vector<std::string_view> names_;
  std::size_t (*active_)(const void* object);
};

template <class V>
struct JsonTagCase {
  std::string_view name;
  const JsonRecord<V>& record;
};

namespace json {
// One alternative of a tagged union: its tag name and its record.
template <class V>
JsonTagCase<V> tag_case(std::string_view name, const JsonRecord<V>& record) {
  return {name, record};
}
}  // namespace json

template <class U>
class JsonTaggedUnion;

// `cases` must name the alternatives of the variant in their order, one each.
template <class... Vs>
class JsonTaggedUnion<std::variant<Vs...>> final : public JsonTaggedBase {
  using U = std::variant<Vs...>;

 public:
  JsonTaggedUnion(std::string_view tag, std::string_view expecting, JsonTagCase<Vs>... cases)
      : JsonTaggedBase(tag, expecting, make_cases(std::index_sequence_for<Vs...>{}, cases...),
                       [](const void* object) { return static_cast<const U*>(object)->index(); }) {}

  JsonStatus read(JsonIn& in, U& out) const { return read_erased(in, &out); }
  void write(std::string& out, const U& value) const { write_erased(out, &value); }
  JsonValue to_value(const U& value) const { return to_value_erased(&value); }

 private:
  template <std::size_t... Is>
  static std::vector<Case> make_cases(std::index_sequence<Is...>, const JsonTagCase<Vs>&... cases) {
    return {
        Case{cases.name, &cases.record,
             [](void* object) -> void* { return &static_cast<U*>(object)->template emplace<Is>(); },
             [](const void* object) -> const void* {
               return std::get_if<Is>(static_cast<const U*>(object));
             }}...};
  }
};

template <class U, const JsonTaggedUnion<U>& (*Declaration)()>
struct JsonTaggedCodec {
  static JsonStatus read(JsonIn& in, U& out) { return Declaration().read(in, out); }
  static void write(std::string& out, const U& value) { Declaration().write(out, value); }
  static JsonValue to_value(const U& value) { return Declaration().to_value(value); }
};

}  // namespace orbel::core
