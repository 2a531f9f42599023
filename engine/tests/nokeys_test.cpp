// With no key file the exports that need keys answer with error words; nothing crashes.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "EngineTesting.h"
#include "voq3_engine.h"

namespace {

TEST(EngineWithoutKeyFile, KeyedExportsFailCleanly) {
    // Before the first engine call: the keys are read once.
    ASSERT_EQ(setenv("VDM_KEY_FILE", "/nonexistent/vdm_keys.txt", 1), 0);

    std::vector<uint8_t> image(640 * 480, 90);
    std::vector<uint64_t> workingSet(0x800000 / 8, 0x2222222222222222);
    uint8_t features[2048];
    size_t length = 99;
    voq3_eye_info eyeInfo{};
    const voq3_params params{12, 200, 6};
    std::vector<uint8_t> crop(320 * 240, 0x33);
    const voq3_images images{320, 240, crop.data(), nullptr};
    EXPECT_EQ(
        voq3_extract_features_with_images(image.data(), 640, 480, features, 2048, &length, &eyeInfo,
                                          32, workingSet.data(), 0x800000, &params, &images),
        VOQ3_E_ENCODE);
    EXPECT_EQ(length, 99u);
    EXPECT_EQ(std::count(crop.begin(), crop.end(), 0x33), 320 * 240) << "no image without a blob";
    EXPECT_EQ(eyeInfo.irisX, -1);  // its check had passed
    EXPECT_EQ(std::count(workingSet.begin(), workingSet.end(), 0u), 0x800000 / 8)
        << "the working set is handed back zeroed whatever the result";

    // A blob and a template made with test keys cannot be checked by this engine.
    std::mt19937 rng(1);
    const auto code = voq3::testing::RandomCode(rng);
    uint8_t blob[2048];
    ASSERT_EQ(voq3::testing::MakeBlob(voq3::testing::TestKeys(), &code, blob), 1524u);
    alignas(8) voq3_deserialized_features object;
    EXPECT_EQ(voq3_deserialize_features(blob, 1524, &object, sizeof object), VOQ3_E_CORRUPT);
    const voq3::DeserializedFeatures made =
        voq3::testing::MakeTemplate(voq3::testing::TestKeys(), code);
    std::memcpy(&object, &made, sizeof object);
    int32_t score = -1;
    EXPECT_EQ(voq3_compare(&object, &object, &params, &score), VOQ3_E_INVALID_ARGUMENT);
    voq3_version version{};
    EXPECT_EQ(voq3_get_features_version(&object, 1, &version, 16), VOQ3_E_INVALID_ARGUMENT);

    // What needs no keys still works.
    size_t size = 0;
    EXPECT_EQ(voq3_get_max_features_size(&size), VOQ3_OK);
    EXPECT_EQ(voq3_get_version(1, &version, 16), VOQ3_OK);
}

}  // namespace
