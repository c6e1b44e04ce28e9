#include "libs/lib_json_utils/json_cpp_parser.h"

#include <exception>
#include <iterator>
#include <memory>
#include <string>

namespace JsonUtils {

namespace {

void strict_settings(Json::CharReaderBuilder& builder) {
    builder["failIfExtra"] = true;
    builder["rejectDupKeys"] = true;
}

std::string write_with(const Json::StreamWriterBuilder& builder, const Json::Value& value) {
    try {
        return Json::writeString(builder, value);
    } catch (...) {
        return std::string();
    }
}

}  // namespace

bool JsonCppParser::JsonParse(const std::string& text, Json::Value& out) {
    return JsonParse(text, out, nullptr);
}

bool JsonCppParser::JsonParse(const std::string& text, Json::Value& out, std::string* error) {
    std::string errors;
    bool ok = false;
    // jsoncpp's reader takes a NUL byte for the end of the text and would
    // accept whatever follows it; a NUL has no place anywhere in JSON text.
    if (const size_t nul = text.find('\0'); nul != std::string::npos) {
        errors = "a NUL byte at offset " + std::to_string(nul);
    } else {
        // jsoncpp throws on some inputs (nesting deeper than its stack
        // limit) and on exhausted memory; either is a document we could not
        // read.
        try {
            Json::CharReaderBuilder builder;
            strict_settings(builder);
            std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
            Json::Value root;
            const char* begin = text.data();
            ok = reader->parse(begin, begin + text.size(), &root, &errors);
            if (ok) {
                out.swap(root);
            }
        } catch (const std::exception& e) {
            ok = false;
            errors = e.what();
        } catch (...) {
            ok = false;
            errors = "the reader gave up";
        }
    }
    if (error != nullptr) {
        error->clear();
        if (!ok) {
            error->swap(errors);
        }
    }
    return ok;
}

bool JsonCppParser::JsonParse(std::istream& in, Json::Value& out) {
    // What jsoncpp's stream parsing does: the whole stream, then one parse.
    std::string text;
    try {
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (...) {
        return false;
    }
    return JsonParse(text, out);
}

std::string JsonCppParser::JsonWrite(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    // Without line breaks a '//' comment the reader kept would run to the end.
    builder["commentStyle"] = "None";
    return write_with(builder, value);
}

std::string JsonCppParser::JsonWriteStyle(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["commentStyle"] = "All";
    builder["indentation"] = "\t";
    return write_with(builder, value);
}

bool JsonCppParser::JsonArrayToVector(const Json::Value& value, std::vector<std::string>& out) {
    if (!value.isArray()) {
        return false;
    }
    // Checked before converting: asString() of an object or array throws.
    for (const Json::Value& element : value) {
        if (element.isObject() || element.isArray()) {
            return false;
        }
    }
    try {
        std::vector<std::string> texts;
        texts.reserve(value.size());
        for (const Json::Value& element : value) {
            texts.push_back(element.asString());
        }
        out.insert(out.end(), std::make_move_iterator(texts.begin()),
                   std::make_move_iterator(texts.end()));
        return true;
    } catch (...) {
        return false;
    }
}

bool JsonCppParser::VectorToJsonArray(const std::vector<std::string>& list, Json::Value& out) {
    try {
        Json::Value array(Json::arrayValue);
        for (const std::string& text : list) {
            array.append(Json::Value(text));
        }
        out.swap(array);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace JsonUtils
