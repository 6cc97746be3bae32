/*
 * Feeds JSON text to readList through a chunked byte source and checks which entries its callback
 * receives and which error ends the read. readText joins the pieces: sourceOf supplies the bytes,
 * the callback turns entries into strings, and the returned status is kept beside them. The other
 * helpers build lists with a chosen path, an extra member or a given nesting depth. Together the
 * tests fix entry order, accepted syntax, token and nesting limits, error wrapping and
 * cancellation.
 */
#include "backup/list_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace veltrin::backup {
namespace {

// Prefix of errors raised while the array is being read, callback and source failures included.
// Errors found after its closing bracket come without it, and so does the refusal of a top-level
// entry whose path has a parent.
const std::string kWrap = "чтение списка Harbrix Sync: ";
const std::string kList = "неверный формат списка файлов Harbrix Sync";
const std::string kField = "слишком длинное поле списка Harbrix Sync";
const std::string kDepth = "слишком глубокая вложенность списка Harbrix Sync";

// A source over a text, handing out at most `chunk` bytes a call.
ByteSource sourceOf(const std::string& data, size_t chunk = 7) {
  // Copies of the returned function share this position and continue from the same place. The text
  // is captured by value, so callers may pass a temporary.
  auto pos = std::make_shared<size_t>(0);
  return [data, chunk, pos](std::span<char> out) -> Result<size_t> {
    // Once the text is used up the last term is 0, so further calls return 0 as the end of input.
    const size_t n = std::min({out.size(), chunk, data.size() - *pos});
    std::memcpy(out.data(), data.data() + *pos, n);
    *pos += n;
    return n;
  };
}

struct Read {
  Status status;
  std::vector<std::string> entries;  // "path size mtime" with "/" for folders
};

Read readText(const std::string& text, size_t chunk = 7) {
  Read r;
  r.status = readList(Context::Background(), sourceOf(text, chunk), [&](const fileItem& it, bool dir) -> Status {
    r.entries.push_back(fmt::format("{}{} {} {}", it.path, dir ? "/" : "", it.size, it.mtime));
    return {};
  });
  return r;
}

// `extra` lands after the last member, so it must bring its own leading comma. The path goes in
// unescaped, which lets tests plant raw control bytes or broken escapes in the JSON string.
std::string file(const std::string& path, const std::string& extra = "") {
  return fmt::format(R"({{"path":"{}","size":1,"mtime":2,"is_dir":false,"children":[]{}}})", path, extra);
}

TEST(ReadList, EntriesArriveWhenTheirObjectCloses) {
  // "docs" gives its children before its own path, so they are reported before the parent's name
  // has been read. Unknown members are skipped, whether null or nested. The raw string leaves the
  // Unicode escapes for the reader to decode, the last two being a surrogate pair for one
  // character. The large size is the signed 64-bit maximum.
  const std::string list = R"( [
    {"children": [
       {"path": "docs/a.txt", "size": 10, "mtime": 1700000000, "is_dir": false, "children": []},
       {"is_dir": true, "path": "docs/sub", "size": 0, "mtime": 5, "children": [
          {"path": "docs/sub/\u0436\u00e9\ud83d\ude00", "size": 9223372036854775807, "mtime": 1, "is_dir": false,
           "children": [], "extra": {"x": [1, 2.5e-3, null, true, "s"]}}]}
     ],
     "path": "docs", "size": 0, "mtime": 3, "is_dir": true},
    {"path": "top", "size": 0, "mtime": 4, "is_dir": false, "children": [], "owner": null}
  ] )";
  // One byte a call splits every longer token across reads; the last size exceeds the text, so
  // only the reader's buffer limits a call.
  for (const size_t chunk : {size_t{1}, size_t{7}, size_t{100000}}) {
    auto r = readText(list, chunk);
    ASSERT_TRUE(r.status) << r.status.error().Text();
    EXPECT_EQ(r.entries, (std::vector<std::string>{"docs/a.txt 10 1700000000", "docs/sub/жé😀 9223372036854775807 1",
                                                   "docs/sub/ 0 5", "docs/ 0 3", "top 0 4"}));
  }
  auto empty = readText(" [ ] \n");
  EXPECT_TRUE(empty.status);
  EXPECT_TRUE(empty.entries.empty());
}

TEST(ReadList, RefusesMalformedLists) {
  struct Case {
    std::string list;
    std::string error;
  };
  // A size must be a plain integer from 0 to the signed 64-bit maximum, so 9223372036854775808 is
  // one too many, and an mtime of 0 is refused. Repeating a member fails even with an equal value.
  // Only folders may have children, and a child's path is its parent's plus one name: under "a",
  // "a/b" passes while "b/c" and "a/c/d" fail.
  const std::vector<Case> cases = {
      // After the array: not wrapped.
      {"[] []", kList},
      {"[] 1", kList},
      {"[]]", kList},
      {"[" + file("a/b") + "]", kList},  // a top-level entry must have no parent
      // Inside the array.
      {"", kWrap + kList},
      {"{}", kWrap + kList},
      {"[1]", kWrap + kList},
      {"[", kWrap + kList},
      {"[" + file("a") + ",]", kWrap + kList},
      {"[" + file("a") + " " + file("b") + "]", kWrap + kList},
      {R"([{"path":"a","size":1,"mtime":0,"is_dir":false,"children":[]}])", kWrap + kList},
      {R"([{"path":"a","size":-1,"mtime":1,"is_dir":false,"children":[]}])", kWrap + kList},
      {R"([{"path":"a","size":1.0,"mtime":1,"is_dir":false,"children":[]}])", kWrap + kList},
      {R"([{"path":"a","size":1e3,"mtime":1,"is_dir":false,"children":[]}])", kWrap + kList},
      {R"([{"path":"a","size":9223372036854775808,"mtime":1,"is_dir":false,"children":[]}])", kWrap + kList},
      {R"([{"path":"a","size":"1","mtime":1,"is_dir":false,"children":[]}])", kWrap + kList},
      {R"([{"path":"a","size":01,"mtime":1,"is_dir":false,"children":[]}])", kWrap + kList},
      {R"([{"path":"a","size":1,"mtime":1,"is_dir":false}])", kWrap + kList},
      {R"([{"path":"a","size":1,"mtime":1,"is_dir":"false","children":[]}])", kWrap + kList},
      {R"([{"path":"a","size":1,"mtime":1,"is_dir":false,"children":{}}])", kWrap + kList},
      {R"([{"path":null,"size":1,"mtime":1,"is_dir":false,"children":[]}])", kWrap + kList},
      {R"([{"path":"","size":1,"mtime":1,"is_dir":false,"children":[]}])", kWrap + kList},
      {R"([{"path":"a","path":"a","size":1,"mtime":1,"is_dir":false,"children":[]}])", kWrap + kList},
      {R"([{"path":"a","size":1,"mtime":1,"is_dir":false,"children":[],"size":1}])", kWrap + kList},
      {R"([{"path":"a","size":1,"mtime":1,"is_dir":false,"children":[)" + file("a/b") + "]}]", kWrap + kList},
      {R"([{"path":"a","size":0,"mtime":1,"is_dir":true,"children":[)" + file("b/c") + "]}]", kWrap + kList},
      {R"([{"path":"a","size":0,"mtime":1,"is_dir":true,"children":[)" + file("a/b") + "," + file("a/c/d") + "]}]",
       kWrap + kList},
      {"[" + file("a\x01") + "]", kWrap + kList},
      {"[" + file("a\\x") + "]", kWrap + kList},
      {"[" + file("a\\ud800") + "]", ""},  // a lone surrogate is U+FFFD, as JSON decoders do
      {"[" + file("a", R"(,"x":tru)") + "]", kWrap + kList},
      {"[" + file("a", R"(,"x":[1,])") + "]", kWrap + kList},
      {"[" + file("a", R"(,"x":{"k" 1})") + "]", kWrap + kList},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    auto r = readText(c.list);
    if (c.error.empty()) {
      EXPECT_TRUE(r.status) << r.status.error().Text();
      continue;
    }
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().Text(), c.error);
    // Wrapped or bare, the error must still match errList, so callers can recognise a malformed
    // list without comparing texts.
    EXPECT_TRUE(errors::Is(r.status.error(), errList));
  }
}

TEST(ReadList, NoTokenNeedsMoreThanTheWindow) {
  const std::string big(100000, 'x');
  // The oversized run is in turn a path, an unknown key, a string inside a skipped value, and
  // white space before an entry: skipped data obeys the same limit as data that is used.
  const std::vector<std::string> lists = {
      "[" + file(big) + "]",
      "[" + file("a", ",\"" + big + "\":1") + "]",
      "[" + file("a", R"(,"x":[[{"k":")" + big + "\"}]]") + "]",
      "[" + std::string(100000, ' ') + file("a") + "]",
  };
  for (const auto& list : lists) {
    auto r = readText(list, 4096);
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().Text(), kWrap + kField);
  }
  // White space after the list is read through the same window.
  auto after = readText("[]" + std::string(70000, '\n'));
  ASSERT_FALSE(after.status);
  EXPECT_EQ(after.status.error().Text(), kField);

  // The exact edge: from the end of the key "x", the token ':"' + value + '"'
  // may take 65,536 bytes and not one more.
  for (const size_t n : {size_t{65533}, size_t{65534}}) {
    auto r = readText("[" + file("a", R"(,"x":")" + std::string(n, 'v') + "\"") + "]", 65536);
    EXPECT_EQ(bool(r.status), n == 65533) << n;
  }
}

// Nested folders, each the only child of the one before: a, a/a, a/a/a, ...
std::string nested(int levels, const std::string& innerExtra = "") {
  // nested(2) gives folder "a" holding "a/a", whose children array is empty. The path gains two
  // bytes a level, so 256 levels end at 511 bytes.
  std::string open, close, path;
  for (int i = 0; i < levels; ++i) {
    path += i ? "/a" : "a";
    open += fmt::format(R"({{"path":"{}","size":0,"mtime":1,"is_dir":true,{}"children":[)", path,
                        i == levels - 1 ? innerExtra : "");
    close += "]}";
  }
  return "[" + open + close + "]";
}

std::string deepValue(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(ReadList, NestingIsLimited) {
  // The top-level array is depth 0: 256 levels of children are allowed.
  auto ok = readText(nested(256), 4096);
  ASSERT_TRUE(ok.status) << ok.status.error().Text();
  EXPECT_EQ(ok.entries.size(), 256u);
  // The outermost folder closes last, so it is the final entry.
  EXPECT_EQ(ok.entries.back(), "a/ 0 1");

  // The innermost folder's empty children array counts too: in the 257th folder it is at depth
  // 257.
  auto deep = readText(nested(257), 4096);
  ASSERT_FALSE(deep.status);
  EXPECT_EQ(deep.status.error().Text(), kWrap + kDepth);

  // A skipped value in a top-level entry may nest 256 arrays of its own; one more is reported as a
  // format error, not as the nesting error.
  EXPECT_TRUE(readText("[" + file("a", ",\"x\":" + deepValue(256)) + "]").status);
  auto skipped = readText("[" + file("a", ",\"x\":" + deepValue(257)) + "]");
  ASSERT_FALSE(skipped.status);
  EXPECT_EQ(skipped.status.error().Text(), kWrap + kList);
}

TEST(ReadList, CallbackAndSourceErrorsAreWrapped) {
  const Error boom("путь занят");
  const std::string list = "[" + file("a") + "," + file("b") + "]";
  int calls = 0;
  // The list holds two good entries, so a count of 1 shows that the first callback failure ends
  // the read.
  auto s = readList(Context::Background(), sourceOf(list), [&](const fileItem&, bool) -> Status {
    ++calls;
    return Fail(boom);
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), kWrap + "путь занят");
  EXPECT_TRUE(errors::Is(s.error(), boom));
  EXPECT_EQ(calls, 1);

  const Error broken("read broke");
  // Delivers the opening bracket before failing, so the error arises inside the array and takes
  // the prefix.
  auto failing = [&, served = false](std::span<char> out) mutable -> Result<size_t> {
    if (served) return Fail(broken);
    served = true;
    out[0] = '[';
    return 1;
  };
  s = readList(Context::Background(), failing, [](const fileItem&, bool) -> Status { return {}; });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), kWrap + "read broke");
}

TEST(ReadList, StopsReadingOnceTheContextEnds) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::string list = "[";
  for (int i = 0; i < 1000; ++i) list += (i ? "," : "") + file(fmt::format("f{}", i));
  list += "]";
  // A slow source: a few bytes a call; it counts the calls made after the
  // context ended.
  auto inner = sourceOf(list, 16);
  int readsAfterCancel = 0;
  auto source = [&](std::span<char> out) -> Result<size_t> {
    // Stays 0 only if the reader checks the context before asking for more bytes. An entry is
    // about 61 bytes, so at 16 bytes a call the list needs many more reads after the third one.
    if (ctx.Done()) ++readsAfterCancel;
    return inner(out);
  };
  int entries = 0;
  auto s = readList(ctx, source, [&](const fileItem&, bool) -> Status {
    // The callback still returns success, so the failure has to come from the reader's own check
    // of the context.
    if (++entries == 3) cancel();
    return {};
  });
  ASSERT_FALSE(s);
  EXPECT_TRUE(errors::Is(s.error(), ErrCanceled)) << s.error().Text();
  EXPECT_EQ(readsAfterCancel, 0);
  EXPECT_LT(entries, 10);

  // Cancelled after the last byte: the result is still the cancellation.
  auto [ctx2, cancel2] = WithCancel(Context::Background());
  // The list is complete and valid and the callback succeeds, so checking the context only before
  // reads could miss this cancellation.
  s = readList(ctx2, sourceOf("[" + file("a") + "]", 1 << 20), [&](const fileItem&, bool) -> Status {
    cancel2();
    return {};
  });
  ASSERT_FALSE(s);
  EXPECT_TRUE(errors::Is(s.error(), ErrCanceled));
}

}  // namespace
}  // namespace veltrin::backup
