#pragma once
// Support for the engine's tests and benchmark: fixed test keys, random plain codes, templates and
// blobs made from a plain code (extraction does not produce codes yet), and a bit-by-bit reference
// of the comparison. The engine's internals it works on come with it (the keys, the records and
// the comparison kernels), for the tests and the benchmark outside the library.

#include <array>
#include <cstdint>
#include <random>

#include "compare.h"
#include "keys.h"
#include "records.h"

namespace voq3::testing {

using PlainCode = std::array<uint8_t, kPlainCodeSize>;

// Keys of no deployment; guards unlike any key file's.
const EngineKeys& TestKeys();

// Random code blocks; the mask block has each bit set with the given probability.
PlainCode RandomCode(std::mt19937& rng, double maskDensity = 1.0);
// `code` rotated by s columns in every block (Y_s[m] = Y[(m + s) mod 128]), bits flipped at
// `noise`.
PlainCode RotatedCode(const PlainCode& code, int s, std::mt19937& rng, double noise);

// A template as a read blob would leave it: protected, opened, masked, versions and guards set.
DeserializedFeatures MakeTemplate(const EngineKeys& keys, const PlainCode& code);
// The masked blocks of an object back to the plain code.
PlainCode Unmask(const DeserializedFeatures& object);

// Writes a blob whose Feature holds the protected `code` (or the all-zero code when null);
// returns its length.
size_t MakeBlob(const EngineKeys& keys, const PlainCode* code, uint8_t* blob2048);
// Re-tags bytes 0..L+7 of a blob after a test has edited it.
void Retag(const EngineKeys& keys, uint8_t* blob);

// Raw comparison score by the definition: bit loops, true modulo, 3 x 3 neighbourhoods.
int32_t NaiveCompareCodes(const PlainCode& a, const PlainCode& b);

}  // namespace voq3::testing
