// voq3_compare on full templates (every shift, the fine pass included) and on unrelated pairs
// (rejected by the coarse pass), each beside the bit-by-bit reference of the same comparison.
// Extraction of 640 x 480 synthetic eyes in both modes, beside the two working-set wipes that
// every extraction must do.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "EngineTesting.h"
#include "EyeGen.h"
#include "voq3_engine.h"

namespace {

using voq3::testing::PlainCode;

// Each pair holds the plain codes, which the bit-by-bit reference compares, and the same codes
// deserialized, which voq3_compare compares, so both benchmarks work on identical content; the
// deserialized objects are kept 8-byte aligned.
struct Pair {
    PlainCode a, b;
    alignas(8) voq3_deserialized_features ta, tb;
};

std::vector<Pair> MakePairs(bool related) {
    // A fixed seed per set (1 genuine, 2 impostor) gives the same 64 pairs on every run, so
    // results stay comparable between runs.
    std::mt19937 rng(related ? 1 : 2);
    std::vector<Pair> pairs(64);
    for (Pair& p : pairs) {
        p.a = voq3::testing::RandomCode(rng, 0.8);
        // A genuine partner is a rotated copy of the first code with a shift drawn from rng() % 7
        // - 3, that is -3 to 3; an impostor partner is an independent random code.
        p.b = related ? voq3::testing::RotatedCode(p.a, static_cast<int>(rng() % 7) - 3, rng, 0.15)
                      : voq3::testing::RandomCode(rng, 0.8);
        // Both codes of the pair go through serialization and back, as the engine receives
        // templates; a blob that fails to deserialize aborts the process rather than timing
        // comparisons of unfilled objects.
        for (auto [code, object] : {std::pair{&p.a, &p.ta}, std::pair{&p.b, &p.tb}}) {
            uint8_t blob[2048];
            const size_t length = voq3::testing::MakeBlob(*voq3::engine_keys(), code, blob);
            if (voq3_deserialize_features(blob, length, object, sizeof *object) != VOQ3_OK) {
                std::abort();
            }
        }
    }
    return pairs;
}

const std::vector<Pair>& Pairs(bool related) {
    // Function-local statics build each set once, on the first benchmark that asks for it and
    // before its timing loop; Compare, Reference and Form then all share them.
    static const std::vector<Pair> genuine = MakePairs(true);
    static const std::vector<Pair> impostor = MakePairs(false);
    return related ? genuine : impostor;
}

void Compare(benchmark::State& state, bool related) {
    const auto& pairs = Pairs(related);
    const voq3_params params{12, 200, 6};
    size_t i = 0;
    int64_t matches = 0;
    for (auto _ : state) {
        // Iterations cycle through the 64 pairs in order, so a long run repeats the same mix of
        // pairs.
        const Pair& p = pairs[i++ % pairs.size()];
        int32_t score = 0;
        voq3_compare(&p.ta, &p.tb, &params, &score);
        // The matched counter is the share of comparisons with a positive score; for example, 64
        // genuine pairs that all score above zero report 1.0.
        matches += score > 0;
        benchmark::DoNotOptimize(score);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["matched"] = static_cast<double>(matches) / state.iterations();
}

void Reference(benchmark::State& state, bool related) {
    const auto& pairs = Pairs(related);
    size_t i = 0;
    for (auto _ : state) {
        const Pair& p = pairs[i++ % pairs.size()];
        // Same pair order as Compare, so the time per item of the two benchmarks can be set side
        // by side.
        benchmark::DoNotOptimize(voq3::testing::NaiveCompareCodes(p.a, p.b));
    }
    state.SetItemsProcessed(state.iterations());
}

// The raw comparison in one form (every form gives the same integers), on genuine pairs (the fine
// pass runs) or impostor pairs (the coarse pass rejects them). A form this processor lacks is
// reported as skipped.
void Form(benchmark::State& state, voq3::CompareKernel kernel, bool related) {
    if (!voq3::compare_kernel_supported(kernel)) {
        state.SkipWithError("this processor lacks the form's instructions");
        return;
    }
    using Templates =
        std::vector<std::pair<voq3::DeserializedFeatures, voq3::DeserializedFeatures>>;
    // The templates are made once per process with the test keys, from the same pairs as Compare,
    // and are shared by all eight Form registrations.
    static const auto make = [](bool genuine) {
        Templates out;
        for (const Pair& p : Pairs(genuine)) {
            out.emplace_back(voq3::testing::MakeTemplate(voq3::testing::TestKeys(), p.a),
                             voq3::testing::MakeTemplate(voq3::testing::TestKeys(), p.b));
        }
        return out;
    };
    static const Templates genuine = make(true);
    static const Templates impostor = make(false);
    const Templates& templates = related ? genuine : impostor;
    size_t i = 0;
    int64_t fine = 0;
    for (auto _ : state) {
        const auto& [a, b] = templates[i++ % templates.size()];
        const int32_t raw = voq3::compare_codes(a, b, kernel);
        // A pair the coarse pass rejects scores below kCoarseAccept - 500.
        fine += raw >= voq3::kCoarseAccept - 500;
        benchmark::DoNotOptimize(raw);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["fine"] = static_cast<double>(fine) / state.iterations();
}

void BM_CompareFullTemplates(benchmark::State& s) {
    Compare(s, true);
}
void BM_ReferenceFullTemplates(benchmark::State& s) {
    Reference(s, true);
}
void BM_CompareUnrelated(benchmark::State& s) {
    Compare(s, false);
}
void BM_ReferenceUnrelated(benchmark::State& s) {
    Reference(s, false);
}

// Eight captures of four synthetic eyes, as the SDK hands them to the engine.
const std::vector<std::vector<uint8_t>>& EyeImages() {
    static const std::vector<std::vector<uint8_t>> images = [] {
        std::vector<std::vector<uint8_t>> out;
        for (uint64_t i = 0; i < 8; ++i) {
            // i / 2 gives four seeds, so each eye appears twice (i = 0 and 1 share a seed), each
            // time with its own pose seeded by 0x5EED + i.
            const eyegen::EyeGenerator eye(0xBE4C0 + i / 2);
            out.push_back(eye.RenderImage(eyegen::RandomPose(0x5EED + i)));
        }
        return out;
    }();
    return images;
}

// One extraction with eye info and both eye images, as the SDK asks for it.
void Extract(benchmark::State& state, int32_t sizeParameter) {
    const auto& images = EyeImages();
    const voq3_params params{12, sizeParameter, 6};
    size_t workingSetSize = 0;
    // The engine sizes the working set for these parameters, so the coarse and fine runs each get
    // a buffer of their own size.
    voq3_get_extraction_working_set_size(&workingSetSize, &params);
    std::vector<uint64_t> workingSet(workingSetSize / 8);
    std::vector<uint8_t> crop(320 * 240), masked(320 * 240);
    const voq3_images outputs{320, 240, crop.data(), masked.data()};
    // Argument 0 passes no output images, so only the features are extracted; argument 1 also
    // renders the 320 x 240 crop and masked images.
    const bool withImages = state.range(0) != 0;
    size_t i = 0;
    int64_t codes = 0;
    for (auto _ : state) {
        const auto& image = images[i++ % images.size()];
        uint8_t features[2048];
        size_t length = 0;
        voq3_eye_info info{};
        const int32_t result = voq3_extract_features_with_images(
            image.data(), 640, 480, features, sizeof features, &length, &info, sizeof info,
            workingSet.data(), workingSetSize, &params, withImages ? &outputs : nullptr);
        // The coded counter is the share of extractions that returned VOQ3_OK.
        codes += result == VOQ3_OK;
        benchmark::DoNotOptimize(features);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["coded"] = static_cast<double>(codes) / state.iterations();
}

// The floor: the driver's two wipes of the working set.
void WipeWorkingSet(benchmark::State& state, int32_t sizeParameter) {
    const voq3_params params{12, sizeParameter, 6};
    size_t workingSetSize = 0;
    voq3_get_extraction_working_set_size(&workingSetSize, &params);
    std::vector<uint64_t> workingSet(workingSetSize / 8);
    for (auto _ : state) {
        for (int pass = 0; pass < 2; ++pass) {
            std::memset(workingSet.data(), 0, workingSetSize);
            // The clobber between the two passes keeps the compiler from merging them into a
            // single wipe.
            benchmark::ClobberMemory();
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// Size parameter 200 is the coarse mode and 150 the fine mode; each runs with images 0 and 1, four
// runs in all.
BENCHMARK_CAPTURE(Extract, coarse, 200)
    ->ArgName("images")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Extract, fine, 150)
    ->ArgName("images")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(WipeWorkingSet, coarse, 200)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(WipeWorkingSet, fine, 150)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_CompareFullTemplates);
BENCHMARK(BM_ReferenceFullTemplates);
BENCHMARK(BM_CompareUnrelated);
BENCHMARK(BM_ReferenceUnrelated);
// Four forms on two pair sets give eight runs; a form this processor lacks reports a skip instead
// of a time.
BENCHMARK_CAPTURE(Form, genuine_avx512, voq3::CompareKernel::kAvx512, true);
BENCHMARK_CAPTURE(Form, genuine_avx2, voq3::CompareKernel::kAvx2, true);
BENCHMARK_CAPTURE(Form, genuine_popcnt, voq3::CompareKernel::kPopcnt, true);
BENCHMARK_CAPTURE(Form, genuine_portable, voq3::CompareKernel::kPortable, true);
BENCHMARK_CAPTURE(Form, impostor_avx512, voq3::CompareKernel::kAvx512, false);
BENCHMARK_CAPTURE(Form, impostor_avx2, voq3::CompareKernel::kAvx2, false);
BENCHMARK_CAPTURE(Form, impostor_popcnt, voq3::CompareKernel::kPopcnt, false);
BENCHMARK_CAPTURE(Form, impostor_portable, voq3::CompareKernel::kPortable, false);

}  // namespace

int main(int argc, char** argv) {
    // The templates must carry the guard words of the key file beside the library.
    if (getenv("VDM_KEY_FILE") == nullptr) {
        Dl_info info{};
        if (dladdr(reinterpret_cast<void*>(&voq3_compare), &info) != 0 && info.dli_fname) {
            std::string dir = info.dli_fname;
            // Truncating after the last slash keeps the directory with its trailing slash; a name
            // without a slash gives npos + 1 = 0, so the key file is looked up in the working
            // directory.
            dir.resize(dir.rfind('/') + 1);
            setenv("VDM_KEY_FILE", (dir + "vdm_keys.txt").c_str(), 1);
        }
    }
    // Without keys no template can be built, so the process stops before any benchmark runs.
    if (voq3::engine_keys() == nullptr) return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
