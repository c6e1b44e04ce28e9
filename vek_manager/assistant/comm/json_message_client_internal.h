// How the driver link matches what the driver side sends to the request
// that waits: the I/O thread keeps a text only when it is a response with an
// id, and the waiting caller takes it only when it answers its own request,
// with the operation asked for, in the response's own kind, with success.
// For the client's own source, its tests and its fuzz target.
#pragma once

#include <memory>
#include <sstream>
#include <string>

#include "vek_manager/assistant/comm/json_messages.h"

namespace Vek::Assistant {

// The id of a text that is a response (a JSON object with the string
// members "id" and "type", the type RESPONSE); false for anything else.
bool jsonResponseId(const std::string& text, std::string* id);

enum class ResponseMatch {
    Matches,         // the request's answer, and a success
    Unparsed,        // not a response message (the parser's texts in errors)
    OtherId,         // the answer to another request
    OtherOperation,  // the request's id, another operation
    WrongKind,       // a response of another kind than the request's
    Refused,         // the answer, with a status other than success
};

// The verdict on `text` as the answer to `request`; the parsed response, when
// there is one, in *out.
template <class Response>
ResponseMatch matchResponse(const std::string& text, const JsonRequestMessage& request,
                            std::stringstream* errors,
                            std::shared_ptr<JsonResponseMessage>* out) {
    std::shared_ptr<JsonResponseMessage> response = JsonResponseMessage::parseJson(text, errors);
    if (out != nullptr) {
        *out = response;
    }
    if (response == nullptr) {
        return ResponseMatch::Unparsed;
    }
    if (response->getId() != request.getId()) {
        return ResponseMatch::OtherId;
    }
    if (response->getOperation() != request.getOperation()) {
        return ResponseMatch::OtherOperation;
    }
    if (std::dynamic_pointer_cast<Response>(response) == nullptr) {
        return ResponseMatch::WrongKind;
    }
    if (response->getStatusCode() != JsonResponseMessage::SUCCESS) {
        return ResponseMatch::Refused;
    }
    return ResponseMatch::Matches;
}

}  // namespace Vek::Assistant
