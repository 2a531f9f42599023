// Features blobs from outside: the first byte picks whether the rest is a whole blob (header, tag
// and message checks) or a message that gets a valid header and tag (the decoder behind them).

#include <cstdint>
#include <cstring>
#include <vector>

#include "EngineTesting.h"
#include "compare.h"
#include "features_blob.h"
#include "protection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const voq3::EngineKeys& keys = voq3::testing::TestKeys();
    std::vector<uint8_t> blob;
    if (data[0] & 1) {
        blob.resize(size - 1 + voq3::kBlobOverhead);
        const auto length = static_cast<uint32_t>(size - 1);
        for (int i = 0; i < 4; ++i) blob[i] = static_cast<uint8_t>(length >> (8 * i));
        blob[6] = 3;
        blob[7] = 1;
        if (size > 1) std::memcpy(blob.data() + 8, data + 1, size - 1);
        voq3::testing::Retag(keys, blob.data());
    } else {
        blob.assign(data + 1, data + size);
    }
    // Exactly sized, so any read past the end is caught.
    auto* object = new voq3::DeserializedFeatures;
    if (voq3::read_features_blob(&keys, blob.data(), blob.size(), object) == voq3::kOk) {
        volatile int32_t score = voq3::compare_templates(*object, *object);
        (void)score;
    }
    delete object;
    return 0;
}
