/*
 * Checks the driver link's JSON messages in both directions: what request and response objects
 * write, and what the two parsers make of good and bad text. Written text is parsed back and
 * compared as a value, while the tables of faulty input compare the error stream character by
 * character. A parser refuses a message by returning a null pointer; otherwise a dynamic cast
 * tells which concrete message came back. An accepted response may still leave texts in the error
 * stream, so the pointer and the stream are checked separately.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "libs/lib_json_utils/json_cpp_parser.h"
#include "vek_manager/assistant/comm/json_messages.h"

namespace {

using namespace Vek::Assistant;
using Code = JsonResponseMessage::JsonMessageStatusCode;

// A hand-written fixture as a value: member order carries no meaning on the
// link, so writers are compared with fixtures value to value.
Json::Value fixture(const std::string& text) {
    Json::Value v;
    // ASSERT cannot be used in a function that returns a value, so after a bad fixture the test
    // goes on with whatever v holds, and the message names the text at fault.
    EXPECT_TRUE(JsonUtils::JsonCppParser::JsonParse(text, v)) << "bad fixture: " << text;
    return v;
}

// Start indexes are left at their defaults, which the start request test expects to be written as
// 0. The uid is derived from the name, "Vek A" giving "Vek A-uid".
AudioDeviceDescription device(const std::string& name, uint32_t tx, uint32_t rx) {
    AudioDeviceDescription d;
    d.name = name;
    d.uid = name + "-uid";
    d.sampleRate = 96000;
    d.numTxChannels = tx;
    d.numRxChannels = rx;
    d.samplesPerBuffer = 96;
    d.latencyMs = 2;
    // Ties the flag to the channel count so that both values occur: a device with 2 transmit
    // channels is the default one, a device with 8 is not.
    d.isDefault = tx == 2;
    return d;
}

TEST(DriverLinkMessages, StartRequestWritesOneDeviceObjectPerDescriptionInListOrder) {
    StartAudioDevicesRequest request;
    request.addAudioDeviceDescription(device("Vek A", 2, 4));
    AudioDeviceDescription second = device("Vek B", 8, 0);
    // The second device begins where the first one ends: transmit channel 2 follows channels 0 and
    // 1, and receive channel 4 follows 0 to 3. Values other than 0 also show that the two indexes
    // are not swapped.
    second.startTxChannelIndex = 2;
    second.startRxChannelIndex = 4;
    request.addAudioDeviceDescription(second);
    StartRequestJsonMessage message("17", request);

    const std::string text = message.getJsonString();
    // Needs a check of its own, because the comparison by value below does not see white space.
    EXPECT_EQ(text.find('\n'), std::string::npos) << "compact form, one line: " << text;
    EXPECT_EQ(fixture(text), fixture(R"({
        "type": "REQUEST", "operation": "START", "id": "17",
        "data": {"devices": [
            {"name": "Vek A", "uid": "Vek A-uid", "sampleRate": 96000,
             "startTxChannelIndex": 0, "numTxChannels": 2,
             "startRxChannelIndex": 0, "numRxChannels": 4,
             "samplesPerBuffer": 96, "latencyMs": 2, "isDefault": true},
            {"name": "Vek B", "uid": "Vek B-uid", "sampleRate": 96000,
             "startTxChannelIndex": 2, "numTxChannels": 8,
             "startRxChannelIndex": 4, "numRxChannels": 0,
             "samplesPerBuffer": 96, "latencyMs": 2, "isDefault": false}
        ]}})"));
}

TEST(DriverLinkMessages, StopRequestWritesTheNamesInListOrder) {
    StopAudioDevicesRequest request;
    request.addDeviceName("first");
    request.addDeviceName("second");
    EXPECT_EQ(fixture(StopRequestJsonMessage("3", request).getJsonString()), fixture(R"({
        "type": "REQUEST", "operation": "STOP", "id": "3",
        "data": {"devices": [{"name": "first"}, {"name": "second"}]}})"));

    // An echo carries its data as a bare string, where start and stop requests carry an object
    // with a device list.
    EchoRequestJsonMessage echo("4");
    echo.setData("ping");
    EXPECT_EQ(fixture(echo.getJsonString()),
              fixture(R"({"type": "REQUEST", "operation": "ECHO", "id": "4", "data": "ping"})"));
}

TEST(DriverLinkMessages, ResponseWritesOperationIdAndErrorOnlyWhenItHoldsThem) {
    // A base response has no operation of its own and no id was set, so both members are left out,
    // while requestStatus is written even when nobody set a status.
    JsonResponseMessage plain;
    EXPECT_EQ(fixture(plain.getJsonString()), fixture(R"({
        "type": "RESPONSE", "requestStatus": {"statusCode": 0, "statusMsg": ""}})"));

    StartResponseJsonMessage start;
    start.setId("9");
    // The caller gives only the code and the reason. The statusMsg is derived from the code, here
    // 4 and "ERROR_INTERNAL_ERROR", and the operation comes from the message's type.
    start.setStatus(JsonResponseMessage::ERROR_INTERNAL_ERROR, "no device");
    EXPECT_EQ(fixture(start.getJsonString()), fixture(R"({
        "type": "RESPONSE", "operation": "START", "id": "9",
        "requestStatus": {"statusCode": 4, "statusMsg": "ERROR_INTERNAL_ERROR",
                          "errorMsg": "no device"}})"));
}

TEST(DriverLinkMessages, TextsOutsideTheTablesAreUnknownOrQuestionMark) {
    // The casts make values that have no text of their own. Operations and types then read
    // "UNKNOWN", whereas a status code without a text reads "?".
    EXPECT_EQ(JsonRequestMessage::getOperationString(static_cast<JsonMessageOperation>(3)),
              "UNKNOWN");
    EXPECT_EQ(JsonMessage::getTypeString(static_cast<JsonMessageType>(7)), "UNKNOWN");
    EXPECT_EQ(JsonRequestMessage::getOperationString(JsonMessageOperation::STOP), "STOP");
    EXPECT_EQ(JsonMessage::getTypeString(JsonMessageType::RESPONSE), "RESPONSE");

    JsonResponseMessage r;
    r.setStatus(static_cast<Code>(9), "first");
    EXPECT_EQ(r.getStatusMessage(), "?");
    r.setStatus(JsonResponseMessage::ERROR_INVALID_DATA, "");  // an empty text keeps the old one
    EXPECT_EQ(r.getStatusMessage(), "ERROR_INVALID_DATA");
    // The second setStatus replaced the code and its text but had no reason to give, so "first"
    // from the call before is still there.
    EXPECT_EQ(r.getErrorMessage(), std::optional<std::string>("first"));
}

enum class Kind { NONE, PLAIN, ECHO, START, STOP };

// Null has to be tested first: a dynamic cast of a null pointer gives null again, so a refused
// message would otherwise fall through to PLAIN. PLAIN means a response that is none of the three
// concrete types.
Kind kind_of(const std::shared_ptr<JsonResponseMessage>& r) {
    if (r == nullptr) {
        return Kind::NONE;
    }
    if (std::dynamic_pointer_cast<EchoResponseJsonMessage>(r)) {
        return Kind::ECHO;
    }
    if (std::dynamic_pointer_cast<StartResponseJsonMessage>(r)) {
        return Kind::START;
    }
    if (std::dynamic_pointer_cast<StopResponseJsonMessage>(r)) {
        return Kind::STOP;
    }
    return Kind::PLAIN;
}

// A text in the stream does not by itself refuse the response. A missing errorMsg or requestStatus
// is noted and the message still comes back, but a missing id, statusCode or statusMsg refuses it
// and adds a second text. Without an operation the result is a plain response, and then even the
// id may be absent. A missing type is not reported at all.
TEST(DriverLinkMessages, ResponseParserChecksEachMemberAndCollectsItsTextsInOrder) {
    // Has no errorMsg, so a parse that gets as far as the status notes the missing field even in
    // the cases that succeed.
    const std::string kOk = R"("requestStatus":{"statusCode":0,"statusMsg":"SUCCESS"})";
    // The texts follow each other without a separator. A missing statusMsg gives "Missing field:
    // statusMsg" and then "statusMsg is missing", which run together in the expected string.
    struct Case {
        const char* what;
        std::string text;
        Kind kind;
        std::string errors;  // the stream after the parse, exactly
    } cases[] = {
        {"start, no errorMsg", R"({"type":"RESPONSE","id":"5","operation":"START",)" + kOk + "}",
         Kind::START, "Invalid msg: Missing field: errorMsg"},
        {"start without id", R"({"type":"RESPONSE","operation":"START",)" + kOk + "}", Kind::NONE,
         "Invalid msg: Missing field: id"
         "Invalid msg: Missing field: errorMsg"
         "Message ID is missing"},
        {"id of the wrong kind", R"({"type":"RESPONSE","id":5,"operation":"STOP",)" + kOk + "}",
         Kind::NONE,
         "Invalid msg: Field 'id' is not a string"
         "Invalid msg: Missing field: errorMsg"
         "Message ID is missing"},
        {"no requestStatus", R"({"type":"RESPONSE","id":"5","operation":"STOP"})", Kind::STOP,
         "Invalid msg: Missing field: requestStatus"},
        {"statusCode as a string",
         R"({"id":"5","operation":"START","requestStatus":{"statusCode":"0","statusMsg":"x"}})",
         Kind::NONE,
         "Invalid msg: Field 'statusCode' is not a numeric value"
         "statusCode is missing"},
        {"no statusMsg", R"({"id":"5","operation":"START","requestStatus":{"statusCode":0}})",
         Kind::NONE, "Invalid msg: Missing field: statusMsgstatusMsg is missing"},
        {"no operation, no id", "{" + kOk + "}", Kind::PLAIN,
         "Invalid msg: Missing field: operation"
         "Invalid msg: Missing field: id"
         "Invalid msg: Missing field: errorMsg"},
        {"unknown operation", R"({"id":"5","operation":"PAUSE",)" + kOk + "}", Kind::NONE,
         "Invalid message: unknown operation PAUSE"},
        {"operation in lower case", R"({"id":"5","operation":"start",)" + kOk + "}", Kind::NONE,
         "Invalid message: unknown operation start"},
        {"echo tests data first", R"({"operation":"ECHO"})", Kind::NONE,
         "Invalid msg: Missing field: data"},
        {"echo", R"({"id":"1","operation":"ECHO","data":"hi",)" + kOk + "}", Kind::ECHO,
         "Invalid msg: Missing field: errorMsg"},
        {"not JSON", "{\"id\":", Kind::NONE, "Invalid msg: Unable to parse"},
        {"trailing text", R"({"id":"5"} {})", Kind::NONE, "Invalid msg: Unable to parse"},
        {"duplicate key", R"({"id":"5","id":"6"})", Kind::NONE, "Invalid msg: Unable to parse"},
        {"not an object", "[1,2]", Kind::NONE, "Invalid msg: The message is not an object"},
    };
    for (const Case& c : cases) {
        // A new stream for each case, since the parser appends and the comparison is exact.
        std::stringstream errors;
        auto r = JsonResponseMessage::parseJson(c.text, &errors);
        EXPECT_EQ(kind_of(r), c.kind) << c.what;
        EXPECT_EQ(errors.str(), c.errors) << c.what;
    }
}

TEST(DriverLinkMessages, ResponseParserReadsIdStatusAndError) {
    // The error stream is optional: with nullptr the parser works the same and its texts are
    // dropped.
    auto ok = JsonResponseMessage::parseJson(
        std::string(R"({"type":"RESPONSE","id":"5","operation":"START",)"
                    R"("requestStatus":{"statusCode":0,"statusMsg":"SUCCESS"}})"),
        nullptr);
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->getId(), std::optional<std::string>("5"));
    EXPECT_EQ(ok->getOperation(), std::optional<JsonMessageOperation>(JsonMessageOperation::START));
    EXPECT_EQ(ok->getStatusCode(), JsonResponseMessage::SUCCESS);
    EXPECT_EQ(ok->getStatusMessage(), "SUCCESS");
    // An errorMsg that was not sent reads as no value, which is distinct from an empty string.
    EXPECT_FALSE(ok->getErrorMessage().has_value());

    auto refused = JsonResponseMessage::parseJson(
        std::string(R"({"id":"6","operation":"STOP","requestStatus":)"
                    R"({"statusCode":4,"statusMsg":"ERROR_INTERNAL_ERROR","errorMsg":"busy"}})"),
        nullptr);
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->getStatusCode(), JsonResponseMessage::ERROR_INTERNAL_ERROR);
    EXPECT_EQ(refused->getErrorMessage(), std::optional<std::string>("busy"));

    // With no requestStatus the response keeps its initial status, so it reads as SUCCESS. Only
    // the empty statusMsg sets it apart from the first response above.
    auto bare =
        JsonResponseMessage::parseJson(std::string(R"({"id":"7","operation":"STOP"})"), nullptr);
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(bare->getStatusCode(), JsonResponseMessage::SUCCESS);
    EXPECT_EQ(bare->getStatusMessage(), "");
}

TEST(DriverLinkMessages, MistypedOrOutOfRangeValuesAreParseErrorsNotExceptions) {
    // The codes lie just outside what an unsigned 32-bit value can hold: -1 is below 0, 4294967296
    // is one more than the largest, and 1.5 is no whole number. The last entry has a good code and
    // a statusMsg of the wrong kind. An exception that left the parser would fail the test.
    const char* responses[] = {
        R"({"id":"5","operation":"START","requestStatus":{"statusCode":-1,"statusMsg":"x"}})",
        R"({"id":"5","operation":"START","requestStatus":{"statusCode":4294967296,"statusMsg":"x"}})",
        R"({"id":"5","operation":"START","requestStatus":{"statusCode":1.5,"statusMsg":"x"}})",
        R"({"id":"5","operation":"START","requestStatus":{"statusCode":0,"statusMsg":7}})",
    };
    for (const char* text : responses) {
        std::stringstream errors;
        EXPECT_EQ(JsonResponseMessage::parseJson(std::string(text), &errors), nullptr) << text;
        EXPECT_FALSE(errors.str().empty()) << text;
    }
    // Both prefixes end right after the devices key, so an entry adds the value and two closing
    // braces, one for data and one for the message.
    const std::string start = R"({"operation":"START","id":"1","data":{"devices":)";
    const std::string stop = R"({"operation":"STOP","id":"1","data":{"devices":)";
    const std::string requests[] = {
        start + R"([{"name":"a","sampleRate":"48000"}]}})",
        start + R"([{"name":"a","numTxChannels":-2}]}})",
        start + R"([{"name":"a","latencyMs":4294967296}]}})",
        start + R"([{"name":"a","startTxChannelIndex":-1}]}})",
        start + R"([{"name":7}]}})",
        start + R"([{"name":"a","isDefault":1}]}})",
        start + R"([3]}})",
        stop + R"("a"}})",
        stop + R"(null}})",
        stop + R"([[]]}})",
        stop + R"([{"name":false}]}})",
        std::string(100000, '[') + std::string(100000, ']'),  // deeper than jsoncpp's stack limit
    };
    for (const std::string& text : requests) {
        std::stringstream errors;
        // The text is cut to 80 characters because the nested entry is 200000 brackets long.
        EXPECT_EQ(JsonRequestMessage::parseJson(text, &errors), nullptr) << text.substr(0, 80);
        EXPECT_FALSE(errors.str().empty()) << text.substr(0, 80);
    }
}

TEST(DriverLinkMessages, StartRequestParserReadsDevicesAndDefaultsWhatIsAbsent) {
    std::stringstream errors;
    auto r = JsonRequestMessage::parseJson(std::string(R"({"operation":"START","id":"12",
        "data":{"devices":[
          {"name":"n1","uid":"u1","sampleRate":44100,"numTxChannels":2,"numRxChannels":6,
           "startRxChannelIndex":3,"samplesPerBuffer":441,"latencyMs":5,"isDefault":true},
          {"name":"n2","startTxChannelIndex":"7"}]}})"),
                                           &errors);
    auto start = std::dynamic_pointer_cast<StartRequestJsonMessage>(r);
    // Stops here on a refused message, before the pointer is used, and shows the parser's reason.
    ASSERT_NE(start, nullptr) << errors.str();
    EXPECT_EQ(start->getId(), "12");
    const auto& devices = start->getRequest().getAudioDeviceDescriptions();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].name, "n1");
    EXPECT_EQ(devices[0].uid, "u1");
    EXPECT_EQ(devices[0].sampleRate, 44100u);
    EXPECT_EQ(devices[0].startTxChannelIndex, 0u);  // absent
    EXPECT_EQ(devices[0].numTxChannels, 2u);
    EXPECT_EQ(devices[0].startRxChannelIndex, 3u);
    EXPECT_EQ(devices[0].numRxChannels, 6u);
    EXPECT_EQ(devices[0].samplesPerBuffer, 441u);
    EXPECT_EQ(devices[0].latencyMs, 5u);
    EXPECT_TRUE(devices[0].isDefault);
    // Absent members read as empty, 0 or false; a start index that is no number stays 0.
    EXPECT_EQ(devices[1].uid, "");
    EXPECT_EQ(devices[1].sampleRate, 0u);
    // The text gives this index as the string "7". A start index of the wrong kind is passed over,
    // while a negative one refuses the message, and so does a sampleRate given as a string, as the
    // test before this one shows.
    EXPECT_EQ(devices[1].startTxChannelIndex, 0u);
    EXPECT_FALSE(devices[1].isDefault);
}

// Unlike a response, a request without an operation is refused. For START, an absent devices
// member and one that is an object give the same text. A STOP refusal for a missing id puts the
// name of its parser in front of the reason.
TEST(DriverLinkMessages, RequestParserNamesWhatIsMissing) {
    struct Case {
        std::string text;
        std::string errors;
    } cases[] = {
        {R"({"operation":"START","id":"1","data":{}})",
         "data must contain audio device information"},
        {R"({"operation":"START","id":"1","data":{"devices":{}}})",
         "data must contain audio device information"},
        {R"({"operation":"START","id":"1","data":[]})",
         "Invalid msg: Field 'data' is not an object"},
        {R"({"operation":"STOP","data":{}})",
         "StopRequestJsonMessage::parseJsonInvalid msg: Missing field: id"},
        {R"({"operation":"ECHO","id":"1"})", "Invalid msg: Missing field: data"},
        {R"({"id":"1"})", "Invalid msg: Missing field: operation"},
        {R"({"operation":"PAUSE","id":"1"})", "Invalid message: unknown operation PAUSE"},
        {R"({"operation":"stop","id":"1"})", "Invalid message: unknown operation stop"},
        {R"({"operation":"ECHO","operation":"ECHO"})", "Invalid msg: Unable to parse"},
    };
    for (const Case& c : cases) {
        std::stringstream errors;
        EXPECT_EQ(JsonRequestMessage::parseJson(c.text, &errors), nullptr) << c.text;
        // The whole stream is compared, so a further text after the expected one would fail the
        // case as well.
        EXPECT_EQ(errors.str(), c.errors) << c.text;
    }
}

TEST(DriverLinkMessages, StopRequestParserTakesTheNamesAndAcceptsNoDevices) {
    // The two variants are data without a devices member and data with an empty list. The member x
    // is there so that the rest can be nothing or start with a comma, and it shows that an unknown
    // member is ignored. A devices member that is null is refused, as tested further up.
    for (const char* devices : {"", R"(,"devices":[])"}) {
        auto r = JsonRequestMessage::parseJson(
            std::string(R"({"operation":"STOP","id":"2","data":{"x":1)") + devices + "}}", nullptr);
        auto stop = std::dynamic_pointer_cast<StopRequestJsonMessage>(r);
        ASSERT_NE(stop, nullptr) << devices;
        EXPECT_TRUE(stop->getRequest().getDeviceNames().empty());
    }
    auto r = JsonRequestMessage::parseJson(
        std::string(
            R"({"operation":"STOP","id":"2","data":{"devices":[{"name":"a"},{"name":"b"}]}})"),
        nullptr);
    auto stop = std::dynamic_pointer_cast<StopRequestJsonMessage>(r);
    ASSERT_NE(stop, nullptr);
    EXPECT_EQ(stop->getRequest().getDeviceNames(), (std::vector<std::string>{"a", "b"}));
}

// Written by one side and read by the other, every message comes back as it went.
TEST(DriverLinkMessages, EveryMessageReadsBackAsItWasWritten) {
    StartAudioDevicesRequest startDevices;
    AudioDeviceDescription d = device("Vek", 2, 2);
    d.startTxChannelIndex = 1;
    // The largest unsigned 32-bit value. It must survive both ways, which it would not if a signed
    // 32-bit number were used on the path; one more is out of range.
    d.startRxChannelIndex = 4294967295u;
    startDevices.addAudioDeviceDescription(d);
    StopAudioDevicesRequest stopDevices;
    stopDevices.addDeviceName("Vek");
    EchoRequestJsonMessage echo("1");
    // The inner quotes have to be escaped when written and restored when read, or the text would
    // end early.
    echo.setData("some \"quoted\" text");

    auto start = std::dynamic_pointer_cast<StartRequestJsonMessage>(JsonRequestMessage::parseJson(
        StartRequestJsonMessage("2", startDevices).getJsonString(), nullptr));
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start->getId(), "2");
    EXPECT_EQ(start->getRequest().getAudioDeviceDescriptions(),
              startDevices.getAudioDeviceDescriptions());
    auto stop = std::dynamic_pointer_cast<StopRequestJsonMessage>(JsonRequestMessage::parseJson(
        StopRequestJsonMessage("3", stopDevices).getJsonString(), nullptr));
    ASSERT_NE(stop, nullptr);
    EXPECT_EQ(stop->getRequest().getDeviceNames(), stopDevices.getDeviceNames());
    auto echoBack = std::dynamic_pointer_cast<EchoRequestJsonMessage>(
        JsonRequestMessage::parseJson(echo.getJsonString(), nullptr));
    ASSERT_NE(echoBack, nullptr);
    EXPECT_EQ(echoBack->getData(), echo.getData());

    EchoResponseJsonMessage echoResponse;
    echoResponse.setId("1");
    echoResponse.setData("x");
    StopResponseJsonMessage stopResponse;
    stopResponse.setId("3");
    stopResponse.setStatus(JsonResponseMessage::ERROR_UNSUPPORTED_OPERATION, "why");
    StartResponseJsonMessage startResponse;
    startResponse.setId("2");
    startResponse.setStatus(JsonResponseMessage::SUCCESS, "");
    // Pointers to the base let one loop handle three different types without copying them, which
    // would cut off their derived parts.
    for (const JsonResponseMessage* sent : std::initializer_list<const JsonResponseMessage*>{
             &echoResponse, &stopResponse, &startResponse}) {
        auto back = JsonResponseMessage::parseJson(sent->getJsonString(), nullptr);
        ASSERT_NE(back, nullptr);
        // The comparison uses the full JSON value, so it covers operation, id, status and data
        // without a cast to the concrete type. The echo response never had a status set, and its
        // empty statusMsg still passes the parser because the member is present.
        EXPECT_EQ(back->getJsonValue(), sent->getJsonValue());
    }
}

}  // namespace
