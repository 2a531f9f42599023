// The golden corpus: for a few hundred inputs (synthetic eyes, poses at the corners of what the
// scanner sees, random images; both modes) the stage chain's result, circles, eyelid record,
// quality word, eye info, a digest of the plain code buffer and digests of the two eye images,
// recorded in golden_corpus.csv.
// Any change to the engine that is meant to keep its output (speed work above all) must leave
// every line as it is. A quick sample runs with the unit tests; the whole corpus under stress.
//
// To record the file again after a deliberate change of output:
//   VOQ3_GOLDEN_RECORD=1 build/bin/voq3_golden_corpus_stress_test

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "EyeGen.h"
#include "EyeImages.h"
#include "extraction.h"

#ifndef VOQ3_GOLDEN_CORPUS_FILE
#error "VOQ3_GOLDEN_CORPUS_FILE names the recorded corpus"
#endif

namespace voq3 {
namespace {

struct Input {
    std::string name;
    int32_t width, height;
    std::function<std::vector<uint8_t>()> render;
};

constexpr int32_t kW = eyegen::kImageWidth;
constexpr int32_t kH = eyegen::kImageHeight;

std::vector<uint8_t> Eye(uint64_t identity, const eyegen::Pose& pose) {
    return eyegen::EyeGenerator(identity).RenderImage(pose);
}

// The image turned a quarter, for the 480 x 640 orientation.
std::vector<uint8_t> Transposed(const std::vector<uint8_t>& image, int32_t w, int32_t h) {
    std::vector<uint8_t> out(image.size());
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) out[size_t(x) * h + y] = image[size_t(y) * w + x];
    return out;
}

std::vector<uint8_t> Cropped(const std::vector<uint8_t>& image, int32_t x0, int32_t y0, int32_t w,
                             int32_t h) {
    std::vector<uint8_t> out(size_t(w) * h);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            out[size_t(y) * w + x] = image[size_t(y0 + y) * kW + x0 + x];
    return out;
}

// Noise smoothed over `blur` pixels, plus a dark disc when r > 0.
std::vector<uint8_t> RandomImage(uint64_t seed, int32_t w, int32_t h, int blur, double r) {
    std::mt19937_64 rng(seed);
    std::vector<int32_t> noise(size_t(w) * h);
    for (int32_t& v : noise) v = static_cast<int32_t>(rng() % 256);
    std::vector<uint8_t> out(noise.size());
    const double cx = static_cast<double>(rng() % w);
    const double cy = static_cast<double>(rng() % h);
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            int64_t sum = 0, count = 0;
            for (int32_t j = std::max(0, y - blur); j <= std::min(h - 1, y + blur); ++j)
                for (int32_t i = std::max(0, x - blur); i <= std::min(w - 1, x + blur); ++i) {
                    sum += noise[size_t(j) * w + i];
                    ++count;
                }
            int32_t v = static_cast<int32_t>(sum / count);
            if (r > 0 && (x - cx) * (x - cx) + (y - cy) * (y - cy) < r * r) v /= 6;
            out[size_t(y) * w + x] = static_cast<uint8_t>(v);
        }
    }
    return out;
}

std::vector<Input> Corpus() {
    std::vector<Input> inputs;
    auto add = [&](std::string name, int32_t w, int32_t h,
                   std::function<std::vector<uint8_t>()> render) {
        inputs.push_back({std::move(name), w, h, std::move(render)});
    };
    // Captures as the simulated scanner makes them: three of each of 40 eyes.
    for (uint64_t identity = 1; identity <= 40; ++identity) {
        for (uint64_t capture = 0; capture < 3; ++capture) {
            const uint64_t seed = identity * 100 + capture;
            add("eye" + std::to_string(identity) + "." + std::to_string(capture), kW, kH,
                [=] { return Eye(identity, eyegen::RandomPose(seed)); });
        }
    }
    // Poses at the corners: eyes near every border, tiny and huge pupils and irises, shut eyes,
    // heavy lids, strong blur and noise, dim and bright scenes, many reflections.
    const std::pair<const char*, std::function<void(eyegen::Pose&)>> corners[] = {
        {"left", [](eyegen::Pose& p) { p.centreX = 70; }},
        {"right", [](eyegen::Pose& p) { p.centreX = 575; }},
        {"top", [](eyegen::Pose& p) { p.centreY = 45; }},
        {"bottom", [](eyegen::Pose& p) { p.centreY = 440; }},
        {"topleft", [](eyegen::Pose& p) { p.centreX = 20, p.centreY = 20; }},
        {"bottomright", [](eyegen::Pose& p) { p.centreX = 630, p.centreY = 470; }},
        {"tinypupil", [](eyegen::Pose& p) { p.pupilRadius = 9; }},
        {"hugepupil", [](eyegen::Pose& p) { p.pupilRadius = p.irisRadius * 0.75; }},
        {"smalliris", [](eyegen::Pose& p) { p.irisRadius = 45, p.pupilRadius = 16; }},
        {"largeiris", [](eyegen::Pose& p) { p.irisRadius = 190, p.pupilRadius = 70; }},
        {"closed", [](eyegen::Pose& p) { p.eyesClosed = true; }},
        {"heavylids", [](eyegen::Pose& p) { p.upperLid = 25, p.lowerLid = 30; }},
        {"nolids", [](eyegen::Pose& p) { p.upperLid = 400, p.lowerLid = 400, p.eyelashes = 0; }},
        {"blur", [](eyegen::Pose& p) { p.blur = 4; }},
        {"noise", [](eyegen::Pose& p) { p.noise = 25; }},
        {"dim", [](eyegen::Pose& p) { p.brightness = 0.25; }},
        {"bright", [](eyegen::Pose& p) { p.brightness = 2.2; }},
        {"glints",
         [](eyegen::Pose& p) {
             p.reflections = {{-10, -8, 6}, {12, 3, 5}, {0, 30, 8}, {60, -40, 10}, {-80, 20, 3}};
         }},
    };
    for (const auto& [name, corner] : corners) {
        const std::function<void(eyegen::Pose&)> change = corner;
        for (uint64_t variant = 0; variant < 3; ++variant) {
            add(std::string(name) + "." + std::to_string(variant), kW, kH, [=] {
                eyegen::Pose pose = eyegen::RandomPose(7000 + variant);
                change(pose);
                return Eye(50 + variant, pose);
            });
        }
    }
    // The other orientation, and eyes cut down to smaller images.
    for (uint64_t i = 0; i < 4; ++i) {
        add("portrait" + std::to_string(i), kH, kW,
            [=] { return Transposed(Eye(60 + i, eyegen::RandomPose(8000 + i)), kW, kH); });
    }
    const std::array<std::array<int32_t, 4>, 6> cuts{{{160, 120, 320, 240},
                                                      {200, 150, 240, 180},
                                                      {250, 190, 140, 100},
                                                      {0, 0, 640, 300},
                                                      {100, 0, 63, 63},
                                                      {300, 200, 60, 60}}};
    for (size_t i = 0; i < cuts.size(); ++i) {
        const auto [x0, y0, w, h] = cuts[i];
        add("cut" + std::to_string(i), w, h, [=] {
            eyegen::Pose pose = eyegen::RandomPose(9000 + i);
            pose.centreX = 320, pose.centreY = 240;
            return Cropped(Eye(70 + i, pose), x0, y0, w, h);
        });
    }
    // Images of no eye at all: raw and smoothed noise, some with a dark disc, of several sizes.
    const std::array<std::array<int32_t, 2>, 5> sizes{
        {{640, 480}, {480, 640}, {320, 240}, {100, 90}, {21, 21}}};
    for (uint64_t i = 0; i < 30; ++i) {
        const auto [w, h] = sizes[i % sizes.size()];
        const int blur = static_cast<int>(i % 4) * 2;
        const double r = (i % 3 == 0) ? 0 : 8 + static_cast<double>(i % 7) * 9;
        add("random" + std::to_string(i), w, h, [=] { return RandomImage(i, w, h, blur, r); });
    }
    return inputs;
}

uint64_t Fnv1a(const uint8_t* data, size_t size) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 0x100000001b3ull;
    return h;
}

// One line of the corpus for one input in one mode. The working set starts full of a pattern, so
// that a stage that read memory it never wrote would show.
std::string Line(const Input& input, const std::vector<uint8_t>& image, bool fineMode,
                 std::vector<uint64_t>& workingSet) {
    const size_t size = fineMode ? kFineWorkingSet : kCoarseWorkingSet;
    std::fill_n(workingSet.begin(), size / 8, 0xA5C3E1F00F1E3C5Aull);
    uint8_t code[kCodeBufferSize] = {};
    voq3_eye_info info{};
    segmentation_record s{};
    const int32_t result =
        run_extraction_stages(real_stages(), image.data(), input.width, input.height, code, &info,
                              workingSet.data(), size, fineMode, &s);
    std::ostringstream line;
    const circle_record& c = s.circle;
    const eyelid_curve& u = s.eyelids.upper;
    const eyelid_curve& l = s.eyelids.lower;
    line << input.name << ',' << (fineMode ? "fine" : "coarse") << ',' << result << ',' << c.pupilX
         << ',' << c.pupilY << ',' << c.pupilRadius << ',' << c.irisX << ',' << c.irisY << ','
         << c.irisRadius << ',' << u.present << ',' << u.constant << ',' << u.linear << ','
         << u.quadratic << ',' << l.present << ',' << l.constant << ',' << l.linear << ','
         << l.quadratic << ',' << s.qualityWord << ',' << info.irisX << ',' << info.irisY << ','
         << info.irisDiameter << ',' << info.pupilX << ',' << info.pupilY << ','
         << info.pupilDiameter << ',' << info.quality << ',' << info.sharpness << ',' << std::hex
         << Fnv1a(code, sizeof code);
    // The two eye images the SDK asks for, rendered from the segmentation as the export does.
    std::vector<uint8_t> crop(320 * 240, 1);
    std::vector<uint8_t> masked(320 * 240, 1);
    crop_eye_image(image.data(), input.width, input.height, c.irisX, c.irisY, c.irisRadius,
                   crop.data(), 320, 240);
    render_masked_eye_image_with_own_arena(image.data(), input.width, input.height, c.irisX,
                                           c.irisY, c.irisRadius, s.eyelids, masked.data(), 320,
                                           240);
    line << ',' << Fnv1a(crop.data(), crop.size()) << ',' << Fnv1a(masked.data(), masked.size());
    return line.str();
}

constexpr const char* kHeader =
    "input,mode,result,pupilX,pupilY,pupilRadius,irisX,irisY,irisRadius,upper.present,"
    "upper.constant,upper.linear,upper.quadratic,lower.present,lower.constant,lower.linear,"
    "lower.quadratic,qualityWord,info.irisX,info.irisY,info.irisDiameter,info.pupilX,info.pupilY,"
    "info.pupilDiameter,info.quality,info.sharpness,codeDigest,cropDigest,maskedDigest";

std::vector<std::string> Recorded() {
    std::ifstream file(VOQ3_GOLDEN_CORPUS_FILE);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) {
        if (!line.empty() && line != kHeader) lines.push_back(line);
    }
    return lines;
}

// Runs every `stride`-th input in both modes against the recorded lines.
void CheckCorpus(size_t stride) {
    const std::vector<Input> inputs = Corpus();
    std::vector<uint64_t> workingSet(kFineWorkingSet / 8);
    std::vector<std::string> lines;
    for (size_t i = 0; i < inputs.size(); i += stride) {
        const std::vector<uint8_t> image = inputs[i].render();
        ASSERT_EQ(image.size(), size_t(inputs[i].width) * inputs[i].height);
        for (bool fine : {false, true}) lines.push_back(Line(inputs[i], image, fine, workingSet));
    }
    if (std::getenv("VOQ3_GOLDEN_RECORD") != nullptr) {
        ASSERT_EQ(stride, 1u) << "record with the whole corpus";
        std::ofstream out(VOQ3_GOLDEN_CORPUS_FILE);
        out << kHeader << '\n';
        for (const std::string& line : lines) out << line << '\n';
        ASSERT_TRUE(out.good());
        return;
    }
    const std::vector<std::string> recorded = Recorded();
    ASSERT_EQ(recorded.size(), 2 * inputs.size()) << "the corpus file is missing or stale";
    size_t at = 0;
    for (size_t i = 0; i < inputs.size(); i += stride) {
        for (size_t mode = 0; mode < 2; ++mode) {
            EXPECT_EQ(lines[at++], recorded[2 * i + mode]);
        }
    }
}

#ifdef VOQ3_GOLDEN_WHOLE_CORPUS
TEST(GoldenCorpus, WholeCorpusIsUnchanged) {
    CheckCorpus(1);
}
#else
// Enough of the corpus for every kind of input to run in both modes.
TEST(GoldenCorpus, QuickSampleIsUnchanged) {
    CheckCorpus(11);
}
#endif

}  // namespace
}  // namespace voq3
