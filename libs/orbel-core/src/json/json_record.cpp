// Record, enumeration and tagged-union declarations: checking them and the writing half.
// The reading half lives with JsonIn in json_codec.cpp.

#include "orbel/core/json/json_record.hpp"

#include "orbel/core/base/panic.hpp"

namespace orbel::core {

JsonRecordBase::JsonRecordBase(std::string_view name) : name_(name) {}

// The key is quoted and escaped once, at declaration, and stored with its colon, so id becomes
// "id": and writing only has to append it. keys_ and fields_ grow together and share their
// indexes.
void JsonRecordBase::add(const JsonFieldBase& field) {
  std::string quoted;
  write_json_string(quoted, field.key());
  quoted.push_back(':');
  fields_.push_back(Field{field, std::move(quoted)});
  keys_.push_back(field.key());
}

void JsonRecordBase::add(const JsonRecordOption& option) {
  switch (option.what) {
    case JsonRecordOption::What::DenyUnknownFields: deny_unknown_fields_ = true; break;
    case JsonRecordOption::What::Expecting: expecting_ = option.text; break;
  }
}

// Must run after the last add, because the checks and the derived texts depend on the complete
// list of fields and options.
void JsonRecordBase::finish() {
  if (fields_.size() > 64) panic("record " + name_ + " declares more than 64 members");
  // Compares each key with those before it. With at most 64 keys that is no more than 2016
  // comparisons.
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (keys_[i] == keys_[j]) {
        panic("record " + name_ + " declares the key " + std::string(keys_[i]) + " twice");
      }
    }
  }
  // Applies only when no Expecting option gave a text. A record named Point with two fields then
  // gets "struct Point", and "struct Point with 2 elements" for the length.
  if (expecting_.empty()) expecting_ = "struct " + name_;
  std::size_t n = fields_.size();
  expecting_length_ =
      expecting_ + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

namespace {

// Only these two kinds may vanish from the output; members of other kinds are written even when
// absent.
bool left_out(const JsonFieldBase& field, const void* member) {
  const JsonFieldKind kind = field.kind();
  return (kind == JsonFieldKind::Optional || kind == JsonFieldKind::OmitEmpty) &&
         field.ops().is_absent(member);
}

}  // namespace

// Writes the members without braces so that a tagged union can put its tag in front. It passes
// first as false, which puts a comma before the first member written.
void JsonRecordBase::write_members(std::string& out, const void* object, bool first) const {
  for (const Field& f : fields_) {
    const void* member = f.field.locate(object);
    if (left_out(f.field, member)) continue;
    if (!first) out.push_back(',');
    // Cleared only once a member is really written, so left-out members at the start leave no
    // stray comma.
    first = false;
    out.append(f.quoted_key);
    f.field.ops().write(out, member);  // an absent OptionalNull member writes null
  }
}

void JsonRecordBase::write_erased(std::string& out, const void* object) const {
  out.push_back('{');
  write_members(out, object, true);
  out.push_back('}');
}

// Applies the same left_out rule as write_members, so the tree and the text hold the same members.
JsonObject JsonRecordBase::to_object(const void* object) const {
  std::vector<JsonMember> members;
  members.reserve(fields_.size());
  for (const Field& f : fields_) {
    const void* member = f.field.locate(object);
    if (left_out(f.field, member)) continue;
    members.push_back(JsonMember{std::string(f.field.key()), f.field.ops().to_value(member)});
  }
  return JsonObject::from_members(std::move(members));
}

JsonValue JsonRecordBase::to_value_erased(const void* object) const {
  return JsonValue(to_object(object));
}

// quoted_ is filled in the order of names_, so one index serves both: index_of finds it from a
// name, and write_index turns it back into text.
JsonEnumBase::JsonEnumBase(std::initializer_list<std::string_view> names, JsonEnumOptions options)
    : names_(names), options_(options) {
  for (std::string_view name : names_) {
    // `JsonEnum<E> e{{"a", "b"}}` binds the two literals as one iterator-pair string_view that
    // spans the terminator of "a"; a NUL in a name is always that mistake.
    if (name.find('\0') != std::string_view::npos) {
      panic("enumeration declaration holds a name with a NUL byte; "
            "declare it as JsonEnum<E> e({\"a\", \"b\"})");
    }
    std::string quoted;
    write_json_string(quoted, name);
    quoted_.push_back(std::move(quoted));
  }
}

// The match is exact, including case; an unknown name gives nullopt and the caller decides what
// that means.
std::optional<std::size_t> JsonEnumBase::index_of(std::string_view name) const {
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == name) return i;
  }
  return std::nullopt;
}

void JsonEnumBase::write_index(std::string& out, std::size_t index) const {
  if (index >= quoted_.size()) panic("enumeration value " + std::to_string(index) + " has no name");
  out.append(quoted_[index]);
}

// active must map an object to an index into cases. The records must already have their fields,
// since the check below walks through them.
JsonTaggedBase::JsonTaggedBase(std::string_view tag, std::string_view expecting,
                               std::vector<Case> cases, std::size_t (*active)(const void*))
    : tag_(tag), expecting_(expecting), cases_(std::move(cases)), active_(active) {
  quoted_tag_ = "{";
  write_json_string(quoted_tag_, tag_);
  quoted_tag_.push_back(':');
  // Three cases give "variant index 0 <= i < 3".
  expecting_index_ = "variant index 0 <= i < " + std::to_string(cases_.size());
  for (const Case& c : cases_) {
    for (std::size_t i = 0; i < c.record->size(); ++i) {
      // Such a member would put the same key into the written object twice, and to_value_erased
      // would replace it with the tag.
      if (c.record->field(i).key() == tag_) {
        panic("alternative " + std::string(c.name) + " has a member named like the tag " + tag_);
      }
    }
    names_.push_back(c.name);
  }
}

const JsonTaggedBase::Case& JsonTaggedBase::active_case(const void* object) const {
  std::size_t index = active_(object);
  if (index >= cases_.size()) panic("tagged union " + tag_ + " holds no alternative");
  return cases_[index];
}

// With the tag kind, the case circle and a member r of 2, this gives {"kind":"circle","r":2}. If
// the record writes no members, no comma is added and {"kind":"circle"} remains.
void JsonTaggedBase::write_erased(std::string& out, const void* object) const {
  const Case& c = active_case(object);
  out.append(quoted_tag_);
  write_json_string(out, c.name);
  c.record->write_members(out, c.get(object), false);
  out.push_back('}');
}

JsonValue JsonTaggedBase::to_value_erased(const void* object) const {
  const Case& c = active_case(object);
  JsonObject members = c.record->to_object(c.get(object));
  // Cannot replace a member of the record, because the constructor refuses records with a key
  // equal to the tag.
  members.insert_or_assign(tag_, JsonValue(c.name));
  return JsonValue(std::move(members));
}

}  // namespace orbel::core
