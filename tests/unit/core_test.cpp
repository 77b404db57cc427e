// The core helpers: status texts, UTF-8, white space, time texts and JSON integers.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "support/temp_dir.hpp"

namespace qm {
namespace {

// ---------------------------------------------------------------- HTTP status texts

TEST(HttpStatusText, EveryRegisteredCodeHasItsPhrase) {
    struct Case {
        long status;
        const char* text;
    } cases[] = {
        {100, "100 Continue"},
        {101, "101 Switching Protocols"},
        {102, "102 Processing"},
        {103, "103 Early Hints"},
        {200, "200 OK"},
        {201, "201 Created"},
        {202, "202 Accepted"},
        {203, "203 Non-Authoritative Information"},
        {204, "204 No Content"},
        {205, "205 Reset Content"},
        {206, "206 Partial Content"},
        {207, "207 Multi-Status"},
        {208, "208 Already Reported"},
        {226, "226 IM Used"},
        {300, "300 Multiple Choices"},
        {301, "301 Moved Permanently"},
        {302, "302 Found"},
        {303, "303 See Other"},
        {304, "304 Not Modified"},
        {305, "305 Use Proxy"},
        {307, "307 Temporary Redirect"},
        {308, "308 Permanent Redirect"},
        {400, "400 Bad Request"},
        {401, "401 Unauthorized"},
        {402, "402 Payment Required"},
        {403, "403 Forbidden"},
        {404, "404 Not Found"},
        {405, "405 Method Not Allowed"},
        {406, "406 Not Acceptable"},
        {407, "407 Proxy Authentication Required"},
        {408, "408 Request Timeout"},
        {409, "409 Conflict"},
        {410, "410 Gone"},
        {411, "411 Length Required"},
        {412, "412 Precondition Failed"},
        {413, "413 Payload Too Large"},
        {414, "414 URI Too Long"},
        {415, "415 Unsupported Media Type"},
        {416, "416 Range Not Satisfiable"},
        {417, "417 Expectation Failed"},
        {418, "418 I'm a teapot"},
        {421, "421 Misdirected Request"},
        {422, "422 Unprocessable Entity"},
        {423, "423 Locked"},
        {424, "424 Failed Dependency"},
        {425, "425 Too Early"},
        {426, "426 Upgrade Required"},
        {428, "428 Precondition Required"},
        {429, "429 Too Many Requests"},
        {431, "431 Request Header Fields Too Large"},
        {451, "451 Unavailable For Legal Reasons"},
        {500, "500 Internal Server Error"},
        {501, "501 Not Implemented"},
        {502, "502 Bad Gateway"},
        {503, "503 Service Unavailable"},
        {504, "504 Gateway Timeout"},
        {505, "505 HTTP Version Not Supported"},
        {506, "506 Variant Also Negotiates"},
        {507, "507 Insufficient Storage"},
        {508, "508 Loop Detected"},
        {510, "510 Not Extended"},
        {511, "511 Network Authentication Required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(http_status_text(c.status), c.text);
    }
}

TEST(HttpStatusText, CodesWithoutAPhraseSaySo) {
    // 306 and 509 are reserved or unassigned, 427 and 499 unassigned, 0 is no answer at all.
    for (long status : {0L, 99L, 104L, 199L, 209L, 299L, 306L, 309L, 419L, 420L, 427L, 430L, 450L, 499L,
                        509L, 512L, 599L, 600L, 999L, -1L}) {
        SCOPED_TRACE(status);
        EXPECT_EQ(http_reason_phrase(status), "");
        EXPECT_EQ(http_status_text(status), std::to_string(status) + " <unknown status code>");
    }
}

// ---------------------------------------------------------------- UTF-8

TEST(Utf8, DecodesEachStepWithItsLength) {
    struct Case {
        const char* name;
        std::string bytes;
        char32_t code_point;
        std::size_t length;
        bool valid;
    } cases[] = {
        {"ASCII", "a", U'a', 1, true},
        {"NUL", std::string(1, '\0'), 0, 1, true},
        {"two bytes", "\xC3\xA9", U'\u00E9', 2, true},
        {"three bytes", "\xE2\x82\xAC", U'\u20AC', 3, true},
        {"four bytes", "\xF0\x9F\x98\x80", U'\U0001F600', 4, true},
        {"largest code point", "\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4, true},
        {"a real U+FFFD", "\xEF\xBF\xBD", U'\uFFFD', 3, true},
        {"lone continuation byte", "\x80", U'\uFFFD', 1, false},
        {"overlong two bytes", "\xC0\xAF", U'\uFFFD', 1, false},
        {"overlong three bytes", "\xE0\x80\xAF", U'\uFFFD', 1, false},
        {"surrogate", "\xED\xA0\x80", U'\uFFFD', 1, false},
        {"past U+10FFFF", "\xF4\x90\x80\x80", U'\uFFFD', 1, false},
        {"lead byte F5", "\xF5\x80\x80\x80", U'\uFFFD', 1, false},
        {"truncated three bytes", "\xE3\x80", U'\uFFFD', 2, false},
        {"broken by ASCII", "\xE2\x82z", U'\uFFFD', 2, false},
        {"truncated four bytes", "\xF0\x9F\x98", U'\uFFFD', 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decoded = unicode::decode_utf8(c.bytes, 0);
        EXPECT_EQ(decoded.code_point, c.code_point);
        EXPECT_EQ(decoded.length, c.length);
        EXPECT_EQ(decoded.valid, c.valid);
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    }
}

TEST(Utf8, LossyReplacesEachBrokenSequenceOnce) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"/home/ana/Desktop", "/home/ana/Desktop"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {std::string("a\xFF") + "b", std::string("a\xEF\xBF\xBD") + "b"},
        {"\xE2\x82", "\xEF\xBF\xBD"},  // a cut three-byte sequence: one mark
        {std::string("\xE2\x82") + "x", std::string("\xEF\xBF\xBD") + "x"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong: each byte
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(unicode::utf8_lossy(c.in), c.out);
        EXPECT_TRUE(is_valid_utf8(unicode::utf8_lossy(c.in)));
    }
}

TEST(Utf8, ValidityOfWholeTexts) {
    EXPECT_TRUE(is_valid_utf8(""));
    EXPECT_TRUE(is_valid_utf8("Ana Lima \xE2\x80\x94 caf\xC3\xA9 \xF0\x9F\x98\x80"));
    EXPECT_FALSE(is_valid_utf8("Ana\xFF"));
    EXPECT_FALSE(is_valid_utf8("\xC3"));
}

TEST(Utf8, PrefixEndsBetweenCodePoints) {
    const std::string euro = "\xE2\x82\xAC";
    const std::string grin = "\xF0\x9F\x98\x80";
    struct Case {
        const char* name;
        std::string text;
        std::size_t max_bytes;
        std::string prefix;
    } cases[] = {
        {"shorter than the bound", "abc", 5, "abc"},
        {"as long as the bound", "abcde", 5, "abcde"},
        {"ASCII", "abcdef", 5, "abcde"},
        {"bound zero", "abc", 0, ""},
        {"empty", "", 3, ""},
        {"two bytes cut after the first", "ab\xC3\xA9", 3, "ab"},
        {"two bytes whole", "ab\xC3\xA9x", 4, "ab\xC3\xA9"},
        {"three bytes cut after one", "a" + euro, 2, "a"},
        {"three bytes cut after two", "a" + euro, 3, "a"},
        {"three bytes whole", "a" + euro + "b", 4, "a" + euro},
        {"four bytes cut after one", "a" + grin, 2, "a"},
        {"four bytes cut after two", "a" + grin, 3, "a"},
        {"four bytes cut after three", "a" + grin, 4, "a"},
        {"four bytes whole", "a" + grin + grin, 5, "a" + grin},
        {"a sequence at the very start", grin, 3, ""},
        {"stray continuation bytes", std::string("a") + std::string(8, '\x80'), 6, std::string("a") + std::string(5, '\x80')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(unicode::utf8_prefix(c.text, c.max_bytes), c.prefix);
    }
    // A valid text stays valid at every bound.
    const std::string mixed = "a\xC3\xA9" + euro + grin + "z";
    for (std::size_t bound = 0; bound <= mixed.size() + 1; ++bound) {
        SCOPED_TRACE(bound);
        const auto prefix = unicode::utf8_prefix(mixed, bound);
        EXPECT_TRUE(is_valid_utf8(prefix));
        EXPECT_LE(prefix.size(), bound);
        EXPECT_GT(prefix.size() + 4, std::min(bound, mixed.size()));
    }
}

TEST(Utf8, Latin1BecomesUtf8) {
    EXPECT_EQ(unicode::latin1_to_utf8("caf\xE9"), "caf\xC3\xA9");
    EXPECT_EQ(unicode::latin1_to_utf8("\xFF\x7F"), "\xC3\xBF\x7F");
}

// ---------------------------------------------------------------- white space and case

TEST(UnicodeText, TrimAndSplit) {
    EXPECT_EQ(unicode::trim("\xE3\x80\x80\xC2\xA0 x y \xE2\x80\xA9\r\n"), "x y");
    EXPECT_EQ(unicode::trim("\xC2\xA0\xE2\x80\x80"), "");
    EXPECT_EQ(unicode::trim(" \t\n main \r\n"), "main");
    EXPECT_EQ(unicode::trim("  \n "), "");
    EXPECT_EQ(unicode::trim("\xFF x \xFF"), "\xFF x \xFF");  // ill-formed bytes are not white space
    EXPECT_EQ(unicode::split_whitespace("  a\tb\xE2\x80\x82\xE2\x80\x82" + std::string("c  ")).size(), 3u);
    EXPECT_TRUE(unicode::split_whitespace(" \n ").empty());
    EXPECT_EQ(unicode::lower_for_matching("I'M \xE2\x84\xAA \xC3\x89"), "i'm k \xC3\x89");
    EXPECT_EQ(unicode::upper_for_matching("category: \xC3\x9F"), "CATEGORY: SS");
    EXPECT_EQ(unicode::upper_for_matching("\xE3\x80 x"), "\xE3\x80 X");  // ill-formed bytes pass unchanged
}

// ---------------------------------------------------------------- JSON integers

TEST(ReadInteger, KeepsTheRangeOfItsType) {
    struct Case {
        const char* json_text;
        std::string i32;  // the value, or the error
        std::string u32;
    } cases[] = {
        {"0", "0", "0"},
        {"-5", "-5", "invalid value: integer `-5`, expected u32"},
        {"2147483647", "2147483647", "2147483647"},
        {"2147483648", "invalid value: integer `2147483648`, expected i32", "2147483648"},
        {"-2147483648", "-2147483648", "invalid value: integer `-2147483648`, expected u32"},
        {"-2147483649", "invalid value: integer `-2147483649`, expected i32",
         "invalid value: integer `-2147483649`, expected u32"},
        {"4294967296", "invalid value: integer `4294967296`, expected i32",
         "invalid value: integer `4294967296`, expected u32"},
        {"18446744073709551615", "invalid value: integer `18446744073709551615`, expected i32",
         "invalid value: integer `18446744073709551615`, expected u32"},
        {"1.5", "invalid type: floating point `1.5`, expected i32", "invalid type: floating point `1.5`, expected u32"},
        {"\"7\"", "invalid type: string \"7\", expected i32", "invalid type: string \"7\", expected u32"},
        {"true", "invalid type: boolean `true`, expected i32", "invalid type: boolean `true`, expected u32"},
        {"null", "invalid type: null, expected i32", "invalid type: null, expected u32"},
        {"[1]", "invalid type: sequence, expected i32", "invalid type: sequence, expected u32"},
        {"{}", "invalid type: map, expected i32", "invalid type: map, expected u32"},
    };
    auto shown = [](const auto& result) { return result ? std::to_string(*result) : result.error(); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json_text);
        const json value = json::parse(c.json_text);
        EXPECT_EQ(shown(read_integer<int32_t>(value, "i32")), c.i32);
        EXPECT_EQ(shown(read_integer<uint32_t>(value, "u32")), c.u32);
    }
    EXPECT_EQ(*read_integer<uint64_t>(json::parse("18446744073709551615"), "u64"), UINT64_MAX);
    EXPECT_EQ(read_integer<uint64_t>(json::parse("-1"), "u64").error(), "invalid value: integer `-1`, expected u64");
}

// ---------------------------------------------------------------- JSON fields and parsing

TEST(JsonFields, TextAtFollowsPathsAndAnswersNothingForAnyOtherShape) {
    const json value = json::parse(R"({"id": "u-1", "n": 5, "nil": null, "user": {"meta": {"name": "Ada"}}, "list": [1]})");
    struct Case {
        std::initializer_list<const char*> path;
        std::optional<std::string> text;
    } cases[] = {
        {{"id"}, "u-1"},
        {{"user", "meta", "name"}, "Ada"},
        {{"n"}, std::nullopt},
        {{"nil"}, std::nullopt},
        {{"missing"}, std::nullopt},
        {{"id", "deeper"}, std::nullopt},
        {{"list", "0"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(*c.path.begin());
        EXPECT_EQ(text_at(value, c.path), c.text);
        EXPECT_EQ(text_at(ojson::parse(value.dump()), c.path), c.text);
    }
    EXPECT_EQ(text_at(value, "id"), "u-1");
    EXPECT_EQ(text_at(json::parse("[\"id\"]"), "id"), std::nullopt);
    EXPECT_EQ(value_at(value, {"user", "meta"})->dump(), R"({"name":"Ada"})");
    EXPECT_EQ(value_at(value, {"user", "none"}), nullptr);
}

TEST(JsonFields, OptionalTextOfARecord) {
    const json record = json::parse(R"({"text": "t", "nil": null, "n": 1})");
    std::optional<std::string> out;
    EXPECT_TRUE(read_optional_text(record, "missing", out));
    EXPECT_TRUE(read_optional_text(record, "nil", out));
    EXPECT_EQ(out, std::nullopt);
    EXPECT_TRUE(read_optional_text(record, "text", out));
    EXPECT_EQ(out, "t");
    EXPECT_FALSE(read_optional_text(record, "n", out));
}

TEST(ParseJson, ErrorTextsNeverQuoteABodyButKeepAMessage) {
    struct Case {
        std::string text;
        std::string body_error;
        std::string message_error;
    } cases[] = {
        {"{\"token\": secret}",
         "[json.exception.parse_error.101] parse error at line 1, column 11: syntax error while parsing value - "
         "invalid literal",
         "parse error at line 1, column 11: syntax error while parsing value - invalid literal; last read: "
         "'\"token\": s'"},
        {"", "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - "
             "unexpected end of input; expected '[', '{', or a literal",
         "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', "
         "'{', or a literal"},
        {"\"\xff\"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto body = parse_json(c.text);
        auto message = parse_json<ojson>(c.text, ParseErrorWords::Message);
        ASSERT_FALSE(body);
        ASSERT_FALSE(message);
        EXPECT_TRUE(is_valid_utf8(body.error())) << body.error();
        if (!c.body_error.empty()) {
            EXPECT_EQ(body.error(), c.body_error);
        }
        if (!c.message_error.empty()) {
            EXPECT_EQ(message.error(), c.message_error);
        }
        EXPECT_EQ(body.error().find("secret"), std::string::npos);
    }
    EXPECT_EQ(parse_json<ojson>(R"({"b": 1, "a": 2})")->dump(), R"({"b":1,"a":2})");
}

// ---------------------------------------------------------------- log lines

TEST(Redact, SecretsGoWhereverTheyStandShortOnesOnlyAsWords) {
    const std::string code = "5d0b3a63-0000-4000-8000-000000000000";
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> secrets;
        std::string redacted;
    } cases[] = {
        {"a code in a body", R"({"error":"bad code )" + code + R"("})", {code}, R"({"error":"bad code [redacted]"})"},
        {"twice, and inside a longer run", "x" + code + "y " + code, {code}, "x[redacted]y [redacted]"},
        {"a token and a verifier", "Bearer at-123456789 v=verifier-abcdefgh;", {"at-123456789", "verifier-abcdefgh"}, "Bearer [redacted] v=[redacted];"},
        {"a secret holding the mark", "[redacted]", {"redacted"}, "[[redacted]]"},
        {"empty secrets", "flow_state_not_found", {"", ""}, "flow_state_not_found"},
        {"a one-letter code inside words", "flow_state_not_found", {"a"}, "flow_state_not_found"},
        {"a one-letter code as a word", "code a refused: a", {"a"}, "code [redacted] refused: [redacted]"},
        {"a short code beside an underscore", "bad_b b_bad", {"b"}, "bad_b b_bad"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact(c.text, c.secrets), c.redacted) << c.name;
}

TEST(LogLine, LinesOfParallelWritersStayWhole) {
    constexpr int kWriters = 4;
    constexpr int kLines = 200;
    auto line_of = [](int writer) { return "[Test] writer " + std::to_string(writer) + " " + std::string(300, 'a' + writer); };
    ::testing::internal::CaptureStdout();
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < kLines; ++i) log_line(line_of(w));
        });
    for (auto& writer : writers) writer.join();
    const std::string out = ::testing::internal::GetCapturedStdout();
    std::map<std::string, int> seen;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) ++seen[line];
    ASSERT_EQ(seen.size(), static_cast<size_t>(kWriters)) << out.substr(0, 2000);
    for (int w = 0; w < kWriters; ++w) EXPECT_EQ(seen[line_of(w)], kLines) << w;
    EXPECT_EQ(out.back(), '\n');
}

TEST(LogLine, OptionalTextsAreShownAsSomeOrNone) {
    EXPECT_EQ(some_or_none(std::string("team-1")), "Some(\"team-1\")");
    EXPECT_EQ(some_or_none(std::string()), "Some(\"\")");
    EXPECT_EQ(some_or_none(std::nullopt), "None");
}

}  // namespace
}  // namespace qm
