// Any bytes a DM may send as a reply: the framing test and the reply reader must neither crash
// nor read out of bounds, whatever the bytes.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "DMMessages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A reply is never longer than this on the wire.
    if (size > kDmReplyLimit) size = kDmReplyLimit;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    for (size_t n = 0; n <= size; n += 1 + size / 8) (void)ScanReply(text.substr(0, n));
    (void)ScanReply(text);
    DMResponse response;
    try {
        ReadDMResponse(text, response);
    } catch (...) {
    }
    return 0;
}
