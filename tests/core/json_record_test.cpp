/*
 * Checks that C++ structs turn into JSON text and back through compile-time tables. A Record
 * specialisation pairs keys with member pointers, a Codec specialisation turns a leaf type into
 * one Value and back, and Marshal and Unmarshal pick them by type. The specialisations stand after
 * the plain structs and before the tests, because a template must be specialised before its first
 * use. Expected texts are compared byte for byte, so reordering a table or changing a flag changes
 * the results. The tests share these types and tables but no objects.
 */
#include "core/json.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace veltrin::json_test {

// A leaf type of "another module", mapped through the extension point.
struct Day {
  int y = 0, m = 0, d = 0;
  bool operator==(const Day&) const = default;
};

struct Doc {
  std::string Path;
  std::string Kind;
  bool Local = false;
  std::optional<Day> SignedAt;
  int Scratch = 7;  // not in the table: never serialised
};

struct Field {
  std::string Key, Label;
};

// Files is optional so that "no list" (null) differs from an empty list. SourceID and ActPresent
// are optional so that a set 0 or false is still written, while an unset one is left out.
struct Manifest {
  std::string Number, Title;
  int Version = 0;
  std::optional<std::vector<Doc>> Files;
  std::vector<Field> ProtocolFields;
  std::optional<int64_t> SourceID;
  std::optional<bool> ActPresent;
};

struct Technical {
  std::string Method;
  int Status = 0;
};

// Tech has no key of its own: its members are written into and read from the same JSON object as
// responseBody.
struct Exchange {
  Technical Tech;
  std::string ResponseBody;
  int64_t Omitted = 0;
};

// Brings the supported member kinds together in one record, so that ranges, null handling and key
// sorting can be checked side by side.
struct Everything {
  bool B = false;
  int32_t I32 = 0;
  uint8_t U8 = 0;
  int64_t I64 = 0;
  double D = 0;
  std::string S;
  json::Value Any;
  json::Object Msg;
  std::vector<int> List;
  std::map<std::string, std::string> Map;
  std::optional<std::string> Opt;
  Day When;
};

}  // namespace veltrin::json_test

namespace veltrin::json {
using namespace veltrin::json_test;

template <>
struct Codec<Day> {
  // Zero padding keeps the width fixed: {2025, 3, 31} gives "2025-03-31" and a default Day gives
  // "0000-00-00".
  static Value ToValue(const Day& d) { return Value(fmt::format("{:04}-{:02}-{:02}", d.y, d.m, d.d)); }
  static Status FromValue(const Value& v, Day& out) {
    // A null pointer here means the value is not a string; it must be tested before sscanf reads
    // through it.
    const std::string* s = v.AsString();
    // Parsing goes into a local, so text that yields fewer than three numbers fails without
    // leaving a half-filled day in out.
    Day d;
    if (!s || std::sscanf(s->c_str(), "%d-%d-%d", &d.y, &d.m, &d.d) != 3) return Fail("bad day");
    out = d;
    return {};
  }
  static bool IsEmpty(const Day& d) { return d == Day{}; }
};

// Path has no OmitEmpty and is written even when blank, while the other three vanish when empty.
// Scratch has no entry, so reading a document leaves its value alone.
template <>
struct Record<Doc> {
  static constexpr auto fields = std::tuple{
      json::Field{"path", &Doc::Path},
      json::Field{"kind", &Doc::Kind, OmitEmpty},
      json::Field{"local", &Doc::Local, OmitEmpty},
      json::Field{"signedAt", &Doc::SignedAt, OmitEmpty},
  };
};
// The qualified name is needed: inside veltrin::json a plain Field means the table entry template,
// which hides the struct brought in by the using directive.
template <>
struct Record<json_test::Field> {
  static constexpr auto fields = std::tuple{
      json::Field{"key", &json_test::Field::Key},
      json::Field{"label", &json_test::Field::Label},
  };
};
template <>
struct Record<Manifest> {
  // Table order is output order. Files lacks OmitEmpty on purpose of the format: an unset list
  // must appear as "files":null rather than disappear.
  static constexpr auto fields = std::tuple{
      json::Field{"number", &Manifest::Number},
      json::Field{"title", &Manifest::Title},
      json::Field{"version", &Manifest::Version},
      json::Field{"files", &Manifest::Files},
      json::Field{"protocolFields", &Manifest::ProtocolFields, OmitEmpty},
      json::Field{"sourceId", &Manifest::SourceID, OmitEmpty},
      json::Field{"actPresent", &Manifest::ActPresent, OmitEmpty},
  };
};
template <>
struct Record<Technical> {
  static constexpr auto fields = std::tuple{
      json::Field{"method", &Technical::Method, OmitEmpty},
      json::Field{"status", &Technical::Status, OmitEmpty},
  };
};
template <>
struct Record<Exchange> {
  // Embed relies on the Record of Technical above. The embedded members come first because the
  // entry does, giving method, status, responseBody, omitted.
  static constexpr auto fields = std::tuple{
      json::Embed{&Exchange::Tech},
      json::Field{"responseBody", &Exchange::ResponseBody},
      json::Field{"omitted", &Exchange::Omitted, OmitEmpty},
  };
};
template <>
struct Record<Everything> {
  // No entry carries OmitEmpty, so a default object still writes all its keys, with "opt":null for
  // the unset optional.
  static constexpr auto fields = std::tuple{
      json::Field{"b", &Everything::B},       json::Field{"i32", &Everything::I32},
      json::Field{"u8", &Everything::U8},     json::Field{"i64", &Everything::I64},
      json::Field{"d", &Everything::D},       json::Field{"s", &Everything::S},
      json::Field{"any", &Everything::Any},   json::Field{"msg", &Everything::Msg},
      json::Field{"list", &Everything::List}, json::Field{"map", &Everything::Map},
      json::Field{"opt", &Everything::Opt},   json::Field{"when", &Everything::When},
  };
};

}  // namespace veltrin::json

namespace veltrin::json {
namespace {

TEST(JsonRecord, ManifestCanonicalForm) {
  Manifest m{.Number = "12", .Title = "Протокол <A&B>", .Version = 3};
  // The first file leaves Local false and the second leaves Kind blank, so each drops a different
  // key.
  m.Files = std::vector<Doc>{{.Path = "a.pdf", .Kind = "scan"}, {.Path = "b.sig", .Local = true}};
  auto text = Marshal(m);
  ASSERT_TRUE(text);
  // The raw string holds the backslashes literally: <, > and & come out as six-character escapes,
  // while the Cyrillic letters stay as UTF-8.
  EXPECT_EQ(*text, R"({"number":"12","title":"Протокол \u003cA\u0026B\u003e","version":3,)"
                   R"("files":[{"path":"a.pdf","kind":"scan"},{"path":"b.sig","local":true}]})");

  // No list at all is written as null; optional fields appear once set.
  Manifest bare{
      .Number = "1", .Title = "t", .Version = 1, .ProtocolFields = {{"k", "l"}}, .SourceID = 0, .ActPresent = false};
  EXPECT_EQ(*Marshal(bare), R"({"number":"1","title":"t","version":1,"files":null,)"
                            R"("protocolFields":[{"key":"k","label":"l"}],"sourceId":0,"actPresent":false})");
  EXPECT_EQ(*Marshal(bare, {.trailingNewline = true}), *Marshal(bare) + "\n");

  Manifest back;
  // Reading in strict mode also proves that the writer produces no key the table does not know.
  ASSERT_TRUE(Unmarshal(*text, back, kStrict));
  EXPECT_EQ(*Marshal(back), *text);
}

TEST(JsonRecord, OmitEmptyEmbedAndUnlisted) {
  Exchange e;
  EXPECT_EQ(*Marshal(e), R"({"responseBody":""})");
  e.Tech = {"GET", 200};
  e.Omitted = 2;
  EXPECT_EQ(*Marshal(e), R"({"method":"GET","status":200,"responseBody":"","omitted":2})");

  Exchange back;
  ASSERT_TRUE(Unmarshal(R"({"method":"POST","status":404,"responseBody":"x"})", back, kStrict));
  EXPECT_EQ(back.Tech.Method, "POST");
  EXPECT_EQ(back.Tech.Status, 404);

  // Scratch is 9 here, yet it must not show up in the text; the unset kind and local are dropped
  // as well.
  Doc d{.Path = "p", .SignedAt = Day{2025, 3, 31}, .Scratch = 9};
  EXPECT_EQ(*Marshal(d), R"({"path":"p","signedAt":"2025-03-31"})");
  Doc r;
  ASSERT_TRUE(Unmarshal(R"({"path":"q","signedAt":"2024-01-02"})", r));
  EXPECT_EQ(r.SignedAt, (Day{2024, 1, 2}));
  EXPECT_EQ(r.Scratch, 7);
}

TEST(JsonRecord, StrictRefusesUnknownLenientIgnores) {
  // The unknown member sits between two known ones and holds nested data, so a lenient read must
  // skip it whole to reach kind.
  const std::string in = R"({"path":"p","extra":{"deep":[1]},"kind":"scan"})";
  Doc lenient;
  ASSERT_TRUE(Unmarshal(in, lenient));
  EXPECT_EQ(lenient.Path, "p");
  EXPECT_EQ(lenient.Kind, "scan");

  // In the input "path" comes before "extra", so a reader that wrote straight into the target
  // would already have changed Path when the error is found.
  Doc strict{.Path = "keep"};
  auto s = Unmarshal(in, strict, kStrict);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), R"(json: unknown field "extra")");
  EXPECT_EQ(strict.Path, "keep") << "a failed read leaves the target as it was";

  // Strict applies to nested records too.
  Manifest m;
  auto nested = Unmarshal(R"({"files":[{"path":"a","oops":1}]})", m, kStrict);
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().Text(), R"(json: unknown field "oops")");
}

TEST(JsonRecord, NamesMatchRegardlessOfCaseExactFirst) {
  struct Case {
    std::string in;
    std::string path, kind;
  } cases[] = {
      {R"({"PATH":"a","Kind":"b"})", "a", "b"},
      {R"({"path":"exact","PATH":"folded"})", "folded", ""},  // later member wins
      {"{\"\xE2\x84\xAAind\":\"kelvin\"}", "", "kelvin"},     // U+212A folds to k
      {R"({"pathx":"no"})", "", ""},
  };
  // Keys that match nothing, such as "pathx", leave the defaults: a shared prefix is not a match.
  for (const Case& c : cases) {
    Doc d;
    ASSERT_TRUE(Unmarshal(c.in, d)) << c.in;
    EXPECT_EQ(d.Path, c.path) << c.in;
    EXPECT_EQ(d.Kind, c.kind) << c.in;
  }
  Doc d;
  EXPECT_TRUE(Unmarshal(R"({"PaTh":"x"})", d, kStrict)) << "a folded match is not unknown";
}

TEST(JsonRecord, KindsAndRanges) {
  Everything e;
  // The values sit on the edges: 255 is the largest uint8_t, and the i64 value is the largest
  // int64_t, which a double could not hold exactly. In "any", 1.50 keeps its final zero, and the
  // map comes back sorted because std::map orders its keys.
  auto s = Unmarshal(R"({"b":true,"i32":-5,"u8":255,"i64":9223372036854775807,"d":1.5,"s":"x",)"
                     R"("any":{"z":1.50},"msg":{"k":[1]},"list":[1,2],"map":{"b":"2","a":"1"},)"
                     R"("opt":"o","when":"2020-02-29"})",
                     e, kStrict);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(*Marshal(e), R"({"b":true,"i32":-5,"u8":255,"i64":9223372036854775807,"d":1.5,"s":"x",)"
                         R"("any":{"z":1.50},"msg":{"k":[1]},"list":[1,2],"map":{"a":"1","b":"2"},)"
                         R"("opt":"o","when":"2020-02-29"})");

  // Errors name the place of the bad value. 2147483648 is one past the int32_t maximum, and 1.0
  // and 1e3 are refused for an integer although their values are whole.
  struct Bad {
    std::string in, error;
  } bad[] = {
      {R"({"i32":"1"})", R"(json: "i32": expected integer, got string)"},
      {R"({"i32":2147483648})", R"(json: "i32": number 2147483648 is not an integer in range)"},
      {R"({"u8":256})", R"(json: "u8": number 256 is not an integer in range)"},
      {R"({"u8":-1})", R"(json: "u8": number -1 is not an integer in range)"},
      {R"({"i64":1.0})", R"(json: "i64": number 1.0 is not an integer in range)"},
      {R"({"i64":1e3})", R"(json: "i64": number 1e3 is not an integer in range)"},
      {R"({"d":1e400})", R"(json: "d": number 1e400 is out of range)"},
      {R"({"b":0})", R"(json: "b": expected boolean, got number)"},
      {R"({"s":{}})", R"(json: "s": expected string, got object)"},
      {R"({"list":[1,"x"]})", R"(json: "list[1]": expected integer, got string)"},
      {R"({"map":{"k":1}})", R"(json: "map.k": expected string, got number)"},
      {R"({"msg":[]})", R"(json: "msg": expected object, got array)"},
      {R"({"when":"soon"})", R"(json: "when": bad day)"},
      {R"([])", R"(json: expected object, got array)"},
  };
  for (const Bad& b : bad) {
    Everything t;
    auto r = Unmarshal(b.in, t);
    ASSERT_FALSE(r) << b.in;
    EXPECT_EQ(r.error().Text(), b.error);
  }
  Manifest m;
  // Indexes count from 0: the empty first element is accepted, so the error names files[1],
  // followed by the member.
  auto deep = Unmarshal(R"({"files":[{},{"path":5}]})", m);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Text(), R"(json: "files[1].path": expected string, got number)");

  Everything nan;
  // JSON has no way to write NaN, so Marshal must return an error.
  nan.D = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(Marshal(nan));
}

TEST(JsonRecord, NullAndMerging) {
  Everything e;
  e.S = "keep";
  e.I64 = 5;
  e.When = {2001, 1, 1};
  e.Opt = "gone";
  e.List = {1};
  e.Map = {{"old", "1"}};
  e.Msg.Set("old", 1);
  e.Any = "gone";
  // Null leaves plain strings, numbers and the Day as they were, but clears the optional and the
  // list and is stored as a null in Any. Map and Msg are not mentioned, so their "old" members
  // survive for the merge below.
  ASSERT_TRUE(Unmarshal(R"({"s":null,"i64":null,"when":null,"opt":null,"list":null,"any":null})", e));
  EXPECT_EQ(e.S, "keep");
  EXPECT_EQ(e.I64, 5);
  EXPECT_EQ(e.When, (Day{2001, 1, 1}));
  EXPECT_FALSE(e.Opt);
  EXPECT_TRUE(e.List.empty());
  EXPECT_TRUE(e.Any.IsNull());

  // Objects and maps gain members; vectors are replaced.
  ASSERT_TRUE(Unmarshal(R"({"map":{"new":"2"},"msg":{"new":2},"list":[7,8]})", e));
  EXPECT_EQ(e.Map.size(), 2u);
  EXPECT_EQ(Encode(e.Msg), R"({"old":1,"new":2})");
  EXPECT_EQ(e.List, (std::vector<int>{7, 8}));

  // Empty or blank input: the sentinel, target untouched.
  Doc d{.Path = "p"};
  auto empty = Unmarshal("  ", d);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(errors::Is(empty.error(), ErrEndOfInput));
  // The first object is complete and valid on its own, yet Path must not become "x", because the
  // text after it fails the whole read.
  auto trailing = Unmarshal(R"({"path":"x"} {})", d);
  ASSERT_FALSE(trailing);
  EXPECT_TRUE(errors::Is(trailing.error(), ErrTrailingData));
  EXPECT_EQ(d.Path, "p");
}

TEST(JsonRecord, SortedKeysLeaveRecordOrder) {
  Everything e;
  e.Msg = Object{{"z", 1}, {"a", 2}};
  e.Any = Object{{"y", 1}, {"b", 2}};
  // Sorting reaches the free-form objects in Any and Msg; record members keep table order, so "b"
  // still precedes "i32" and "any".
  auto text = Marshal(e, {.sortKeys = true});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"b":false,"i32":0,"u8":0,"i64":0,"d":0,"s":"",)"
                   R"("any":{"b":2,"y":1},"msg":{"a":2,"z":1},"list":[],"map":{},"opt":null,"when":"0000-00-00"})");
}

TEST(JsonRecord, RawValue) {
  RawJSON raw;
  // The outer whitespace is cut off, while the spacing inside the braces and the spelling 1.50 are
  // kept. The two failed reads below must leave this text in place.
  ASSERT_TRUE(Unmarshal(" \n{ \"a\" : [1.50] }\t ", raw));
  EXPECT_EQ(raw.text, R"({ "a" : [1.50] })");
  EXPECT_FALSE(Unmarshal("{} x", raw));
  EXPECT_TRUE(errors::Is(Unmarshal("", raw).error(), ErrEndOfInput));
  EXPECT_EQ(raw.text, R"({ "a" : [1.50] })");
}

TEST(JsonRecord, IndentedFile) {
  // Status 0 is empty and therefore omitted, so the indented text has two members.
  Exchange e{.Tech = {"GET", 0}, .ResponseBody = "<ok>"};
  EXPECT_EQ(*Marshal(e, {.indent = true}), "{\n  \"method\": \"GET\",\n  \"responseBody\": \"\\u003cok\\u003e\"\n}");
  // A bare string value, as some state files hold.
  EXPECT_EQ(*Marshal(std::string("seed"), {.indent = true}), "\"seed\"");
}

// A list is encoded an element at a time: the text is the one of its whole
// value, in every form, and a failing element fails the list.
TEST(JsonRecord, ListsEncodeAsTheirWholeValue) {
  // The middle element is all defaults and writes only responseBody.
  std::vector<Exchange> list{{.Tech = {"GET", 1}, .ResponseBody = "<ok>"}, {}, {.Tech = {"Пост", 2}}};
  const std::vector<EncodeOptions> forms{
      {}, {.escapeHTML = false}, {.sortKeys = true}, {.indent = true}, {.trailingNewline = true}};
  for (const auto& form : forms) {
    // The empty list is run through the same forms, since it has no element to put separators or
    // indentation around.
    for (const auto& l : {list, std::vector<Exchange>{}}) {
      auto whole = ToValue(l);
      ASSERT_TRUE(whole);
      EXPECT_EQ(*Marshal(l, form), Encode(*whole, form));
    }
  }
  std::vector<std::optional<std::vector<double>>> numbers{std::vector<double>{1.5}, std::nullopt};
  EXPECT_EQ(*Marshal(numbers), "[[1.5],null]");
  // The NaN lies two levels down, in a vector inside an optional, and must still fail the outer
  // list.
  numbers.push_back(std::vector<double>{std::nan("")});
  EXPECT_FALSE(Marshal(numbers));
}

}  // namespace
}  // namespace veltrin::json
