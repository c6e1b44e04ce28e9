// The driver link's messages as the peer sends them: any text through the
// request and the response parsers. A message that parses must write back to
// text that parses again and writes the same text: the writers and parsers
// agree on every member.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vek_manager/assistant/comm/json_messages.h"

namespace {

template <class Message>
void check_round_trip(const std::shared_ptr<Message>& first) {
    if (first == nullptr) {
        return;
    }
    const std::string text = first->getJsonString();
    auto again = Message::parseJson(text, nullptr);
    if (again == nullptr || again->getJsonString() != text) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    using namespace Vek::Assistant;
    check_round_trip(JsonRequestMessage::parseJson(text, nullptr));
    check_round_trip(JsonResponseMessage::parseJson(text, nullptr));
    return 0;
}
