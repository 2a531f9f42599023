/*
 * Builds plain codes for tests, wraps them into templates and blobs through the engine's own
 * protection and masking, and scores two plain codes with direct bit loops. A plain code is ten
 * 128-byte code blocks followed by a 128-byte mask block. Each byte is a column whose eight bits
 * are rows. MakeTemplate masks what Unmask removes. NaiveCompareCodes relies on the anonymous
 * helpers for bit access, column weights, transition tests and per-shift scoring.
 */
#include "EngineTesting.h"

#include <cstring>

#include "arena.h"
#include "features_blob.h"
#include "protection.h"
#include "template.h"

namespace voq3::testing {
namespace {

int Bit(const uint8_t* block, int column, int row) {
    // The column is reduced to 0..127 even when negative, so -1 reads column 127.
    return (block[((column % 128) + 128) % 128] >> row) & 1;
}

// Weights by 8-column word: columns 0-63 weigh 1, 64-79 weigh 3, 80-111 weigh 4, and 112-127 weigh
// 3.
int WeightOfColumn(int column) {
    const int word = column / 8;
    if (word < 8) return 1;
    if (word < 10) return 3;
    if (word < 14) return 4;
    return 3;
}

// A cell is a transition when its 3 x 3 neighbourhood holds both a 0 and a 1. The neighbourhood is
// clipped at rows 0 and 7 but wraps across columns.
int Transition(const uint8_t* block, int column, int row) {
    bool zero = false;
    bool one = false;
    for (int dr = -1; dr <= 1; ++dr) {
        if (row + dr < 0 || row + dr > 7) continue;
        for (int dc = -1; dc <= 1; ++dc) (Bit(block, column + dc, row + dr) ? one : zero) = true;
    }
    return zero && one;
}

// Fewer than 650 weighted usable bits keep the previous shift's score. Otherwise the agreement
// fraction is centred on 5000 and scaled by round_sqrt(I)/43. For example, I = 2304 and J = 0 give
// 5000 + 5000 * 48 / 43 = 10581.
int32_t NaiveShiftScore(int32_t I, int32_t J, int32_t previous) {
    if (I < 650) return previous;
    return 5000 + ((I - J) * 10000 / I - 5000) * static_cast<int32_t>(round_sqrt(I)) / 43;
}

}  // namespace

const EngineKeys& TestKeys() {
    static const EngineKeys keys = {{0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe, 0x01, 0x23,
                                     0x45, 0x67, 0x89, 0xab, 0xcd, 0xef},
                                    {0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78, 0x87, 0x96,
                                     0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0},
                                    {0x5a, 0xa5, 0x3c, 0xc3, 0x69, 0x96, 0x0f, 0xf0, 0x12, 0x21,
                                     0x34, 0x43, 0x56, 0x65, 0x78, 0x87},
                                    {0x1badb002u, 0x7e57c0deu, 0x0ddba11u, 0xfee1deadu}};
    return keys;
}

PlainCode RandomCode(std::mt19937& rng, double maskDensity) {
    PlainCode code{};
    std::uniform_int_distribution<int> byte(0, 255);
    std::bernoulli_distribution maskBit(maskDensity);
    // Code blocks get uniform random bytes. Each mask bit is set independently with probability
    // maskDensity.
    for (size_t i = 0; i < 10 * kBlockSize; ++i) code[i] = static_cast<uint8_t>(byte(rng));
    for (size_t i = 10 * kBlockSize; i < kPlainCodeSize; ++i) {
        uint8_t v = 0;
        for (int b = 0; b < 8; ++b) v |= static_cast<uint8_t>(maskBit(rng) << b);
        code[i] = v;
    }
    return code;
}

PlainCode RotatedCode(const PlainCode& code, int s, std::mt19937& rng, double noise) {
    PlainCode out{};
    std::bernoulli_distribution flip(noise);
    for (int j = 0; j < 11; ++j) {
        for (int m = 0; m < 128; ++m) {
            // True modulo keeps negative shifts in range: s = -1 makes output column 0 read column
            // 127. The mask block (j = 10) is rotated but never flipped.
            uint8_t v = code[j * 128 + ((m + s) % 128 + 128) % 128];
            if (j < 10) {
                for (int b = 0; b < 8; ++b) v ^= static_cast<uint8_t>(flip(rng) << b);
            }
            out[j * 128 + m] = v;
        }
    }
    return out;
}

DeserializedFeatures MakeTemplate(const EngineKeys& keys, const PlainCode& code) {
    uint8_t protectedCode[kProtectedCodeSize];
    std::memcpy(protectedCode, code.data(), kPlainCodeSize);
    protect_code(keys, protectedCode);
    DeserializedFeatures object{};
    // The decode result is not checked. Versions and guards are filled afterwards because decoding
    // leaves them alone.
    decode_protected_code(keys, &object, protectedCode, kProtectedCodeSize);
    object.engineVersion = {3, 30, 0, {}, 0, 20191231};
    object.featuresVersion = {3, 1, 0, {}, 0, 20151102};
    set_guards(keys, &object);
    return object;
}

PlainCode Unmask(const DeserializedFeatures& object) {
    PlainCode code{};
    uint8_t key[kMaskKeySize];
    make_mask_key(object.maskSeed, key);
    // Uses the same seed-derived key and block index as decoding, so the second XOR cancels the
    // first.
    for (int j = 0; j < 11; ++j) {
        xor_mask_block(object.code + j * kBlockSize, key, j, code.data() + j * kBlockSize);
    }
    return code;
}

size_t MakeBlob(const EngineKeys& keys, const PlainCode* code, uint8_t* blob2048) {
    struct Source {
        const EngineKeys* keys;
        const PlainCode* code;
    } source{&keys, code};
    FeatureProducer producer{[](void* context, uint8_t* buffer) -> int32_t {
                                 auto* s = static_cast<Source*>(context);
                                 // A null code makes the producer report kNoCode. Otherwise the
                                 // code is copied and protected in place in the blob's buffer.
                                 if (s->code == nullptr) return kNoCode;
                                 std::memcpy(buffer, s->code->data(), kPlainCodeSize);
                                 protect_code(*s->keys, buffer);
                                 return kOk;
                             },
                             &source, kNoCode};
    size_t length = 0;
    // Any write failure is reported as length 0.
    if (write_features_blob(keys, blob2048, &producer, &length) != kOk) return 0;
    return length;
}

void Retag(const EngineKeys& keys, uint8_t* blob) {
    // The first four bytes hold a little-endian length L. The tag covers the first L + 8 bytes and
    // is written directly after them.
    const size_t length = blob[0] | (blob[1] << 8) | (blob[2] << 16) | (size_t{blob[3]} << 24);
    features_tag(keys, blob, length + 8, blob + length + 8);
}

int32_t NaiveCompareCodes(const PlainCode& a, const PlainCode& b) {
    const uint8_t* ma = a.data() + 10 * 128;
    const uint8_t* mb = b.data() + 10 * 128;
    // Transition bits of one block, by the 3 x 3 definition, as [column][row].
    using Bits = std::array<std::array<uint8_t, 8>, 128>;
    auto transitions = [](const uint8_t* block) {
        Bits t{};
        for (int c = 0; c < 128; ++c) {
            for (int r = 0; r < 8; ++r) t[c][r] = static_cast<uint8_t>(Transition(block, c, r));
        }
        return t;
    };
    // I and J for one block pair at shift s; block a's column c + s meets block b's column c.
    auto counts = [&](const uint8_t* xa, const uint8_t* xb, int s, const Bits* ta, const Bits* tb,
                      int32_t* I, int32_t* J) {
        *I = 0;
        *J = 0;
        for (int c = 0; c < 128; ++c) {
            const int ca = ((c + s) % 128 + 128) % 128;
            for (int r = 0; r < 8; ++r) {
                int m = Bit(ma, ca, r) & Bit(mb, c, r);
                if (ta != nullptr) m &= (*ta)[ca][r] | (*tb)[c][r];
                if (!m) continue;
                *I += WeightOfColumn(c);
                if (Bit(xa, ca, r) != Bit(xb, c, r)) *J += WeightOfColumn(c);
            }
        }
    };
    // The first pass scores the whole code using the mask only, over shifts -5..5. Scores chain,
    // so a shift with too few usable bits inherits the previous shift's score.
    int32_t best = 0;
    int32_t previous = 0;
    for (int s = -5; s <= 5; ++s) {
        int32_t I, J;
        counts(a.data(), b.data(), s, nullptr, nullptr, &I, &J);
        previous = NaiveShiftScore(I, J, previous);
        best = previous > best ? previous : best;
    }
    // A coarse best below 6000 is final after subtracting 500, floored at zero: 5800 gives 5300,
    // and 400 gives 0.
    if (best < 6000) return best - 500 > 0 ? best - 500 : 0;
    int32_t sums[11] = {};
    // Otherwise each block is rescored using only usable cells that are transitions in either
    // code. The chain restarts per block, and scores are summed per shift over the ten blocks. The
    // best sum divided by 10 is the result.
    for (int j = 0; j < 10; ++j) {
        const Bits ta = transitions(a.data() + j * 128);
        const Bits tb = transitions(b.data() + j * 128);
        previous = 0;
        for (int s = -5; s <= 5; ++s) {
            int32_t I, J;
            counts(a.data() + j * 128, b.data() + j * 128, s, &ta, &tb, &I, &J);
            previous = NaiveShiftScore(I, J, previous);
            sums[s + 5] += previous;
        }
    }
    best = 0;
    for (int32_t s : sums) best = s > best ? s : best;
    return best / 10;
}

}  // namespace voq3::testing
