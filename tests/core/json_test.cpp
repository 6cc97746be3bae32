/*
 * Checks the JSON code from text to values and back: a literal is parsed, then looked at through
 * accessors or encoded again and compared byte for byte. Comparing with the input itself works
 * because those literals are already in the encoder's default form, compact and in member order.
 * Later tests build values, numbers and objects directly, so the encoder and the object's
 * bookkeeping are checked without the parser in between. No state passes between tests, so they
 * can run in any order.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>
#include <sstream>

namespace veltrin::json {
namespace {

// The streamed message, and with it v.error(), is evaluated only when the expectation fails, so a
// good parse never has its error read. A failed parse yields "", which fails the caller's
// comparison as well, since no caller expects empty text.
std::string RoundTrip(std::string_view text, const EncodeOptions& o = {}) {
  auto v = Parse(text);
  EXPECT_TRUE(v) << text << ": " << v.error().Text();
  return v ? Encode(*v, o) : "";
}

TEST(JsonParse, KeepsNumberTextAndMemberOrder) {
  for (std::string_view text : {
           R"({"a":0.10,"b":1e3})",
           R"({"z":1,"a":-0,"m":1.50E+02,"big":123456789012345678901234567890})",
           R"([1e400,-1e-400,0.000000001,18446744073709551616])",
           R"({"nested":{"x":[true,false,null,"s"]},"empty":{},"list":[]})",
       }) {
    EXPECT_EQ(RoundTrip(text), text);
  }
  auto v = Parse(R"({"n":1.50,"i":42,"f":1e3})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Get("n").AsNumber()->Text(), "1.50");
  EXPECT_EQ(v->Get("i").AsInt64(), 42);
  EXPECT_EQ(v->Get("f").AsInt64(), std::nullopt) << "1e3 is not an integer literal";
  // A missing name, or a lookup on something that is not an object, gives a null value instead of
  // failing, so lookups can be chained without testing each step.
  EXPECT_EQ(v->Get("missing").AsString(), nullptr);
  EXPECT_TRUE(v->Get("n").Get("deeper").IsNull());
}

TEST(JsonParse, KeepsNumbersBeyondTheParsersExponentRange) {
  // Every literal of the grammar is kept as text, however long its exponent.
  for (std::string_view text : {
           R"(1e99999999999999999999)",
           R"([-1.5E-99999999999999999999,1.5e+9999,0])",
           R"({"big":123456789012345678901234567890e2147483647,"s":"1e99999999999999999999"})",
       }) {
    EXPECT_EQ(RoundTrip(text), text);
  }
  // With a lone surrogate escape in the same text: both repairs at once.
  EXPECT_EQ(RoundTrip(R"(["\ud800",2E+00000000000000000000000001])"),
            "[\"\xEF\xBF\xBD\",2E+00000000000000000000000001]");
  auto v = Parse("[1e99999999999999999999]");
  ASSERT_TRUE(v);
  // Parsing succeeds because only the text is stored; the range matters once a double is asked
  // for.
  EXPECT_EQ(v->AsArray()->at(0).AsNumber()->Double(), std::nullopt) << "out of the double range";
  EXPECT_FALSE(Parse("[1e99999999999999999999,x]")) << "a real fault is still refused";
  EXPECT_FALSE(Parse("1e"));
}

TEST(JsonParse, DuplicateNameKeepsFirstPositionAndLastValue) {
  EXPECT_EQ(RoundTrip(R"({"a":1,"b":2,"a":3})"), R"({"a":3,"b":2})");
  // Past the size where the decoder switches to an index.
  std::string in = "{", want = "{";
  // The input holds k0 to k39 and then k7 again with 99, so every entry in the loop needs its
  // comma. The expected text has 99 at k7's first place, eighth in the row, and drops the comma
  // after k39.
  for (int i = 0; i < 40; ++i) {
    in += fmt::format("\"k{}\":{},", i, i);
    want += fmt::format("\"k{}\":{}{}", i, i == 7 ? 99 : i, i == 39 ? "" : ",");
  }
  in += "\"k7\":99}";
  want += "}";
  EXPECT_EQ(RoundTrip(in), want);
}

TEST(JsonParse, OneValueOnly) {
  // One pointer carries both answers: null means the text must parse, otherwise it names the exact
  // error that errors::Is must find.
  struct Case {
    std::string_view text;
    const Error* want;  // nullptr: success; else the sentinel
  } cases[] = {
      {" {\"a\":1} \n\t\r ", nullptr},
      {"\"s\"  ", nullptr},
      {"", &ErrEndOfInput},
      {" \n\t\r", &ErrEndOfInput},
      {"{} {}", &ErrTrailingData},
      {"1 2", &ErrTrailingData},
      {"[1]x", &ErrTrailingData},
      {"1x", &ErrTrailingData},
      {"01", &ErrTrailingData},  // a value 0, then "1"
      {"null,", &ErrTrailingData},
      {std::string_view("{}\0", 3), &ErrTrailingData},
  };
  for (const Case& c : cases) {
    auto v = Parse(c.text);
    if (!c.want) {
      EXPECT_TRUE(v) << c.text;
      continue;
    }
    ASSERT_FALSE(v) << c.text;
    EXPECT_TRUE(errors::Is(v.error(), *c.want)) << c.text << ": " << v.error().Text();
  }
  EXPECT_EQ(ErrTrailingData.Text(), "после JSON получены лишние данные");

  // Broken first values are plain syntax errors, not the sentinels.
  for (std::string_view text : {"{", "[1,", "{\"a\" 1}", "tru", "\"open", "1.", "-", "x", "{,}"}) {
    // "{" runs out of input too, but ErrEndOfInput is kept for text in which no value has begun,
    // such as "" or blanks alone.
    auto v = Parse(text);
    ASSERT_FALSE(v) << text;
    EXPECT_FALSE(errors::Is(v.error(), ErrEndOfInput)) << text;
    EXPECT_FALSE(errors::Is(v.error(), ErrTrailingData)) << text;
  }
}

TEST(JsonParse, NestingLimit) {
  // The brackets are never closed, so this text is also incomplete; the depth error must win,
  // which means it is raised on the way down and not after reaching the end.
  std::string deep(1'000'000, '[');
  auto v = Parse(deep);
  ASSERT_FALSE(v);
  EXPECT_TRUE(errors::Is(v.error(), ErrTooDeep)) << v.error().Text();

  // Balanced arrays, n deep: nest(3) is "[[[]]]". The limit is inclusive, so three levels pass
  // with maxDepth 3.
  auto nest = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  auto at_limit = Parse(nest(kDefaultMaxDepth));
  ASSERT_TRUE(at_limit) << "the default limit itself is allowed";
  EXPECT_EQ(Encode(*at_limit), nest(kDefaultMaxDepth));
  EXPECT_FALSE(Parse(nest(kDefaultMaxDepth + 1)));
  EXPECT_TRUE(Parse(nest(3), {.maxDepth = 3}));
  // Objects count towards the depth like arrays: the object holding "c" is the third level, one
  // more than allowed.
  auto shallow = Parse(R"({"a":{"b":{"c":1}}})", {.maxDepth = 2});
  ASSERT_FALSE(shallow);
  EXPECT_TRUE(errors::Is(shallow.error(), ErrTooDeep));
}

TEST(JsonParse, InvalidUTF8ReplacedOrRefused) {
  // Raw bytes inside strings (keys too): overlong, lone continuation,
  // UTF-16 surrogate in UTF-8, truncated sequence.
  std::string text =
      "{\"k\xC0\":\"a\x80"
      "b\xED\xA0\x80"
      "c\xE2\x82\"}";
  // By default bad bytes are repaired, in names as well as in values; the same text is refused
  // below once validateUTF8 is set.
  auto lenient = Parse(text);
  ASSERT_TRUE(lenient) << lenient.error().Text();
  const Object& o = *lenient->AsObject();
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o.begin()->name, "k\xEF\xBF\xBD");
  // Each bad byte gets its own U+FFFD, not each bad sequence: the surrogate ED A0 80 becomes three
  // and the cut-off E2 82 becomes two. The literals are split because a hex escape takes every hex
  // digit after it, so "\x80b" would swallow the b.
  EXPECT_EQ(*o.begin()->value.AsString(),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
            "c\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_FALSE(Parse(text, {.validateUTF8 = true}));
  EXPECT_FALSE(Parse(text, kStrict));
  auto ok = Parse("\"жёлтый \\u00e9 \\ud83d\\ude00\"", kStrict);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok->AsString(), "жёлтый é 😀");
}

TEST(JsonParse, LoneSurrogateEscapesReadAsReplacement) {
  struct {
    std::string_view in, want;
  } cases[] = {
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("a\udc00b")",
       "a\xEF\xBF\xBD"
       "b"},
      {R"("\ud800\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {R"("\\ud800\ud83d\ude00")", "\\ud800😀"},  // an escaped backslash, then a pair
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in, kStrict);
    ASSERT_TRUE(v) << c.in << ": " << v.error().Text();
    EXPECT_EQ(*v->AsString(), c.want) << c.in;
  }
  auto key = Parse(R"({"\udfff":1} )");
  ASSERT_TRUE(key);
  EXPECT_EQ(Encode(*key), "{\"\xEF\xBF\xBD\":1}") << "a valid U+FFFD is written as its bytes";
}

TEST(JsonRaw, ValidateAgreesWithParse) {
  const std::string deep(kDefaultMaxDepth + 1, '[');
  const std::string texts[] = {
      " {\"a\":1} ",
      "",
      " ",
      "{} {}",
      "01",
      "{",
      "[1,",
      "\"open",
      "{,}",
      "1e99999999999999999999",
      R"("\ud800")",
      R"({"\udfff":1})",
      "{\"k\xC0\":\"a\x80\"}",
      deep,
      "[[[1]]]",
  };
  // The same text can change sides with the options: "[[[1]]]" passes under the default depth and
  // fails with maxDepth 2, and the raw bad bytes pass only where they are repaired. Validate must
  // follow Parse each time, down to the wording of the error.
  for (const DecodeOptions& options : {kLenient, kStrict, DecodeOptions{.maxDepth = 2}}) {
    for (const std::string& text : texts) {
      auto parsed = Parse(text, options);
      auto checked = Validate(text, options);
      ASSERT_EQ(checked.has_value(), parsed.has_value()) << text;
      if (!parsed) {
        EXPECT_EQ(checked.error().Text(), parsed.error().Text()) << text;
      }
    }
  }
}

TEST(JsonRaw, ElementsAndMembersKeepTheirText) {
  // Blanks around an element are cut off, but nothing inside it is touched. The escaped quote and
  // the "]" and "}" inside strings would split the elements wrongly if brackets were counted
  // without tracking strings.
  auto elements = ArrayElements(R"( [ 1.50 , "a\"]" , {"k":[1,"}"]} , [] , "\\" , null ] )");
  ASSERT_TRUE(elements);
  EXPECT_EQ(*elements,
            (std::vector<std::string_view>{"1.50", R"("a\"]")", R"({"k":[1,"}"]})", "[]", R"("\\")", "null"}));
  EXPECT_TRUE(ArrayElements("[]")->empty());
  EXPECT_FALSE(ArrayElements(R"({"a":1})"));
  // The text is a string that merely contains an array, so it is refused.
  EXPECT_FALSE(ArrayElements("\"[1]\""));

  // Names are decoded; repeats stay, in the order written.
  auto members = ObjectMembers(R"({"a":1, "\u0062" : "x\\" ,"a":[2]})");
  ASSERT_TRUE(members);
  using member = std::pair<std::string, std::string_view>;
  EXPECT_EQ(*members, (std::vector<member>{{"a", "1"}, {"b", R"("x\\")"}, {"a", "[2]"}}));
  EXPECT_TRUE(ObjectMembers(" { } ")->empty());
  EXPECT_FALSE(ObjectMembers("[1]"));
}

// Turning escapeHTML off changes only <, > and &. U+2028 and U+2029 are escaped in both columns,
// while "/", 0x7F and other valid UTF-8 pass unescaped in both.
TEST(JsonEncode, EscapingTable) {
  struct Case {
    std::string in;
    std::string compact;  // Go's default: HTML-safe
    std::string no_html;  // escape_html off
  } cases[] = {
      {"plain", R"("plain")", R"("plain")"},
      {"a\"b\\c/", R"("a\"b\\c/")", R"("a\"b\\c/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x0b", 4), R"("\u0000\u0001\u001f\u000b")", R"("\u0000\u0001\u001f\u000b")"},
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")", R"("<a href='x'>&</a>")"},
      {"\u2028\u2029", R"("\u2028\u2029")", R"("\u2028\u2029")"},
      {"\x7f"
       "кириллица €😀",
       "\"\x7f"
       "кириллица €😀\"",
       "\"\x7f"
       "кириллица €😀\""},
      {"a\xff"
       "b\xC3",
       R"("a\ufffdb\ufffd")", R"("a\ufffdb\ufffd")"},
      {"\xE2\x80\xA8x\xE2\x80", R"("\u2028x\ufffd\ufffd")", R"("\u2028x\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    // The value is built directly from the bytes, so malformed UTF-8 reaches the encoder without
    // the parser having repaired it first.
    EXPECT_EQ(Encode(Value(c.in)), c.compact) << c.in;
    EXPECT_EQ(Encode(Value(c.in), {.escapeHTML = false}), c.no_html) << c.in;
  }
  // Names are escaped like strings.
  EXPECT_EQ(Encode(Object{{"<k>", 1}}), R"({"\u003ck\u003e":1})");
}

TEST(JsonEncode, Forms) {
  auto v = Parse(R"({"b":[1,{"x":"<"}],"a":{},"c":[],"d":{"e":null}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(Encode(*v), R"({"b":[1,{"x":"\u003c"}],"a":{},"c":[],"d":{"e":null}})");
  EXPECT_EQ(Encode(*v, {.trailingNewline = true}), R"({"b":[1,{"x":"\u003c"}],"a":{},"c":[],"d":{"e":null}})"
                                                   "\n");
  EXPECT_EQ(Encode(*v, {.sortKeys = true}), R"({"a":{},"b":[1,{"x":"\u003c"}],"c":[],"d":{"e":null}})");
  // Two blanks per level and one after each colon; empty containers stay on one line, and no
  // newline follows the last brace unless trailingNewline asks for it.
  EXPECT_EQ(Encode(*v, {.indent = true}),
            "{\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"x\": \"\\u003c\"\n"
            "    }\n"
            "  ],\n"
            "  \"a\": {},\n"
            "  \"c\": [],\n"
            "  \"d\": {\n"
            "    \"e\": null\n"
            "  }\n"
            "}");
  EXPECT_EQ(Encode(Value("x"), {.indent = true}), "\"x\"");
  // Byte order, as Go sorts map keys.
  EXPECT_EQ(Encode(Object{{"é", 1}, {"Z", 2}, {"a", 3}}, {.sortKeys = true}), "{\"Z\":2,\"a\":3,\"é\":1}");
}

TEST(JsonNumber, FromTextAndDouble) {
  for (std::string_view ok : {"0", "-0", "1.5", "1e3", "1E+3", "-0.5e-7", "123456789012345678901234"}) {
    EXPECT_TRUE(Number::FromText(ok)) << ok;
  }
  // The whole text must be one number: "1 " fails for its blank and "01" for its leading zero,
  // though Parse allows blanks around a value.
  for (std::string_view bad : {"", "01", "+1", "1.", ".5", "1e", "0x10", "NaN", "1 ", "--1"}) {
    EXPECT_FALSE(Number::FromText(bad)) << bad;
  }
  // The rows sit on both sides of the switch to exponent form: 1e20 is written out in digits and
  // 1e21 is not, 0.000001 stays decimal and 1e-7 does not. Exponents get no padding zero.
  struct {
    double d;
    std::string_view text;
  } doubles[] = {
      {0, "0"},        {1.5, "1.5"},       {-2, "-2"},     {0.1, "0.1"},         {1e20, "100000000000000000000"},
      {1e21, "1e+21"}, {1e-6, "0.000001"}, {1e-7, "1e-7"}, {1.5e-10, "1.5e-10"}, {123456.789, "123456.789"}};
  for (const auto& c : doubles) EXPECT_EQ(Number::FromDouble(c.d)->Text(), c.text) << c.d;
  EXPECT_FALSE(Number::FromDouble(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(Number::FromDouble(std::numeric_limits<double>::infinity()));

  EXPECT_EQ(Number::FromText("9223372036854775807")->Int64(), INT64_MAX);
  // One past INT64_MAX gives no value rather than a clamped or wrapped one.
  EXPECT_EQ(Number::FromText("9223372036854775808")->Int64(), std::nullopt);
  EXPECT_EQ(Number::FromText("-1")->Uint64(), std::nullopt);
  EXPECT_EQ(Number::FromText("1e400")->Double(), std::nullopt);
  // Too small is not treated like too large: 1e400 has no double, but 1e-400 rounds to zero.
  EXPECT_EQ(Number::FromText("1e-400")->Double(), 0.0);
}

TEST(JsonObject, SetFindErase) {
  Object o{{"a", 1}, {"b", "x"}};
  // Setting an existing name keeps its place even when the type changes, here from number to bool;
  // operator[] on a new name appends it.
  o.Set("a", true);
  o["c"] = nullptr;
  EXPECT_EQ(Encode(o), R"({"a":true,"b":"x","c":null})");
  EXPECT_TRUE(o.Erase("b"));
  EXPECT_FALSE(o.Erase("b"));
  EXPECT_EQ(Encode(o), R"({"a":true,"c":null})");
  EXPECT_EQ(*o.Get("a").AsBool(), true);
  EXPECT_EQ(o.Find("zz"), nullptr);
}

TEST(JsonObject, LargeObjectKeepsOrderThroughSetEraseAndCopy) {
  // Past the size where an index stands beside the members; checked against
  // a plain list of (name, value) in insertion order.
  Object o;
  std::vector<std::pair<std::string, int>> model;
  // The size is asserted first because model[i] would run past its end if the object held more
  // members. Each member is then compared twice, by position and by name, so a lookup that
  // disagrees with the order shows up.
  auto check = [&](const Object& obj) {
    ASSERT_EQ(obj.size(), model.size());
    std::size_t i = 0;
    for (const Member& m : obj) {
      EXPECT_EQ(m.name, model[i].first);
      EXPECT_EQ(m.value.AsInt64(), model[i].second) << m.name;
      EXPECT_EQ(obj.Get(m.name).AsInt64(), model[i].second) << m.name;
      ++i;
    }
    EXPECT_EQ(obj.Find("absent"), nullptr);
  };
  for (int i = 0; i < 300; ++i) {
    o.Set(fmt::format("k{}", i), i);
    model.emplace_back(fmt::format("k{}", i), i);
  }
  for (int i = 0; i < 300; i += 7) {
    o.Set(fmt::format("k{}", i), -i);  // replaced where it stands
    model[static_cast<std::size_t>(i)].second = -i;
  }
  check(o);
  // Removes k0, k3 up to k297, 100 of the 300, from all over the object, so later members move up
  // and must still be found by name.
  for (int i = 0; i < 300; i += 3) EXPECT_TRUE(o.Erase(fmt::format("k{}", i)));
  std::erase_if(model, [](const auto& m) { return std::stoi(m.first.substr(1)) % 3 == 0; });
  check(o);
  Object copy = o;
  copy["k1"] = 1001;
  copy["new"] = 5;
  EXPECT_EQ(o.Get("k1").AsInt64(), 1) << "the copy's index is its own";
  model.emplace_back("new", 5);
  // k0 was erased, so k1 now stands first in the model.
  model[0].second = 1001;
  check(copy);
  o.Clear();
  EXPECT_EQ(o.Find("k1"), nullptr);
  // After Clear the old k1 must be neither found nor updated in place; the name starts afresh.
  o.Set("k1", 2);
  EXPECT_EQ(o.Get("k1").AsInt64(), 2);
}

TEST(JsonRead, ThroughLimit) {
  std::string body(100, 'x');
  std::istringstream in(body);
  auto r = ReadAtMost(in, 101);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->data.size(), 100u);
  EXPECT_FALSE(r->limitReached);
  std::istringstream in2(body);
  // The body fits exactly, yet the flag is set: reaching the limit counts, whether or not more
  // follows. A caller that wants to accept 100 bytes must therefore pass 101.
  r = ReadAtMost(in2, 100);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->limitReached);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "[1, 2]   ", 9), 9);
  // The write end is closed before reading, since a pipe reports its end only when no writer is
  // left; otherwise the read would wait forever.
  close(fds[1]);
  auto p = ReadAtMost(fds[0], 1 << 20);
  close(fds[0]);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->limitReached);
  EXPECT_EQ(Encode(*Parse(p->data)), "[1,2]");

  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  std::fputs("{\"a\":1}", f);
  // Moves back to the start, and C also requires a reposition or flush between writing and reading
  // the same stream.
  std::rewind(f);
  auto fr = ReadAtMost(f, 3);
  std::fclose(f);
  ASSERT_TRUE(fr);
  EXPECT_EQ(fr->data, "{\"a");
  EXPECT_TRUE(fr->limitReached);

  auto missing = ReadFileAtMost("/nonexistent/dir/file.json", 10);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), errors::ErrNotExist)) << missing.error().Text();
}

}  // namespace
}  // namespace veltrin::json
