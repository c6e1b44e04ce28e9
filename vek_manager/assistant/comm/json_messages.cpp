/*
 * Turns the driver link's messages into JSON text and back. Writing follows the class chain: each
 * getJsonValue starts from its base's object and adds its own members, and getJsonString makes the
 * text. Reading goes from text through parse_text to a static parseJson, which looks up the
 * operation in a table and passes the value to the parser of that message. A failed parse returns
 * null and appends a text to errors, which may be null. Writers and parsers have to name the same
 * keys, or a message does not survive the way there and back.
 */
#include "vek_manager/assistant/comm/json_messages.h"

#include <new>
#include <utility>

#include "libs/lib_json_utils/json_cpp_parser.h"

namespace Vek::Assistant {

namespace {

// Texts are strung together without a separator, so one failure can leave several in a row.
void append(std::ostream* errors, const std::string& text) {
    if (errors != nullptr) {
        *errors << text;
    }
}

// The member, or null when value is no object or lacks it. jsoncpp's own
// lookups throw on values that are not objects, so nothing else asks them.
const Json::Value* member(const Json::Value& value, const std::string& key) {
    if (!value.isObject()) {
        return nullptr;
    }
    // The pointer aims into value and is good only while value lives unchanged. Unlike operator[]
    // on a non-const value, find adds no null member.
    return value.find(key.data(), key.data() + key.size());
}

enum class Kind { STRING, OBJECT, ARRAY, NUMERIC };

bool is_kind(const Json::Value& value, Kind kind) {
    switch (kind) {
        case Kind::STRING:
            return value.isString();
        case Kind::OBJECT:
            return value.isObject();
        case Kind::ARRAY:
            return value.isArray();
        case Kind::NUMERIC:
            // Integers and reals alike, negative ones too, so whoever needs a range checks it
            // afterwards.
            return value.isNumeric();
    }
    return false;
}

// The tail of an error text, beginning with the quote that closes the key: for "id" and STRING the
// whole reads Invalid msg: Field 'id' is not a string.
const char* kind_text(Kind kind) {
    switch (kind) {
        case Kind::STRING:
            return "' is not a string";
        case Kind::OBJECT:
            return "' is not an object";
        case Kind::ARRAY:
            return "' is not an array";
        case Kind::NUMERIC:
            return "' is not a numeric value";
    }
    return "'";
}

// Stands behind the four kind checks of JsonMessage. A member that is there with the value null
// counts as present but of the wrong kind, so its text says "is not a string" and not "Missing
// field".
bool field_of_kind(const Json::Value& value, const std::string& key, Kind kind,
                   std::ostream* errors) {
    const Json::Value* m = member(value, key);
    if (m == nullptr) {
        append(errors, "Invalid msg: Missing field: " + key);
        return false;
    }
    if (!is_kind(*m, kind)) {
        append(errors, "Invalid msg: Field '" + key + kind_text(kind));
        return false;
    }
    return true;
}

// Members of a device object. An absent member reads as empty, 0 or false; a
// member of the wrong kind fails the parse, with a text in the style of the
// field checks.
template <class T>
bool read_member(const Json::Value& object, const std::string& key, T& out, std::ostream* errors,
                 bool (Json::Value::*isKind)() const, T (Json::Value::*as)() const,
                 const char* kindText) {
    const Json::Value* m = member(object, key);
    if (m == nullptr) {
        out = T();
        return true;
    }
    // The check has to precede the read, because jsoncpp's conversions throw on values they cannot
    // convert. An explicit null fails here, unlike an absent member.
    if (!(m->*isKind)()) {
        append(errors, "Invalid msg: Field '" + key + kindText);
        return false;
    }
    out = (m->*as)();
    return true;
}

bool read_string(const Json::Value& object, const std::string& key, std::string& out,
                 std::ostream* errors) {
    return read_member<std::string>(object, key, out, errors, &Json::Value::isString,
                                    &Json::Value::asString, "' is not a string");
}

// isUInt: an integer, or a real without fraction, within 0 to 2^32 - 1.
bool read_uint(const Json::Value& object, const std::string& key, uint32_t& out,
               std::ostream* errors) {
    // 48000 and 48000.0 pass; 48000.5, -1 and "48000" fail.
    return read_member<uint32_t>(object, key, out, errors, &Json::Value::isUInt,
                                 &Json::Value::asUInt, "' is not an unsigned integer");
}

bool read_bool(const Json::Value& object, const std::string& key, bool& out, std::ostream* errors) {
    // Strict: 1 or "true" in place of true fails.
    return read_member<bool>(object, key, out, errors, &Json::Value::isBool, &Json::Value::asBool,
                             "' is not a boolean");
}

// Fills d in steps and stops at the first bad member, so after false d may be half filled and must
// be dropped. An empty object passes as a device with empty texts, zeros and false.
bool read_device(const Json::Value& element, AudioDeviceDescription& d, std::ostream* errors) {
    if (!element.isObject()) {
        append(errors, "Invalid msg: Field 'devices' holds an element that is not an object");
        return false;
    }
    if (!read_string(element, "name", d.name, errors) ||
        !read_string(element, "uid", d.uid, errors) ||
        !read_uint(element, "sampleRate", d.sampleRate, errors) ||
        !read_uint(element, "numTxChannels", d.numTxChannels, errors) ||
        !read_uint(element, "numRxChannels", d.numRxChannels, errors) ||
        !read_uint(element, "samplesPerBuffer", d.samplesPerBuffer, errors) ||
        !read_uint(element, "latencyMs", d.latencyMs, errors) ||
        !read_bool(element, "isDefault", d.isDefault, errors)) {
        return false;
    }
    // The start indexes are optional: only a number is read, anything else leaves 0.
    auto read_index = [&](const char* key, uint32_t& out) {
        const Json::Value* m = member(element, key);
        // With "2" or null the index keeps its initial value and the device passes; -1 or 1.5 is a
        // number, so it goes on to read_uint and fails the device.
        return m == nullptr || !m->isNumeric() || read_uint(element, key, out, errors);
    };
    return read_index("startTxChannelIndex", d.startTxChannelIndex) &&
           read_index("startRxChannelIndex", d.startRxChannelIndex);
}

// Writes all ten members, also those that are 0 or empty. The keys must stay those that
// read_device reads: an absent member reads back as a default without an error, so a misspelt key
// would lose its value unnoticed.
Json::Value device_value(const AudioDeviceDescription& d) {
    Json::Value v(Json::objectValue);
    v["name"] = d.name;
    v["uid"] = d.uid;
    v["sampleRate"] = Json::UInt(d.sampleRate);
    v["startTxChannelIndex"] = Json::UInt(d.startTxChannelIndex);
    v["numTxChannels"] = Json::UInt(d.numTxChannels);
    v["startRxChannelIndex"] = Json::UInt(d.startRxChannelIndex);
    v["numRxChannels"] = Json::UInt(d.numRxChannels);
    v["samplesPerBuffer"] = Json::UInt(d.samplesPerBuffer);
    v["latencyMs"] = Json::UInt(d.latencyMs);
    v["isDefault"] = d.isDefault;
    return v;
}

template <class Map, class Key>
std::string text_or(const Map& map, const Key& key, const std::string& otherwise) {
    auto it = map.find(key);
    return it != map.end() ? it->second : otherwise;
}

// The parsers below only read values whose kind they have checked; what can
// still throw is memory running out, which is a failed parse like any other.
template <class Result, class Fn>
std::shared_ptr<Result> guarded(std::ostream* errors, Fn&& fn) {
    // Guards nest: the dispatching parseJson runs in one and the message's own parser in another,
    // so a throw in that parser is caught by the inner guard and the outer one just passes the
    // null on.
    try {
        return fn();
    } catch (const std::exception&) {
        append(errors, "Invalid msg: Unable to process");
        return nullptr;
    }
}

// Text to value with the strict reader; the value form does the rest.
template <class Result>
std::shared_ptr<Result> parse_text(const std::string& text, std::ostream* errors,
                                   std::shared_ptr<Result> (*fromValue)(const Json::Value&,
                                                                        std::ostream*)) {
    Json::Value value;
    if (!JsonUtils::JsonCppParser::JsonParse(text, value)) {
        append(errors, "Invalid msg: Unable to parse");
        return nullptr;
    }
    // Valid JSON of the wrong shape, such as [1], gets this far; rejecting it is left to
    // fromValue.
    return fromValue(value, errors);
}

// Response parsers that need an id after the common part.
template <class Response>
std::shared_ptr<JsonResponseMessage> parse_response_with_id(const Json::Value& value,
                                                            std::ostream* errors,
                                                            std::shared_ptr<Response> response) {
    if (!JsonResponseMessage::parseJsonCommon(*response, value, errors)) {
        return nullptr;
    }
    // The common part lets a missing id pass; ECHO, START and STOP responses are refused here
    // instead.
    if (!response->getId().has_value()) {
        append(errors, "Message ID is missing");
        return nullptr;
    }
    return response;
}

}  // namespace

// --- Tables, in the order they are built --------------------------------------------------

const std::map<JsonMessageType, std::string> JsonMessage::mTypeToStringMap = {
    {JsonMessageType::UNKNOWN, "UNKNOWN"},
    {JsonMessageType::REQUEST, "REQUEST"},
    {JsonMessageType::RESPONSE, "RESPONSE"},
};

const std::map<std::string, JsonMessageOperation> JsonMessage::mStringToOperation = {
    {"ECHO", JsonMessageOperation::ECHO},
    {"START", JsonMessageOperation::START},
    {"STOP", JsonMessageOperation::STOP},
};

// A new operation needs a row here, in the table above and in both parser tables: without this one
// the writers put an empty operation, which the parsers reject as unknown.
const std::map<JsonMessageOperation, std::string> JsonMessage::mOperationToStringMap = {
    {JsonMessageOperation::ECHO, "ECHO"},
    {JsonMessageOperation::START, "START"},
    {JsonMessageOperation::STOP, "STOP"},
};

// Keys are compared exactly, so "start" is an unknown operation. Each row must agree with the
// operation that the class passes to its base, or a message would be read back as another kind.
const std::map<std::string, RequestParser> requestParserMap = {
    {"ECHO", &EchoRequestJsonMessage::parseJson},
    {"START", &StartRequestJsonMessage::parseJson},
    {"STOP", &StopRequestJsonMessage::parseJson},
};

// Filled during static initialisation, like the tables above, so nothing may parse or write a
// message from a static initialiser of another source file.
const std::map<std::string, ResponseParser> responseParserMap = {
    {"ECHO", &EchoResponseJsonMessage::parseJson},
    {"START", &StartResponseJsonMessage::parseJson},
    {"STOP", &StopResponseJsonMessage::parseJson},
};

// --- Device lists -------------------------------------------------------------------------

bool operator==(const AudioDeviceDescription& a, const AudioDeviceDescription& b) {
    // The same ten members that device_value writes; one added there belongs here too, or devices
    // that differ in it compare equal.
    return a.name == b.name && a.uid == b.uid && a.sampleRate == b.sampleRate &&
           a.startTxChannelIndex == b.startTxChannelIndex && a.numTxChannels == b.numTxChannels &&
           a.startRxChannelIndex == b.startRxChannelIndex && a.numRxChannels == b.numRxChannels &&
           a.samplesPerBuffer == b.samplesPerBuffer && a.latencyMs == b.latencyMs &&
           a.isDefault == b.isDefault;
}

void StartAudioDevicesRequest::addAudioDeviceDescription(const AudioDeviceDescription& d) {
    mDescriptions.push_back(d);
}

void StopAudioDevicesRequest::addDeviceName(const std::string& name) {
    mDeviceNames.push_back(name);
}

// --- JsonMessage --------------------------------------------------------------------------

Json::Value JsonMessage::getJsonValue() const {
    Json::Value v(Json::objectValue);
    v["type"] = text_or(mTypeToStringMap, mType, std::string());
    return v;
}

std::string JsonMessage::getJsonString() const {
    try {
        // No JSON text is empty, so the empty string can stand for a failed write; the sending
        // side checks for it before it sends.
        return JsonUtils::JsonCppParser::JsonWrite(getJsonValue());
    } catch (const std::exception&) {
        return std::string();
    }
}

bool JsonMessage::fieldExists(const Json::Value& value, const std::string& key,
                              std::ostream* errors) {
    // Only presence counts: a member whose value is null exists.
    if (member(value, key) == nullptr) {
        append(errors, "Invalid msg: Missing field: " + key);
        return false;
    }
    return true;
}

bool JsonMessage::stringFieldExists(const Json::Value& value, const std::string& key,
                                    std::ostream* errors) {
    return field_of_kind(value, key, Kind::STRING, errors);
}

bool JsonMessage::objectFieldExists(const Json::Value& value, const std::string& key,
                                    std::ostream* errors) {
    return field_of_kind(value, key, Kind::OBJECT, errors);
}

bool JsonMessage::arrayFieldExists(const Json::Value& value, const std::string& key,
                                   std::ostream* errors) {
    return field_of_kind(value, key, Kind::ARRAY, errors);
}

bool JsonMessage::numericFieldExists(const Json::Value& value, const std::string& key,
                                     std::ostream* errors) {
    return field_of_kind(value, key, Kind::NUMERIC, errors);
}

std::string JsonMessage::getTypeString(JsonMessageType type) {
    // jsonResponseId compares the type member with this text, so the table's spelling is part of
    // the protocol.
    return text_or(mTypeToStringMap, type, std::string("UNKNOWN"));
}

// --- Requests -----------------------------------------------------------------------------

JsonRequestMessage::JsonRequestMessage(JsonMessageOperation operation, std::string id)
    : JsonMessage(JsonMessageType::REQUEST), mOperation(operation), mId(std::move(id)) {}

Json::Value JsonRequestMessage::getJsonValue() const {
    Json::Value v = JsonMessage::getJsonValue();
    v["operation"] = text_or(mOperationToStringMap, mOperation, std::string());
    v["id"] = mId;
    return v;
}

std::string JsonRequestMessage::getOperationString(JsonMessageOperation operation) {
    return text_or(mOperationToStringMap, operation, std::string("UNKNOWN"));
}

// Chooses by the operation alone: the type member is not read, so a caller that must tell requests
// from responses has to look at it first, as jsonResponseId does for responses.
std::shared_ptr<JsonRequestMessage> JsonRequestMessage::parseJson(const Json::Value& value,
                                                                  std::ostream* errors) {
    return guarded<JsonRequestMessage>(errors, [&]() -> std::shared_ptr<JsonRequestMessage> {
        if (!stringFieldExists(value, "operation", errors)) {
            return nullptr;
        }
        const std::string operation = value["operation"].asString();
        auto it = requestParserMap.find(operation);
        if (it == requestParserMap.end()) {
            append(errors, "Invalid message: unknown operation " + operation);
            return nullptr;
        }
        return it->second(value, errors);
    });
}

std::shared_ptr<JsonRequestMessage> JsonRequestMessage::parseJson(const std::string& text,
                                                                  std::ostream* errors) {
    // The name stands for two overloads; parse_text's parameter type selects the one that takes a
    // Json::Value.
    return parse_text<JsonRequestMessage>(text, errors, &JsonRequestMessage::parseJson);
}

EchoRequestJsonMessage::EchoRequestJsonMessage(std::string id)
    : JsonRequestMessage(JsonMessageOperation::ECHO, std::move(id)) {}

Json::Value EchoRequestJsonMessage::getJsonValue() const {
    Json::Value v = JsonRequestMessage::getJsonValue();
    v["data"] = mData;
    return v;
}

std::shared_ptr<JsonRequestMessage> EchoRequestJsonMessage::parseJson(const Json::Value& value,
                                                                      std::ostream* errors) {
    return guarded<JsonRequestMessage>(errors, [&]() -> std::shared_ptr<JsonRequestMessage> {
        if (!stringFieldExists(value, "id", errors) || !stringFieldExists(value, "data", errors)) {
            return nullptr;
        }
        auto message = std::make_shared<EchoRequestJsonMessage>(value["id"].asString());
        message->setData(value["data"].asString());
        return message;
    });
}

StartRequestJsonMessage::StartRequestJsonMessage(std::string id,
                                                 const StartAudioDevicesRequest& request)
    : JsonRequestMessage(JsonMessageOperation::START, std::move(id)), mRequest(request) {}

Json::Value StartRequestJsonMessage::getJsonValue() const {
    Json::Value v = JsonRequestMessage::getJsonValue();
    Json::Value devices(Json::arrayValue);
    // A request without devices writes "devices": [], not an absent member, because the parser
    // insists on the array.
    for (const AudioDeviceDescription& d : mRequest.getAudioDeviceDescriptions()) {
        devices.append(device_value(d));
    }
    v["data"] = Json::Value(Json::objectValue);
    v["data"]["devices"] = std::move(devices);
    return v;
}

std::shared_ptr<JsonRequestMessage> StartRequestJsonMessage::parseJson(const Json::Value& value,
                                                                       std::ostream* errors) {
    return guarded<JsonRequestMessage>(errors, [&]() -> std::shared_ptr<JsonRequestMessage> {
        if (!stringFieldExists(value, "id", errors) || !objectFieldExists(value, "data", errors)) {
            return nullptr;
        }
        // value["data"] is known to be an object by now. An empty array passes and makes a request
        // without devices; a missing one fails, unlike in STOP.
        const Json::Value* devices = member(value["data"], "devices");
        if (devices == nullptr || !devices->isArray()) {
            append(errors, std::string("data") + " must contain audio device information");
            return nullptr;
        }
        StartAudioDevicesRequest request;
        for (const Json::Value& element : *devices) {
            AudioDeviceDescription d;
            // One bad element refuses the whole request, so a parsed START does not carry just
            // part of its devices.
            if (!read_device(element, d, errors)) {
                return nullptr;
            }
            request.addAudioDeviceDescription(d);
        }
        return std::make_shared<StartRequestJsonMessage>(value["id"].asString(), request);
    });
}

StopRequestJsonMessage::StopRequestJsonMessage(std::string id,
                                               const StopAudioDevicesRequest& request)
    : JsonRequestMessage(JsonMessageOperation::STOP, std::move(id)), mRequest(request) {}

Json::Value StopRequestJsonMessage::getJsonValue() const {
    Json::Value v = JsonRequestMessage::getJsonValue();
    Json::Value devices(Json::arrayValue);
    for (const std::string& name : mRequest.getDeviceNames()) {
        // Wrapped in an object, so STOP lists devices in the same outer shape as START: the name
        // "a" becomes {"name":"a"}.
        Json::Value device(Json::objectValue);
        device["name"] = name;
        devices.append(std::move(device));
    }
    v["data"] = Json::Value(Json::objectValue);
    v["data"]["devices"] = std::move(devices);
    return v;
}

std::shared_ptr<JsonRequestMessage> StopRequestJsonMessage::parseJson(const Json::Value& value,
                                                                      std::ostream* errors) {
    return guarded<JsonRequestMessage>(errors, [&]() -> std::shared_ptr<JsonRequestMessage> {
        // Appended before any check, so errors has text even after a good parse: success shows
        // only in the returned pointer.
        append(errors, "StopRequestJsonMessage::parseJson");
        if (!stringFieldExists(value, "id", errors) || !objectFieldExists(value, "data", errors)) {
            return nullptr;
        }
        StopAudioDevicesRequest request;
        // devices is optional here: "data": {} gives a request without names, which getJsonValue
        // writes back as an empty array.
        if (const Json::Value* devices = member(value["data"], "devices")) {
            if (!devices->isArray()) {
                append(errors, "Invalid msg: Field 'devices' is not an array");
                return nullptr;
            }
            for (const Json::Value& element : *devices) {
                std::string name;
                if (!element.isObject()) {
                    append(errors,
                           "Invalid msg: Field 'devices' holds an element that is not an object");
                    return nullptr;
                }
                // An element without a name adds an empty string to the list; a name that is no
                // string fails the parse.
                if (!read_string(element, "name", name, errors)) {
                    return nullptr;
                }
                request.addDeviceName(name);
            }
        }
        return std::make_shared<StopRequestJsonMessage>(value["id"].asString(), request);
    });
}

// --- Responses ----------------------------------------------------------------------------

JsonResponseMessage::JsonResponseMessage() : JsonMessage(JsonMessageType::RESPONSE) {}

Json::Value JsonResponseMessage::getJsonValue() const {
    Json::Value v = JsonMessage::getJsonValue();
    Json::Value status(Json::objectValue);
    // Operation and id are written only when set, while requestStatus is always there with its
    // code and message; the parser demands both once it finds the object.
    if (mOperation.has_value()) {
        v["operation"] = text_or(mOperationToStringMap, *mOperation, std::string());
    }
    if (mId.has_value()) {
        v["id"] = *mId;
    }
    // Unsigned, like the reader: a code above 2^31 - 1 must not come out negative.
    status["statusCode"] = Json::UInt(mStatusCode);
    status["statusMsg"] = mStatusMessage;
    if (mErrorMessage.has_value()) {
        status["errorMsg"] = *mErrorMessage;
    }
    v["requestStatus"] = std::move(status);
    return v;
}

// The position in kNames is the code, so a name may only be inserted where the codes shift with
// it. There are seven: 6 gives "ERROR_INVALID_DATA", 7 and above give "?".
std::string JsonResponseMessage::getStatusCodeString(JsonMessageStatusCode code) {
    static const char* const kNames[] = {
        "SUCCESS",
        "ERROR_INVALID_MESSAGE",
        "ERROR_UNSUPPORTED_OPERATION",
        "ERROR_UNSUPPORTED_TYPE",
        "ERROR_INTERNAL_ERROR",
        "ERROR_INVALID_FORMAT",
        "ERROR_INVALID_DATA",
    };
    return code < std::size(kNames) ? kNames[code] : "?";
}

void JsonResponseMessage::setStatus(JsonMessageStatusCode code, const std::string& errorText) {
    mStatusCode = code;
    mStatusMessage = getStatusCodeString(code);
    // An empty text leaves mErrorMessage as it was, so a response that never had one is written
    // without errorMsg.
    if (!errorText.empty()) {
        mErrorMessage = errorText;
    }
}

// Reads id and status into response and leaves the operation to the constructors of the derived
// classes. It returns false only for a status object with a bad code or message; texts for absent
// optional members land in errors all the same.
bool JsonResponseMessage::parseJsonCommon(JsonResponseMessage& response, const Json::Value& value,
                                          std::ostream* errors) {
    if (stringFieldExists(value, "id", errors)) {
        response.mId = value["id"].asString();
    }
    if (!objectFieldExists(value, "requestStatus", errors)) {
        return true;  // no status: code 0, empty status message
    }
    const Json::Value& status = value["requestStatus"];
    if (!numericFieldExists(status, "statusCode", errors)) {
        append(errors, std::string("statusCode") + " is missing");
        return false;
    }
    // Numeric alone would let -1, 1.5 or 4294967296 through, on which asUInt throws or loses the
    // fraction.
    if (!status["statusCode"].isUInt()) {
        append(errors, "Invalid msg: Field 'statusCode' is not an unsigned 32-bit integer");
        return false;
    }
    response.mStatusCode = static_cast<JsonMessageStatusCode>(status["statusCode"].asUInt());
    if (!stringFieldExists(status, "statusMsg", errors)) {
        append(errors, std::string("statusMsg") + " is missing");
        return false;
    }
    response.mStatusMessage = status["statusMsg"].asString();
    // errorMsg is optional; one of the wrong kind is noted in errors and otherwise ignored.
    if (stringFieldExists(status, "errorMsg", errors)) {
        response.mErrorMessage = status["errorMsg"].asString();
    }
    return true;
}

std::shared_ptr<JsonResponseMessage> JsonResponseMessage::parseJson(const Json::Value& value,
                                                                    std::ostream* errors) {
    return guarded<JsonResponseMessage>(errors, [&]() -> std::shared_ptr<JsonResponseMessage> {
        // Without this a bare array would pass as a response without an
        // operation, whose members are all optional.
        if (!value.isObject()) {
            append(errors, "Invalid msg: The message is not an object");
            return nullptr;
        }
        // Without a string operation the message becomes a plain JsonResponseMessage, which may
        // lack an id as well. matchResponse does not accept it as an answer, since its operation
        // is unset.
        if (stringFieldExists(value, "operation", errors)) {
            const std::string operation = value["operation"].asString();
            auto it = responseParserMap.find(operation);
            if (it == responseParserMap.end()) {
                append(errors, "Invalid message: unknown operation " + operation);
                return nullptr;
            }
            return it->second(value, errors);
        }
        auto response = std::make_shared<JsonResponseMessage>();
        if (!parseJsonCommon(*response, value, errors)) {
            return nullptr;
        }
        return response;
    });
}

std::shared_ptr<JsonResponseMessage> JsonResponseMessage::parseJson(const std::string& text,
                                                                    std::ostream* errors) {
    return parse_text<JsonResponseMessage>(text, errors, &JsonResponseMessage::parseJson);
}

EchoResponseJsonMessage::EchoResponseJsonMessage() {
    // parseJsonCommon does not read the operation, so this is what gives matchResponse something
    // to compare and getJsonValue something to write.
    setOperation(JsonMessageOperation::ECHO);
}

Json::Value EchoResponseJsonMessage::getJsonValue() const {
    Json::Value v = JsonResponseMessage::getJsonValue();
    v["data"] = mData;
    return v;
}

std::shared_ptr<JsonResponseMessage> EchoResponseJsonMessage::parseJson(const Json::Value& value,
                                                                        std::ostream* errors) {
    return guarded<JsonResponseMessage>(errors, [&]() -> std::shared_ptr<JsonResponseMessage> {
        // data is required and checked before anything is built, but stored last, once the common
        // part has passed.
        if (!stringFieldExists(value, "data", errors)) {
            return nullptr;
        }
        auto response = std::make_shared<EchoResponseJsonMessage>();
        // Only the null matters here; response itself has been filled through the shared pointer
        // and keeps the type that setData needs.
        if (parse_response_with_id(value, errors, response) == nullptr) {
            return nullptr;
        }
        response->setData(value["data"].asString());
        return response;
    });
}

StartResponseJsonMessage::StartResponseJsonMessage() {
    // The class adds no payload; its type is what matchResponse's cast goes by to tell a START
    // answer from another kind.
    setOperation(JsonMessageOperation::START);
}

std::shared_ptr<JsonResponseMessage> StartResponseJsonMessage::parseJson(const Json::Value& value,
                                                                         std::ostream* errors) {
    return guarded<JsonResponseMessage>(errors, [&] {
        return parse_response_with_id(value, errors, std::make_shared<StartResponseJsonMessage>());
    });
}

StopResponseJsonMessage::StopResponseJsonMessage() {
    // Must agree with the "STOP" row in responseParserMap, because the operation text that chose
    // this class is not stored from the message.
    setOperation(JsonMessageOperation::STOP);
}

std::shared_ptr<JsonResponseMessage> StopResponseJsonMessage::parseJson(const Json::Value& value,
                                                                        std::ostream* errors) {
    return guarded<JsonResponseMessage>(errors, [&] {
        // The id is required, so {"operation":"STOP"} fails; with an id added and still no
        // requestStatus it passes.
        return parse_response_with_id(value, errors, std::make_shared<StopResponseJsonMessage>());
    });
}

}  // namespace Vek::Assistant
