// Reading through JsonIn: scalars, containers, records, enumerations and tagged unions, from
// text, from value trees and from buffered content.
//
// The text paths mirror one another on purpose: a container is entered (depth checked at its
// opening bracket), visited, closed, and only then does a refusal without position get one, at
// the last consumed byte. That order is what makes "missing field" point at the closing brace
// and "duplicate field" just after the repeated key.

#include "orbel/core/json/json_codec.hpp"

#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "orbel/core/json/json_record.hpp"
#include "orbel/core/base/panic.hpp"

namespace orbel::core {

// What an enclosing tagged union buffered: like a value tree, but objects keep their members in
// text order, repeats included.
struct JsonContent {
  // The kind tells which member below carries the value: boolean, number, text for String, and
  // items for both Seq and Map. The others keep their defaults and mean nothing.
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Seq, Map };
  Kind kind = Kind::Null;
  bool boolean = false;
  JsonNumber number;
  std::string text;
  std::vector<JsonContent> items;  // Seq: the elements; Map: key, value, key, value, ...
};

namespace {

// The largest size_t, which no real index reaches. It serves both as "leave nothing out" for
// content views and as "key not found" in find_field.
constexpr std::size_t kNoSkip = static_cast<std::size_t>(-1);

JsonUnexpected unexpected_number(const JsonNumber& n) {
  switch (n.kind()) {
    case JsonNumber::Kind::Unsigned: return JsonUnexpected::unsigned_integer(n.unsigned_value());
    case JsonNumber::Kind::Negative: return JsonUnexpected::signed_integer(n.negative_value());
    case JsonNumber::Kind::Float: return JsonUnexpected::floating(n.float_value());
  }
  return JsonUnexpected::null();
}

JsonUnexpected unexpected_content(const JsonContent& c) {
  switch (c.kind) {
    case JsonContent::Kind::Null: return JsonUnexpected::null();
    case JsonContent::Kind::Bool: return JsonUnexpected::boolean(c.boolean);
    case JsonContent::Kind::Number: return unexpected_number(c.number);
    case JsonContent::Kind::String: return JsonUnexpected::string(c.text);
    case JsonContent::Kind::Seq: return JsonUnexpected::sequence();
    case JsonContent::Kind::Map: return JsonUnexpected::map();
  }
  return JsonUnexpected::null();
}

// Rebuilds a value tree by deep copy. Map entries are handed to from_members in text order,
// repeats included, so that function settles what becomes of a repeated key.
JsonValue content_to_value(const JsonContent& c) {
  switch (c.kind) {
    case JsonContent::Kind::Null: return JsonValue();
    case JsonContent::Kind::Bool: return JsonValue(c.boolean);
    case JsonContent::Kind::Number: return JsonValue(c.number);
    case JsonContent::Kind::String: return JsonValue(c.text);
    case JsonContent::Kind::Seq: {
      JsonArray items;
      items.reserve(c.items.size());
      for (const auto& item : c.items) items.push_back(content_to_value(item));
      return JsonValue(std::move(items));
    }
    case JsonContent::Kind::Map: {
      std::vector<JsonMember> members;
      members.reserve(c.items.size() / 2);
      // Keys sit at even places and their values right after them, hence the step of two and the i
      // + 1 bound.
      for (std::size_t i = 0; i + 1 < c.items.size(); i += 2) {
        members.push_back(JsonMember{c.items[i].text, content_to_value(c.items[i + 1])});
      }
      return JsonValue(JsonObject::from_members(std::move(members)));
    }
  }
  return JsonValue();
}

// The opposite direction, also a deep copy: the object {"a":1,"b":2} becomes a Map with the four
// items "a", 1, "b", 2. tagged_value uses it to buffer what remains beside the tag.
JsonContent value_to_content(const JsonValue& v) {
  JsonContent c;
  switch (v.kind()) {
    case JsonValue::Kind::Null: break;
    case JsonValue::Kind::Bool:
      c.kind = JsonContent::Kind::Bool;
      c.boolean = v.as_bool();
      break;
    case JsonValue::Kind::Number:
      c.kind = JsonContent::Kind::Number;
      c.number = v.as_number();
      break;
    case JsonValue::Kind::String:
      c.kind = JsonContent::Kind::String;
      c.text = v.as_string();
      break;
    case JsonValue::Kind::Array:
      c.kind = JsonContent::Kind::Seq;
      c.items.reserve(v.as_array().size());
      for (const auto& item : v.as_array()) c.items.push_back(value_to_content(item));
      break;
    case JsonValue::Kind::Object:
      c.kind = JsonContent::Kind::Map;
      c.items.reserve(v.as_object().size() * 2);
      for (const auto& member : v.as_object()) {
        JsonContent key;
        key.kind = JsonContent::Kind::String;
        key.text = member.key;
        c.items.push_back(std::move(key));
        c.items.push_back(value_to_content(member.value));
      }
      break;
  }
  return c;
}

// Integer conversions with the refusals of the house style.
template <class T>
JsonResult<T> integer_from(const JsonNumber& n, std::string_view expected) {
  switch (n.kind()) {
    case JsonNumber::Kind::Unsigned:
      // The comparison is made in 64 unsigned bits, before narrowing, so an i32 read of 2147483648
      // is refused and does not wrap around.
      if (n.unsigned_value() <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return static_cast<T>(n.unsigned_value());
      }
      return std::unexpected(
          JsonError::invalid_value(JsonUnexpected::unsigned_integer(n.unsigned_value()), expected));
    case JsonNumber::Kind::Negative:
      // For unsigned targets this branch is not compiled, and a negative number goes straight to
      // the refusal below. Signed targets accept down to their minimum, so -2147483648 still fits
      // i32.
      if constexpr (std::is_signed_v<T>) {
        if (n.negative_value() >= static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
          return static_cast<T>(n.negative_value());
        }
      }
      return std::unexpected(
          JsonError::invalid_value(JsonUnexpected::signed_integer(n.negative_value()), expected));
    case JsonNumber::Kind::Float:
      // A floating number is refused by type, not by value, so 1.0 is no integer here even though
      // its value is whole.
      return std::unexpected(
          JsonError::invalid_type(JsonUnexpected::floating(n.float_value()), expected));
  }
  return std::unexpected(JsonError::custom("invalid number"));
}

// The unnamed second parameter gives this the same signature as integer_from, so read_number can
// call either. No number kind is refused here; an integer is accepted for a double too.
JsonResult<double> double_from(const JsonNumber& n, std::string_view) { return n.as_f64(); }

// Shorthand for functions returning JsonStatus; those returning a JsonResult with a value build
// std::unexpected themselves.
JsonStatus fail(JsonError error) { return std::unexpected(std::move(error)); }

// Closes a container read from text: the visit's own refusal wins over the closing one, and a
// refusal without position gets the place reading stopped at.
JsonStatus close_text_container(JsonReader& reader, bool object, JsonStatus visited) {
  // The closing bracket is read even when the visit was refused. For {"id":"x"} read as a record
  // that needs more fields, the refusal is raised while the brace is still unread; consuming the
  // brace first puts the reported place after it.
  JsonStatus closed = object ? reader.end_object() : reader.end_array();
  // Pairs with the enter_nested made at the opening bracket, and runs on refusal too, so the depth
  // count stays balanced.
  reader.leave_nested();
  if (!visited) {
    visited.error().place_at(reader.position());
    return visited;
  }
  return closed;
}

// The elements of a Seq, or the (key, value) pairs of a Map, leaving out entry `skip`.
std::vector<const JsonContent*> content_elements(const JsonContent& c, std::size_t skip) {
  // The pointers lead into c, so the content must outlive the returned list.
  std::vector<const JsonContent*> out;
  out.reserve(c.items.size());
  for (std::size_t i = 0; i < c.items.size(); ++i) {
    // Here skip counts single elements, whereas content_entries counts pairs with it.
    if (i != skip) out.push_back(&c.items[i]);
  }
  return out;
}

std::vector<std::pair<const JsonContent*, const JsonContent*>> content_entries(const JsonContent& c,
                                                                               std::size_t skip) {
  std::vector<std::pair<const JsonContent*, const JsonContent*>> out;
  out.reserve(c.items.size() / 2);
  for (std::size_t i = 0; i + 1 < c.items.size(); i += 2) {
    // Halving turns an item index into a pair number: skip 1 leaves out items 2 and 3, the second
    // key and its value.
    if (i / 2 != skip) out.emplace_back(&c.items[i], &c.items[i + 1]);
  }
  return out;
}

std::string elements_in_sequence(std::size_t count) {
  return count == 1 ? "1 element in sequence" : std::to_string(count) + " elements in sequence";
}

}  // namespace

// The reads here share one pattern: find which source the JsonIn has, then follow the branch for
// it. Text is consumed through the JsonReader, while value trees and buffered content are walked
// in place through child views. Positions exist just for text, so refusals from the other two
// leave here without one and are placed by an enclosing text read, if there is one.
struct JsonInImpl {
  enum class Mode { Text, Value, Content };

  // Content is the fallback and is not tested for. A default-built JsonIn therefore needs content_
  // set before it is read, as content() below does.
  static Mode mode(const JsonIn& in) {
    if (in.reader_) return Mode::Text;
    if (in.value_) return Mode::Value;
    return Mode::Content;
  }

  // The view borrows c, which must stay alive and unmoved while it is read. The skip applies to
  // this level alone; child views are made without one.
  static JsonIn content(const JsonContent& c, std::size_t skip = kNoSkip) {
    JsonIn in;
    in.content_ = &c;
    in.skip_ = skip;
    return in;
  }

  // Places a refusal that a codec or visitor raised right after consuming a value.
  static JsonError placed(const JsonIn& in, JsonError error) {
    if (in.reader_) error.place_at(in.reader_->position());
    return error;
  }

  // At a byte that cannot start the expected value: consumes a scalar to name it, and answers
  // "invalid type: <found>, expected <expecting>" placed after it (brackets are not consumed).
  static JsonError text_invalid_type(JsonReader& r, std::string_view expecting) {
    // Does not skip whitespace itself, so callers come here after text_start has stopped on the
    // offending byte.
    int c = r.peek();
    std::optional<JsonUnexpected> found;
    switch (c) {
      case 'n':
      case 't':
      case 'f': {
        r.eat();
        // The first letter is already consumed, so just the rest is matched. A broken word such as
        // "nux" is answered with parse_ident's own error, not with a type refusal.
        auto status = r.parse_ident(c == 'n' ? "ull" : c == 't' ? "rue" : "alse");
        if (!status) return std::move(status.error());
        found = c == 'n' ? JsonUnexpected::null() : JsonUnexpected::boolean(c == 't');
        break;
      }
      case '"': {
        r.eat();
        auto text = r.parse_string();
        if (!text) return std::move(text.error());
        found = JsonUnexpected::string(*text);
        break;
      }
      case '[': found = JsonUnexpected::sequence(); break;
      case '{': found = JsonUnexpected::map(); break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          // The sign is consumed separately and passed on as a flag, because parse_number starts
          // at the digits.
          if (c == '-') r.eat();
          auto number = r.parse_number(c == '-');
          if (!number) return std::move(number.error());
          found = unexpected_number(*number);
          break;
        }
        // The byte begins no JSON value, so there is nothing to name and the answer is a syntax
        // error at that byte.
        return r.peek_error(JsonSyntax::ExpectedSomeValue);
    }
    JsonError error = JsonError::invalid_type(*found, expecting);
    error.place_at(r.position());
    return error;
  }

  // Skips whitespace; answers the next byte, or the refusal for the end of the text.
  static JsonResult<int> text_start(JsonReader& r) {
    // The result is an int so that a negative number can stand for the end of the text without
    // clashing with a byte.
    int c = r.peek_after_whitespace();
    if (c < 0) return std::unexpected(r.peek_error(JsonSyntax::EofWhileParsingValue));
    return c;
  }

  // Shared by the numeric reads. The source supplies a JsonNumber and convert decides whether it
  // fits T, so range and type rules are the same for text, value trees and buffered content.
  template <class T, class Convert>
  static JsonResult<T> read_number(JsonIn& in, std::string_view expecting, Convert convert) {
    switch (mode(in)) {
      case Mode::Text: {
        JsonReader& r = *in.reader_;
        auto c = ORBEL_TRY(text_start(r));
        if (c != '-' && !(c >= '0' && c <= '9')) {
          return std::unexpected(text_invalid_type(r, expecting));
        }
        if (c == '-') r.eat();
        auto number = ORBEL_TRY(r.parse_number(c == '-'));
        auto result = convert(number, expecting);
        // A conversion refusal is raised after the digits were consumed: reading 3000000000 as i32
        // parses well, fails in integer_from and is placed just after the last digit.
        if (!result) result.error().place_at(r.position());
        return result;
      }
      case Mode::Value:
        if (const JsonNumber* n = in.value_->if_number()) return convert(*n, expecting);
        return std::unexpected(JsonError::invalid_type(JsonUnexpected::of(*in.value_), expecting));
      case Mode::Content:
        if (in.content_->kind == JsonContent::Kind::Number) {
          return convert(in.content_->number, expecting);
        }
        return std::unexpected(
            JsonError::invalid_type(unexpected_content(*in.content_), expecting));
    }
    return std::unexpected(JsonError::custom("unreachable"));
  }

  // Text into buffered content, keeping repeated keys and their order.
  static JsonStatus parse_content(JsonReader& r, JsonContent& out) {
    // Recursive counterpart of content_to_value's input: it builds one node per JSON value. Keys
    // are not compared, so a repeated key passes here and is refused later, when read_member or
    // tagged_content meets it the second time.
    auto start = text_start(r);
    if (!start) return fail(std::move(start.error()));
    int c = *start;
    switch (c) {
      case 'n':
      case 't':
      case 'f': {
        r.eat();
        ORBEL_TRY(r.parse_ident(c == 'n' ? "ull" : c == 't' ? "rue" : "alse"));
        // Null sets nothing, which relies on out being a freshly built node whose kind is already
        // Null.
        if (c != 'n') {
          out.kind = JsonContent::Kind::Bool;
          out.boolean = c == 't';
        }
        return {};
      }
      case '"': {
        r.eat();
        auto text = r.parse_string();
        if (!text) return fail(std::move(text.error()));
        out.kind = JsonContent::Kind::String;
        // Copied into the node because the buffer is read after the reader has moved on.
        out.text = *text;
        return {};
      }
      case '[': {
        // The depth is checked while the bracket is still unread, so a refusal points at the
        // bracket, and this recursion goes no deeper than the reader allows.
        ORBEL_TRY(r.enter_nested());
        r.eat();
        out.kind = JsonContent::Kind::Seq;
        bool first = true;
        for (;;) {
          auto more = r.has_next_element(first);
          if (!more) return fail(std::move(more.error()));
          if (!*more) break;
          // The new node is filled in place. The nested call grows just that node's own items, so
          // the reference to it stays valid.
          out.items.emplace_back();
          ORBEL_TRY(parse_content(r, out.items.back()));
        }
        ORBEL_TRY(r.end_array());
        r.leave_nested();
        return {};
      }
      case '{': {
        ORBEL_TRY(r.enter_nested());
        r.eat();
        out.kind = JsonContent::Kind::Map;
        bool first = true;
        for (;;) {
          auto more = r.next_key(first);
          if (!more) return fail(std::move(more.error()));
          if (!*more) break;
          r.eat();
          auto key = r.parse_string();
          if (!key) return fail(std::move(key.error()));
          // This reference must not be used after the next emplace_back, which may move the nodes;
          // the key is stored before the value's node is added.
          JsonContent& key_node = out.items.emplace_back();
          key_node.kind = JsonContent::Kind::String;
          key_node.text = *key;
          ORBEL_TRY(r.parse_colon());
          out.items.emplace_back();
          ORBEL_TRY(parse_content(r, out.items.back()));
        }
        ORBEL_TRY(r.end_object());
        r.leave_nested();
        return {};
      }
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          if (c == '-') r.eat();
          auto number = r.parse_number(c == '-');
          if (!number) return fail(std::move(number.error()));
          out.kind = JsonContent::Kind::Number;
          out.number = *number;
          return {};
        }
        return fail(r.peek_error(JsonSyntax::ExpectedSomeValue));
    }
  }

  // ---- records ------------------------------------------------------------------------------

  static std::size_t find_field(const JsonRecordBase& record, std::string_view key) {
    // keys_ and fields_ run in parallel, so the index found here is also the field's index, its
    // bit in seen and its position in the array form.
    for (std::size_t i = 0; i < record.keys_.size(); ++i) {
      if (record.keys_[i] == key) return i;
    }
    return kNoSkip;
  }

  // Reads member `index` of `object` from `in`; `seen` guards against a repeated key.
  static JsonStatus read_member(const JsonRecordBase& record, std::size_t index,
                                std::string_view key, JsonIn& in, void* object,
                                std::uint64_t& seen) {
    // One bit per field in a 64-bit mask, so index has to be below 64; a larger shift would be
    // undefined.
    std::uint64_t bit = std::uint64_t{1} << index;
    if (seen & bit) return fail(JsonError::duplicate_field(key));
    const JsonFieldBase& field = record.fields_[index].field;
    // The field is type-erased: locate turns the object's address into the member's address, and
    // ops supplies the read that matches its type. Both depend on object being of the type the
    // record was declared for.
    ORBEL_TRY(field.ops().read(in, field.locate(object)));
    seen |= bit;
    return {};
  }

  static JsonStatus finish_members(const JsonRecordBase& record, void* object, std::uint64_t seen) {
    // Runs in declaration order, so with several required fields absent the first declared one is
    // named: a notebook lacking name and updatedAt is refused for name.
    for (std::size_t i = 0; i < record.fields_.size(); ++i) {
      if (seen & (std::uint64_t{1} << i)) continue;
      const JsonFieldBase& field = record.fields_[i].field;
      if (field.kind() == JsonFieldKind::Required) {
        return fail(JsonError::missing_field(field.key()));
      }
      // Absent fields of the other kinds are reset and not skipped, so an object that is read into
      // again does not keep an old member value.
      field.ops().reset(field.locate(object));
    }
    return {};
  }

  // Member `index` when the positional form has no element for it.
  static JsonStatus missing_position(const JsonRecordBase& record, std::size_t index,
                                     void* object) {
    const JsonFieldBase& field = record.fields_[index].field;
    // Elements are consecutive, so the first index without one equals the number present. The
    // array ["a","b"] for a notebook fails at index 2 and reports length 2.
    if (field.kind() == JsonFieldKind::Required) {
      return fail(JsonError::invalid_length(index, record.expecting_length_));
    }
    field.ops().reset(field.locate(object));
    return {};
  }

  static JsonStatus unknown_key(const JsonRecordBase& record, std::string_view key) {
    // The refusal lists the known keys. Without the option the result is success, and the caller
    // is responsible for passing over the value.
    if (record.deny_unknown_fields_) return fail(JsonError::unknown_field(key, record.keys_));
    return {};
  }

  // Entered after the opening brace and left with the closing one unread, so that
  // close_text_container can consume it.
  static JsonStatus record_object_text(const JsonRecordBase& record, JsonIn& in, void* object) {
    JsonReader& r = *in.reader_;
    bool first = true;
    std::uint64_t seen = 0;
    for (;;) {
      auto more = r.next_key(first);
      if (!more) return fail(std::move(more.error()));
      if (!*more) break;
      r.eat();
      auto key = r.parse_string();
      if (!key) return fail(std::move(key.error()));
      std::size_t index = find_field(record, *key);
      if (index == kNoSkip) {
        // Asked before the colon is parsed, which places an unknown-field refusal right after the
        // key.
        ORBEL_TRY(unknown_key(record, *key));
        ORBEL_TRY(r.parse_colon());
        ORBEL_TRY(r.skip_value());
        continue;
      }
      // read_member makes the same test, but it would come after the colon and so move the
      // reported place.
      if (seen & (std::uint64_t{1} << index)) return fail(JsonError::duplicate_field(*key));
      ORBEL_TRY(r.parse_colon());
      // The record's own key string is passed, so the call does not depend on the reader's *key
      // after the reader has moved on.
      ORBEL_TRY(read_member(record, index, record.keys_[index], in, object, seen));
    }
    return finish_members(record, object, seen);
  }

  // The positional form from text: the n-th element fills the n-th declared field.
  static JsonStatus record_array_text(const JsonRecordBase& record, JsonIn& in, void* object) {
    JsonReader& r = *in.reader_;
    bool first = true;
    bool ended = false;
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < record.fields_.size(); ++i) {
      // Once the end was seen the reader is not asked again; the remaining fields go through
      // missing_position, which refuses the first required one and resets the others.
      if (!ended) {
        auto more = r.has_next_element(first);
        if (!more) return fail(std::move(more.error()));
        ended = !*more;
      }
      if (ended) {
        ORBEL_TRY(missing_position(record, i, object));
        continue;
      }
      ORBEL_TRY(read_member(record, i, record.keys_[i], in, object, seen));
    }
    // Surplus elements are not looked for here. They are still unread when close_text_container
    // calls end_array, which has to deal with them.
    return {};
  }

  // Fills object from either of two shapes, an object matched by key or an array matched by
  // declaration order, for each of the three sources. A refusal can leave object partly filled,
  // since members are written as they are read.
  static JsonStatus read_record(const JsonRecordBase& record, JsonIn& in, void* object) {
    switch (mode(in)) {
      case Mode::Text: {
        JsonReader& r = *in.reader_;
        auto c = text_start(r);
        if (!c) return fail(std::move(c.error()));
        // The test comes before enter_nested, so a wrong type is reported as such even at the
        // depth limit.
        if (*c != '{' && *c != '[') return fail(text_invalid_type(r, record.expecting_));
        ORBEL_TRY(r.enter_nested());
        r.eat();
        bool object_form = *c == '{';
        JsonStatus visited = object_form ? record_object_text(record, in, object)
                                         : record_array_text(record, in, object);
        return close_text_container(r, object_form, std::move(visited));
      }
      case Mode::Value: {
        const JsonValue& v = *in.value_;
        if (const JsonObject* members = v.if_object()) {
          std::uint64_t seen = 0;
          // Members arrive in key order, not in the order of the text they came from. If both id
          // and createdAt are wrong, the value tree reports createdAt, while text reports
          // whichever comes first.
          for (const JsonMember& member : *members) {
            std::size_t index = find_field(record, member.key);
            if (index == kNoSkip) {
              ORBEL_TRY(unknown_key(record, member.key));
              continue;
            }
            JsonIn child(member.value);
            ORBEL_TRY(read_member(record, index, member.key, child, object, seen));
          }
          return finish_members(record, object, seen);
        }
        if (const JsonArray* items = v.if_array()) {
          std::uint64_t seen = 0;
          for (std::size_t i = 0; i < record.fields_.size(); ++i) {
            if (i >= items->size()) {
              ORBEL_TRY(missing_position(record, i, object));
              continue;
            }
            JsonIn child((*items)[i]);
            ORBEL_TRY(read_member(record, i, record.keys_[i], child, object, seen));
          }
          // Checked after the fields were read, so a bad element is reported ahead of a surplus
          // one. The length given is that of the whole array.
          if (items->size() > record.fields_.size()) {
            return fail(JsonError::invalid_length(items->size(), "fewer elements in array"));
          }
          return {};
        }
        return fail(JsonError::invalid_type(JsonUnexpected::of(v), record.expecting_));
      }
      case Mode::Content: {
        const JsonContent& c = *in.content_;
        if (c.kind == JsonContent::Kind::Map) {
          std::uint64_t seen = 0;
          // skip_ leaves out the union's tag. Without that, a record that denies unknown fields
          // would refuse the tag's key as unknown.
          for (auto [key, value] : content_entries(c, in.skip_)) {
            std::size_t index = find_field(record, key->text);
            if (index == kNoSkip) {
              ORBEL_TRY(unknown_key(record, key->text));
              continue;
            }
            JsonIn child = content(*value);
            ORBEL_TRY(read_member(record, index, key->text, child, object, seen));
          }
          return finish_members(record, object, seen);
        }
        if (c.kind == JsonContent::Kind::Seq) {
          // Positions count from after the left-out tag: in ["externalAgent","a","b"] with skip 0,
          // "a" is field 0, integrationId, and "b" is field 1, label.
          auto items = content_elements(c, in.skip_);
          std::uint64_t seen = 0;
          for (std::size_t i = 0; i < record.fields_.size(); ++i) {
            if (i >= items.size()) {
              ORBEL_TRY(missing_position(record, i, object));
              continue;
            }
            JsonIn child = content(*items[i]);
            ORBEL_TRY(read_member(record, i, record.keys_[i], child, object, seen));
          }
          if (items.size() > record.fields_.size()) {
            // A gateway origin has no fields, so ["gateway",1] is refused here with length 1
            // against "0 elements in sequence".
            return fail(JsonError::invalid_length(items.size(),
                                                  elements_in_sequence(record.fields_.size())));
          }
          return {};
        }
        return fail(JsonError::invalid_type(unexpected_content(c), record.expecting_));
      }
    }
    return {};
  }

  // ---- enumerations -------------------------------------------------------------------------

  static JsonStatus lookup_variant(const JsonEnumBase& e, std::string_view name,
                                   std::size_t& index) {
    // names_ is passed to the refusal so that the message can list the accepted names.
    auto found = e.index_of(name);
    if (!found) return fail(JsonError::unknown_variant(name, e.names_));
    index = *found;
    return {};
  }

  // The value-tree rules: a name, or an object with exactly one key whose value is null (or an
  // empty object when the enumeration accepts it).
  static JsonStatus enum_from_value(const JsonEnumBase& e, const JsonValue& v, std::size_t& index) {
    if (const std::string* name = v.if_string()) return lookup_variant(e, *name, index);
    if (const JsonObject* object = v.if_object()) {
      if (object->size() != 1) {
        return fail(JsonError::invalid_value(JsonUnexpected::map(), "map with a single key"));
      }
      const JsonMember& member = *object->begin();
      // The name is judged before its value, so {"nope":1} is refused as an unknown variant and
      // not for the 1.
      ORBEL_TRY(lookup_variant(e, member.key, index));
      if (member.value.is_null()) return {};
      const JsonObject* inner = member.value.if_object();
      if (e.options_.accept_empty_object && inner && inner->empty()) return {};
      // An empty object gets here as well when the enumeration does not accept it.
      return fail(JsonError::invalid_type(JsonUnexpected::of(member.value), "unit"));
    }
    return fail(JsonError::invalid_type(JsonUnexpected::of(v), "string or map"));
  }

  static JsonStatus enum_from_content(const JsonEnumBase& e, const JsonContent& c,
                                      std::size_t& index) {
    if (c.kind == JsonContent::Kind::String) return lookup_variant(e, c.text, index);
    if (c.kind == JsonContent::Kind::Map) {
      // A Map holds two items per entry, so a single key means exactly two. A key written twice
      // makes four items and is refused here.
      if (c.items.size() != 2) {
        return fail(JsonError::invalid_value(JsonUnexpected::map(), "map with a single key"));
      }
      ORBEL_TRY(lookup_variant(e, c.items[0].text, index));
      const JsonContent& value = c.items[1];
      if (value.kind == JsonContent::Kind::Null) return {};
      if (e.options_.accept_empty_object && value.kind == JsonContent::Kind::Map &&
          value.items.empty()) {
        return {};
      }
      return fail(JsonError::invalid_type(unexpected_content(value), "unit"));
    }
    return fail(JsonError::invalid_type(unexpected_content(c), "string or map"));
  }

  // A name string from text; an unknown name is placed after its closing quote.
  static JsonStatus text_variant_name(const JsonEnumBase& e, JsonReader& r, std::size_t& index) {
    // Callers have peeked the opening quote; this consumes it, because parse_string starts after
    // it.
    r.eat();
    auto name = r.parse_string();
    if (!name) return fail(std::move(name.error()));
    auto status = lookup_variant(e, *name, index);
    if (!status) status.error().place_at(r.position());
    return status;
  }

  // Reads a name, or a one-key object with null such as {"name":null}, and stores the variant's
  // index. The index may already be written when the value beside the name is refused, so it
  // counts just on success.
  static JsonStatus read_enum(const JsonEnumBase& e, JsonIn& in, std::size_t& index) {
    switch (mode(in)) {
      case Mode::Value: return enum_from_value(e, *in.value_, index);
      case Mode::Content: return enum_from_content(e, *in.content_, index);
      case Mode::Text: break;
    }
    JsonReader& r = *in.reader_;
    auto c = text_start(r);
    if (!c) return fail(std::move(c.error()));
    if (*c == '"') return text_variant_name(e, r, index);
    if (e.options_.accept_empty_object || e.options_.text_by_value_rules) {
      // Such enumerations follow the value-tree rules whatever they are read from.
      JsonValue v;
      // The whole value is parsed before it is judged, so a syntax error inside it wins over a
      // wrong type, and other refusals are placed after the value's last byte.
      ORBEL_TRY(r.parse_value(v));
      auto status = enum_from_value(e, v, index);
      if (!status) status.error().place_at(r.position());
      return status;
    }
    // Without those options a wrong type is a plain syntax error: the text 0 is answered with
    // "expected value" and not with "invalid type".
    if (*c != '{') return fail(r.peek_error(JsonSyntax::ExpectedSomeValue));
    ORBEL_TRY(r.enter_nested());
    r.eat();
    auto key = text_start(r);
    if (!key) return fail(std::move(key.error()));
    if (*key != '"') return fail(text_invalid_type(r, "variant identifier"));
    ORBEL_TRY(text_variant_name(e, r, index));
    ORBEL_TRY(r.parse_colon());
    auto unit = text_start(r);
    if (!unit) return fail(std::move(unit.error()));
    // The variants carry no data, so null is the one value accepted here. An empty object was
    // handled earlier, for enumerations with that option.
    if (*unit != 'n') return fail(text_invalid_type(r, "unit"));
    r.eat();
    ORBEL_TRY(r.parse_ident("ull"));
    r.leave_nested();
    // The brace is matched by hand, without end_object. A second key shows up as a comma here and
    // gives ExpectedSomeValue, while the end of the text gives the unfinished-object error.
    int close = r.peek_after_whitespace();
    if (close == '}') {
      r.eat();
      return {};
    }
    return fail(
        r.error(close < 0 ? JsonSyntax::EofWhileParsingObject : JsonSyntax::ExpectedSomeValue));
  }

  // ---- tagged unions ------------------------------------------------------------------------

  static JsonStatus lookup_case(const JsonTaggedBase& t, std::string_view name,
                                std::size_t& index) {
    // names_ and cases_ run in parallel, so the index found here picks the alternative in
    // read_case.
    for (std::size_t i = 0; i < t.names_.size(); ++i) {
      if (t.names_[i] == name) {
        index = i;
        return {};
      }
    }
    return fail(JsonError::unknown_variant(name, t.names_));
  }

  // From text the tag has to be a string. An index is accepted in buffered content alone, through
  // content_tag.
  static JsonStatus text_tag(const JsonTaggedBase& t, JsonReader& r, std::size_t& index) {
    auto c = text_start(r);
    if (!c) return fail(std::move(c.error()));
    if (*c != '"') return fail(text_invalid_type(r, "variant identifier"));
    r.eat();
    auto name = r.parse_string();
    if (!name) return fail(std::move(name.error()));
    auto status = lookup_case(t, *name, index);
    // Placed now, while the reader still stands just after the tag's closing quote; later the
    // place would be the end of the container.
    if (!status) status.error().place_at(r.position());
    return status;
  }

  // Raises refusals without a position, as nothing in a value tree has one.
  static JsonStatus value_tag(const JsonTaggedBase& t, const JsonValue& v, std::size_t& index) {
    if (const std::string* name = v.if_string()) return lookup_case(t, *name, index);
    return fail(JsonError::invalid_type(JsonUnexpected::of(v), "variant identifier"));
  }

  // Inside buffered content the tag may also be the alternative's index.
  static JsonStatus content_tag(const JsonTaggedBase& t, const JsonContent& c, std::size_t& index) {
    if (c.kind == JsonContent::Kind::String) return lookup_case(t, c.text, index);
    // For TaskOrigin, 0 selects gateway, 1 selects externalAgent and 2 is refused as out of range.
    // Negative and floating numbers fall through to the type refusal.
    if (c.kind == JsonContent::Kind::Number && c.number.kind() == JsonNumber::Kind::Unsigned) {
      std::uint64_t n = c.number.unsigned_value();
      if (n >= t.cases_.size()) {
        return fail(
            JsonError::invalid_value(JsonUnexpected::unsigned_integer(n), t.expecting_index_));
      }
      index = static_cast<std::size_t>(n);
      return {};
    }
    return fail(JsonError::invalid_type(unexpected_content(c), "variant identifier"));
  }

  static JsonStatus read_case(const JsonTaggedBase& t, std::size_t index, JsonIn& in,
                              void* object) {
    const auto& chosen = t.cases_[index];
    // emplace supplies the address that read_record fills, so the alternative is put in place
    // before its members are read, and a later refusal does not undo that.
    return read_record(*chosen.record, in, chosen.emplace(object));
  }

  static JsonStatus read_tagged(const JsonTaggedBase& t, JsonIn& in, void* object) {
    switch (mode(in)) {
      case Mode::Text: return tagged_text(t, in, object);
      case Mode::Value: return tagged_value(t, *in.value_, object);
      case Mode::Content: return tagged_content(t, in, object);
    }
    return {};
  }

  // The tag may stand anywhere in the object, so the other members are buffered until it is known.
  // In {"label":"x","kind":"externalAgent","integrationId":"y"} the label and integrationId become
  // four buffered items, index becomes 1, and the record is then read from the buffer.
  static JsonStatus tagged_text(const JsonTaggedBase& t, JsonIn& in, void* object) {
    JsonReader& r = *in.reader_;
    auto c = text_start(r);
    if (!c) return fail(std::move(c.error()));
    if (*c != '{' && *c != '[') return fail(text_invalid_type(r, t.expecting_));
    ORBEL_TRY(r.enter_nested());
    r.eat();
    bool object_form = *c == '{';
    std::size_t index = 0;
    JsonContent buffered;
    JsonStatus visited;
    if (object_form) {
      buffered.kind = JsonContent::Kind::Map;
      // The lambda is called on the spot so that its returns end up in visited. A direct return
      // would leave before the closing bracket is read and the depth restored.
      visited = [&]() -> JsonStatus {
        bool first = true;
        bool have_tag = false;
        for (;;) {
          auto more = r.next_key(first);
          if (!more) return fail(std::move(more.error()));
          if (!*more) break;
          r.eat();
          auto key = r.parse_string();
          if (!key) return fail(std::move(key.error()));
          // The tag is not buffered, so the alternative does not see it and the buffer needs no
          // skip.
          if (*key == t.tag_) {
            // Raised before the colon, so the refusal is placed just after the repeated key.
            if (have_tag) return fail(JsonError::duplicate_field(t.tag_));
            ORBEL_TRY(r.parse_colon());
            ORBEL_TRY(text_tag(t, r, index));
            have_tag = true;
            continue;
          }
          JsonContent& key_node = buffered.items.emplace_back();
          key_node.kind = JsonContent::Kind::String;
          key_node.text = *key;
          ORBEL_TRY(r.parse_colon());
          ORBEL_TRY(parse_content(r, buffered.items.emplace_back()));
        }
        // Known just at the closing brace, which close_text_container consumes before placing this
        // refusal.
        if (!have_tag) return fail(JsonError::missing_field(t.tag_));
        return {};
      }();
    } else {
      buffered.kind = JsonContent::Kind::Seq;
      visited = [&]() -> JsonStatus {
        bool first = true;
        auto more = r.has_next_element(first);
        if (!more) return fail(std::move(more.error()));
        // In the array form the tag has no key to be found by, so it must be the first element,
        // and an empty array counts as lacking it.
        if (!*more) return fail(JsonError::missing_field(t.tag_));
        ORBEL_TRY(text_tag(t, r, index));
        for (;;) {
          more = r.has_next_element(first);
          if (!more) return fail(std::move(more.error()));
          if (!*more) return {};
          ORBEL_TRY(parse_content(r, buffered.items.emplace_back()));
        }
      }();
    }
    // The container is completed before the alternative is read, so a syntax error anywhere in it
    // wins over a missing or wrong member.
    ORBEL_TRY(close_text_container(r, object_form, std::move(visited)));
    // Refusals of the alternative surface here without position; the caller places them.
    JsonIn buffered_in = content(buffered);
    // The view points at the local buffer, which lives until this call returns; members are copied
    // out of it while reading.
    return read_case(t, index, buffered_in, object);
  }

  // The rest is copied into content, so the alternative is read by the content rules. A tagged
  // union nested in one of its fields may then give its tag as an index, which value_tag refuses
  // at this outer level.
  static JsonStatus tagged_value(const JsonTaggedBase& t, const JsonValue& v, void* object) {
    std::size_t index = 0;
    JsonContent buffered;
    if (const JsonObject* members = v.if_object()) {
      buffered.kind = JsonContent::Kind::Map;
      bool have_tag = false;
      for (const JsonMember& member : *members) {
        if (member.key == t.tag_) {
          ORBEL_TRY(value_tag(t, member.value, index));
          have_tag = true;
          continue;
        }
        JsonContent& key_node = buffered.items.emplace_back();
        key_node.kind = JsonContent::Kind::String;
        key_node.text = member.key;
        buffered.items.push_back(value_to_content(member.value));
      }
      if (!have_tag) return fail(JsonError::missing_field(t.tag_));
    } else if (const JsonArray* items = v.if_array()) {
      // front() below needs a non-empty array; an empty one is reported as lacking the tag.
      if (items->empty()) return fail(JsonError::missing_field(t.tag_));
      ORBEL_TRY(value_tag(t, items->front(), index));
      buffered.kind = JsonContent::Kind::Seq;
      // Starts at 1 because element 0 was the tag.
      for (std::size_t i = 1; i < items->size(); ++i) {
        buffered.items.push_back(value_to_content((*items)[i]));
      }
    } else {
      return fail(JsonError::invalid_type(JsonUnexpected::of(v), t.expecting_));
    }
    JsonIn buffered_in = content(buffered);
    return read_case(t, index, buffered_in, object);
  }

  // Copies nothing: the chosen record is read from a second view over the same content that leaves
  // out the tag's entry.
  static JsonStatus tagged_content(const JsonTaggedBase& t, JsonIn& in, void* object) {
    const JsonContent& c = *in.content_;
    // A view has room for one skip. Setting a second would drop the first and show the outer tag
    // to the alternative. Child views carry no skip, so fields of a record do not run into this.
    if (in.skip_ != kNoSkip) panic("a tagged union was read from a view that already skips a tag");
    std::size_t index = 0;
    if (c.kind == JsonContent::Kind::Map) {
      std::size_t tag_entry = kNoSkip;
      for (std::size_t i = 0; i + 1 < c.items.size(); i += 2) {
        if (c.items[i].text != t.tag_) continue;
        // Content keeps repeats, so the scan goes on past the first tag to catch another one.
        if (tag_entry != kNoSkip) return fail(JsonError::duplicate_field(t.tag_));
        ORBEL_TRY(content_tag(t, c.items[i + 1], index));
        // Stored as a pair number, the unit content_entries expects: a tag key at item 4 is entry
        // 2.
        tag_entry = i / 2;
      }
      if (tag_entry == kNoSkip) return fail(JsonError::missing_field(t.tag_));
      JsonIn rest = content(c, tag_entry);
      return read_case(t, index, rest, object);
    }
    if (c.kind == JsonContent::Kind::Seq) {
      if (c.items.empty()) return fail(JsonError::missing_field(t.tag_));
      ORBEL_TRY(content_tag(t, c.items[0], index));
      // For a Seq the skip counts elements, so 0 leaves out the tag at the front.
      JsonIn rest = content(c, 0);
      return read_case(t, index, rest, object);
    }
    return fail(JsonError::invalid_type(unexpected_content(c), t.expecting_));
  }

  // ---- JsonIn's own reads -------------------------------------------------------------------

  static JsonStatus read_array(JsonIn& in, JsonIn::ElementFn element, void* context,
                               std::string_view expecting) {
    switch (mode(in)) {
      case Mode::Text: {
        JsonReader& r = *in.reader_;
        auto c = text_start(r);
        if (!c) return fail(std::move(c.error()));
        if (*c != '[') return fail(text_invalid_type(r, expecting));
        ORBEL_TRY(r.enter_nested());
        r.eat();
        // As in tagged_text, the lambda gathers the outcome so that the closing bracket and the
        // depth are handled on refusal as well.
        JsonStatus visited = [&]() -> JsonStatus {
          bool first = true;
          for (;;) {
            auto more = r.has_next_element(first);
            if (!more) return fail(std::move(more.error()));
            if (!*more) return {};
            // Text has one shared reader, so the callback gets the same JsonIn and must consume
            // exactly one element. The other sources hand it a fresh child view per element.
            ORBEL_TRY(element(context, in));
          }
        }();
        return close_text_container(r, false, std::move(visited));
      }
      case Mode::Value: {
        const JsonArray* items = in.value_->if_array();
        // The type is checked before the callback runs, so a refusal for the wrong type has no
        // effect on what context points to.
        if (!items) return fail(JsonError::invalid_type(JsonUnexpected::of(*in.value_), expecting));
        for (const JsonValue& item : *items) {
          JsonIn child(item);
          ORBEL_TRY(element(context, child));
        }
        return {};
      }
      case Mode::Content: {
        const JsonContent& c = *in.content_;
        if (c.kind != JsonContent::Kind::Seq) {
          return fail(JsonError::invalid_type(unexpected_content(c), expecting));
        }
        // The list holds pointers into c and is a temporary that the range-for keeps alive for the
        // whole loop.
        for (const JsonContent* item : content_elements(c, in.skip_)) {
          JsonIn child = content(*item);
          ORBEL_TRY(element(context, child));
        }
        return {};
      }
    }
    return {};
  }

  static JsonStatus read_map(JsonIn& in, JsonIn::EntryFn entry, void* context,
                             std::string_view expecting) {
    switch (mode(in)) {
      case Mode::Text: {
        JsonReader& r = *in.reader_;
        auto c = text_start(r);
        if (!c) return fail(std::move(c.error()));
        if (*c != '{') return fail(text_invalid_type(r, expecting));
        ORBEL_TRY(r.enter_nested());
        r.eat();
        JsonStatus visited = [&]() -> JsonStatus {
          bool first = true;
          // Declared outside the loop so that its storage is reused from key to key.
          std::string key_copy;
          for (;;) {
            auto more = r.next_key(first);
            if (!more) return fail(std::move(more.error()));
            if (!*more) return {};
            r.eat();
            auto key = r.parse_string();
            if (!key) return fail(std::move(key.error()));
            // The key is copied before the reader goes on, because entry needs it while the value
            // is being read.
            key_copy.assign(*key);
            ORBEL_TRY(r.parse_colon());
            // Repeated keys are not detected here; entry is called for both and decides what a
            // repeat means.
            ORBEL_TRY(entry(context, key_copy, in));
          }
        }();
        return close_text_container(r, true, std::move(visited));
      }
      case Mode::Value: {
        const JsonObject* members = in.value_->if_object();
        if (!members) {
          return fail(JsonError::invalid_type(JsonUnexpected::of(*in.value_), expecting));
        }
        for (const JsonMember& member : *members) {
          JsonIn child(member.value);
          // From a value tree the entries come in the object's key order, whereas text and
          // buffered content give them in text order.
          ORBEL_TRY(entry(context, member.key, child));
        }
        return {};
      }
      case Mode::Content: {
        const JsonContent& c = *in.content_;
        if (c.kind != JsonContent::Kind::Map) {
          return fail(JsonError::invalid_type(unexpected_content(c), expecting));
        }
        for (auto [key, value] : content_entries(c, in.skip_)) {
          JsonIn child = content(*value);
          ORBEL_TRY(entry(context, key->text, child));
        }
        return {};
      }
    }
    return {};
  }
};

// ---- JsonIn -------------------------------------------------------------------------------------

JsonResult<bool> JsonIn::take_null() {
  switch (JsonInImpl::mode(*this)) {
    case JsonInImpl::Mode::Text:
      // Just peeks: when the answer is false nothing but whitespace was consumed, so the caller
      // can go on to read the value. The end of the text also answers false and is left for that
      // next read to refuse.
      if (reader_->peek_after_whitespace() != 'n') return false;
      reader_->eat();
      // After the n the answer is settled, so a broken word is an error and not "no null here".
      ORBEL_TRY(reader_->parse_ident("ull"));
      return true;
    case JsonInImpl::Mode::Value: return value_->is_null();
    case JsonInImpl::Mode::Content: return content_->kind == JsonContent::Kind::Null;
  }
  return false;
}

JsonResult<bool> JsonIn::read_bool() {
  constexpr std::string_view kExpecting = "a boolean";
  switch (JsonInImpl::mode(*this)) {
    case JsonInImpl::Mode::Text: {
      auto c = ORBEL_TRY(JsonInImpl::text_start(*reader_));
      // Nothing is converted: 0, 1 and "true" are refused as wrong types, whichever source they
      // come from.
      if (c != 't' && c != 'f') {
        return std::unexpected(JsonInImpl::text_invalid_type(*reader_, kExpecting));
      }
      reader_->eat();
      ORBEL_TRY(reader_->parse_ident(c == 't' ? "rue" : "alse"));
      return c == 't';
    }
    case JsonInImpl::Mode::Value:
      if (value_->is_bool()) return value_->as_bool();
      return std::unexpected(JsonError::invalid_type(JsonUnexpected::of(*value_), kExpecting));
    case JsonInImpl::Mode::Content:
      if (content_->kind == JsonContent::Kind::Bool) return content_->boolean;
      return std::unexpected(JsonError::invalid_type(unexpected_content(*content_), kExpecting));
  }
  return false;
}

// Assigns out just on success; after a refusal it still holds its earlier text.
JsonStatus JsonIn::read_string(std::string& out, std::string_view expecting) {
  switch (JsonInImpl::mode(*this)) {
    case JsonInImpl::Mode::Text: {
      auto c = JsonInImpl::text_start(*reader_);
      if (!c) return fail(std::move(c.error()));
      if (*c != '"') return fail(JsonInImpl::text_invalid_type(*reader_, expecting));
      reader_->eat();
      auto text = reader_->parse_string();
      if (!text) return fail(std::move(text.error()));
      out.assign(*text);
      return {};
    }
    case JsonInImpl::Mode::Value:
      if (const std::string* text = value_->if_string()) {
        out = *text;
        return {};
      }
      return fail(JsonError::invalid_type(JsonUnexpected::of(*value_), expecting));
    case JsonInImpl::Mode::Content:
      if (content_->kind == JsonContent::Kind::String) {
        out = content_->text;
        return {};
      }
      return fail(JsonError::invalid_type(unexpected_content(*content_), expecting));
  }
  return {};
}

JsonResult<std::int32_t> JsonIn::read_i32() {
  // The type given to read_number, the converter and the name shown after "expected" must agree; a
  // mismatch of the name would compile and mislead in messages.
  return JsonInImpl::read_number<std::int32_t>(*this, "i32", integer_from<std::int32_t>);
}
JsonResult<std::int64_t> JsonIn::read_i64() {
  return JsonInImpl::read_number<std::int64_t>(*this, "i64", integer_from<std::int64_t>);
}
JsonResult<std::uint32_t> JsonIn::read_u32() {
  return JsonInImpl::read_number<std::uint32_t>(*this, "u32", integer_from<std::uint32_t>);
}
JsonResult<std::uint64_t> JsonIn::read_u64() {
  return JsonInImpl::read_number<std::uint64_t>(*this, "u64", integer_from<std::uint64_t>);
}
JsonResult<double> JsonIn::read_f64() {
  // Takes double_from in place of integer_from, so integers and floating numbers both pass.
  return JsonInImpl::read_number<double>(*this, "f64", double_from);
}

// Accepts whatever value comes next, without a type refusal of its own. The non-text sources are
// copied, so the result does not depend on the source staying alive.
JsonStatus JsonIn::read_value(JsonValue& out) {
  switch (JsonInImpl::mode(*this)) {
    case JsonInImpl::Mode::Text: return reader_->parse_value(out);
    case JsonInImpl::Mode::Value: out = *value_; return {};
    case JsonInImpl::Mode::Content: out = content_to_value(*content_); return {};
  }
  return {};
}

JsonStatus JsonIn::read_object(JsonObject& out) {
  constexpr std::string_view kExpecting = "a map";
  switch (JsonInImpl::mode(*this)) {
    case JsonInImpl::Mode::Text: {
      auto c = JsonInImpl::text_start(*reader_);
      if (!c) return fail(std::move(c.error()));
      // Checked before parsing so that a wrong type is named with "expected a map". It also
      // guarantees that the parsed value is an object when as_object is called on it.
      if (*c != '{') return fail(JsonInImpl::text_invalid_type(*reader_, kExpecting));
      JsonValue v;
      ORBEL_TRY(reader_->parse_value(v));
      // Moves the members out of the local value, which is dropped right after.
      out = std::move(v.as_object());
      return {};
    }
    case JsonInImpl::Mode::Value:
      if (const JsonObject* object = value_->if_object()) {
        out = *object;
        return {};
      }
      return fail(JsonError::invalid_type(JsonUnexpected::of(*value_), kExpecting));
    case JsonInImpl::Mode::Content:
      if (content_->kind == JsonContent::Kind::Map) {
        out = std::move(content_to_value(*content_).as_object());
        return {};
      }
      return fail(JsonError::invalid_type(unexpected_content(*content_), kExpecting));
  }
  return {};
}

JsonStatus JsonIn::read_array(ElementFn element, void* context, std::string_view expecting) {
  return JsonInImpl::read_array(*this, element, context, expecting);
}

JsonStatus JsonIn::read_map(EntryFn entry, void* context, std::string_view expecting) {
  return JsonInImpl::read_map(*this, entry, context, expecting);
}

// This and the three builders below are for codecs that refuse a value themselves. From text the
// place is where the reader stands now, so they should be called directly after the value was
// consumed.
JsonError JsonIn::custom(std::string message) const {
  return JsonInImpl::placed(*this, JsonError::custom(std::move(message)));
}
JsonError JsonIn::invalid_type(const JsonUnexpected& found, std::string_view expected) const {
  return JsonInImpl::placed(*this, JsonError::invalid_type(found, expected));
}
JsonError JsonIn::invalid_value(const JsonUnexpected& found, std::string_view expected) const {
  return JsonInImpl::placed(*this, JsonError::invalid_value(found, expected));
}
JsonError JsonIn::invalid_length(std::size_t length, std::string_view expected) const {
  return JsonInImpl::placed(*this, JsonError::invalid_length(length, expected));
}

// Runs one read over a whole text. read gets out untyped and has to cast it back to the type the
// caller passed.
JsonStatus read_json_text(std::string_view text, const JsonReadOptions& options, JsonReadFn read,
                          void* out) {
  JsonReader reader(text, options);
  JsonIn in(reader);
  auto status = read(in, out);
  if (!status) {
    // The last chance to add a place: an alternative's refusal from tagged_text arrives without
    // one and gets the reader's position here, unless an enclosing container has already placed
    // it.
    status.error().place_at(reader.position());
    return status;
  }
  // Reached after a successful read alone, so an objection to what follows the value cannot hide
  // the read's own refusal.
  return reader.finish();
}

// ---- declarations: the reading half -------------------------------------------------------------

JsonStatus JsonRecordBase::read_erased(JsonIn& in, void* object) const {
  // object must point at the type this record was declared for; the void pointer carries nothing
  // that could be checked.
  return JsonInImpl::read_record(*this, in, object);
}

JsonStatus JsonEnumBase::read_index(JsonIn& in, std::size_t& index) const {
  // Use index just after success; it can already be written when the value beside the name is
  // refused.
  return JsonInImpl::read_enum(*this, in, index);
}

JsonStatus JsonTaggedBase::read_erased(JsonIn& in, void* object) const {
  // object is the union itself. The chosen alternative is emplaced in it once the tag is known, so
  // a refusal before that leaves it as it was.
  return JsonInImpl::read_tagged(*this, in, object);
}

// ---- codecs of the built-in types ---------------------------------------------------------------

namespace {
// Turns a returned result into the status-and-target form the codecs use. On refusal the error is
// moved on and out is not touched.
template <class T>
JsonStatus assign(JsonResult<T> result, T& out) {
  if (!result) return fail(std::move(result.error()));
  out = *result;
  return {};
}
}  // namespace

JsonStatus JsonCodec<bool>::read(JsonIn& in, bool& out) { return assign(in.read_bool(), out); }
void JsonCodec<bool>::write(std::string& out, const bool& value) {
  out.append(value ? "true" : "false");
}
JsonValue JsonCodec<bool>::to_value(const bool& value) { return JsonValue(value); }

JsonStatus JsonCodec<std::string>::read(JsonIn& in, std::string& out) {
  return in.read_string(out);
}
void JsonCodec<std::string>::write(std::string& out, const std::string& value) {
  write_json_string(out, value);
}
JsonValue JsonCodec<std::string>::to_value(const std::string& value) { return JsonValue(value); }

JsonStatus JsonCodec<std::int32_t>::read(JsonIn& in, std::int32_t& out) {
  return assign(in.read_i32(), out);
}
void JsonCodec<std::int32_t>::write(std::string& out, const std::int32_t& value) {
  // The value widens to 64 bits without loss, so both signed widths share one writer and give the
  // same digits for the same number.
  write_json_i64(out, value);
}
JsonValue JsonCodec<std::int32_t>::to_value(const std::int32_t& value) { return JsonValue(value); }

JsonStatus JsonCodec<std::int64_t>::read(JsonIn& in, std::int64_t& out) {
  return assign(in.read_i64(), out);
}
void JsonCodec<std::int64_t>::write(std::string& out, const std::int64_t& value) {
  write_json_i64(out, value);
}
JsonValue JsonCodec<std::int64_t>::to_value(const std::int64_t& value) { return JsonValue(value); }

JsonStatus JsonCodec<std::uint32_t>::read(JsonIn& in, std::uint32_t& out) {
  return assign(in.read_u32(), out);
}
void JsonCodec<std::uint32_t>::write(std::string& out, const std::uint32_t& value) {
  // Widened as well, through the unsigned writer, so that the upper half of the uint64 range needs
  // no detour through a signed type.
  write_json_u64(out, value);
}
JsonValue JsonCodec<std::uint32_t>::to_value(const std::uint32_t& value) {
  return JsonValue(value);
}

JsonStatus JsonCodec<std::uint64_t>::read(JsonIn& in, std::uint64_t& out) {
  return assign(in.read_u64(), out);
}
void JsonCodec<std::uint64_t>::write(std::string& out, const std::uint64_t& value) {
  write_json_u64(out, value);
}
JsonValue JsonCodec<std::uint64_t>::to_value(const std::uint64_t& value) {
  return JsonValue(value);
}

JsonStatus JsonCodec<double>::read(JsonIn& in, double& out) { return assign(in.read_f64(), out); }
// Writing and reading are not symmetric in form: read_f64 also accepts an integer token, as
// double_from has no type refusal.
void JsonCodec<double>::write(std::string& out, const double& value) { write_json_f64(out, value); }
JsonValue JsonCodec<double>::to_value(const double& value) { return JsonValue(value); }

// A JsonValue member takes what is there, null included, so its field is the place for data whose
// shape is not fixed.
JsonStatus JsonCodec<JsonValue>::read(JsonIn& in, JsonValue& out) { return in.read_value(out); }
void JsonCodec<JsonValue>::write(std::string& out, const JsonValue& value) {
  write_json_value(out, value);
}
JsonValue JsonCodec<JsonValue>::to_value(const JsonValue& value) { return value; }

// Unlike the JsonValue codec, this one refuses everything but an object.
JsonStatus JsonCodec<JsonObject>::read(JsonIn& in, JsonObject& out) { return in.read_object(out); }
void JsonCodec<JsonObject>::write(std::string& out, const JsonObject& value) {
  write_json_object(out, value);
}
JsonValue JsonCodec<JsonObject>::to_value(const JsonObject& value) { return JsonValue(value); }

}  // namespace orbel::core
