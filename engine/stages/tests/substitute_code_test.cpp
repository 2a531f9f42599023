// The substitute code stands in for a capture too like the built-in reference: stored and compared
// like any code, it must match nothing, itself included.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "EngineTesting.h"
#include "EyeGen.h"
#include "Normalisation.h"
#include "compare.h"
#include "extraction.h"
#include "template.h"

namespace voq3 {
namespace {

using testing::PlainCode;

PlainCode FirstBlocks(const uint8_t* codeBuffer) {
    PlainCode code{};
    std::copy_n(codeBuffer, code.size(), code.begin());
    return code;
}

// Codes this engine makes from synthetic eyes.
std::vector<PlainCode> EngineCodes() {
    std::vector<PlainCode> codes;
    std::vector<uint64_t> workingSet(kCoarseWorkingSet / 8);
    for (uint64_t seed = 1; seed <= 3; ++seed) {
        const std::vector<uint8_t> image =
            eyegen::EyeGenerator(0x5B0 + seed).RenderImage(eyegen::RandomPose(seed));
        uint8_t code[kCodeBufferSize] = {};
        segmentation_record segmentation{};
        const int32_t result =
            run_extraction_stages(real_stages(), image.data(), 640, 480, code, nullptr,
                                  workingSet.data(), kCoarseWorkingSet, false, &segmentation);
        EXPECT_EQ(result, 0) << seed;
        codes.push_back(FirstBlocks(code));
    }
    return codes;
}

TEST(SubstituteCode, ScoresZeroAgainstEveryCodeItselfIncluded) {
    const PlainCode substitute = FirstBlocks(substitute_code);
    std::vector<PlainCode> others = EngineCodes();
    others.push_back(FirstBlocks(reference_code));
    std::mt19937 rng(7);
    others.push_back(testing::RandomCode(rng, 1.0));  // every bit usable
    others.push_back(substitute);

    const DeserializedFeatures s = testing::MakeTemplate(testing::TestKeys(), substitute);
    // Stored like any code: its template is not the empty one that a failed extraction gives, so
    // the zeros below come from the comparison itself.
    EXPECT_FALSE(is_empty_template(s.code));
    for (size_t i = 0; i < others.size(); ++i) {
        const DeserializedFeatures o = testing::MakeTemplate(testing::TestKeys(), others[i]);
        EXPECT_EQ(compare_templates(s, o), 0) << i;
        EXPECT_EQ(compare_templates(o, s), 0) << i;
        EXPECT_EQ(testing::NaiveCompareCodes(substitute, others[i]), 0) << i;
        EXPECT_EQ(testing::NaiveCompareCodes(others[i], substitute), 0) << i;
    }
    // The real codes do match themselves, so the zeros above are the substitute's doing.
    const DeserializedFeatures real = testing::MakeTemplate(testing::TestKeys(), others[0]);
    EXPECT_GT(compare_templates(real, real), 0);

    // A code as like the reference as can be is replaced by the substitute, which the check then
    // keeps.
    std::vector<uint8_t> buffer(reference_code, reference_code + kCodeBufferSize);
    EXPECT_TRUE(apply_reference_check(buffer.data()));
    EXPECT_EQ(0, std::memcmp(buffer.data(), substitute_code, kCodeBufferSize));
    EXPECT_EQ(reference_score(buffer.data()), 0);
}

}  // namespace
}  // namespace voq3
