// What the driver side sends, as the link matches it: any text through the
// I/O thread's response filter and, as the answer to a START request and to
// a STOP request of id "1", through the waiting caller's checks. A text the
// caller takes as its answer carries the request's id.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "vek_manager/assistant/comm/json_message_client_internal.h"

namespace {

using namespace Vek::Assistant;

template <class Response>
void judge(const std::string& text, const JsonRequestMessage& request) {
    std::stringstream errors;
    std::shared_ptr<JsonResponseMessage> response;
    const ResponseMatch match = matchResponse<Response>(text, request, &errors, &response);
    if (match != ResponseMatch::Unparsed && response == nullptr) {
        std::abort();
    }
    if (match == ResponseMatch::Matches && response->getId() != request.getId()) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string id;
    (void)jsonResponseId(text, &id);
    static const StartRequestJsonMessage start("1", StartAudioDevicesRequest{});
    static const StopRequestJsonMessage stop("1", StopAudioDevicesRequest{});
    judge<StartResponseJsonMessage>(text, start);
    judge<StopResponseJsonMessage>(text, stop);
    return 0;
}
