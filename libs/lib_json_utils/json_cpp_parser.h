// How the system reads and writes JSON with jsoncpp, fixed once: a strict
// reader (nothing after the document, no repeated member names; comments
// kept), a compact writer for messages, a tab-indented writer for people,
// and conversions between JSON arrays and lists of strings.
//
// No state is shared: every call builds its own reader or writer, so any
// thread may call any function. Nothing here lets a jsoncpp exception out:
// every failure, out of memory included, is a false result (or an empty text
// from the writers).
#pragma once

#include <istream>
#include <string>
#include <vector>

#include <json/json.h>

namespace JsonUtils {

class JsonCppParser {
  public:
    JsonCppParser() = delete;

    // Reads exactly the characters of text (its length, not a terminator).
    // On failure out is left as it was; the reader's error text is not kept.
    static bool JsonParse(const std::string& text, Json::Value& out);
    // The same, with the reader's error text in *error on failure (as the
    // reader writes it: lines naming the place, then the fault, and text of
    // the document in it), empty on success.
    static bool JsonParse(const std::string& text, Json::Value& out, std::string* error);
    static bool JsonParse(std::istream& in, Json::Value& out);

    // Compact: no line breaks, no indentation, no comments (a '//' comment
    // would run to the end of the text). Empty only when writing failed.
    static std::string JsonWrite(const Json::Value& value);
    // Readable: one tab per level, comments kept.
    static std::string JsonWriteStyle(const Json::Value& value);

    // False when the value is not an array, or when an element is an object
    // or an array (no text for it); the list is then left as it was.
    // Otherwise appends every element, in order, as its text and returns true.
    static bool JsonArrayToVector(const Json::Value& value, std::vector<std::string>& out);

    // out becomes an array of the strings, in order; false only when memory ran out.
    static bool VectorToJsonArray(const std::vector<std::string>& list, Json::Value& out);
};

}  // namespace JsonUtils
