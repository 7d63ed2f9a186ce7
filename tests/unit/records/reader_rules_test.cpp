// The general rules of the record reader: forms, presence, literal kinds and ranges, syntax,
// positions, nesting limit and error wording.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

#include "records/records.hpp"

namespace {

using records::read_text;
using records::read_value;

struct ErrorCase {
  const char* name;
  std::string input;
  std::string error;  // exact expected text
};

TEST(RecordReader, SettingsErrorsNameTheirKindAndPosition) {
  const std::vector<ErrorCase> cases = {
      {"missing required key", R"({"model_path":"m","language":"en"})", "missing field `threads` at line 1 column 34"},
      {"key given twice", R"({"model_path":"m","model_path":"n","language":"en","threads":1})",
       "duplicate field `model_path` at line 1 column 31"},
      {"u8 too large", R"({"model_path":"m","language":"en","threads":300})",
       "invalid value: integer `300`, expected u8 at line 1 column 47"},
      {"u8 negative", R"({"model_path":"m","language":"en","threads":-1})",
       "invalid value: integer `-1`, expected u8 at line 1 column 46"},
      {"whole fraction for an integer", R"({"model_path":"m","language":"en","threads":4.0})",
       "invalid type: floating point `4.0`, expected u8 at line 1 column 47"},
      {"exponent for an integer", R"({"model_path":"m","language":"en","threads":4e0})",
       "invalid type: floating point `4e0`, expected u8 at line 1 column 47"},
      {"null for a defaulted field", R"({"model_path":"m","language":"en","threads":4,"hotkey":null})",
       "invalid type: null, expected a string at line 1 column 59"},
      {"string value never quoted", R"({"model_path":"m","language":"en","threads":"sk-secret"})",
       "invalid type: string, expected u8 at line 1 column 55"},
      {"boolean for a string", R"({"model_path":true,"language":"en","threads":4})",
       "invalid type: boolean `true`, expected a string at line 1 column 18"},
      {"wrong kind for the record", R"("settings")", "invalid type: string, expected struct Settings at line 1 column 10"},
      {"array form too short", R"(["m","en",4])",
       "invalid length 3, expected struct Settings with 11 elements at line 1 column 12"},
      {"array form too long",
       R"(["m","en",4,null,true,true,"h",null,"none",true,null,1])",
       "invalid length 12, expected struct Settings with 11 elements at line 1 column 55"},
      {"case differs: key skipped", R"({"MODEL_PATH":"m","language":"en","threads":4})",
       "missing field `model_path` at line 1 column 46"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_text<Settings>(c.input);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(RecordReader, ErrorsNeverQuoteStringValues) {
  const std::string secret = "sk-live-0123456789";
  const std::vector<std::string> inputs = {
      R"({"access_token":"sk-live-0123456789","refresh_token":5,"expires_in":1,"user":{}})",
      R"(["sk-live-0123456789"])",
      R"({"refresh_token":"a","email":"b","verified_at":"sk-live-0123456789"})",
  };
  for (const auto& in : inputs) {
    auto a = read_text<TokenResponse>(in);
    auto b = read_text<StoredSession>(in);
    ASSERT_FALSE(a && b);
    if (!a) {
      EXPECT_EQ(a.error().find(secret), std::string::npos) << a.error();
    }
    if (!b) {
      EXPECT_EQ(b.error().find(secret), std::string::npos) << b.error();
    }
  }
  auto page = read_value<PhoneSettingsPage>(nlohmann::json("sk-live-0123456789"));
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().find(secret), std::string::npos);
  auto when = read_text<HistoryEntry>(R"({"id":"a","text":"b","created_at":"sk-live-0123456789","duration_ms":1})");
  ASSERT_FALSE(when);
  EXPECT_EQ(when.error().find(secret), std::string::npos);
}

TEST(RecordReader, IntegerWidthsAndLiteralKinds) {
  struct Case {
    const char* input;
    bool ok;
  };
  // u32 (start_ms of a word): bounds, big literals, fractions.
  const std::vector<Case> u32_cases = {
      {"4294967295", true}, {"4294967296", false}, {"0", true}, {"-0", true}, {"-1", false},
      {"1.5", false},       {"1e3", false},       {"18446744073709551616", false}, {"00", false},
  };
  for (const auto& c : u32_cases) {
    SCOPED_TRACE(c.input);
    auto r = read_text<std::uint32_t>(c.input);
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error());
  }
  EXPECT_EQ(*read_text<std::uint64_t>("18446744073709551615"), 18446744073709551615ull);
  EXPECT_EQ(read_text<std::uint64_t>("18446744073709551616").error(),
            "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 20");
  EXPECT_EQ(*read_text<std::int64_t>("-9223372036854775808"), INT64_MIN);
  EXPECT_FALSE(read_text<std::int64_t>("-9223372036854775809"));
  EXPECT_FALSE(read_text<std::int64_t>("9223372036854775808"));
  EXPECT_EQ(*read_text<std::int8_t>("-128"), -128);
  EXPECT_FALSE(read_text<std::int8_t>("128"));
  EXPECT_EQ(*read_text<std::uint16_t>("65535"), 65535);
  EXPECT_EQ(read_text<std::uint16_t>("65536").error(), "invalid value: integer `65536`, expected u16 at line 1 column 5");
  EXPECT_EQ(read_text<std::int32_t>("\"5\"").error(), "invalid type: string, expected i32 at line 1 column 3");
}

TEST(RecordReader, FloatsTakeAnyNumberInsideTheirRange) {
  EXPECT_EQ(*read_text<float>("3"), 3.0f);
  EXPECT_EQ(*read_text<float>("0.1"), 0.1f);
  EXPECT_EQ(*read_text<float>("-2.5e-3"), -2.5e-3f);
  EXPECT_EQ(*read_text<float>("1e-60"), 0.0f);  // too small reads as zero
  EXPECT_EQ(*read_text<double>("1e308"), 1e308);
  EXPECT_EQ(read_text<float>("1e39").error(), "invalid value: floating point `1e39`, expected f32 at line 1 column 4");
  EXPECT_EQ(read_text<double>("-1e400").error(), "invalid value: floating point `-1e400`, expected f64 at line 1 column 6");
  EXPECT_EQ(read_text<float>("null").error(), "invalid type: null, expected f32 at line 1 column 4");
  // A parsed value holds a double; the f32 range check still applies.
  EXPECT_FALSE(read_value<float>(nlohmann::json(1e39)));
  EXPECT_EQ(*read_value<float>(nlohmann::json(7)), 7.0f);
}

// Every float literal reads as the nearest float, whether it is the writer's text of a recorded peak or a
// text close to one (longer, shorter, one digit off).
TEST(RecordReader, FloatsNearRecordedPeaksReadAsTheNearestFloat) {
  auto nearest = [](const std::string& text) {
    float v = 0;
    std::from_chars(text.data(), text.data() + text.size(), v);
    return v;
  };
  for (int k = 1; k < 32767; ++k) {
    const float peak = static_cast<float>(k) / 32767.0f;
    char buf[32];
    const std::string text(buf, std::to_chars(buf, buf + sizeof buf, peak).ptr);
    ASSERT_EQ(read_text<float>(text).value_or(-1.0f), peak) << text;
    std::string last_up = text, shorter = text.substr(0, std::max<std::size_t>(3, text.size() - 1));
    last_up.back() = last_up.back() == '9' ? '0' : static_cast<char>(last_up.back() + 1);
    for (const std::string& near : {text + "0", text + "7", last_up, shorter, "-" + text}) {
      auto read = read_text<float>(near);
      ASSERT_TRUE(read) << near;
      ASSERT_EQ(*read, nearest(near)) << near;
    }
  }
}

TEST(RecordReader, SyntaxErrorsAndPositions) {
  enum class As { list, string, boolean, null, integer };
  struct Case {
    const char* name;
    As as;
    std::string input;
    std::string error;
  };
  auto error_of = [](As as, const std::string& in) -> std::string {
    auto pick = [](auto r) { return r ? std::string("(read)") : r.error(); };
    switch (as) {
      case As::list: return pick(read_text<std::vector<int>>(in));
      case As::string: return pick(read_text<std::string>(in));
      case As::boolean: return pick(read_text<bool>(in));
      case As::null: return pick(read_text<std::nullptr_t>(in));
      case As::integer: return pick(read_text<int>(in));
    }
    return {};
  };
  const std::vector<Case> cases = {
      {"empty", As::integer, "", "EOF while parsing a value at line 1 column 0"},
      {"only white space", As::integer, " \n ", "EOF while parsing a value at line 2 column 1"},
      {"trailing characters", As::boolean, "true x", "trailing characters at line 1 column 6"},
      {"two values", As::list, "[] []", "trailing characters at line 1 column 4"},
      {"cut literal", As::null, "nul", "EOF while parsing a value at line 1 column 3"},
      {"bad literal", As::null, "nulx", "expected ident at line 1 column 4"},
      {"trailing comma", As::list, "[1,]", "trailing comma at line 1 column 4"},
      {"missing comma", As::list, "[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"unterminated list", As::list, "[1", "EOF while parsing a list at line 1 column 2"},
      {"not a value", As::list, "[1,?]", "expected value at line 1 column 4"},
      {"control character", As::string, "\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"unterminated string", As::string, "\"abc", "EOF while parsing a string at line 1 column 4"},
      {"invalid escape", As::string, R"("\x")", "invalid escape at line 1 column 3"},
      {"bad hex escape", As::string, R"("\u12g4")", "invalid escape at line 1 column 6"},
      {"lone leading surrogate", As::string, R"("\ud800x")", "lone leading surrogate in hex escape at line 1 column 7"},
      {"lone trailing surrogate", As::string, R"("\udc00")", "lone trailing surrogate in hex escape at line 1 column 7"},
      {"invalid UTF-8", As::string, "\"a\xff\"", "invalid UTF-8 in string at line 1 column 3"},
      {"leading zero", As::integer, "01", "invalid number at line 1 column 2"},
      {"bare minus", As::integer, "-x", "invalid number at line 1 column 2"},
      {"fraction without digits", As::integer, "1.e3", "invalid number at line 1 column 3"},
      {"error on a later line", As::list, "[\n  1,\n  x]", "expected value at line 3 column 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(c.as, c.input), c.error);
  }
  // Objects: key and colon rules.
  EXPECT_EQ(read_text<MicStatus>("{a:1}").error(), "key must be a string at line 1 column 2");
  EXPECT_EQ(read_text<MicStatus>("{\"a\" 1}").error(), "expected `:` at line 1 column 6");
  EXPECT_EQ(read_text<MicStatus>("{\"granted\":true,}").error(), "trailing comma at line 1 column 17");
  EXPECT_EQ(read_text<MicStatus>("{\"granted\":true").error(), "EOF while parsing an object at line 1 column 15");
}

TEST(RecordReader, UnicodeEscapesAndWhiteSpace) {
  EXPECT_EQ(*read_text<std::string>(R"( "a\u00e9\ud83d\ude00\n\/" )"), "a\xC3\xA9\xF0\x9F\x98\x80\n/");
  EXPECT_EQ(*read_text<std::string>("\"\xE2\x82\xAC\""), "\xE2\x82\xAC");
  EXPECT_FALSE(read_text<std::string>("\"\xED\xA0\x80\""));  // an encoded surrogate
  EXPECT_FALSE(read_text<std::string>("\"\xC0\xAF\""));      // an overlong form
  EXPECT_EQ(*read_text<bool>("\r\n\t true \n"), true);
}

TEST(RecordReader, NestingIsLimitedTo128Levels) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // An unknown key may hold anything up to the limit; the record itself is one level.
  std::string ok = R"({"error_code":null,"x":)" + nested(127) + "}";
  EXPECT_TRUE(read_text<ErrorResponse>(ok)) << read_text<ErrorResponse>(ok).error();
  std::string deep = R"({"error_code":null,"x":)" + nested(128) + "}";
  auto r = read_text<ErrorResponse>(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "recursion limit exceeded at line 1 column 151");
  // A hostile reply far beyond the limit fails the same way instead of exhausting the stack.
  EXPECT_FALSE(read_text<GroqVerboseResponse>(std::string(1'000'000, '[')));
  EXPECT_FALSE(read_text<GroqVerboseResponse>(R"({"x":)" + std::string(1'000'000, '{')));
}

TEST(RecordReader, UnknownKeysAreSkippedWithWhateverTheyHold) {
  auto r = read_text<MicStatus>(
      R"({"x":{"a":[1,2,{"b":null}],"c":"\u0041"},"granted":true,"y":-1.5e3,"checked":false,"z":[]})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->granted);
  EXPECT_FALSE(r->checked);
  // Skipped values must still be valid JSON.
  EXPECT_FALSE(read_text<MicStatus>(R"({"x":[1,],"granted":true,"checked":false})"));
}

TEST(RecordReader, ParsedValuesFollowTheSameRulesWithoutPositions) {
  using nlohmann::json;
  auto twelve = json::array({"m", "en", 4, nullptr, true, true, "h", nullptr, "none", true, nullptr, 1});
  EXPECT_EQ(read_value<Settings>(twelve).error(), "invalid length 12, expected struct Settings with 11 elements");
  EXPECT_EQ(read_value<Settings>(json("x")).error(), "invalid type: string, expected struct Settings");
  EXPECT_EQ(read_value<Settings>(json::object({{"model_path", "m"}, {"language", "en"}, {"threads", 4.0}})).error(),
            "invalid type: floating point `4.0`, expected u8");
  EXPECT_EQ(read_value<Settings>(json::object({{"model_path", "m"}, {"language", "en"}, {"threads", -3}})).error(),
            "invalid value: integer `-3`, expected u8");
  EXPECT_EQ(read_value<std::string>(json(5)).error(), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(read_value<std::string>(json(nullptr)).error(), "invalid type: null, expected a string");
  EXPECT_EQ(*read_value<std::optional<std::vector<float>>>(json(nullptr)), std::nullopt);
  EXPECT_EQ(*read_value<std::optional<std::vector<float>>>(json::array({0.5, 1})), (std::vector<float>{0.5f, 1.0f}));
  EXPECT_EQ(read_value<std::vector<float>>(json::array({0.5, nullptr})).error(), "invalid type: null, expected f32");
}

// Command arguments are parsed by parse_json; an integer literal beyond 64 bits keeps its digits, so that
// the reader's error names the number and the width as it does for text.
TEST(RecordReader, ParsedIntegersBeyondSixtyFourBitsAreNamedAsWritten) {
  struct Case {
    const char* literal;
    const char* width;
    std::expected<std::string, std::string> (*read)(const nlohmann::json&);
  };
  auto u64 = [](const nlohmann::json& v) -> std::expected<std::string, std::string> {
    auto r = read_value<std::uint64_t>(v);
    if (!r) return std::unexpected(r.error());
    return std::to_string(*r);
  };
  auto u8 = [](const nlohmann::json& v) -> std::expected<std::string, std::string> {
    auto r = read_value<std::uint8_t>(v);
    if (!r) return std::unexpected(r.error());
    return std::to_string(*r);
  };
  auto i64 = [](const nlohmann::json& v) -> std::expected<std::string, std::string> {
    auto r = read_value<std::int64_t>(v);
    if (!r) return std::unexpected(r.error());
    return std::to_string(*r);
  };
  const Case cases[] = {
      {"18446744073709551616", "u64", u64},
      {"340282366920938463463374607431768211456", "u8", u8},
      {"-9223372036854775809", "i64", i64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.literal);
    auto parsed = records::parse_json(std::string(R"({"n":)") + c.literal + "}", 128);
    ASSERT_TRUE(parsed);
    auto r = c.read((*parsed)["n"]);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::string("invalid value: integer `") + c.literal + "`, expected " + c.width);
  }
  // Everything else reads as the plain parser gives it.
  auto plain = records::parse_json(R"({"a":18446744073709551615,"b":-5,"c":1e20,"d":1.5,"a":7})", 128);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, nlohmann::json::parse(R"({"a":7,"b":-5,"c":1e20,"d":1.5})"));
  EXPECT_EQ(read_value<std::uint64_t>((*plain)["c"]).error(), "invalid type: floating point `1e+20`, expected u64");
  EXPECT_EQ(*read_value<std::uint64_t>(*records::parse_json("18446744073709551615", 128)), 18446744073709551615ull);

  EXPECT_EQ(records::parse_json("{\"a\":", 128).error(), records::JsonParseError::invalid);
  const std::string deep = std::string(129, '[') + "1" + std::string(129, ']');
  EXPECT_EQ(records::parse_json(deep, 128).error(), records::JsonParseError::too_deep);
  const std::string fine = std::string(128, '[') + "1" + std::string(128, ']');
  EXPECT_TRUE(records::parse_json(fine, 128));
}

TEST(RecordReader, EnumerationsTakeTheirNames) {
  using nlohmann::json;
  EXPECT_EQ(*read_value<PhoneSettingsPage>(json("app_info")), PhoneSettingsPage::app_info);
  EXPECT_EQ(*read_value<PhoneSettingsPage>(json::object({{"shortcuts_app", nullptr}})), PhoneSettingsPage::shortcuts_app);
  EXPECT_EQ(read_value<PhoneSettingsPage>(json("Accessibility")).error(),
            "unknown variant, expected one of `accessibility`, `app_info`, `shortcuts_app`");
  EXPECT_FALSE(read_value<PhoneSettingsPage>(json::object()));
  EXPECT_FALSE(read_value<PhoneSettingsPage>(json::object({{"accessibility", nullptr}, {"app_info", nullptr}})));
  EXPECT_EQ(read_value<PhoneSettingsPage>(json(1)).error(),
            "invalid type: integer `1`, expected one of `accessibility`, `app_info`, `shortcuts_app`");
  EXPECT_EQ(*read_value<SignInProvider>(json("apple")), SignInProvider::apple);
  EXPECT_EQ(read_value<SignInProvider>(json("github")).error(), "unknown variant, expected `google` or `apple`");
  EXPECT_EQ(*read_value<InstallTarget>(json("whisper_cpp")), InstallTarget::whisper_cpp);
  EXPECT_FALSE(read_value<InstallTarget>(json("brew")));
  EXPECT_EQ(records::write(YoutubeStage::transcribing), "\"transcribing\"");
  EXPECT_EQ(records::write(SignInProvider::google), "\"google\"");
}

TEST(RecordReader, ReadsNullReplies) {
  EXPECT_TRUE(read_text<std::nullptr_t>(" null "));
  EXPECT_EQ(read_text<std::nullptr_t>("0").error(), "invalid type: integer `0`, expected null at line 1 column 1");
  EXPECT_EQ(records::write(nullptr), "null");
}

}  // namespace
