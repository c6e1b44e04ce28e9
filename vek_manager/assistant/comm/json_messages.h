// The messages of the driver link: JSON objects, one per websocket text
// message, that ask the driver side to echo, start or stop audio devices and
// carry its answers. Writers and parsers exist for both directions, so the
// same classes serve the service (writes requests, parses responses) and a
// peer standing in for the driver side (parses requests, writes responses).
//
// Parsing is strict: text goes through JsonUtils::JsonCppParser::JsonParse
// (no trailing text, no repeated member names) and every member is checked
// for its JSON kind before it is read, so a bad message is an empty result
// with its error texts, never a jsoncpp exception. Error texts are appended,
// without separators, to an optional caller's stream (null: none written).
//
// Ownership: messages are values; a parser's result is shared by whoever
// keeps it. Threads: the tables and registries are constant after static
// initialisation, so any thread may write and parse; one message object is
// used by one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <json/value.h>

namespace Vek::Assistant {

enum class JsonMessageType : int {
    UNKNOWN = 0,
    REQUEST = 1,
    RESPONSE = 2,
};

enum class JsonMessageOperation : int {
    ECHO = 0,
    START = 1,
    STOP = 2,
};

// One audio device as the driver side creates it. Every producer sets all
// members except the two start indexes.
class AudioDeviceDescription {
  public:
    virtual ~AudioDeviceDescription() = default;

    std::string name;
    std::string uid;
    uint32_t sampleRate = 48000;  // Hz
    uint32_t startTxChannelIndex = 0;
    uint32_t numTxChannels = 0;
    uint32_t startRxChannelIndex = 0;
    uint32_t numRxChannels = 0;
    uint32_t samplesPerBuffer = 48000;
    uint32_t latencyMs = 10;
    bool isDefault = false;
};

bool operator==(const AudioDeviceDescription& a, const AudioDeviceDescription& b);

class StartAudioDevicesRequest {
  public:
    virtual ~StartAudioDevicesRequest() = default;
    void addAudioDeviceDescription(const AudioDeviceDescription& description);
    const std::vector<AudioDeviceDescription>& getAudioDeviceDescriptions() const {
        return mDescriptions;
    }

  private:
    std::vector<AudioDeviceDescription> mDescriptions;
};

class StopAudioDevicesRequest {
  public:
    virtual ~StopAudioDevicesRequest() = default;
    void addDeviceName(const std::string& name);
    const std::vector<std::string>& getDeviceNames() const { return mDeviceNames; }

  private:
    std::vector<std::string> mDeviceNames;
};

class JsonMessage {
  public:
    explicit JsonMessage(JsonMessageType type) : mType(type) {}
    virtual ~JsonMessage() = default;

    // The message as a new JSON object; each class adds its members to its base's.
    virtual Json::Value getJsonValue() const;
    // Compact JSON text of getJsonValue; empty only when writing failed.
    std::string getJsonString() const;

    JsonMessageType getType() const { return mType; }

    // True when value is an object holding key (and, but for fieldExists, of
    // the kind named); otherwise appends why and gives false.
    static bool fieldExists(const Json::Value& value, const std::string& key, std::ostream* errors);
    static bool stringFieldExists(const Json::Value& value, const std::string& key,
                                  std::ostream* errors);
    static bool objectFieldExists(const Json::Value& value, const std::string& key,
                                  std::ostream* errors);
    static bool arrayFieldExists(const Json::Value& value, const std::string& key,
                                 std::ostream* errors);
    // Numeric: an integer or a real.
    static bool numericFieldExists(const Json::Value& value, const std::string& key,
                                   std::ostream* errors);

    // The wire text, "UNKNOWN" for a value outside the table.
    static std::string getTypeString(JsonMessageType type);

    static const std::map<JsonMessageType, std::string> mTypeToStringMap;
    static const std::map<std::string, JsonMessageOperation> mStringToOperation;
    static const std::map<JsonMessageOperation, std::string> mOperationToStringMap;

  private:
    JsonMessageType mType;
};

class JsonRequestMessage : public JsonMessage {
  public:
    JsonRequestMessage(JsonMessageOperation operation, std::string id);

    Json::Value getJsonValue() const override;

    JsonMessageOperation getOperation() const { return mOperation; }
    const std::string& getId() const { return mId; }

    // Picks the parser registered for "operation"; "type" is not examined.
    static std::shared_ptr<JsonRequestMessage> parseJson(const Json::Value& value,
                                                         std::ostream* errors);
    static std::shared_ptr<JsonRequestMessage> parseJson(const std::string& text,
                                                         std::ostream* errors);
    // The wire text, "UNKNOWN" for a value outside the table.
    static std::string getOperationString(JsonMessageOperation operation);

  private:
    JsonMessageOperation mOperation;
    std::string mId;
};

class JsonResponseMessage : public JsonMessage {
  public:
    enum JsonMessageStatusCode : uint32_t {
        SUCCESS = 0,
        ERROR_INVALID_MESSAGE = 1,
        ERROR_UNSUPPORTED_OPERATION = 2,
        ERROR_UNSUPPORTED_TYPE = 3,
        ERROR_INTERNAL_ERROR = 4,
        ERROR_INVALID_FORMAT = 5,
        ERROR_INVALID_DATA = 6,
    };

    JsonResponseMessage();

    Json::Value getJsonValue() const override;

    // Status code, the code's name as status message ("?" outside the
    // table), and the error text unless it is empty.
    void setStatus(JsonMessageStatusCode code, const std::string& errorText);
    void setOperation(JsonMessageOperation operation) { mOperation = operation; }
    void setId(const std::string& id) { mId = id; }

    JsonMessageStatusCode getStatusCode() const { return mStatusCode; }
    const std::optional<JsonMessageOperation>& getOperation() const { return mOperation; }
    const std::optional<std::string>& getId() const { return mId; }
    const std::string& getStatusMessage() const { return mStatusMessage; }
    const std::optional<std::string>& getErrorMessage() const { return mErrorMessage; }

    static std::string getStatusCodeString(JsonMessageStatusCode code);

    // With a string "operation", the parser registered for it; without one, a
    // plain response with the common part only. "type" is not examined.
    static std::shared_ptr<JsonResponseMessage> parseJson(const Json::Value& value,
                                                          std::ostream* errors);
    static std::shared_ptr<JsonResponseMessage> parseJson(const std::string& text,
                                                          std::ostream* errors);
    // Fills the id and the request status; false when the status is malformed.
    static bool parseJsonCommon(JsonResponseMessage& response, const Json::Value& value,
                                std::ostream* errors);

  private:
    JsonMessageStatusCode mStatusCode = SUCCESS;
    std::optional<JsonMessageOperation> mOperation;
    std::optional<std::string> mId;
    std::string mStatusMessage;
    std::optional<std::string> mErrorMessage;
};

class EchoRequestJsonMessage : public JsonRequestMessage {
  public:
    explicit EchoRequestJsonMessage(std::string id);
    Json::Value getJsonValue() const override;

    void setData(const std::string& data) { mData = data; }
    const std::string& getData() const { return mData; }

    static std::shared_ptr<JsonRequestMessage> parseJson(const Json::Value& value,
                                                         std::ostream* errors);

  private:
    std::string mData;
};

class StartRequestJsonMessage : public JsonRequestMessage {
  public:
    StartRequestJsonMessage(std::string id, const StartAudioDevicesRequest& request);
    Json::Value getJsonValue() const override;

    const StartAudioDevicesRequest& getRequest() const { return mRequest; }

    static std::shared_ptr<JsonRequestMessage> parseJson(const Json::Value& value,
                                                         std::ostream* errors);

  private:
    StartAudioDevicesRequest mRequest;
};

class StopRequestJsonMessage : public JsonRequestMessage {
  public:
    StopRequestJsonMessage(std::string id, const StopAudioDevicesRequest& request);
    Json::Value getJsonValue() const override;

    const StopAudioDevicesRequest& getRequest() const { return mRequest; }

    static std::shared_ptr<JsonRequestMessage> parseJson(const Json::Value& value,
                                                         std::ostream* errors);

  private:
    StopAudioDevicesRequest mRequest;
};

class EchoResponseJsonMessage : public JsonResponseMessage {
  public:
    EchoResponseJsonMessage();
    Json::Value getJsonValue() const override;

    void setData(const std::string& data) { mData = data; }
    const std::string& getData() const { return mData; }

    static std::shared_ptr<JsonResponseMessage> parseJson(const Json::Value& value,
                                                          std::ostream* errors);

  private:
    std::string mData;
};

class StartResponseJsonMessage : public JsonResponseMessage {
  public:
    StartResponseJsonMessage();
    static std::shared_ptr<JsonResponseMessage> parseJson(const Json::Value& value,
                                                          std::ostream* errors);
};

class StopResponseJsonMessage : public JsonResponseMessage {
  public:
    StopResponseJsonMessage();
    static std::shared_ptr<JsonResponseMessage> parseJson(const Json::Value& value,
                                                          std::ostream* errors);
};

using RequestParser = std::shared_ptr<JsonRequestMessage> (*)(const Json::Value& value,
                                                              std::ostream* errors);
using ResponseParser = std::shared_ptr<JsonResponseMessage> (*)(const Json::Value& value,
                                                                std::ostream* errors);

// By operation text, compared exactly ("ECHO", "START", "STOP").
extern const std::map<std::string, RequestParser> requestParserMap;
extern const std::map<std::string, ResponseParser> responseParserMap;

}  // namespace Vek::Assistant
