/*
 * Stores JSON values in memory: numbers that remember their kind, objects as one vector of members
 * sorted by key, and values that many copies share through a counted node. Building and inserting
 * keep the keys sorted and unique, and lookup by binary search rests on that. A shared node's
 * value is only read; a mutable accessor first gives its own JsonValue a private copy. The node
 * also keeps its JSON text, made on first request, for the writer to append.
 */
#include "orbel/core/json/json_value.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>

#include "orbel/core/base/panic.hpp"
#include "orbel/core/json/json_writer.hpp"

namespace orbel::core {

std::optional<std::uint64_t> JsonNumber::as_u64() const {
  if (kind_ == Kind::Unsigned) return u_;
  return std::nullopt;
}

std::optional<std::int64_t> JsonNumber::as_i64() const {
  if (kind_ == Kind::Negative) return i_;
  // The bound keeps the cast from wrapping: 9223372036854775807 converts, 9223372036854775808
  // yields nullopt.
  if (kind_ == Kind::Unsigned &&
      u_ <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(u_);
  }
  return std::nullopt;
}

double JsonNumber::as_f64() const {
  switch (kind_) {
    case Kind::Unsigned: return static_cast<double>(u_);
    case Kind::Negative: return static_cast<double>(i_);
    case Kind::Float: return f_;
  }
  return f_;
}

bool operator==(const JsonNumber& a, const JsonNumber& b) {
  // Unsigned 1 and Float 1.0 are unequal, and the writer prints them differently too, as 1 and
  // 1.0.
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case JsonNumber::Kind::Unsigned: return a.u_ == b.u_;
    case JsonNumber::Kind::Negative: return a.i_ == b.i_;
    case JsonNumber::Kind::Float: return a.f_ == b.f_;
  }
  return false;
}

namespace {

auto key_less = [](const JsonMember& m, std::string_view key) {
  return std::string_view(m.key) < key;
};

}  // namespace

JsonObject::JsonObject(std::initializer_list<JsonMember> members)
    : JsonObject(from_members(std::vector<JsonMember>(members))) {}

JsonObject JsonObject::from_members(std::vector<JsonMember> members) {
  // Sorted stably, so that among equal keys the text order survives and the last one can win.
  // In place: objects mostly hold a handful of members, which an insertion sort orders without
  // the buffer std::stable_sort takes.
  const auto less = [](const JsonMember& a, const JsonMember& b) { return a.key < b.key; };
  if (members.size() <= 16) {
    for (std::size_t i = 1; i < members.size(); ++i) {
      // The strict comparison leaves equal keys where they are, which keeps this branch stable.
      if (!less(members[i], members[i - 1])) continue;
      JsonMember moving = std::move(members[i]);
      std::size_t j = i;
      for (; j > 0 && less(moving, members[j - 1]); --j) members[j] = std::move(members[j - 1]);
      members[j] = std::move(moving);
    }
  } else {
    std::stable_sort(members.begin(), members.end(), less);
  }
  // Equal keys now stand side by side, so comparing with the last kept member finds every
  // duplicate. Members b:1, a:2, b:3 sort to a:2, b:1, b:3; the second b overwrites the value of
  // the first, and kept ends at 2 with a:2, b:3.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (kept > 0 && members[kept - 1].key == members[i].key) {
      members[kept - 1].value = std::move(members[i].value);
    } else {
      if (kept != i) members[kept] = std::move(members[i]);
      ++kept;
    }
  }
  members.erase(members.begin() + static_cast<std::ptrdiff_t>(kept), members.end());
  JsonObject object;
  object.members_ = std::move(members);
  return object;
}

const JsonValue* JsonObject::find(std::string_view key) const {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, key_less);
  if (it == members_.end() || it->key != key) return nullptr;
  return &it->value;
}

JsonValue* JsonObject::find(std::string_view key) {
  return const_cast<JsonValue*>(std::as_const(*this).find(key));
}

// Inserts at the lower bound, so the order holds without a new sort. A new member shifts or
// reallocates the vector, so pointers got earlier from find may dangle.
JsonValue& JsonObject::insert_or_assign(std::string key, JsonValue value) {
  auto it = std::lower_bound(members_.begin(), members_.end(), std::string_view(key), key_less);
  if (it != members_.end() && it->key == key) {
    it->value = std::move(value);
    return it->value;
  }
  return members_.insert(it, JsonMember{std::move(key), std::move(value)})->value;
}

bool JsonObject::erase(std::string_view key) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, key_less);
  if (it == members_.end() || it->key != key) return false;
  members_.erase(it);
  return true;
}

bool operator==(const JsonObject& a, const JsonObject& b) { return a.members_ == b.members_; }

// What the copies of a shared value hold: the value, never changed again, and its text once a
// writer asked for it.
struct JsonSharedNode {
  explicit JsonSharedNode(JsonValue held) : value(std::move(held)) {}
  std::atomic<std::size_t> references{1};
  const JsonValue value;
  std::once_flag text_made;
  std::string text;
};

namespace {

const JsonValue& null_value() {
  static const JsonValue null;
  return null;
}

// A reference without a node, as a move assignment leaves behind, reads as JSON null.
const JsonValue& value_of(const JsonSharedNode* node) {
  return node != nullptr ? node->value : null_value();
}

void release(JsonSharedNode* node) {
  // Whoever decrements from 1 held the last reference. Acquire-release ordering makes other
  // threads' use of the node happen before its deletion.
  if (node != nullptr && node->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete node;
  }
}

}  // namespace

JsonSharedRef::JsonSharedRef(const JsonSharedRef& other) noexcept : node_(other.node_) {
  // Relaxed is enough: other already holds a reference, so the node cannot vanish meanwhile.
  if (node_ != nullptr) node_->references.fetch_add(1, std::memory_order_relaxed);
}

JsonSharedRef& JsonSharedRef::operator=(const JsonSharedRef& other) noexcept {
  // Counts up before releasing. On self-assignment a count of 1 goes 1, 2, 1; the other order
  // would reach 0 and delete the node about to be kept.
  if (other.node_ != nullptr) other.node_->references.fetch_add(1, std::memory_order_relaxed);
  release(node_);
  node_ = other.node_;
  return *this;
}

JsonSharedRef& JsonSharedRef::operator=(JsonSharedRef&& other) noexcept {
  if (this != &other) {
    release(node_);
    node_ = other.node_;
    other.node_ = nullptr;
  }
  return *this;
}

JsonSharedRef::~JsonSharedRef() { release(node_); }

bool operator==(const JsonSharedRef& a, const JsonSharedRef& b) {
  return a.node_ == b.node_ || value_of(a.node_) == value_of(b.node_);
}

JsonValue JsonValue::shared(JsonValue value) {
  // Wrapping again would put a shared value directly inside another node.
  if (value.is_shared()) return value;
  JsonValue out;
  out.data_.emplace<kSharedIndex>(new JsonSharedNode(std::move(value)));
  return out;
}

const std::string* JsonValue::shared_text() const {
  const JsonSharedRef* ref = std::get_if<JsonSharedRef>(&data_);
  JsonSharedNode* node = ref == nullptr ? nullptr : ref->node();
  if (node == nullptr) return nullptr;
  // Concurrent callers wait for the one that makes the text; later ones reuse it, which holds
  // because the node's value is const. The returned pointer lives only as long as the node.
  std::call_once(node->text_made, [node] { node->text = json_value_to_string(node->value); });
  return &node->text;
}

const JsonValue& JsonValue::shared_value() const {
  const JsonSharedRef* ref = std::get_if<JsonSharedRef>(&data_);
  return value_of(ref == nullptr ? nullptr : ref->node());
}

void JsonValue::unshare() {
  if (!is_shared()) return;
  // The copy comes first because its source lives inside the node, which the assignment below may
  // delete if this was the last reference.
  JsonValue copy = shared_value();
  *this = std::move(copy);
}

namespace {

[[noreturn]] void wrong_kind(const char* wanted) {
  panic(std::string("JsonValue accessed as ") + wanted + " but holds another kind");
}

}  // namespace

bool JsonValue::as_bool() const {
  if (auto* p = std::get_if<bool>(&held().data_)) return *p;
  wrong_kind("a boolean");
}

const JsonNumber& JsonValue::as_number() const {
  if (auto* p = std::get_if<JsonNumber>(&held().data_)) return *p;
  wrong_kind("a number");
}

const std::string& JsonValue::as_string() const {
  if (auto* p = std::get_if<std::string>(&held().data_)) return *p;
  wrong_kind("a string");
}

std::string& JsonValue::as_string() {
  // Must precede the lookup: while shared, data_ holds a JsonSharedRef and get_if would find no
  // string. It also keeps edits away from the other copies and the cached text.
  unshare();
  if (auto* p = std::get_if<std::string>(&data_)) return *p;
  wrong_kind("a string");
}

const JsonArray& JsonValue::as_array() const {
  if (auto* p = std::get_if<JsonArray>(&held().data_)) return *p;
  wrong_kind("an array");
}

JsonArray& JsonValue::as_array() {
  unshare();
  if (auto* p = std::get_if<JsonArray>(&data_)) return *p;
  wrong_kind("an array");
}

const JsonObject& JsonValue::as_object() const {
  if (auto* p = std::get_if<JsonObject>(&held().data_)) return *p;
  wrong_kind("an object");
}

JsonObject& JsonValue::as_object() {
  unshare();
  if (auto* p = std::get_if<JsonObject>(&data_)) return *p;
  wrong_kind("an object");
}

bool operator==(const JsonValue& a, const JsonValue& b) {
  // Copies of one shared value are equal without a walk.
  const JsonSharedRef* shared_a = std::get_if<JsonSharedRef>(&a.data_);
  const JsonSharedRef* shared_b = std::get_if<JsonSharedRef>(&b.data_);
  if (shared_a != nullptr && shared_b != nullptr && shared_a->node() == shared_b->node()) {
    return true;
  }
  // Both sides are compared by what they hold, so a shared value equals a plain one with the same
  // content.
  return a.held().data_ == b.held().data_;
}

}  // namespace orbel::core
