/*
 * Exercises JsonCppParser with literal documents whose results can be read off the test itself.
 * Parsing is tried from a string and from a stream, including input that must be refused without
 * touching the output. The writer tests compare exact text and then feed compact output back
 * through the strict reader, and the last tests cover the conversions between JSON arrays and
 * lists of strings.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "libs/lib_json_utils/json_cpp_parser.h"

namespace {

using JsonUtils::JsonCppParser;

// The last text is 12 characters long: 7 of valid JSON, the NUL, then 4 of junk. The explicit
// length is needed because a plain literal would stop at the NUL and pass as valid.
TEST(JsonParse, IsStrictAboutExtraTextAndRepeatedMembers) {
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {"{\"a\":1}", true},
        {"{\"a\":1}\n", true},
        {"  [1, 2]\t", true},
        {"{\"a\":1} x", false},
        {"{\"a\":1}{}", false},
        {"{\"a\":1,\"a\":2}", false},
        {"{\"a\":{\"b\":1,\"b\":1}}", false},
        {"", false},
        {"{\"a\":", false},
        {"{'a':1}", false},
        {std::string("{\"a\":1}\0junk", 12), false},  // the whole string counts, NUL and all
    };
    for (const Case& c : cases) {
        Json::Value v;
        EXPECT_EQ(JsonCppParser::JsonParse(c.text, v), c.ok) << c.text;
        // The stream overload collects the whole stream into a string first, so it must agree with
        // the string overload on each text.
        std::istringstream in(c.text);
        Json::Value w;
        EXPECT_EQ(JsonCppParser::JsonParse(in, w), c.ok) << "stream: " << c.text;
    }
}

TEST(JsonParse, ReadsTheValueAndLeavesTheOutputAloneOnFailure) {
    Json::Value v;
    ASSERT_TRUE(JsonCppParser::JsonParse("{\"id\":7,\"name\":\"vek\"}", v));
    EXPECT_EQ(v["id"].asInt(), 7);
    EXPECT_EQ(v["name"].asString(), "vek");

    EXPECT_FALSE(JsonCppParser::JsonParse("{\"id\":8,\"id\":9}", v));
    // Still 7, because the parser fills a local value and swaps it into the output only on
    // success.
    EXPECT_EQ(v["id"].asInt(), 7);
}

TEST(JsonParse, DeepNestingFailsWithoutThrowing) {
    // Beyond the reader's stack limit jsoncpp throws; that must stay inside.
    std::string deep(5000, '[');
    // The brackets balance, so depth is the one reason left to refuse the text; jsoncpp's default
    // limit is 1000 levels.
    deep += std::string(5000, ']');
    Json::Value v;
    EXPECT_FALSE(JsonCppParser::JsonParse(deep, v));
    std::istringstream in(deep);
    EXPECT_FALSE(JsonCppParser::JsonParse(in, v));
}

TEST(JsonWrite, CompactAndReadableForms) {
    Json::Value v(Json::objectValue);
    v["a"] = 1;
    v["b"] = "x";
    EXPECT_EQ(JsonCppParser::JsonWrite(v), "{\"a\":1,\"b\":\"x\"}");
    EXPECT_EQ(JsonCppParser::JsonWriteStyle(v), "{\n\t\"a\" : 1,\n\t\"b\" : \"x\"\n}");

    Json::Value nested(Json::objectValue);
    nested["list"].append(1);
    nested["list"].append("two");
    EXPECT_EQ(JsonCppParser::JsonWrite(nested), "{\"list\":[1,\"two\"]}");
}

// The reader keeps comments; on one line a '//' comment would swallow the
// rest of the text, so the compact form carries none and still reads back.
TEST(JsonWrite, CompactTextOfACommentedDocumentLeavesTheCommentsOutAndReadsBack) {
    Json::Value v;
    ASSERT_TRUE(JsonCppParser::JsonParse(
        "{\n  // the rate\n  \"a\": 1, // kept\n  \"b\": [2] /* end */\n}", v));
    const std::string compact = JsonCppParser::JsonWrite(v);
    EXPECT_EQ(compact, "{\"a\":1,\"b\":[2]}");
    Json::Value back;
    ASSERT_TRUE(JsonCppParser::JsonParse(compact, back));
    // jsoncpp compares values without their comments, so v, which still carries them, equals the
    // comment-free copy.
    EXPECT_EQ(back, v);
    EXPECT_NE(JsonCppParser::JsonWriteStyle(v).find("// the rate"), std::string::npos);
}

TEST(JsonWrite, RoundTripsThroughTheStrictReader) {
    Json::Value v(Json::objectValue);
    v["text"] = "quote \" and \\ and \n";
    // -12.5 is exact in binary, so rounding cannot upset the comparison.
    v["n"] = -12.5;
    Json::Value back;
    ASSERT_TRUE(JsonCppParser::JsonParse(JsonCppParser::JsonWrite(v), back));
    EXPECT_EQ(back, v);
}

TEST(JsonArrayToVector, AppendsEveryScalarAsText) {
    Json::Value v;
    ASSERT_TRUE(JsonCppParser::JsonParse("[\"p\",\"q\",3,true,null]", v));
    std::vector<std::string> out{"keep"};
    EXPECT_TRUE(JsonCppParser::JsonArrayToVector(v, out));
    // The old entry stays in front, and null turns into an empty string rather than being skipped.
    EXPECT_EQ(out, (std::vector<std::string>{"keep", "p", "q", "3", "true", ""}));

    std::vector<std::string> none;
    EXPECT_TRUE(JsonCppParser::JsonArrayToVector(Json::Value(Json::arrayValue), none));
    EXPECT_TRUE(none.empty());
}

TEST(JsonArrayToVector, RefusesNonArraysAndNestedValuesAndLeavesTheListAlone) {
    // In the last two inputs "p" could be converted, yet it must not reach the list when a nested
    // value follows.
    const char* inputs[] = {"5", "\"s\"", "{\"a\":1}", "[\"p\",{\"a\":1}]", "[\"p\",[1]]"};
    for (const char* text : inputs) {
        Json::Value v;
        ASSERT_TRUE(JsonCppParser::JsonParse(text, v)) << text;
        std::vector<std::string> out{"keep"};
        EXPECT_FALSE(JsonCppParser::JsonArrayToVector(v, out)) << text;
        EXPECT_EQ(out, std::vector<std::string>{"keep"}) << text;
    }
}

TEST(VectorToJsonArray, ReplacesWhateverWasThere) {
    Json::Value v(Json::objectValue);
    v["old"] = 1;
    EXPECT_TRUE(JsonCppParser::VectorToJsonArray({"a", "b"}, v));
    EXPECT_EQ(JsonCppParser::JsonWrite(v), "[\"a\",\"b\"]");
    EXPECT_TRUE(JsonCppParser::VectorToJsonArray({}, v));
    // Size 0 alone would not prove this, since a null value also has size 0.
    EXPECT_TRUE(v.isArray());
    EXPECT_EQ(v.size(), 0u);
}

}  // namespace
