/*
 * Checks the declarative layer that maps C++ types to JSON: records, enums, tagged unions and
 * custom codecs. Each model type has a declaration held in a function-local static, and a
 * JsonCodec specialisation ties the type to it, so that read_json, read_json_value, to_json_string
 * and to_json_value can find it. The tests send samples through text and through value trees, and
 * compare the output or the refusal message exactly. Positions appear in refusals read from text,
 * not in those from value trees. The order of members, enum names and union cases in the
 * declarations is part of the tested format.
 */
#include "orbel/core/json/json_record.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "orbel/core/json/json_reader.hpp"
#include "orbel/core/base/panic.hpp"

// A small model that uses every kind of member: the fixture of these tests.
namespace orbel::core {
namespace {

// The enumerators must keep the order of the names in color_json, which are matched by position:
// Green is 1 and so is "green".
enum class Color { Red, Green, Blue };
enum class Align { None, Left, Center, Right };

struct Part {
  std::string text;
  std::uint32_t size = 0;
};

// The initialisers are also the values expected for defaulted keys left out of the text, so
// changing one changes what the tests below read.
struct Sample {
  std::string id;
  Color color = Color::Red;
  std::int64_t version = 0;
  JsonObject properties;
  bool favorite = false;
  // This and the next member have the same C++ type. Only their declarations differ: an absent
  // note is left out of the text, an absent parent is written as null.
  std::optional<std::string> note;
  std::optional<std::string> parent;  // always written, null when absent
  std::vector<Part> parts;
  double ratio = 0;
};

// A list left out of the text while empty.
struct Listing {
  std::string name;
  std::vector<Part> parts;
};

// The record for this type denies unknown fields, whereas a Sample skips them.
struct Strict {
  std::int64_t a = 0;
  std::int64_t b = 0;
};

struct Circle {
  std::uint32_t radius = 0;
};
struct Square {
  std::uint32_t side = 0;
};
using Shape = std::variant<Circle, Square>;

struct Rename {
  std::string expected_title;
  std::string title;
};
// Both members are optional, so {"op":"move"} alone is a complete operation.
struct Move {
  std::optional<std::string> expected_parent;
  std::optional<std::string> parent;
};
// Holds one tagged union inside another, which makes the shape get read from content that the
// outer union has already buffered.
struct Place {
  Shape shape;
  std::optional<std::string> after;
};
using Op = std::variant<Rename, Move, Place>;

// A type of "later code" with a codec of its own: a temperature written as "21.5C".
struct Celsius {
  double degrees = 0;
};

// The static is built on the first call and shared afterwards, so a codec may use it at any time
// without depending on the initialisation order of globals.
const JsonEnum<Color>& color_json() {
  static const JsonEnum<Color> e{"red", "green", "blue"};
  return e;
}
// With this option {"center":{}} is read like {"center":null}; Color lacks it and refuses the
// empty object.
const JsonEnum<Align>& align_json() {
  static const JsonEnum<Align> e({"none", "left", "center", "right"},
                                 {.accept_empty_object = true});
  return e;
}
// Declared ahead because the codec specialisations below take the addresses of these functions,
// while the function bodies need those codecs for their member types, as the parts of a Sample
// need the codec of Part.
const JsonRecord<Part>& part_record();
const JsonRecord<Sample>& sample_record();
const JsonRecord<Listing>& listing_record();
const JsonRecord<Strict>& strict_record();
const JsonTaggedUnion<Shape>& shape_json();
const JsonTaggedUnion<Op>& op_json();

}  // namespace

// The unnamed namespace is closed around the specialisations because they must be declared in a
// namespace that encloses the JsonCodec template. They also have to come before any use that would
// instantiate the codec for the same type.
template <>
struct JsonCodec<Color> : JsonEnumCodec<Color, &color_json> {};
template <>
struct JsonCodec<Align> : JsonEnumCodec<Align, &align_json> {};
template <>
struct JsonCodec<Part> : JsonRecordCodec<Part, &part_record> {};
template <>
struct JsonCodec<Sample> : JsonRecordCodec<Sample, &sample_record> {};
template <>
struct JsonCodec<Listing> : JsonRecordCodec<Listing, &listing_record> {};
template <>
struct JsonCodec<Strict> : JsonRecordCodec<Strict, &strict_record> {};
// Shape is an alias, so this specialises the codec for exactly std::variant<Circle, Square>; a
// variant with other alternatives needs its own.
template <>
struct JsonCodec<Shape> : JsonTaggedCodec<Shape, &shape_json> {};
template <>
struct JsonCodec<Op> : JsonTaggedCodec<Op, &op_json> {};

template <>
struct JsonCodec<Celsius> {
  // A wrong JSON type is refused inside read_string, using the description passed to it, while bad
  // content is refused here through in.custom. Both refusals carry the position when the input is
  // text.
  static JsonStatus read(JsonIn& in, Celsius& out) {
    std::string text;
    if (auto status = in.read_string(text, "a temperature in Celsius"); !status) return status;
    // The empty test has to come first, since back() on an empty string is undefined.
    if (text.empty() || text.back() != 'C') {
      return std::unexpected(in.custom("temperature must end in C"));
    }
    // Drops the unit before converting: "21.5C" becomes "21.5", then 21.5.
    out.degrees = std::stod(text.substr(0, text.size() - 1));
    return {};
  }
  // The number is formatted into a scratch string first because the unit belongs inside the
  // quotes: -3 comes out as "-3.0C" in one JSON string.
  static void write(std::string& out, const Celsius& value) {
    std::string text;
    write_json_f64(text, value.degrees);
    write_json_string(out, text + "C");
  }
  // Must spell the temperature exactly as write does, or the text form and the value form of one
  // record would differ.
  static JsonValue to_value(const Celsius& value) {
    return JsonValue(format_json_f64(value.degrees) + "C");
  }
};

namespace {

const JsonRecord<Part>& part_record() {
  using namespace json;
  // The declared order is both the order of writing and that of the positional form, so ["x",1]
  // reads as text "x" and size 1.
  static const JsonRecord<Part> r{"Part", required("text", &Part::text),
                                  defaulted("size", &Part::size)};
  return r;
}

const JsonRecord<Sample>& sample_record() {
  using namespace json;
  // Moving a line here changes the written text and the meaning of positional arrays. The nine
  // members are also the "9 elements" of the length refusals. A required member must be present, a
  // defaulted one may be missing but not null, and an optional one may be either.
  static const JsonRecord<Sample> r{"Sample",
                                    required("id", &Sample::id),
                                    required("color", &Sample::color),
                                    required("version", &Sample::version),
                                    defaulted("properties", &Sample::properties),
                                    defaulted("favorite", &Sample::favorite),
                                    optional("note", &Sample::note),
                                    optional_null("parent", &Sample::parent),
                                    defaulted("parts", &Sample::parts),
                                    defaulted("ratio", &Sample::ratio)};
  return r;
}

const JsonRecord<Listing>& listing_record() {
  using namespace json;
  // An empty list disappears from the output, and a missing key reads back as an empty list, so
  // nothing is lost in a round trip.
  static const JsonRecord<Listing> r{"Listing", required("name", &Listing::name),
                                     omit_empty("parts", &Listing::parts)};
  return r;
}

const JsonRecord<Strict>& strict_record() {
  using namespace json;
  static const JsonRecord<Strict> r{"Strict", json::deny_unknown_fields, required("a", &Strict::a),
                                    required("b", &Strict::b)};
  return r;
}

const JsonTaggedUnion<Shape>& shape_json() {
  using namespace json;
  // The alternatives are statics declared before the union that is built from them, so they exist
  // first and are destroyed after it. The expecting text replaces the default "struct Name"
  // wording in refusals.
  static const JsonRecord<Circle> circle{"Shape::Circle", expecting("struct variant Shape::Circle"),
                                         required("radius", &Circle::radius)};
  static const JsonRecord<Square> square{"Shape::Square", expecting("struct variant Shape::Square"),
                                         required("side", &Square::side)};
  // The order of the cases sets the index that an integer tag may use: 0 is circle and 1 is
  // square.
  static const JsonTaggedUnion<Shape> u{"kind", "internally tagged enum Shape",
                                        tag_case("circle", circle), tag_case("square", square)};
  return u;
}

const JsonTaggedUnion<Op>& op_json() {
  using namespace json;
  // The expecting text shows up when an array is too short: ["rename","a"] is refused as length 1
  // where "struct variant Op::Rename with 2 elements" was expected.
  static const JsonRecord<Rename> rename{"Op::Rename", expecting("struct variant Op::Rename"),
                                         required("expected_title", &Rename::expected_title),
                                         required("title", &Rename::title)};
  // Both members are optional, so the tag can stand alone in the object form and in the array
  // form.
  static const JsonRecord<Move> move{"Op::Move", expecting("struct variant Op::Move"),
                                     optional("expected_parent", &Move::expected_parent),
                                     optional("parent", &Move::parent)};
  static const JsonRecord<Place> place{"Op::Place", expecting("struct variant Op::Place"),
                                       required("shape", &Place::shape),
                                       optional("after", &Place::after)};
  static const JsonTaggedUnion<Op> u{"op", "internally tagged enum Op", tag_case("rename", rename),
                                     tag_case("move", move), tag_case("place", place)};
  return u;
}

struct RefusalCaseView {
  std::string_view text;
  std::string_view expected;
};

// Returns the error text, or "read: " and the value written back. One table can so hold accepted
// and refused inputs, and an acceptance also proves what was read.
template <class T>
std::string refusal(std::string_view text) {
  auto result = read_json<T>(text);
  if (result) return "read: " + to_json_string(*result);
  return result.error().to_string();
}

// Parses to a generic tree first and converts that, so the text must be valid JSON, and a refusal
// can only concern the shape or range of the values.
template <class T>
std::string value_refusal(std::string_view text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value) << text;
  auto result = read_json_value<T>(*value);
  if (result) return "read: " + to_json_string(*result);
  return result.error().to_string();
}

Sample full_sample() {
  Sample s;
  s.id = "s1";
  s.color = Color::Green;
  s.version = -3;
  // Inserted as b, then a, on purpose: the expected text has a first, which shows that a generic
  // object is written sorted whatever the insertion order.
  s.properties.insert_or_assign("b", JsonValue(nullptr));
  s.properties.insert_or_assign("a", JsonValue(JsonArray{JsonValue(1), JsonValue(2.5)}));
  s.favorite = true;
  s.note = "line\nbreak";
  s.parts = {Part{"x", 2}, Part{"\"y\"", 0}};
  s.ratio = 0.25;
  return s;
}

// In the raw string, \n is a backslash and an n, the escape that the writer must produce for the
// real newline in the note.
constexpr std::string_view kFullSample =
    R"({"id":"s1","color":"green","version":-3,"properties":{"a":[1,2.5],"b":null},)"
    R"("favorite":true,"note":"line\nbreak","parent":null,)"
    R"("parts":[{"text":"x","size":2},{"text":"\"y\"","size":0}],"ratio":0.25})";

TEST(JsonRecord, WritesMembersInDeclaredOrder) {
  EXPECT_EQ(to_json_string(full_sample()), kFullSample);

  Sample minimal;
  minimal.id = "m";
  // The absent note has no key at all, while parent is null, the empty list is [] and the ratio
  // keeps a fraction as 0.0, so that it still reads as a float.
  EXPECT_EQ(to_json_string(minimal),
            R"({"id":"m","color":"red","version":0,"properties":{},"favorite":false,)"
            R"("parent":null,"parts":[],"ratio":0.0})");
}

TEST(JsonRecord, WriteReadWriteIsByteIdentical) {
  auto read = read_json<Sample>(kFullSample);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(to_json_string(*read), kFullSample);

  Sample with_parent = full_sample();
  // An empty parent is a present value and must not come back as null; the cleared note must come
  // back absent.
  with_parent.parent = "";
  with_parent.note.reset();
  std::string text = to_json_string(with_parent);
  auto again = read_json<Sample>(text);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->parent, "");
  EXPECT_FALSE(again->note);
  EXPECT_EQ(to_json_string(*again), text);
}

TEST(JsonRecord, ValueFormSortsMembersAndLeavesOutAbsentOptionals) {
  // The tree sorts keys at every level, so inside parts "size" now precedes "text", unlike in the
  // direct text form.
  JsonValue value = to_json_value(full_sample());
  EXPECT_EQ(json_value_to_string(value),
            R"({"color":"green","favorite":true,"id":"s1","note":"line\nbreak","parent":null,)"
            R"("parts":[{"size":2,"text":"x"},{"size":0,"text":"\"y\""}],)"
            R"("properties":{"a":[1,2.5],"b":null},"ratio":0.25,"version":-3})");
  // Members are found by key, so reading the sorted tree and writing it directly brings back the
  // declared order.
  auto back = read_json_value<Sample>(value);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(to_json_string(*back), kFullSample);
}

TEST(JsonRecord, OmitEmptyListsAreLeftOutWhileEmpty) {
  // Both output paths are checked, because the text writer and the value form must each leave the
  // empty list out.
  const Listing empty{"a", {}};
  EXPECT_EQ(to_json_string(empty), R"({"name":"a"})");
  EXPECT_EQ(json_value_to_string(to_json_value(empty)), R"({"name":"a"})");
  const Listing full{"a", {Part{"x", 1}}};
  EXPECT_EQ(to_json_string(full), R"({"name":"a","parts":[{"text":"x","size":1}]})");
  EXPECT_EQ(json_value_to_string(to_json_value(full)),
            R"({"name":"a","parts":[{"size":1,"text":"x"}]})");
  // Read as a defaulted member: missing (or absent from the positional form) is empty, null a
  // wrong type.
  for (const RefusalCaseView& c : std::vector<RefusalCaseView>{
           {R"({"name":"a"})", R"(read: {"name":"a"})"},
           {R"({"parts":[],"name":"a"})", R"(read: {"name":"a"})"},
           {R"({"name":"a","parts":[["x",1]]})",
            R"(read: {"name":"a","parts":[{"text":"x","size":1}]})"},
           {R"(["a"])", R"(read: {"name":"a"})"},
           {R"({"name":"a","parts":null})",
            "invalid type: null, expected a sequence at line 1 column 24"},
       }) {
    EXPECT_EQ(refusal<Listing>(c.text), c.expected) << c.text;
  }
}

TEST(JsonRecord, MissingOptionalsAndDefaultsAndUnknownKeys) {
  // Covers three rules at once: an unknown key is skipped with all its nested content, members may
  // come in any order, and a null note counts as absent, so it is not written back.
  auto read = read_json<Sample>(
      R"({"zzz":{"deep":[1,{"x":null}]},"version":7,"color":"blue","id":"a","note":null})");
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(to_json_string(*read),
            R"({"id":"a","color":"blue","version":7,"properties":{},"favorite":false,)"
            R"("parent":null,"parts":[],"ratio":0.0})");
}

// The repeated "k" lies inside properties, a generic object, where the later value wins. A
// repeated key of the record itself is refused instead.
TEST(JsonRecord, ReadsAGenericObjectWithTheLaterRepeatWinning) {
  auto read =
      read_json<Sample>(R"({"id":"a","color":"red","version":1,"properties":{"k":1,"k":2}})");
  ASSERT_TRUE(read);
  EXPECT_EQ(json_value_to_string(JsonValue(read->properties)), R"({"k":2})");
}

struct RefusalCase {
  std::string text;
  std::string expected;
};

class SampleRefusal : public testing::TestWithParam<RefusalCase> {};

// Column example: in {"id":"a","id":"b"} the second key ends at byte 14, where the duplicate is
// reported before its value is read. With a space before the colon the column is 15, since
// whitespace is consumed while looking for the colon.
TEST_P(SampleRefusal, FromText) {
  EXPECT_EQ(refusal<Sample>(GetParam().text), GetParam().expected) << GetParam().text;
}

// Record-level refusals point at the last consumed byte: just after a repeated or unknown key,
// at the closing brace for a missing member; value refusals just after the value.
INSTANTIATE_TEST_SUITE_P(
    Records, SampleRefusal,
    testing::Values(
        RefusalCase{R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
        RefusalCase{R"({"id":"a","id" :"b"})", "duplicate field `id` at line 1 column 15"},
        RefusalCase{R"({"id":"a","color":"red","version":1,"note":null,"note":"x"})",
                    "duplicate field `note` at line 1 column 54"},
        RefusalCase{R"({"color":"red","version":1})", "missing field `id` at line 1 column 27"},
        RefusalCase{"{\"id\":\"a\",\n\"color\":\"red\"\n}",
                    "missing field `version` at line 3 column 1"},
        RefusalCase{
            R"({"id":"a","color":"Red","version":1})",
            "unknown variant `Red`, expected one of `red`, `green`, `blue` at line 1 column 23"},
        RefusalCase{R"({"id":"a","color":3,"version":1})", "expected value at line 1 column 19"},
        RefusalCase{R"({"id":"a","color":{"green":1},"version":1})",
                    "invalid type: integer `1`, expected unit at line 1 column 28"},
        RefusalCase{R"({"id":"a","color":{"green":null,"red":null}})",
                    "expected value at line 1 column 31"},
        RefusalCase{R"({"id":"a","color":"red","version":1.0})",
                    "invalid type: floating point `1.0`, expected i64 at line 1 column 37"},
        RefusalCase{R"({"id":"a","color":"red","version":1e2})",
                    "invalid type: floating point `100.0`, expected i64 at line 1 column 37"},
        RefusalCase{
            R"({"id":"a","color":"red","version":9223372036854775808})",
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 53"},
        RefusalCase{R"({"id":5})",
                    "invalid type: integer `5`, expected a string at line 1 column 7"},
        RefusalCase{R"({"id":"a","color":"red","version":1,"properties":null})",
                    "invalid type: null, expected a map at line 1 column 53"},
        RefusalCase{R"({"id":"a","color":"red","version":1,"properties":[1]})",
                    "invalid type: sequence, expected a map at line 1 column 49"},
        RefusalCase{R"({"id":"a","color":"red","version":1,"favorite":null})",
                    "invalid type: null, expected a boolean at line 1 column 51"},
        RefusalCase{R"({"id":"a","color":"red","version":1,"favorite":"true"})",
                    "invalid type: string \"true\", expected a boolean at line 1 column 53"},
        RefusalCase{R"({"id":"a","color":"red","version":1,"parts":[{"text":"x","size":-1}]})",
                    "invalid value: integer `-1`, expected u32 at line 1 column 66"},
        RefusalCase{R"({"id":"a","color":"red","version":1,"parts":[{"size":1}]})",
                    "missing field `text` at line 1 column 55"},
        RefusalCase{R"({"id":"a","color":"red","version":1,"parts":{}})",
                    "invalid type: map, expected a sequence at line 1 column 44"},
        RefusalCase{R"("x")",
                    "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
        RefusalCase{"7", "invalid type: integer `7`, expected struct Sample at line 1 column 1"},
        RefusalCase{R"({"id":"a",})", "trailing comma at line 1 column 11"},
        RefusalCase{R"({"id":"a","color":"red","version":1} x)",
                    "trailing characters at line 1 column 38"}));

// The positional form: members in declared order; missing trailing members take their defaults.
INSTANTIATE_TEST_SUITE_P(
    Positional, SampleRefusal,
    testing::Values(
        RefusalCase{R"(["a","red",1])",
                    R"(read: {"id":"a","color":"red","version":1,"properties":{},"favorite":false,)"
                    R"("parent":null,"parts":[],"ratio":0.0})"},
        RefusalCase{
            R"(["a","red",1,{"k":true},true,null,"p",[["t",3]],1.5])",
            R"(read: {"id":"a","color":"red","version":1,"properties":{"k":true},"favorite":true,)"
            R"("parent":"p","parts":[{"text":"t","size":3}],"ratio":1.5})"},
        RefusalCase{R"(["a","red"])",
                    "invalid length 2, expected struct Sample with 9 elements at line 1 column 11"},
        RefusalCase{"[]",
                    "invalid length 0, expected struct Sample with 9 elements at line 1 column 2"},
        RefusalCase{R"(["a","red",1,{},false,null,null,[],0.5,7])",
                    "trailing characters at line 1 column 40"},
        RefusalCase{R"(["a","red",1,{},false,null,null,[],0.5,])",
                    "trailing comma at line 1 column 40"},
        RefusalCase{R"(["a","red",1,null])",
                    "invalid type: null, expected a map at line 1 column 17"}));

TEST(JsonRecord, ValueTreeRefusalsCarryNoPosition) {
  EXPECT_EQ(value_refusal<Sample>(R"({"color":"red","version":1})"), "missing field `id`");
  EXPECT_EQ(value_refusal<Sample>(R"({"id":"a","color":"red","version":1.0})"),
            "invalid type: floating point `1.0`, expected i64");
  // The tree knows its full length, so the refusal names all 10 elements. The same array read from
  // text is refused at the tenth element as trailing characters.
  EXPECT_EQ(value_refusal<Sample>(R"(["a","red",1,{},false,null,null,[],0.5,7])"),
            "invalid length 10, expected fewer elements in array");
  EXPECT_EQ(value_refusal<Sample>(R"(["a"])"),
            "invalid length 1, expected struct Sample with 9 elements");
  // In a tree the number of keys is known at once and named in the refusal; from text the same
  // mistake is only noticed at the comma, as "expected value".
  EXPECT_EQ(value_refusal<Sample>(R"({"id":"a","color":{"red":null,"blue":null},"version":1})"),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(value_refusal<Sample>(R"({"id":"a","color":2,"version":1})"),
            "invalid type: integer `2`, expected string or map");
  EXPECT_EQ(value_refusal<Sample>("null"), "invalid type: null, expected struct Sample");
}

TEST(JsonRecord, RefusesUnknownKeysWhenStrict) {
  // The unknown key is refused as soon as it is read, at byte 10, before its value and before the
  // missing b could be noticed.
  EXPECT_EQ(refusal<Strict>(R"({"a":1,"c":2})"),
            "unknown field `c`, expected `a` or `b` at line 1 column 10");
  EXPECT_EQ(value_refusal<Strict>(R"({"a":1,"c":2})"), "unknown field `c`, expected `a` or `b`");
  EXPECT_EQ(refusal<Strict>(R"({"b":2,"a":1})"), R"(read: {"a":1,"b":2})");

  // The wording depends on the number of fields: two are joined by "or", three are listed after
  // "one of", and none has a sentence of its own.
  struct Three {
    int32_t x = 0, y = 0, z = 0;
  };
  using namespace json;
  static const JsonRecord<Three> three{"Three", deny_unknown_fields, required("x", &Three::x),
                                       required("y", &Three::y), required("z", &Three::z)};
  struct Nothing {};
  static const JsonRecord<Nothing> nothing{"Nothing", deny_unknown_fields};
  Three t;
  JsonReader reader(R"({"w":1})");
  JsonIn in(reader);
  // These local types have no codec, since a template cannot be specialised inside a function, so
  // the record is called directly. message() gives the text without the position.
  EXPECT_EQ(three.read(in, t).error().message(),
            "unknown field `w`, expected one of `x`, `y`, `z`");
  Nothing n;
  JsonReader reader2(R"({"w":1})");
  JsonIn in2(reader2);
  EXPECT_EQ(nothing.read(in2, n).error().message(), "unknown field `w`, there are no fields");
}

TEST(JsonRecord, DeclarationsWithARepeatedKeyPanic) {
  struct Twice {
    int32_t a = 0, b = 0;
  };
  using namespace json;
  // The two members differ and only the key repeats, so the check is on keys. The extra
  // parentheses keep the commas within the braces from splitting the macro argument.
  EXPECT_THROW((JsonRecord<Twice>{"Twice", required("a", &Twice::a), required("a", &Twice::b)}),
               Panic);
}

TEST(JsonEnum, ReadsNamesAndUnitObjects) {
  EXPECT_EQ(read_json<Color>(R"("green")"), Color::Green);
  // An enum value may also be written as an object with the name as its single key and null as its
  // value, with whitespace allowed around the tokens.
  EXPECT_EQ(read_json<Color>(R"( { "blue" : null } )"), Color::Blue);
  EXPECT_EQ(refusal<Color>(R"("Green")"),
            "unknown variant `Green`, expected one of `red`, `green`, `blue` at line 1 column 7");
  // Refused on sight of the opening brace: column 9 is the colon, the last byte consumed before
  // it.
  EXPECT_EQ(refusal<Color>(R"({"green":{}})"),
            "invalid type: map, expected unit at line 1 column 9");
  // After the null only a closing brace may follow. The comma at byte 14 breaks that, and the
  // column stays at 13, the end of the null.
  EXPECT_EQ(refusal<Color>(R"({"green":null,"x":1})"), "expected value at line 1 column 13");
  EXPECT_EQ(refusal<Color>(R"({})"), "expected value at line 1 column 2");
  EXPECT_EQ(refusal<Color>("1"), "expected value at line 1 column 1");
  EXPECT_EQ(refusal<Color>(R"({"green":null)"), "EOF while parsing an object at line 1 column 13");
  EXPECT_EQ(to_json_string(Color::Blue), R"("blue")");
  EXPECT_EQ(to_json_value(Color::Blue), JsonValue("blue"));
}

TEST(JsonEnum, MayAlsoAcceptAnEmptyObject) {
  // All three spellings must mean the same from text and from a tree.
  for (const char* text : {R"("center")", R"({"center":null})", R"({"center":{}})"}) {
    EXPECT_EQ(read_json<Align>(text), Align::Center) << text;
    EXPECT_EQ(read_json_value<Align>(*parse_json(text)), Align::Center) << text;
  }
  // With the empty object accepted, text refusals take the wording of the value tree and point at
  // the end of the whole object, byte 27 here, where Color stops at the first wrong token.
  EXPECT_EQ(refusal<Align>(R"({"center":null,"left":null})"),
            "invalid value: map, expected map with a single key at line 1 column 27");
  EXPECT_EQ(refusal<Align>(R"({"center":{"a":1}})"),
            "invalid type: map, expected unit at line 1 column 18");
  EXPECT_EQ(refusal<Align>("[2]"),
            "invalid type: sequence, expected string or map at line 1 column 3");
  EXPECT_EQ(value_refusal<Align>("2"), "invalid type: integer `2`, expected string or map");
  EXPECT_EQ(value_refusal<Align>(R"("top")"),
            "unknown variant `top`, expected one of `none`, `left`, `center`, `right`");
}

Op rename_op() { return Rename{"old", "new"}; }

TEST(JsonTagged, WritesTheTagFirst) {
  EXPECT_EQ(to_json_string(rename_op()), R"({"op":"rename","expected_title":"old","title":"new"})");
  // With both optionals absent only the tag is left, and it must still form a complete object
  // without a stray comma.
  EXPECT_EQ(to_json_string(Op{Move{}}), R"({"op":"move"})");
  EXPECT_EQ(to_json_string(Op{Place{Square{3}, "b1"}}),
            R"({"op":"place","shape":{"kind":"square","side":3},"after":"b1"})");
  // The value form sorts its keys. Here that order is the same as tag first, because "op" sorts
  // before "shape" and "kind" before "radius".
  EXPECT_EQ(json_value_to_string(to_json_value(Op{Place{Circle{2}, std::nullopt}})),
            R"({"op":"place","shape":{"kind":"circle","radius":2}})");
}

TEST(JsonTagged, ReadsTheTagFromAnywhere) {
  // When the tag comes late, the members before it have to be kept until the alternative is known.
  // Unknown members such as x are then ignored, and in the array form the tag must be the first
  // element.
  for (const char* text : {R"({"op":"rename","expected_title":"old","title":"new"})",
                           R"({"expected_title":"old","title":"new","op":"rename"})",
                           R"({"title":"new","op":"rename","x":[{}],"expected_title":"old"})",
                           R"(["rename","old","new"])"}) {
    EXPECT_EQ(refusal<Op>(text), "read: " + to_json_string(rename_op())) << text;
  }
  EXPECT_EQ(refusal<Op>(R"(["move"])"), R"(read: {"op":"move"})");
  // The output follows the declared order, not that of the input, and the null parent is dropped
  // as absent.
  EXPECT_EQ(refusal<Op>(R"({"op":"move","parent":null,"expected_parent":"p"})"),
            R"(read: {"op":"move","expected_parent":"p"})");
}

TEST(JsonTagged, TakesAnIntegerTagOnlyInBufferedContent) {
  // The shape sits in content that the operation buffered, so its tag may be an index.
  EXPECT_EQ(refusal<Op>(R"({"op":"place","shape":{"side":3,"kind":1}})"),
            R"(read: {"op":"place","shape":{"kind":"square","side":3}})");
  // The inner array is positional as well: 0 picks circle as the first case and 4 is its radius.
  EXPECT_EQ(refusal<Op>(R"(["place",[0,4]])"),
            R"(read: {"op":"place","shape":{"kind":"circle","radius":4}})");
  // An index past the last case is an invalid value and names the allowed range, while a negative
  // number in the next check does not count as an index at all and is an invalid type.
  EXPECT_EQ(refusal<Op>(R"({"op":"place","shape":{"kind":5,"side":3}})"),
            "invalid value: integer `5`, expected variant index 0 <= i < 2 at line 1 column 42");
  EXPECT_EQ(refusal<Op>(R"({"op":"place","shape":{"kind":-1}})"),
            "invalid type: integer `-1`, expected variant identifier at line 1 column 34");
  // Read directly, from text or from a value tree, the index is refused.
  EXPECT_EQ(refusal<Shape>(R"({"kind":1,"side":3})"),
            "invalid type: integer `1`, expected variant identifier at line 1 column 9");
  EXPECT_EQ(refusal<Op>(R"({"op":2})"),
            "invalid type: integer `2`, expected variant identifier at line 1 column 7");
  EXPECT_EQ(value_refusal<Shape>(R"({"kind":1,"side":3})"),
            "invalid type: integer `1`, expected variant identifier");
  // A value tree read through an enclosing tagged union is buffered too.
  EXPECT_EQ(value_refusal<Op>(R"({"op":"place","shape":{"kind":1,"side":3}})"),
            R"(read: {"op":"place","shape":{"kind":"square","side":3}})");
}

class OpRefusal : public testing::TestWithParam<RefusalCase> {};

// Array lengths leave out the tag, so ["rename","a","b","c"] is reported as length 3. Broken
// syntax is still refused at once where it stands, even in a member that would be ignored: the
// trailing comma in x is found at byte 21, not at the end of the object.
TEST_P(OpRefusal, FromText) {
  EXPECT_EQ(refusal<Op>(GetParam().text), GetParam().expected) << GetParam().text;
}

// Refusals of the chosen alternative surface once the whole object is read, so they point at
// its end; refusals of the tag itself point at the tag.
INSTANTIATE_TEST_SUITE_P(
    Tagged, OpRefusal,
    testing::Values(
        RefusalCase{R"({"op":"move","op":"move"})", "duplicate field `op` at line 1 column 17"},
        RefusalCase{R"({"title":"x"})", "missing field `op` at line 1 column 13"},
        RefusalCase{R"({"op":"Rename"})",
                    "unknown variant `Rename`, expected one of `rename`, `move`, `place` at line 1 "
                    "column 14"},
        RefusalCase{R"({"op":null})",
                    "invalid type: null, expected variant identifier at line 1 column 10"},
        RefusalCase{R"({"op":"rename","title":"b"})",
                    "missing field `expected_title` at line 1 column 27"},
        RefusalCase{R"({"op":"rename","title":"a","title":"b","expected_title":"c"})",
                    "duplicate field `title` at line 1 column 60"},
        RefusalCase{R"({"op":"rename","title":1,"expected_title":"c"})",
                    "invalid type: integer `1`, expected a string at line 1 column 46"},
        RefusalCase{R"({"op":"place","shape":{"radius":1}})",
                    "missing field `kind` at line 1 column 35"},
        RefusalCase{R"(["rename","a"])",
                    "invalid length 1, expected struct variant Op::Rename with 2 elements at line "
                    "1 column 14"},
        RefusalCase{R"(["rename","a","b","c"])",
                    "invalid length 3, expected 2 elements in sequence at line 1 column 22"},
        RefusalCase{"[]", "missing field `op` at line 1 column 2"},
        RefusalCase{R"("rename")",
                    "invalid type: string \"rename\", expected internally tagged enum Op at line 1 "
                    "column 8"},
        RefusalCase{R"({"op":"move","x":[1,]})", "trailing comma at line 1 column 21"}));

TEST(JsonTagged, BufferedRefusalsInAListPointWhereTheListStopped) {
  using Ops = std::vector<Op>;
  // The faulty object ends at byte 43, but the error gets its position only after the list has
  // consumed the comma and the space, hence column 45. For a last element, as in the next check,
  // it is the closing bracket at byte 29.
  EXPECT_EQ(refusal<Ops>(R"([{"op":"move"}, {"op":"rename","title":"b"}, {"op":"move"}])"),
            "missing field `expected_title` at line 1 column 45");
  EXPECT_EQ(refusal<Ops>(R"([{"op":"rename","title":"b"}])"),
            "missing field `expected_title` at line 1 column 29");
}

TEST(JsonTagged, ValueTreeRefusals) {
  EXPECT_EQ(value_refusal<Op>(R"({"title":"x"})"), "missing field `op`");
  // The tag is taken off before counting, so four elements give length 3, as they do from text.
  EXPECT_EQ(value_refusal<Op>(R"(["rename","a","b","c"])"),
            "invalid length 3, expected 2 elements in sequence");
  EXPECT_EQ(value_refusal<Op>("true"),
            "invalid type: boolean `true`, expected internally tagged enum Op");
}

TEST(JsonCodecExtension, ACustomCodecReadsAndRefusesInPlace) {
  // Uses the custom type directly and inside an optional in a list, which shows that the generic
  // codecs pass each element on to it.
  struct Reading {
    Celsius temperature;
    std::vector<std::optional<Celsius>> history;
  };
  using namespace json;
  static const JsonRecord<Reading> reading{"Reading",
                                           required("temperature", &Reading::temperature),
                                           defaulted("history", &Reading::history)};
  std::string text = R"({"temperature":"21.5C","history":[null,"-3.0C"]})";
  Reading r;
  JsonReader reader(text);
  JsonIn in(reader);
  ASSERT_TRUE(reading.read(in, r));
  EXPECT_EQ(r.temperature.degrees, 21.5);
  ASSERT_EQ(r.history.size(), 2u);
  // A null in the list becomes an empty optional that keeps its place, and writing it gives null
  // again, as the comparison with the original text shows.
  EXPECT_FALSE(r.history[0]);
  EXPECT_EQ(r.history[1]->degrees, -3.0);
  std::string written;
  reading.write(written, r);
  EXPECT_EQ(written, text);

  JsonReader bad_reader(R"({"temperature":"70F"})");
  JsonIn bad(bad_reader);
  // The custom refusal gets the position just after the string: "70F" with its quotes fills bytes
  // 16 to 20.
  EXPECT_EQ(reading.read(bad, r).error().to_string(),
            "temperature must end in C at line 1 column 20");
  JsonReader wrong_reader(R"({"temperature":70})");
  JsonIn wrong(wrong_reader);
  EXPECT_EQ(reading.read(wrong, r).error().to_string(),
            "invalid type: integer `70`, expected a temperature in Celsius at line 1 column 17");
}

TEST(JsonCodec, IntegerRanges) {
  EXPECT_EQ(read_json<std::uint64_t>("18446744073709551615"), 18446744073709551615u);
  EXPECT_EQ(read_json<std::int64_t>("-9223372036854775808"), INT64_MIN);
  // An integer outside the range is an invalid value. An invalid type is reported for another
  // kind, such as the float that "-0" becomes below.
  EXPECT_EQ(refusal<std::uint64_t>("-1"),
            "invalid value: integer `-1`, expected u64 at line 1 column 2");
  EXPECT_EQ(refusal<std::uint32_t>("4294967296"),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 10");
  EXPECT_EQ(refusal<std::int32_t>("-2147483649"),
            "invalid value: integer `-2147483649`, expected i32 at line 1 column 11");
  EXPECT_EQ(refusal<std::int64_t>("-0"),
            "invalid type: floating point `-0.0`, expected i64 at line 1 column 2");
  // The reader refuses this number before the target type matters, so the message does not mention
  // i64.
  EXPECT_EQ(refusal<std::int64_t>("1e400"), "number out of range at line 1 column 5");
  // An integer may widen to a double, but a float is not accepted for an integer, even when it is
  // a whole number such as 1.0.
  EXPECT_EQ(read_json<double>("3"), 3.0);
  EXPECT_EQ(refusal<double>(R"("3")"),
            "invalid type: string \"3\", expected f64 at line 1 column 3");
}

TEST(JsonCodec, DescribesFoundStringsAsDebugQuotes) {
  EXPECT_EQ(
      refusal<bool>("\"a\\\"b\\\\c\\n\\u0001\\u00e9\""),
      "invalid type: string \"a\\\"b\\\\c\\n\\u{1}é\", expected a boolean at line 1 column 23");
}

}  // namespace
}  // namespace orbel::core
