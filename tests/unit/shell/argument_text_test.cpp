// The argument text read in place: which texts are JSON, which are valid text, where each
// top-level value lies, and that decoding gives back exactly the text that was encoded.
#include "shell/argument_text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

namespace kl {
namespace {

const char* kNotJson = "the arguments of command c are not JSON";
const char* kNotText = "the arguments of command c are not valid text";

std::string failure_of(std::string_view text) {
  auto read = ArgumentText::read(text, "c");
  return read ? std::string("read") : read.error();
}

TEST(ArgumentText, FindsEachTopLevelValueInPlace) {
  const std::string text =
      R"( { "name" : "a.csv", "open":true ,"deep":{"x":[1,{"y":"}"}],"z":null},"n":-1.5e3,)"
      R"("again":1, "again":"last", "e\u0301":"accent" } )";
  auto read = ArgumentText::read(text, "c");
  ASSERT_TRUE(read.ok()) << read.error();
  const ArgumentText& args = read.value();
  EXPECT_EQ(args.value("name"), R"("a.csv")");
  EXPECT_EQ(args.value("open"), "true");
  EXPECT_EQ(args.value("deep"), R"({"x":[1,{"y":"}"}],"z":null})");
  EXPECT_EQ(args.value("n"), "-1.5e3");
  EXPECT_EQ(args.value("again"), R"("last")");        // a repeated key: the last one counts
  EXPECT_EQ(args.value("e\xcc\x81"), R"("accent")");  // keys are compared decoded
  EXPECT_TRUE(args.value("missing").empty());
  // The view is into the caller's text: nothing was copied.
  EXPECT_GE(args.value("name").data(), text.data());
  EXPECT_LT(args.value("name").data(), text.data() + text.size());

  EXPECT_EQ(ArgumentText::kind(args.value("name")), ValueKind::text);
  EXPECT_EQ(ArgumentText::kind(args.value("open")), ValueKind::boolean);
  EXPECT_EQ(ArgumentText::kind(args.value("deep")), ValueKind::map);
  EXPECT_EQ(ArgumentText::kind(args.value("n")), ValueKind::number);
}

TEST(ArgumentText, JsonThatIsNotAnObjectHasNoKeys) {
  for (const char* text : {"[]", " 5 ", "\"x\"", "null", "[{\"a\":1}]"}) {
    auto read = ArgumentText::read(text, "c");
    ASSERT_TRUE(read.ok()) << text;
    EXPECT_TRUE(read.value().value("a").empty()) << text;
  }
}

TEST(ArgumentText, TextsThatAreNotJsonOrNotValidTextFailWithTheirOwnReason) {
  const struct {
    std::string text;
    const char* failure;
  } cases[] = {
      {"", kNotJson},
      {"undefined", kNotJson},
      {"{", kNotJson},
      {"{\"a\":}", kNotJson},
      {"{\"a\":1,}", kNotJson},
      {"{'a':1}", kNotJson},
      {"{\"a\":[1,]}", kNotJson},
      {"{\"a\":{\"b\"}}", kNotJson},
      {"{\"a\":{,}}", kNotJson},
      {"{\"a\":01}", kNotJson},
      {"{\"a\":1.}", kNotJson},
      {"{\"a\":-}", kNotJson},
      {"{\"a\":tru}", kNotJson},
      {"{\"a\":\"tab\there\"}", kNotJson},  // a raw control character inside a string
      {"{\"a\":\"\\x\"}", kNotJson},
      {"{\"a\":\"\\u12\"}", kNotJson},
      {"{\"a\":\"open", kNotJson},
      {"{} {}", kNotJson},
      {"{\"a\":\"\\ud800\"}", kNotText},  // lone high surrogate
      {"{\"a\":\"\\udc00\"}", kNotText},  // lone low surrogate
      {"{\"a\":\"\\ud800\\u0041\"}", kNotText},
      {"{\"a\":\"x\\ud800\"}", kNotText},
      {"{\"\\ud800\":1}", kNotText},                // in a key
      {"{\"a\":[{\"b\":\"\\udfff\"}]}", kNotText},  // nested
      {"{\"a\":\"\xff\"}", kNotText},
      {"{\"a\":\"\xc0\x80\"}", kNotText},          // overlong NUL
      {"{\"a\":\"\xed\xa0\x80\"}", kNotText},      // an encoded surrogate
      {"{\"a\":\"\xe2\x82\"}", kNotText},          // cut short
      {"{\"a\":\"\xf4\x90\x80\x80\"}", kNotText},  // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of(c.text), c.failure) << c.text;
}

TEST(ArgumentText, DecodingGivesBackWhatWasEncoded) {
  // Every escape, NUL kept, pairs joined, raw UTF-8 kept.
  auto read = ArgumentText::read(
      R"({"a":"q\" b\\ s\/ \b\f\n\r\t \u0000 \u00e9 \u20ac \ud83d\ude00 é€😀"})", "c");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(ArgumentText::decode(read.value().value("a")),
            std::string("q\" b\\ s/ \b\f\n\r\t ") + std::string(1, '\0') +
                " \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 é€😀");

  // Random texts of every length around the eight-byte steps, with the characters that end a
  // plain run at every position, written by another encoder with and without escaping.
  std::mt19937 random(7);
  const std::vector<std::string> pieces = {"a",
                                           "\"",
                                           "\\",
                                           "\n",
                                           std::string(1, '\0'),
                                           "\x1f",
                                           "\xc3\xa9",
                                           "\xe2\x82\xac",
                                           "\xf0\x9f\x98\x80",
                                           "/"};
  // Each is also decoded in place, between values that stay readable: "a" before it, "z" after.
  for (int round = 0; round < 2000; ++round) {
    std::string original;
    const int length = static_cast<int>(random() % 40);
    for (int i = 0; i < length; ++i) original += pieces[random() % pieces.size()];
    for (const bool ascii : {false, true}) {
      std::string text =
          nlohmann::json{{"a", "p\"q\\"}, {"v", original}, {"z", -5}}.dump(-1, ' ', ascii);
      auto read = ArgumentText::read(text, "c");
      ASSERT_TRUE(read.ok()) << text;
      ArgumentText& args = read.value();
      ASSERT_EQ(ArgumentText::decode(args.value("v")), original) << text;

      const std::string written = text;
      const char* buffer = text.data();
      const std::string taken = args.take_text(text, args.value("v"));
      ASSERT_EQ(taken, original) << written;
      EXPECT_EQ(taken.data(), buffer) << "the text was copied";
      EXPECT_TRUE(text.empty());
      EXPECT_EQ(ArgumentText::decode(args.value("a")), "p\"q\\") << written;
      EXPECT_EQ(args.value("z"), "-5") << written;
      EXPECT_TRUE(args.value("v").empty());
    }
  }
}

}  // namespace
}  // namespace kl
