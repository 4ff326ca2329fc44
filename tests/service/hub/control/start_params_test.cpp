#include "service/hub/control/start_params.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace morvane::hub {
namespace {

struct Rejected {
  std::string_view body;
  std::string_view message;
};

void expect_rejections(std::initializer_list<Rejected> cases) {
  for (const auto& [body, message] : cases) {
    SCOPED_TRACE(testing::Message() << "body: " << body);
    const auto parsed = parse_start_params(body);
    ASSERT_FALSE(parsed.has_value()) << "accepted path=" << parsed->path << " arg=" << parsed->arg;
    EXPECT_EQ(parsed.error(), message);
  }
}

TEST(StartParamsTest, AcceptsObjectAndArrayFormsAndSkipsUnknownMembers) {
  struct Accepted {
    std::string_view body;
    std::string_view path;
    std::string_view arg;
  };
  const Accepted cases[] = {
      {"{\"path\":\"a\",\"arg\":\"b\"}", "a", "b"},
      {"{\"arg\":\"b\",\"path\":\"a\"}", "a", "b"},
      {" \t\r\n{\n  \"path\" : \"C:\\\\core.exe\" ,\n  \"arg\" : \"--x\"\n}\r\n", "C:\\core.exe", "--x"},
      {"[\"a\",\"b\"]", "a", "b"},
      {"{\"path\":\"a\",\"arg\":\"\"}", "a", ""},
      {"{\"x\":[1,{\"y\":[true,false,null,\"\\u0000\"]}],\"path\":\"p\",\"arg\":\"a\",\"z\":-1.5e300}", "p",
       "a"},
      {"{\"x\":\"\xff\",\"path\":\"a\",\"arg\":\"b\"}", "a", "b"},
      {"{\"x\":1e400,\"path\":\"a\",\"arg\":\"b\"}", "a", "b"},
      {"{\"x\":{},\"y\":[],\"path\":\"a\",\"arg\":\"b\"}", "a", "b"},
      {"{\"p\\u0061th\":\"\\ud83d\\ude00\",\"arg\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"}", "\xf0\x9f\x98\x80",
       "\"\\/\x08\x0c\n\r\t"},
      {"{\"path\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\",\"arg\":\"b\"}",
       "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "b"},
  };
  for (const auto& [body, path, arg] : cases) {
    SCOPED_TRACE(testing::Message() << "body: " << body);
    const auto parsed = parse_start_params(body);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->path, path);
    EXPECT_EQ(parsed->arg, arg);
  }
}

TEST(StartParamsTest, ReportsEndOfInputWhereReadingStopped) {
  expect_rejections({
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\n\n  ", "EOF while parsing a value at line 3 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{\"path\"", "EOF while parsing an object at line 1 column 7"},
      {"{\"path\":", "EOF while parsing a value at line 1 column 8"},
      {"{\"path\":\"a\"", "EOF while parsing an object at line 1 column 11"},
      {"{\"path\":\"a\",", "EOF while parsing a value at line 1 column 12"},
      {"[\"a\",\"b\"", "EOF while parsing a list at line 1 column 8"},
      {"{\"path\":\"abc", "EOF while parsing a string at line 1 column 12"},
      {"{\"path\":\"\\", "EOF while parsing a string at line 1 column 10"},
      {"{\"path\":\"\\ud800", "EOF while parsing a string at line 1 column 15"},
      {"{\"x\":[[{\"y\":", "EOF while parsing a value at line 1 column 12"},
      {"{\"x\":\"\\u00", "EOF while parsing a string at line 1 column 10"},
  });
}

TEST(StartParamsTest, RejectsTrailingContentAfterTheValue) {
  expect_rejections({
      {"[\"a\",\"b\",\"c\"]", "trailing characters at line 1 column 10"},
      {"{\"path\":\"a\",\"arg\":\"b\"} x", "trailing characters at line 1 column 24"},
      {"{\"path\":\"a\",\"arg\":\"b\"}\n\n  }", "trailing characters at line 3 column 3"},
      {"[\"a\",\"b\"]]", "trailing characters at line 1 column 10"},
  });
}

TEST(StartParamsTest, ReportsSyntaxErrorsInReadAndSkippedValues) {
  expect_rejections({
      {"{\"path\":\"a\" \"arg\":\"b\"}", "expected `,` or `}` at line 1 column 13"},
      {"[\"a\" \"b\"]", "expected `,` or `]` at line 1 column 6"},
      {"{\"path\" \"a\"}", "expected `:` at line 1 column 9"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"path\":\"a\",\"arg\":\"b\",}", "trailing comma at line 1 column 23"},
      {"[\"a\",\"b\",]", "trailing comma at line 1 column 10"},
      {"[\"a\",]", "trailing comma at line 1 column 6"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"{\"x\":[1,}", "expected value at line 1 column 9"},
      {"{\"x\":[1 2]}", "expected `,` or `]` at line 1 column 9"},
      {"{\"x\":{\"a\":1,}}", "key must be a string at line 1 column 13"},
      {"{\"x\":{\"a\" 1}}", "expected `:` at line 1 column 11"},
      {"{\"x\":01}", "invalid number at line 1 column 7"},
      {"{\"x\":1.}", "invalid number at line 1 column 8"},
      {"{\"x\":1e+}", "invalid number at line 1 column 9"},
      {"{\"x\":-}", "invalid number at line 1 column 7"},
      {"{\"x\":nul}", "expected ident at line 1 column 9"},
      {"[-x]", "invalid number at line 1 column 3"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"[1.e5]", "invalid number at line 1 column 4"},
      {"[01]", "invalid number at line 1 column 3"},
      {"{\"x\":\"\\q\"}", "invalid escape at line 1 column 8"},
      {"{\"path\":\"\\q\"}", "invalid escape at line 1 column 11"},
      {"{\"x\":\"a\x01"
       "b\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
      {"{\"path\":\"a\x01"
       "b\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      {"{\"x\":[}", "expected value at line 1 column 7"},
  });
}

TEST(StartParamsTest, DescribesValuesOfTheWrongType) {
  expect_rejections({
      {"5", "invalid type: integer `5`, expected struct StartParams at line 1 column 1"},
      {"-7", "invalid type: integer `-7`, expected struct StartParams at line 1 column 2"},
      {"1.0", "invalid type: floating point `1`, expected struct StartParams at line 1 column 3"},
      {"1e20",
       "invalid type: floating point `100000000000000000000`, expected struct StartParams at line 1 column "
       "4"},
      {"-0", "invalid type: floating point `-0`, expected struct StartParams at line 1 column 2"},
      {"0.1", "invalid type: floating point `0.1`, expected struct StartParams at line 1 column 3"},
      {"1e-7", "invalid type: floating point `0.0000001`, expected struct StartParams at line 1 column 4"},
      {"-1.5", "invalid type: floating point `-1.5`, expected struct StartParams at line 1 column 4"},
      {"-9223372036854775808",
       "invalid type: integer `-9223372036854775808`, expected struct StartParams at line 1 column 20"},
      {"-9223372036854775809",
       "invalid type: floating point `-9223372036854776000`, expected struct StartParams at line 1 column "
       "20"},
      {"18446744073709551615",
       "invalid type: integer `18446744073709551615`, expected struct StartParams at line 1 column 20"},
      {"18446744073709551616",
       "invalid type: floating point `18446744073709552000`, expected struct StartParams at line 1 column "
       "20"},
      {"953198512263018.25",
       "invalid type: floating point `953198512263018.3`, expected struct StartParams at line 1 column 18"},
      {"null", "invalid type: null, expected struct StartParams at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected struct StartParams at line 1 column 4"},
      {"false", "invalid type: boolean `false`, expected struct StartParams at line 1 column 5"},
      {"\"x\"", "invalid type: string \"x\", expected struct StartParams at line 1 column 3"},
      {"\"tab\\there \\\" \\\\ \\n\\r\\u0000 \\u001f \\u007f \\u00a0 \xc3\xa9\xe2\x82\xac\"",
       "invalid type: string \"tab\\there \\\" \\\\ \\n\\r\\0 \\u{1f} \\u{7f} \\u{a0} "
       "\xc3\xa9\xe2\x82\xac\", expected struct StartParams at line 1 column 55"},
      {"{\"path\":1,\"arg\":\"x\"}", "invalid type: integer `1`, expected a string at line 1 column 9"},
      {"{\"path\":{},\"arg\":\"x\"}", "invalid type: map, expected a string at line 1 column 8"},
      {"{\"path\":[1],\"arg\":\"x\"}", "invalid type: sequence, expected a string at line 1 column 8"},
      {"{\"path\":null}", "invalid type: null, expected a string at line 1 column 12"},
      {"{\"path\":true}", "invalid type: boolean `true`, expected a string at line 1 column 12"},
      {"{\"path\":-0.0}", "invalid type: floating point `-0`, expected a string at line 1 column 12"},
      {"{\"path\":1.25e3}", "invalid type: floating point `1250`, expected a string at line 1 column 14"},
      {"[1,\"b\"]", "invalid type: integer `1`, expected a string at line 1 column 2"},
      {"[\"a\",false]", "invalid type: boolean `false`, expected a string at line 1 column 10"},
      {"{\"path\":\"a\",\"arg\":\n  12}", "invalid type: integer `12`, expected a string at line 2 column 4"},
  });
}

TEST(StartParamsTest, RejectsNumbersBeyondDoubleRangeUnlessTheyShrinkToZero) {
  expect_rejections({
      {"1e400", "number out of range at line 1 column 5"},
      {"{\"path\":1e309}", "number out of range at line 1 column 13"},
      {"{\"path\":123456789012345678901234567890e300}", "number out of range at line 1 column 42"},
      {"{\"path\":1e2147483648}", "number out of range at line 1 column 20"},
      {"{\"path\":0e2147483648}", "invalid type: floating point `0`, expected a string at line 1 column 20"},
      {"{\"path\":1e-400}", "invalid type: floating point `0`, expected a string at line 1 column 14"},
  });
}

TEST(StartParamsTest, ReportsMissingDuplicateAndTooFewFields) {
  expect_rejections({
      {"{\"path\":\"a\"}", "missing field `arg` at line 1 column 12"},
      {"{\"arg\":\"x\"}", "missing field `path` at line 1 column 11"},
      {"{}", "missing field `path` at line 1 column 2"},
      {"{\n  \"arg\": \"x\"\n}", "missing field `path` at line 3 column 1"},
      {"{\"path\":\"a\",\"path\" :\"b\"}", "duplicate field `path` at line 1 column 19"},
      {"{\n  \"path\": \"a\",\n  \"path\": \"b\"\n}", "duplicate field `path` at line 3 column 8"},
      {"{\"arg\":\"x\",\"arg\":\"y\",\"path\":\"p\"}", "duplicate field `arg` at line 1 column 16"},
      {"[]", "invalid length 0, expected struct StartParams with 2 elements at line 1 column 2"},
      {"[\"a\"]", "invalid length 1, expected struct StartParams with 2 elements at line 1 column 5"},
      {"[\n  \"a\"\n]", "invalid length 1, expected struct StartParams with 2 elements at line 3 column 1"},
  });
}

TEST(StartParamsTest, RequiresValidUnicodeInReadStrings) {
  expect_rejections({
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"{\"path\":\"\\ud800\\n\"}", "unexpected end of hex escape at line 1 column 17"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"{\"path\":\"\xc3(\",\"arg\":\"b\"}", "invalid unicode code point at line 1 column 12"},
      {"[\"\xed\xa0\x80\",\"b\"]", "invalid unicode code point at line 1 column 6"},
      {"{\"\xff\":1}", "invalid unicode code point at line 1 column 4"},
      {"{\"path\":\"a\\u00e9\xc3\"}", "invalid unicode code point at line 1 column 18"},
  });
}

// A bad \u escape is reported just past its first byte that is not a hex digit.
TEST(StartParamsTest, ReportsABadHexEscapeAtItsFirstNonHexByte) {
  expect_rejections({
      {"\"ab\\uZZZZcd\"", "invalid escape at line 1 column 6"},
      {"\"\\u1Zzz\"", "invalid escape at line 1 column 5"},
      {"\"ab\\uD800\\uDCZZcd\"", "invalid escape at line 1 column 14"},
      {"[\"\\u12\",\"b\"]", "invalid escape at line 1 column 7"},
      {"{\"ab\\uZZZZcd\":1}", "invalid escape at line 1 column 7"},
      {"{\"path\":\"ab\\uZZZZcd\"}", "invalid escape at line 1 column 14"},
      {"{\"path\":\"\\u12\",\"arg\":\"\"}", "invalid escape at line 1 column 14"},
      {"{\"x\":\"ab\\uZZZZcd\"}", "invalid escape at line 1 column 11"},
      {"{\"x\":[{\"y\":\"\\u12\"}]}", "invalid escape at line 1 column 17"},
      {"{\"path\":\"\\u12x4\"}", "invalid escape at line 1 column 14"},
  });
}

// What the message shows for a string: unprintable characters as \u{hex}, the rest as they are.
TEST(StartParamsTest, EscapesUnprintableCharactersInDescribedStrings) {
  struct Described {
    std::string_view text;      // the JSON string's content
    std::string_view rendered;  // how the message quotes it
  };
  const Described cases[] = {
      {"\\u0378", "\"\\u{378}\""},                         // unassigned
      {"\\ufdd0", "\"\\u{fdd0}\""},                        // noncharacter
      {"\\ud7ff", "\"\\u{d7ff}\""},                        // unassigned, just below the surrogates
      {"ab\\uD800\\uDC0cd", "\"ab\\u{1000c}d\""},          // unassigned, from a surrogate pair
      {"e\\u0301 e\xcc\x81", "\"e\\u{301} e\\u{301}\""},   // grapheme extender, escaped and raw
      {"\\u0591", "\"\\u{591}\""},                         // grapheme extender outside the combining blocks
      {"\\udb40\\udd00", "\"\\u{e0100}\""},                // variation selector
      {"a b\\u2009\\u3000", "\"a b\\u{2009}\\u{3000}\""},  // spaces other than U+0020
      {"\\u2028\\u2029", "\"\\u{2028}\\u{2029}\""},        // line and paragraph separators
      {"\\u200d\\ufeff\\u00ad", "\"\\u{200d}\\u{feff}\\u{ad}\""},                   // format characters
      {"\\ue000\\udbff\\udfff", "\"\\u{e000}\\u{10ffff}\""},                        // private use
      {"\\u0cf3\\ud838\\udc30\\ud884\\udf50", "\"\\u{cf3}\\u{1e030}\\u{31350}\""},  // assigned after 14.0
      {"\\u0000\\u001f\\u007f\\u0085", "\"\\0\\u{1f}\\u{7f}\\u{85}\""},             // controls
      {"\\t\\r\\n\\\"\\\\\\/", "\"\\t\\r\\n\\\"\\\\/\""},                           // short escapes
      {"A\xc3\xa9\\ufffd\\ud83d\\ude00\\ud83c\\udffb\\u4e00",
       "\"A\xc3\xa9\xef\xbf\xbd\xf0\x9f\x98\x80\xf0\x9f\x8f\xbb\xe4\xb8\x80\""},  // printable
  };
  for (const auto& [text, rendered] : cases) {
    const std::string body = "\"" + std::string(text) + "\"";
    SCOPED_TRACE(testing::Message() << "body: " << body);
    const auto parsed = parse_start_params(body);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), "invalid type: string " + std::string(rendered) +
                                  ", expected struct StartParams at line 1 column " +
                                  std::to_string(body.size()));
  }
}

// A skipper that recursed would overflow the stack long before this depth.
TEST(StartParamsTest, SkipsDeeplyNestedUnknownMembers) {
  constexpr std::size_t DEPTH = 100'000;
  const std::string nested = std::string(DEPTH, '[') + "{\"k\":" + std::string(DEPTH, '[') +
                             std::string(DEPTH, ']') + "}" + std::string(DEPTH, ']');
  const auto parsed = parse_start_params("{\"x\":" + nested + ",\"path\":\"p\",\"arg\":\"a\"}");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(parsed->path, "p");
  EXPECT_EQ(parsed->arg, "a");

  const auto unclosed = parse_start_params("{\"x\":" + std::string(DEPTH, '['));
  ASSERT_FALSE(unclosed.has_value());
  EXPECT_EQ(unclosed.error(), "EOF while parsing a list at line 1 column " + std::to_string(5 + DEPTH));
}

}  // namespace
}  // namespace morvane::hub
