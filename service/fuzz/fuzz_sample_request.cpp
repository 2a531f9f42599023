// Any bytes a client can send on a capture port that are neither an XML command nor an event
// reach the sample request decoder.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "SampleCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    BerRequestFields fields;
    DecodeBerRequest({data, size}, &fields);
    // A small record keeps each run fast while still going through the reply encoder.
    static const TemplateSource source = [](int useFinal, unsigned char* buffer, int* length) {
        std::memset(buffer, useFinal, 64);
        *length = 64;
        return useFinal ? 0 : -10;
    };
    DecodeRequestMessage(data, size, source);
    return 0;
}
