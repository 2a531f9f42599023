// Every fixed kernel and table of the extraction, entry by entry, against values typed in by hand
// (here or in the plain models) or computed from their defining rule, never read from the engine:
// a wrong entry in the engine's tables cannot then confirm itself.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "EncoderModel.h"
#include "Glint.h"
#include "IrisEncoder.h"
#include "LocalisationPrimitives.h"
#include "MeasuresModel.h"
#include "Normalisation.h"
#include "PupilBoundary.h"
#include "PupilRegion.h"
#include "RadialProfile.h"

namespace voq3 {
namespace {

TEST(TablesExact, SmoothingAndStretchKernels) {
    for (int32_t i = 0; i < 9; ++i) EXPECT_EQ(smooth3_kernel[i], model::kSmooth3[i]) << i;
    for (int32_t i = 0; i < 25; ++i) EXPECT_EQ(smooth5_kernel[i], model::kSmooth5[i]) << i;
    for (int32_t i = 0; i < 5; ++i)
        for (int32_t j = 0; j < 5; ++j)
            EXPECT_EQ(stretch_kernel[i][j], model::kStretch[i][j]) << i << "," << j;
}

// Every weight of the ten filters, the stored half and the mirrored half, and zero just outside.
TEST(TablesExact, FilterBank) {
    for (int32_t f = 0; f < 10; ++f) {
        const model::Filter& want = model::FilterBank()[f];
        ASSERT_EQ(filter_bank[f].rows, want.R) << f;
        ASSERT_EQ(filter_bank[f].halfWidth, want.H) << f;
        for (int32_t dy = -want.R - 1; dy <= want.R + 1; ++dy)
            for (int32_t dx = -want.H - 1; dx <= want.H + 1; ++dx)
                EXPECT_EQ(filter_weight(filter_bank[f], dy, dx), want(dy, dx))
                    << "F" << f << " dy " << dy << " dx " << dx;
    }
}

TEST(TablesExact, DerivativeKernelsOfThePupilThreshold) {
    ASSERT_EQ(derivative16_kernel.length, 16);
    EXPECT_EQ(derivative16_kernel.shift, 8);
    for (int32_t i = 0; i < 16; ++i) EXPECT_EQ(derivative16_kernel.taps[i], model::kD16[i]) << i;
    ASSERT_EQ(derivative64_kernel.length, 64);
    EXPECT_EQ(derivative64_kernel.shift, 10);
    for (int32_t i = 0; i < 32; ++i) {
        EXPECT_EQ(derivative64_kernel.taps[32 + i], model::kD64Upper[i]) << 32 + i;
        EXPECT_EQ(derivative64_kernel.taps[31 - i], -model::kD64Upper[i]) << 31 - i;
    }
}

// round(256 ln v), with the listed entries; and the logarithm's shifts.
TEST(TablesExact, LogTableAndLogarithm) {
    EXPECT_EQ(log_table[0], 0);
    for (int32_t v = 1; v < 256; ++v)
        EXPECT_EQ(log_table[v], std::lround(256 * std::log(double(v)))) << v;
    const int32_t listed[][2] = {{1, 0},   {2, 177},  {3, 281},   {4, 355},
                                 {5, 412}, {10, 589}, {255, 1419}};
    for (const auto& e : listed) EXPECT_EQ(log_table[e[0]], e[1]) << e[0];
    const uint32_t values[][2] = {{0, 0}, {1, 0}, {256, 1419}, {1000, 1767}, {65536, 2839}};
    for (const auto& e : values) EXPECT_EQ(ln_q8(e[0]), int32_t(e[1])) << e[0];
    for (uint32_t v : {255u, 32767u, 32768u, 8388607u, 8388608u, 0xFFFFFFFFu})
        EXPECT_EQ(ln_q8(v), model::LnQ8(v)) << v;
}

// trunc(2^20 cos(2 pi i / 127)), trunc(2^20 sin(2 pi i / 127)), with the listed entries.
TEST(TablesExact, RingTables) {
    for (int32_t i = 0; i < 128; ++i) {
        EXPECT_EQ(circle_cos_table[i], model::CircleCos(i)) << i;
        EXPECT_EQ(circle_sin_table[i], model::CircleSin(i)) << i;
    }
    const int32_t listed[][3] = {
        {0, 1048576, 0},       {1, 1047292, 51855},    {31, 38898, 1047854}, {32, -12968, 1048495},
        {63, -1048255, 25935}, {64, -1048255, -25935}, {127, 1048576, 0}};
    for (const auto& e : listed) {
        EXPECT_EQ(circle_cos_table[e[0]], e[1]) << e[0];
        EXPECT_EQ(circle_sin_table[e[0]], e[2]) << e[0];
    }
}

// round(127 sin(pi a / 128)) except entries 5 and 123, which are 15.
TEST(TablesExact, GlintSine) {
    for (int32_t a = 0; a < 128; ++a) EXPECT_EQ(sin127_table[a], model::Sin8(a)) << a;
    const int32_t start[] = {0, 3, 6, 9, 12, 15, 19, 22, 25, 28};
    for (int32_t a = 0; a < 10; ++a) EXPECT_EQ(sin127_table[a], start[a]) << a;
    EXPECT_EQ(sin127_table[64], 127);
}

// round(r cos(k pi / 32)) and round(r sin(k pi / 32)).
TEST(TablesExact, PolarSamplingTables) {
    for (int32_t r = 0; r <= 20; ++r)
        for (int32_t k = 0; k < 64; ++k) {
            EXPECT_EQ(polar_x_table[r][k], std::lround(r * std::cos(k * M_PI / 32)))
                << r << "," << k;
            EXPECT_EQ(polar_y_table[r][k], std::lround(r * std::sin(k * M_PI / 32)))
                << r << "," << k;
        }
}

// trunc(65536 cos(2 pi a / 256)) and trunc(65536 sin(2 pi a / 256)); the sine starts 0, 1608,
// 3215, 4821.
TEST(TablesExact, UnwrapTables) {
    for (int32_t a = 0; a < 256; ++a) {
        EXPECT_EQ(unwrap_cos_table[a], model::UnwrapCos(a)) << a;
        EXPECT_EQ(unwrap_sin_table[a], model::UnwrapSin(a)) << a;
    }
    const int32_t start[] = {0, 1608, 3215, 4821};
    for (int32_t a = 0; a < 4; ++a) EXPECT_EQ(unwrap_sin_table[a], start[a]) << a;
}

}  // namespace
}  // namespace voq3
