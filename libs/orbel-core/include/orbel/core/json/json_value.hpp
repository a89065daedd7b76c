#pragma once
// The generic JSON value: null, boolean, number, string, array or object.
//
// Numbers keep their kind: an unsigned 64-bit integer, a negative signed 64-bit integer or a
// 64-bit float. A non-negative integer is always held unsigned, whatever type it was built from,
// so that equal integers compare equal; the integer 1 never equals the float 1.0.
//
// Objects keep their members in ascending byte order of their keys, with unique keys, so a value
// written as text always lists members in that order.
//
// A value may be shared (`JsonValue::shared`): its copies then hold one immutable node instead
// of copies of the tree, compare equal to each other at once, and write the node's text, made
// once. A shared value reads as the value it holds; a mutable accessor copies it out first.

#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace orbel::core {

class JsonNumber {
 public:
  enum class Kind : std::uint8_t { Unsigned, Negative, Float };

  constexpr JsonNumber() = default;  // unsigned 0
  static constexpr JsonNumber from_u64(std::uint64_t value) {
    JsonNumber n;
    n.u_ = value;
    return n;
  }
  // A non-negative value becomes unsigned.
  static constexpr JsonNumber from_i64(std::int64_t value) {
    if (value >= 0) return from_u64(static_cast<std::uint64_t>(value));
    JsonNumber n;
    n.kind_ = Kind::Negative;
    n.i_ = value;
    return n;
  }
  // Any double, NaN and infinities included (writers turn those into null).
  static constexpr JsonNumber from_f64(double value) {
    JsonNumber n;
    n.kind_ = Kind::Float;
    n.f_ = value;
    return n;
  }

  constexpr Kind kind() const { return kind_; }
  constexpr bool is_integer() const { return kind_ != Kind::Float; }

  // The value when it is an integer that fits; never for floats.
  std::optional<std::uint64_t> as_u64() const;
  std::optional<std::int64_t> as_i64() const;
  // The value as a double (integers converted, rounding to nearest).
  double as_f64() const;

  // Raw accessors; each requires the matching kind.
  constexpr std::uint64_t unsigned_value() const { return u_; }
  constexpr std::int64_t negative_value() const { return i_; }
  constexpr double float_value() const { return f_; }

  // Same kind and same value; floats compare as doubles (0.0 == -0.0, NaN != NaN).
  friend bool operator==(const JsonNumber& a, const JsonNumber& b);

 private:
  Kind kind_ = Kind::Unsigned;
  union {
    std::uint64_t u_ = 0;
    std::int64_t i_;
    double f_;
  };
};

class JsonValue;
struct JsonMember;

// The handle of a shared value's node (json_value.cpp): copies count references; a moved-from
// handle holds none and reads as null.
struct JsonSharedNode;
class JsonSharedRef {
 public:
  explicit JsonSharedRef(JsonSharedNode* node) noexcept : node_(node) {}
  JsonSharedRef(const JsonSharedRef& other) noexcept;
  JsonSharedRef(JsonSharedRef&& other) noexcept : node_(other.node_) { other.node_ = nullptr; }
  JsonSharedRef& operator=(const JsonSharedRef& other) noexcept;
  JsonSharedRef& operator=(JsonSharedRef&& other) noexcept;
  ~JsonSharedRef();
  JsonSharedNode* node() const { return node_; }
  // The same node, or equal values.
  friend bool operator==(const JsonSharedRef& a, const JsonSharedRef& b);

 private:
  JsonSharedNode* node_;
};

using JsonArray = std::vector<JsonValue>;

// A JSON object: members sorted by the bytes of their keys, keys unique.
class JsonObject {
 public:
  using const_iterator = std::vector<JsonMember>::const_iterator;

  JsonObject() = default;
  JsonObject(std::initializer_list<JsonMember> members);
  // Members in any order; when a key repeats, the later member wins.
  static JsonObject from_members(std::vector<JsonMember> members);

  std::size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }
  const_iterator begin() const { return members_.begin(); }
  const_iterator end() const { return members_.end(); }
  const std::vector<JsonMember>& members() const { return members_; }

  // The member's value, or null when the key is absent. Pointers stay valid until the object
  // is next changed.
  const JsonValue* find(std::string_view key) const;
  JsonValue* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // Sets the member, replacing a present value; answers the stored value.
  JsonValue& insert_or_assign(std::string key, JsonValue value);
  // Answers whether a member was removed.
  bool erase(std::string_view key);

  friend bool operator==(const JsonObject& a, const JsonObject& b);

 private:
  std::vector<JsonMember> members_;
};

class JsonValue {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

  JsonValue() noexcept = default;
  JsonValue(std::nullptr_t) noexcept {}
  JsonValue(bool value) : data_(value) {}
  JsonValue(JsonNumber value) : data_(value) {}
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  JsonValue(I value) : data_(integer_number(value)) {}
  JsonValue(double value) : data_(JsonNumber::from_f64(value)) {}
  JsonValue(const char* value) : data_(std::string(value)) {}
  JsonValue(std::string_view value) : data_(std::string(value)) {}
  JsonValue(std::string value) : data_(std::move(value)) {}
  JsonValue(JsonArray value) : data_(std::move(value)) {}
  JsonValue(JsonObject value) : data_(std::move(value)) {}

  // `value` held in a node its copies share (itself when it is shared already). Meant for a
  // large value copied into many others and written with each, like a checkpoint's tool state:
  // copying and writing it cost no walk of the tree.
  static JsonValue shared(JsonValue value);
  bool is_shared() const { return data_.index() == kSharedIndex; }
  // The compact text of a shared value, as `write_json_value` writes it, made on first use and
  // kept with the node (safe from any thread); null for a value that is not shared.
  const std::string* shared_text() const;

  Kind kind() const {
    const std::size_t index = data_.index();
    return index == kSharedIndex ? shared_value().kind() : static_cast<Kind>(index);
  }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const { return kind() == Kind::Number; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Each of these requires the matching kind (a mismatch is a bug and panics).
  bool as_bool() const;
  const JsonNumber& as_number() const;
  const std::string& as_string() const;
  std::string& as_string();
  const JsonArray& as_array() const;
  JsonArray& as_array();
  const JsonObject& as_object() const;
  JsonObject& as_object();

  // Null when the kind differs.
  const JsonObject* if_object() const { return std::get_if<JsonObject>(&held().data_); }
  const JsonArray* if_array() const { return std::get_if<JsonArray>(&held().data_); }
  const std::string* if_string() const { return std::get_if<std::string>(&held().data_); }
  const JsonNumber* if_number() const { return std::get_if<JsonNumber>(&held().data_); }

  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  static constexpr std::size_t kSharedIndex = 6;

  // The value itself, or the one its node holds (never shared itself).
  const JsonValue& held() const { return is_shared() ? shared_value() : *this; }
  const JsonValue& shared_value() const;
  // Turns a shared value into a copy of what its node holds, so that it can be changed.
  void unshare();

  template <class I>
  static JsonNumber integer_number(I value) {
    if constexpr (std::is_signed_v<I>) {
      return JsonNumber::from_i64(static_cast<std::int64_t>(value));
    } else {
      return JsonNumber::from_u64(static_cast<std::uint64_t>(value));
    }
  }

  std::variant<std::monostate, bool, JsonNumber, std::string, JsonArray, JsonObject, JsonSharedRef>
      data_;
};

struct JsonMember {
  std::string key;
  JsonValue value;
  friend bool operator==(const JsonMember&, const JsonMember&) = default;
};

}  // namespace orbel::core
