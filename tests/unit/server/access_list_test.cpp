// Reading the signed access-point list: the shape, the count, names, addresses, duplicates and
// regions, as one table; then the large and deeply nested inputs a page could send.
#include <gtest/gtest.h>

#include <string>

#include "core/text.h"
#include "server/access_list.h"

namespace {

// "name|address|region" for each point, joined by "; ", or "fails: {text}".
std::string read(std::string_view text) {
  const auto points = kl::parse_access_list(text);
  if (!points) return "fails: " + points.error();
  std::string out;
  for (const auto& point : *points) {
    if (!out.empty()) out += "; ";
    out += point.name + "|" + point.url.href() + "|" + point.region.value_or("-");
  }
  return out;
}

std::string point(const std::string& name, const std::string& url) {
  return "{\"name\": \"" + name + "\", \"url\": \"" + url + "\"}";
}

std::string list_of(std::size_t count, const std::string& last = "") {
  std::string out = "{\"points\": [";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ", ";
    out += i + 1 == count && !last.empty()
               ? last
               : point("P" + std::to_string(i), "https://p" + std::to_string(i) + ".example");
  }
  return out + "]}";
}

std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(AccessList, Cases) {
  const std::string shape = "fails: the list is not JSON of its shape: ";
  const std::string a = point("A", "https://a.example");
  const std::string cyrillic40 = repeat("\xD0\x96", 40);  // Ж, two bytes each
  const struct {
    const char* what;
    std::string text;
    std::string result;
  } cases[] = {
      // The shape.
      {"one point", "{\"points\": [" + a + "]}", "A|https://a.example/|-"},
      {"no points", "{\"points\": []}", ""},
      {"other fields ignored at both levels",
       "{\"v\": 2, \"points\": [{\"name\": \"A\", \"x\": {\"y\": [1, 2]}, \"url\": "
       "\"https://a.example\"}], \"z\": null}",
       "A|https://a.example/|-"},
      {"deep value in an ignored field",
       "{\"x\": " + repeat("[", 5000) + repeat("]", 5000) + ", \"points\": []}", ""},
      {"byte-order mark", "\xEF\xBB\xBF{\"points\": [" + a + "]}", "A|https://a.example/|-"},
      {"two byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF{\"points\": []}",
       shape + "parse error at line 1, column 4: syntax error while parsing value - invalid "
               "literal; last read: '\xEF\xBB\xBF\xEF\xBF\xBD'"},
      {"duplicate field in a point",
       "{\"points\": [\n  {\"name\": \"A\", \"name\": \"B\", "
       "\"url\": \"https://a.example\"}]}",
       shape + "duplicate field `name` at line 2, column 22"},
      {"duplicate points", "{\"points\": [], \"points\": []}",
       shape + "duplicate field `points` at line 1, column 23"},
      {"duplicate ignored field", "{\"x\": 1, \"x\": 1, \"points\": []}",
       shape + "duplicate field `x` at line 1, column 12"},
      {"same key spelled with an escape", "{\"points\": [], \"\\u0070oints\": []}",
       shape + "duplicate field `points` at line 1, column 28"},
      {"missing points", "{\"point\": []}", shape + "missing field `points` at line 1, column 13"},
      {"missing url", "{\"points\": [\n{\"name\": \"A\"}\n]}",
       shape + "missing field `url` at line 2, column 13"},
      {"missing name", "{\"points\": [{\"url\": \"https://a.example\"}]}",
       shape + "missing field `name` at line 1, column 40"},
      {"name a number", "{\"points\": [{\"name\": 12, \"url\": \"https://a.example\"}]}",
       shape + "invalid type: a number, expected a string at line 1, column 23"},
      {"url null", "{\"points\": [{\"name\": \"A\", \"url\": null}]}",
       shape + "invalid type: null, expected a string at line 1, column 37"},
      {"region a number",
       "{\"points\": [{\"name\": \"A\", \"url\": \"https://a.example\", "
       "\"region\": 1.5e3}]}",
       shape + "invalid type: a number, expected a string or null at line 1, column 69"},
      {"region null",
       "{\"points\": [{\"name\": \"A\", \"url\": \"https://a.example\", "
       "\"region\": null}]}",
       "A|https://a.example/|-"},
      {"points an object", "{\"points\": {}}",
       shape + "invalid type: an object, expected an array of points at line 1, column 12"},
      {"a point a string", "{\"points\": [\"A\"]}",
       shape + "invalid type: a string, expected a point: an object with `name` and `url`, or "
               "[name, url, region] at line 1, column 15"},
      {"list a number", "7",
       shape + "invalid type: a number, expected the list: an object with `points`, or [points] "
               "at line 1, column 1"},
      {"trailing content", "{\"points\": []} x",
       shape + "parse error at line 1, column 16: syntax error while parsing value - invalid "
               "literal; last read: '\"points\": []} x'; expected end of input"},
      {"a second value", "{\"points\": []}{}",
       shape + "parse error at line 1, column 15: syntax error while parsing value - "
               "unexpected '{'; expected end of input"},
      {"empty text", "",
       shape + "parse error at line 1, column 1: syntax error while parsing value - unexpected "
               "end of input; expected '[', '{', or a literal"},
      {"lone surrogate", "{\"points\": [{\"name\": \"\\ud800\", \"url\": \"https://a.example\"}]}",
       shape + "parse error at line 1, column 29: syntax error while parsing value - invalid "
               "string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF; last read: "
               "'\"\\ud800\"'"},
      {"not UTF-8", "{\"points\": [{\"name\": \"\xFF\", \"url\": \"https://a.example\"}]}",
       shape + "parse error at line 1, column 23: syntax error while parsing value - invalid "
               "string: ill-formed UTF-8 byte; last read: '\"\xEF\xBF\xBD'"},

      // Records written as arrays.
      {"entry as [name, url]", "{\"points\": [[\"A\", \"https://a.example\"]]}",
       "A|https://a.example/|-"},
      {"entry as [name, url, region]", "[[[\"A\", \"https://a.example\", \"EU\"]]]",
       "A|https://a.example/|EU"},
      {"entry with region null", "[[[\"A\", \"https://a.example\", null]]]",
       "A|https://a.example/|-"},
      {"entry as [name]", "[[[\"A\"]]]", shape + "missing field `url` at line 1, column 7"},
      {"entry as []", "[[[]]]", shape + "missing field `name` at line 1, column 4"},
      {"entry with four values", "[[[\"A\", \"https://a.example\", null, 1]]]",
       shape + "a point written as an array holds at most [name, url, region] at line 1, column "
               "36"},
      {"list as []", "[]", shape + "missing field `points` at line 1, column 2"},
      {"list as [points, more]", "[[], []]",
       shape + "the list written as an array holds only [points] at line 1, column 6"},

      // The count comes before any point is checked.
      {"33 points", list_of(33), "fails: the list names more than 32 points"},
      {"33 points, the last a duplicate", list_of(33, point("P0", "https://p0.example")),
       "fails: the list names more than 32 points"},
      {"33 points, the last one unnamed", list_of(33, point("", "https://a.example")),
       "fails: the list names more than 32 points"},
      {"33 points, the last one of the wrong shape", list_of(33, "{\"name\": 1}"),
       shape + "invalid type: a number, expected a string at line 1, column 1506"},

      // Names.
      {"40 Cyrillic letters", "[[[\"" + cyrillic40 + "\", \"https://a.example\"]]]",
       cyrillic40 + "|https://a.example/|-"},
      {"41 Cyrillic letters", "[[[\"" + cyrillic40 + "\xD0\x96\", \"https://a.example\"]]]",
       "fails: point 1: a name is 1 to 40 characters"},
      {"trimmed", "[[[\" \\t Main\\u3000 \", \"https://a.example\"]]]",
       "Main|https://a.example/|-"},
      {"only spaces", "[[[\"   \", \"https://a.example\"]]]",
       "fails: point 1: a name is 1 to 40 characters"},
      {"empty", "[[[\"\", \"https://a.example\"]]]",
       "fails: point 1: a name is 1 to 40 characters"},
      {"tab inside", "[[[\"Ma\\tin\", \"https://a.example\"]]]",
       "fails: point 1: a name is 1 to 40 characters"},
      {"DEL inside", "[[[\"Ma\\u007fin\", \"https://a.example\"]]]",
       "fails: point 1: a name is 1 to 40 characters"},
      {"C1 control inside", "[[[\"Ma\\u0090in\", \"https://a.example\"]]]",
       "fails: point 1: a name is 1 to 40 characters"},
      {"NUL inside", "[[[\"Ma\\u0000in\", \"https://a.example\"]]]",
       "fails: point 1: a name is 1 to 40 characters"},

      // Addresses.
      {"upper case and port 443", "[[[\"A\", \"HTTPS://A.Example:443\"]]]",
       "A|https://a.example/|-"},
      {"other https port", "[[[\"A\", \"https://a.example:8443/\"]]]",
       "A|https://a.example:8443/|-"},
      {"surrounding spaces", "[[[\"A\", \"  https://a.example/ \"]]]", "A|https://a.example/|-"},
      {"a path", "[[[\"A\", \"https://a.example/x\"]]]",
       "fails: point 1: https://a.example/x is not an https origin"},
      {"a query", "[[[\"A\", \"https://a.example/?q\"]]]",
       "fails: point 1: https://a.example/?q is not an https origin"},
      {"an empty query", "[[[\"A\", \"https://a.example?\"]]]",
       "fails: point 1: https://a.example? is not an https origin"},
      {"a fragment", "[[[\"A\", \"https://a.example#top\"]]]",
       "fails: point 1: https://a.example#top is not an https origin"},
      {"a user name", "[[[\"A\", \"https://me@a.example\"]]]",
       "fails: point 1: https://me@a.example is not an https origin"},
      {"a password", "[[[\"A\", \"https://:pw@a.example\"]]]",
       "fails: point 1: https://:pw@a.example is not an https origin"},
      {"http elsewhere", "[[[\"A\", \"http://a.example\"]]]",
       "fails: point 1: http://a.example is not an https origin"},
      {"http 10.0.0.1", "[[[\"A\", \"http://10.0.0.1\"]]]",
       "fails: point 1: http://10.0.0.1 is not an https origin"},
      {"http localhost", "[[[\"A\", \"http://LOCALHOST:8080\"]]]", "A|http://localhost:8080/|-"},
      {"http 127.x", "[[[\"A\", \"http://127.3.4.5:9\"]]]", "A|http://127.3.4.5:9/|-"},
      {"http 127 short form", "[[[\"A\", \"http://127.1\"]]]", "A|http://127.0.0.1/|-"},
      {"http ::1", "[[[\"A\", \"http://[::1]:9\"]]]", "A|http://[::1]:9/|-"},
      {"http ::2", "[[[\"A\", \"http://[::2]:9\"]]]",
       "fails: point 1: http://[::2]:9 is not an https origin"},
      {"another scheme", "[[[\"A\", \"wss://a.example\"]]]",
       "fails: point 1: wss://a.example is not an https origin"},
      {"not an address, shown as written", "[[[\"A\", \" nowhere \"]]]",
       "fails: point 1:  nowhere  is not an https origin"},
      {"bad port", "[[[\"A\", \"https://a.example:99999\"]]]",
       "fails: point 1: https://a.example:99999 is not an https origin"},

      // Duplicates by origin and the numbering; regions.
      {"duplicate dropped, numbering goes on",
       "[[[\"A\", \"https://a.example\", \"EU\"], [\"B\", \"https://A.EXAMPLE:443/\"], "
       "[\"C\", \"https://c.example/x\"]]]",
       "fails: point 3: https://c.example/x is not an https origin"},
      {"duplicate dropped, first kept",
       "[[[\"A\", \"https://a.example\", \"EU\"], [\"B\", \"https://b.example\"], "
       "[\"A2\", \"https://a.example:443\", \"US\"]]]",
       "A|https://a.example/|EU; B|https://b.example/|-"},
      {"a different port is another origin",
       "[[[\"A\", \"https://a.example\"], [\"B\", \"https://a.example:444\"]]]",
       "A|https://a.example/|-; B|https://a.example:444/|-"},
      {"a dropped point is still checked",
       "[[[\"A\", \"https://a.example\"], [\" \", \"https://a.example\"]]]",
       "fails: point 2: a name is 1 to 40 characters"},
      {"region trimmed", "[[[\"A\", \"https://a.example\", \"  Europe \\n\"]]]",
       "A|https://a.example/|Europe"},
      {"region only spaces", "[[[\"A\", \"https://a.example\", \"   \"]]]",
       "A|https://a.example/|-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read(c.text), c.result) << c.what;
  }
}

TEST(AccessList, ThirtyTwoPointsAreKept) {
  const auto points = kl::parse_access_list(list_of(32));
  ASSERT_TRUE(points) << points.error();
  ASSERT_EQ(points->size(), 32u);
  EXPECT_EQ(points->back().name, "P31");
  EXPECT_EQ(points->back().url.href(), "https://p31.example/");
}

TEST(AccessList, LargeAndHostileInputs) {
  // A 10 MB list of points: counted, refused for its count.
  std::string many = "{\"points\": [";
  while (many.size() < 10'000'000) many += point("P", "https://p.example") + ",";
  many += point("P", "https://p.example") + "]}";
  EXPECT_EQ(read(many), "fails: the list names more than 32 points");

  // Deep nesting where a point is expected, and unterminated deep nesting in an ignored field.
  EXPECT_EQ(read("{\"points\": [" + repeat("[", 1'000'000)),
            "fails: the list is not JSON of its shape: invalid type: an array, expected a string "
            "at line 1, column 14");
  const std::string deep = read("{\"x\": " + repeat("[", 2'000'000));
  EXPECT_TRUE(deep.starts_with(
      "fails: the list is not JSON of its shape: parse error at line 1, column 2000007: "))
      << deep.substr(0, 200);
  EXPECT_LT(deep.size(), 500u);

  // A very long name in a duplicated key: the description stays short and is valid UTF-8.
  const std::string key(1'000'000, 'k');
  const std::string text = "{\"" + key + "\": 1, \"" + key + "\": 1}";
  const std::string failure = read(text);
  EXPECT_LT(failure.size(), 500u);
  EXPECT_TRUE(kl::is_valid_utf8(failure));
  EXPECT_TRUE(failure.starts_with("fails: the list is not JSON of its shape: duplicate field `kkk"))
      << failure;
  EXPECT_TRUE(failure.ends_with("\xE2\x80\xA6 at line 1, column 2000010")) << failure;
}

}  // namespace
