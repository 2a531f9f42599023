// voq3_reference_tables: writes engine/stages/ReferenceCodes.cpp to standard output. The
// reference code is this engine's own code of one synthetic eye, so a change to the eye generator
// or to the encoding stage changes it; regenerate the file with
//   build/bin/voq3_reference_tables > engine/stages/ReferenceCodes.cpp
// and review the diff. The test voq3_reference_tables_match fails while the two disagree.

#include <cstdint>
#include <cstdio>
#include <vector>

#include "EyeGen.h"
#include "IrisEncoder.h"
#include "Normalisation.h"
#include "PoseSegmentation.h"
#include "arena.h"

namespace {

using namespace voq3;

// The eye generator's identity of the reference eye, also its pose's detail seed.
constexpr uint64_t kReferenceIdentity = 0x5EF0C0DE;

// The file around the reference table: its head (the note on regenerating it included) and the
// substitute, which is fixed rather than generated.
constexpr const char* kHead =
    R"(// The built-in reference and substitute codes of the encoding stage, laid out as code buffers
// (transition blocks included). The reference is the code this engine makes from one synthetic eye
// that nothing else uses: the eye generator's identity 0x5EF0C0DE, rendered in the default pose
// with that seed as its detail seed, segmented by its true circles and lids.
//
// The substitute stands in for a capture that looks too much like the reference, so it must match
// nothing: its mask block marks no usable bit, so no shift ever reaches the overlap a score needs,
// and it scores 0 against every code, itself included. (A real eye's code here would let every
// such capture match every other one.)
//
// This file is generated: build/bin/voq3_reference_tables > engine/stages/ReferenceCodes.cpp
// (engine/tools/ReferenceTables.cpp); the test voq3_reference_tables_match fails while they differ.

#include "Normalisation.h"

namespace voq3 {

)";

constexpr const char* kTail = R"(// All zero: no code bits, no mask bits, no transitions.
const uint8_t substitute_code[kCodeBufferSize] = {};

}  // namespace voq3
)";

// Rows of a w x h image, for the stages' row_image.
std::vector<uint8_t*> Rows(std::vector<uint8_t>& pixels, int32_t w, int32_t h) {
    std::vector<uint8_t*> rows;
    for (int32_t y = 0; y < h; ++y) rows.push_back(pixels.data() + static_cast<size_t>(y) * w);
    return rows;
}

// The code of the reference eye, made by the encoding stage's steps without its reference check
// (which would replace the reference by the substitute); empty when a step fails.
std::vector<uint8_t> ReferenceCode() {
    eyegen::Pose pose = testing::DefaultPose();
    pose.detailSeed = kReferenceIdentity;
    std::vector<uint8_t> image = eyegen::EyeGenerator(kReferenceIdentity).RenderImage(pose);
    segmentation_record s = testing::PoseSegmentation(pose);
    constexpr int32_t w = eyegen::kImageWidth, h = eyegen::kImageHeight;
    std::vector<uint8_t*> rows = Rows(image, w, h);
    if (mask_iris_region(&s, h, w, rows.data()) != 0) return {};
    flatten_illumination(rows.data(), w, h, s.circle.irisX, s.circle.irisY, s.circle.irisRadius);
    std::vector<uint8_t> normalised(256 * 50, 0);
    std::vector<uint8_t*> normalisedRows = Rows(normalised, 256, 50);
    unwrap_iris(rows.data(), w, h, s.circle.pupilX, s.circle.pupilY, s.circle.pupilRadius,
                s.circle.irisRadius, normalisedRows.data(), 256, 50);

    // The encoder's working memory, as the extraction driver lays it over the working set.
    std::vector<uint64_t> block(kCoarseWorkingSet / sizeof(uint64_t), 0);
    stage_context context{arena_create(block.data(), kCoarseWorkingSet, 0)};
    std::vector<uint8_t> code(kCodeBufferSize, 0);
    // 1408: every usable bit of the ten filters' code.
    if (context.arena == nullptr ||
        encode_iris_code(&context, normalisedRows.data(), 256, 50, code.data()) != 1408) {
        return {};
    }
    return code;
}

}  // namespace

int main() {
    const std::vector<uint8_t> code = ReferenceCode();
    if (code.empty()) {
        std::fprintf(stderr, "voq3_reference_tables: the reference eye did not encode\n");
        return 1;
    }
    std::fputs(kHead, stdout);
    std::printf("const uint8_t reference_code[kCodeBufferSize] = {\n");
    for (size_t i = 0; i < code.size(); i += 16) {
        std::printf("   ");
        for (size_t k = i; k < i + 16; ++k) std::printf(" 0x%02x,", code[k]);
        std::printf("\n");
    }
    std::printf("};\n");
    std::fputs(kTail, stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
