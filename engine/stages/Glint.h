#pragma once
// The glint finder and the pupil-edge sharpness (their stage calls are in Stages.h), with the
// 8-bit sine and the polar sampling they share.

#include <array>
#include <cstdint>

namespace voq3 {

// T[a] = round(127 sin(pi a / 128)), except T[5] = T[123] = 15.
extern const std::array<int32_t, 128> sin127_table;

// 256 units a turn, 0 along +x, 64 along +y; any int is taken modulo 256.
inline int32_t sin8(int32_t a) {
    const uint32_t u = static_cast<uint32_t>(a) & 255u;
    return u < 128u ? sin127_table[u] : -sin127_table[u & 127u];
}
inline int32_t cos8(int32_t a) {
    return sin8(static_cast<int32_t>(static_cast<uint32_t>(a) + 64u));
}

// Writes one byte per (angle, radius), angle after angle, radii innermost first. A sample that
// falls outside the image takes the nearest border pixel.
void sample_polar_strip(const uint8_t* image, int32_t width, int32_t height, int32_t centreX,
                        int32_t centreY, int32_t firstRadius, int32_t lastRadius,
                        int32_t firstAngle, int32_t lastAngle, int32_t angleStep, uint8_t* strip);

// The sharpness of a sampled strip: 32 windows stripStride bytes apart, each profileLength + 3
// bytes long; 0 unless at least 31 windows show a rising edge. The strip must hold
// 31 x stripStride + profileLength + 3 bytes.
int32_t strip_edge_sharpness(const uint8_t* strip, int32_t stripStride, int32_t profileLength);

}  // namespace voq3
