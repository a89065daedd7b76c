#pragma once
// Codecs: how one C++ type is read from JSON, written as compact JSON text and turned into a
// JSON value. Every reader, writer and conversion of a record is assembled from codecs.
//
// A codec is a specialisation of `JsonCodec<T>` with three static functions:
//
//   static JsonStatus read(JsonIn& in, T& out);     // reads one value into `out`
//   static void write(std::string& out, const T& value);  // appends compact text
//   static JsonValue to_value(const T& value);       // the same form as a value tree
//
// `read` may leave `out` partly changed when it fails; callers discard it. `write` and
// `to_value` must agree: writing `to_value(v)` with the value-tree writer gives the same text
// except for the order of object members.
//
// Codecs exist here for bool, std::string, std::int32_t, std::int64_t, std::uint32_t,
// std::uint64_t, double, JsonValue, JsonObject, std::vector<T> and std::optional<T> (null is
// absent). Records, enumerations and tagged unions get theirs from json_record.hpp. Other code
// adds codecs for its own types in its own headers, e.g.
//
//   ORBEL_DECLARE_JSON_CODEC(Timestamp)  // in the header, inside namespace orbel::core
//
// and define the three functions by hand, or with ORBEL_DEFINE_JSON_CODEC when a declaration
// from json_record.hpp does the work.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orbel/core/json/json_error.hpp"
#include "orbel/core/json/json_reader.hpp"
#include "orbel/core/json/json_value.hpp"
#include "orbel/core/json/json_writer.hpp"

namespace orbel::core {

struct JsonContent;

// Where a codec reads one value from: JSON text (through a `JsonReader`), a value tree, or the
// content an enclosing tagged record buffered. The three follow the same rules; they differ in
// a few messages, and only errors from text carry a position. Codecs read exactly one value per
// `read` call, by calling exactly one of the `read_*` / `take_null` functions below (a
// `take_null` that answers false is followed by one more read).
class JsonIn {
 public:
  // Reads from text; `reader` must outlive this object.
  explicit JsonIn(JsonReader& reader) : reader_(&reader) {}
  // Reads from a value tree; `value` must outlive this object.
  explicit JsonIn(const JsonValue& value) : value_(&value) {}

  bool from_text() const { return reader_ != nullptr; }

  // Consumes a null and answers true; answers false (consuming nothing) for anything else.
  JsonResult<bool> take_null();

  // Scalars. Wrong types are refused as "invalid type: <found>, expected <expectation>";
  // integers out of range as "invalid value: integer `n`, expected i64" (and so on); a float
  // where an integer is expected as "invalid type: floating point `1.0`, expected i64".
  JsonResult<bool> read_bool();  // "a boolean"
  JsonStatus read_string(std::string& out, std::string_view expecting = "a string");
  JsonResult<std::int32_t> read_i32();
  JsonResult<std::int64_t> read_i64();
  JsonResult<std::uint32_t> read_u32();
  JsonResult<std::uint64_t> read_u64();
  JsonResult<double> read_f64();  // any number

  // Any JSON value. In objects a repeated key keeps the later value.
  JsonStatus read_value(JsonValue& out);
  // A JSON object of any values ("a map"); a repeated key keeps the later value.
  JsonStatus read_object(JsonObject& out);

  // A JSON array: calls `element(context, in)` once per element, in order, where `in` reads
  // exactly that element. Other types: "invalid type: ..., expected <expecting>".
  using ElementFn = JsonStatus (*)(void* context, JsonIn& element);
  JsonStatus read_array(ElementFn element, void* context,
                        std::string_view expecting = "a sequence");
  // A JSON object: calls `entry(context, key, in)` per member in text order (value trees: key
  // order), where `in` reads exactly the member's value. Repeated keys are all passed.
  using EntryFn = JsonStatus (*)(void* context, std::string_view key, JsonIn& value);
  JsonStatus read_map(EntryFn entry, void* context, std::string_view expecting = "a map");

  // Errors for a codec's own checks after a successful read. From text they point at the last
  // consumed byte; otherwise they carry no position.
  JsonError custom(std::string message) const;
  JsonError invalid_type(const JsonUnexpected& found, std::string_view expected) const;
  JsonError invalid_value(const JsonUnexpected& found, std::string_view expected) const;
  JsonError invalid_length(std::size_t length, std::string_view expected) const;

 private:
  friend struct JsonInImpl;
  JsonIn() = default;

  JsonReader* reader_ = nullptr;
  const JsonValue* value_ = nullptr;
  const JsonContent* content_ = nullptr;
  std::size_t skip_ = static_cast<std::size_t>(-1);  // buffered content: the entry left out
};

template <class T>
struct JsonCodec;  // specialised per type; see the top of this file

// Declares the codec of `Type` (a specialisation with the three functions above). Used inside
// namespace orbel::core, once per type, in the header that declares the type's JSON form.
#define ORBEL_DECLARE_JSON_CODEC(Type)                      \
  template <>                                               \
  struct JsonCodec<Type> {                                  \
    static JsonStatus read(JsonIn& in, Type& out);          \
    static void write(std::string& out, const Type& value); \
    static JsonValue to_value(const Type& value);           \
  };

// Defines a codec declared with ORBEL_DECLARE_JSON_CODEC by handing all three functions to
// `declaration()`, a function answering the type's record, enumeration or union declaration
// (json_record.hpp). Used inside namespace orbel::core in the .cpp that holds the declaration.
#define ORBEL_DEFINE_JSON_CODEC(Type, declaration)                                          \
  JsonStatus JsonCodec<Type>::read(JsonIn& in, Type& out) { return declaration().read(in, out); } \
  void JsonCodec<Type>::write(std::string& out, const Type& value) {                        \
    declaration().write(out, value);                                                        \
  }                                                                                         \
  JsonValue JsonCodec<Type>::to_value(const Type& value) { return declaration().to_value(value); }

ORBEL_DECLARE_JSON_CODEC(bool)
ORBEL_DECLARE_JSON_CODEC(std::string)
ORBEL_DECLARE_JSON_CODEC(std::int32_t)
ORBEL_DECLARE_JSON_CODEC(std::int64_t)
ORBEL_DECLARE_JSON_CODEC(std::uint32_t)
ORBEL_DECLARE_JSON_CODEC(std::uint64_t)
ORBEL_DECLARE_JSON_CODEC(double)
ORBEL_DECLARE_JSON_CODEC(JsonValue)
ORBEL_DECLARE_JSON_CODEC(JsonObject)

// A JSON array of T ("a sequence"). T must be default-constructible.
template <class T>
struct JsonCodec<std::vector<T>> {
  static JsonStatus read(JsonIn& in, std::vector<T>& out) {
    out.clear();
    return in.read_array(
        [](void* context, JsonIn& element) -> JsonStatus {
          auto& items = *static_cast<std::vector<T>*>(context);
          items.emplace_back();
          return JsonCodec<T>::read(element, items.back());
        },
        &out);
  }
  static void write(std::string& out, const std::vector<T>& value) {
    out.push_back('[');
    bool first = true;
    for (const T& item : value) {
      if (!first) out.push_back(',');
      first = false;
      JsonCodec<T>::write(out, item);
    }
    out.push_back(']');
  }
  static JsonValue to_value(const std::vector<T>& value) {
    JsonArray items;
    items.reserve(value.size());
    for (const T& item : value) items.push_back(JsonCodec<T>::to_value(item));
    return JsonValue(std::move(items));
  }
};

// T or null; null (and, as a record member, a missing key) is absent. Written as null when
// absent; record members usually leave it out instead (json_record.hpp).
template <class T>
struct JsonCodec<std::optional<T>> {
  static JsonStatus read(JsonIn& in, std::optional<T>& out) {
    auto null = ORBEL_TRY(in.take_null());
    if (null) {
      out.reset();
      return {};
    }
    if (!out) out.emplace();
    return JsonCodec<T>::read(in, *out);
  }
  static void write(std::string& out, const std::optional<T>& value) {
    if (value) {
      JsonCodec<T>::write(out, *value);
    } else {
      out.append("null");
    }
  }
  static JsonValue to_value(const std::optional<T>& value) {
    return value ? JsonCodec<T>::to_value(*value) : JsonValue();
  }
};

// Reads one T from the whole of `text`; only whitespace may stand before and after it. Every
// refusal carries a position; one that surfaced without a place of its own (a refusal of a
// tagged union's alternative, for instance) gets the place where reading stopped.
using JsonReadFn = JsonStatus (*)(JsonIn& in, void* out);
JsonStatus read_json_text(std::string_view text, const JsonReadOptions& options, JsonReadFn read,
                          void* out);

template <class T>
JsonResult<T> read_json(std::string_view text, const JsonReadOptions& options = {}) {
  T out{};
  ORBEL_TRY(read_json_text(
      text, options,
      [](JsonIn& in, void* target) { return JsonCodec<T>::read(in, *static_cast<T*>(target)); },
      &out));
  return out;
}

// Reads one T from a value tree; refusals carry no position.
template <class T>
JsonResult<T> read_json_value(const JsonValue& value) {
  T out{};
  JsonIn in(value);
  ORBEL_TRY(JsonCodec<T>::read(in, out));
  return out;
}

// Appends the compact text of `value`.
template <class T>
void write_json(std::string& out, const T& value) {
  JsonCodec<T>::write(out, value);
}

template <class T>
std::string to_json_string(const T& value) {
  std::string out;
  JsonCodec<T>::write(out, value);
  return out;
}

// The value-tree form of `value` (objects then list members in key order).
template <class T>
JsonValue to_json_value(const T& value) {
  return JsonCodec<T>::to_value(value);
}

}  // namespace orbel::core
