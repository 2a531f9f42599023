// voq3_compare on full templates (every shift, the fine pass included) and on unrelated pairs
// (rejected by the coarse pass), each beside the bit-by-bit reference of the same comparison.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdlib.h>

#include <random>
#include <string>
#include <vector>

#include "EngineTesting.h"
#include "compare.h"
#include "keys.h"
#include "voq3_engine.h"

namespace {

using voq3::testing::PlainCode;

struct Pair {
    PlainCode a, b;
    alignas(8) voq3_deserialized_features ta, tb;
};

std::vector<Pair> MakePairs(bool related) {
    std::mt19937 rng(related ? 1 : 2);
    std::vector<Pair> pairs(64);
    for (Pair& p : pairs) {
        p.a = voq3::testing::RandomCode(rng, 0.8);
        p.b = related ? voq3::testing::RotatedCode(p.a, static_cast<int>(rng() % 7) - 3, rng, 0.15)
                      : voq3::testing::RandomCode(rng, 0.8);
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
        const Pair& p = pairs[i++ % pairs.size()];
        int32_t score = 0;
        voq3_compare(&p.ta, &p.tb, &params, &score);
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
        fine += raw >= 5500;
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

BENCHMARK(BM_CompareFullTemplates);
BENCHMARK(BM_ReferenceFullTemplates);
BENCHMARK(BM_CompareUnrelated);
BENCHMARK(BM_ReferenceUnrelated);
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
            dir.resize(dir.rfind('/') + 1);
            setenv("VDM_KEY_FILE", (dir + "vdm_keys.txt").c_str(), 1);
        }
    }
    if (voq3::engine_keys() == nullptr) return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
