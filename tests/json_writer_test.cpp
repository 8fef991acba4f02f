// The tools' JSON writer and escaper: each rule's escapes byte by byte,
// the three layouts, nesting, and what is left out past the depth bound.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "vokexport/json_writer.h"

namespace vokexport {
namespace {

// Compares the output of the JSON string escaper and the chained writer with whole expected texts.
// The escape cases run the same bytes under both rules, and the writer tests then build documents
// in a string the caller owns, where the rule holds for the whole writer and the layout is chosen
// anew for each container.
struct EscapeCase {
    // A std::string and not a char pointer, because one case holds a zero byte and needs its
    // length given.
    std::string bytes;
    const char *file;    // under JsonRule::kFile
    const char *script;  // under JsonRule::kScript
};

TEST(JsonString, EscapesUnderEachRule) {
    const EscapeCase cases[] = {
        {"plain text", "\"plain text\"", "\"plain text\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\"", "\"a\\\"b\\\\c\""},
        {"l1\nl2\r\t", "\"l1\\nl2\\r\\t\"", "\"l1\\u000al2\\u000d\\u0009\""},
        {"</script>&", "\"</script>&\"", "\"\\u003c/script\\u003e\\u0026\""},
        {std::string("\x00\x1f\x7f", 3), "\"\\u0000\\u001f\\u007f\"", "\"\\u0000\\u001f\\u007f\""},
        {"\xc3\xa9\xff", "\"\\u00c3\\u00a9\\u00ff\"", "\"\\u00c3\\u00a9\\u00ff\""},
        {"", "\"\"", "\"\""},
    };
    for (const EscapeCase &c : cases) {
        SCOPED_TRACE(c.file);
        std::string f, s;
        Json_String(f, c.bytes, JsonRule::kFile);
        Json_String(s, c.bytes, JsonRule::kScript);
        EXPECT_EQ(f, c.file);
        EXPECT_EQ(s, c.script);
    }
}

// kLines puts each item on its own line, two spaces deeper per level, kInline keeps one line with
// spaces after separators, and the default has no spaces. An empty kLines array stays [].
TEST(JsonWriter, LaysOutEachContainerAsOpened) {
    std::string out;
    JsonWriter w(out, JsonRule::kFile);
    w.Open_Object(JsonLayout::kLines).Key("mode").Uint(1).Key("slot").Null();
    w.Key("list").Open_Array(JsonLayout::kInline).Uint(30).Int(-2).Close_Array();
    w.Key("export").Open_Object(JsonLayout::kLines);
    w.Key("tracks").Open_Array(JsonLayout::kLines);
    w.Open_Object(JsonLayout::kInline)
        .Key("track")
        .Uint(0)
        .Key("file")
        .String("t.h264")
        .Close_Object();
    w.Close_Array();
    w.Key("none").Open_Array(JsonLayout::kLines).Close_Array();
    w.Key("ok").Bool(true).Close_Object();
    // NaN has no JSON number form, so Fixed writes null for it.
    w.Key("c")
        .Open_Object()
        .Key("x")
        .Fixed(1.23456, 2)
        .Key("y")
        .Fixed(std::nan(""), 3)
        .Key("z")
        .Raw("[1]");
    w.Close_Object().Close_Object();
    EXPECT_EQ(out,
              "{\n"
              "  \"mode\": 1,\n"
              "  \"slot\": null,\n"
              "  \"list\": [30, -2],\n"
              "  \"export\": {\n"
              "    \"tracks\": [\n"
              "      {\"track\": 0, \"file\": \"t.h264\"}\n"
              "    ],\n"
              "    \"none\": [],\n"
              "    \"ok\": true\n"
              "  },\n"
              "  \"c\": {\"x\":1.23,\"y\":null,\"z\":[1]}\n"
              "}");
    EXPECT_EQ(w.Depth(), 0u);
    EXPECT_FALSE(w.Overflowed());
}

// No rule is passed, so this also pins the script rule as the default.
TEST(JsonWriter, KeysFollowTheRule) {
    std::string out;
    JsonWriter(out).Open_Object().Key("<k>").String("&").Close_Object();
    EXPECT_EQ(out, "{\"\\u003ck\\u003e\":\"\\u0026\"}");
}

TEST(JsonWriter, LeavesOutWhatNestsTooDeep) {
    std::string out;
    JsonWriter w(out);
    for (size_t i = 0; i < JsonWriter::kMaxDepth + 3; i++) w.Open_Array();
    w.Uint(7);
    for (size_t i = 0; i < JsonWriter::kMaxDepth + 3; i++) w.Close_Array();
    w.Close_Array();  // one too many: nothing to close
    // The flag outlasts the closing of the containers, so it can be asked once the document is
    // done.
    EXPECT_TRUE(w.Overflowed());
    EXPECT_EQ(w.Depth(), 0u);
    EXPECT_EQ(out,
              std::string(JsonWriter::kMaxDepth, '[') + std::string(JsonWriter::kMaxDepth, ']'));
}

}  // namespace
}  // namespace vokexport
