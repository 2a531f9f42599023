#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <utility>
#include <vector>

#include "CoarsePupil.h"
#include "StageTesting.h"

namespace voq3 {
namespace {

using testing::Disc;

struct Work : testing::StageArena {
    explicit Work(size_t bytes = 8 << 20) : StageArena(bytes) {}
};

TEST(FindPupilCoarse, DarkDiscGivesItsCircleAndAnEdgeMaskOfItsBoundary) {
    const int32_t w = 213, h = 160, cx = 106, cy = 80;
    std::vector<uint8_t> image = Disc(w, h, cx, cy, 20, 30, 150);
    Work work;
    int32_t x = -1, y = -1, r = -1;
    ASSERT_EQ(find_pupil_coarse(&work.context, image.data(), w, h, &x, &y, &r, 3, 5, 53, 53, 255),
              0);
    EXPECT_NEAR(x, cx, 1);
    EXPECT_NEAR(y, cy, 1);
    EXPECT_NEAR(r, 20, 2);

    // Flat areas are excluded; boundary pixels keep half their smoothed grey, never 255.
    EXPECT_EQ(image[20 * w + 20], 255);
    EXPECT_EQ(image[cy * w + cx], 255);
    int32_t boundary = 0, kept = 0;
    for (int32_t py = 1; py < h - 1; ++py)
        for (int32_t px = 1; px < w - 1; ++px) {
            const uint8_t v = image[size_t(py) * w + px];
            EXPECT_TRUE(v == 255 || v <= 127) << px << "," << py;
            // The lower half of the boundary votes; the upper arc's edges are dropped.
            if (py > cy && std::lround(std::hypot(px - cx, py - cy)) == 20) {
                ++boundary;
                if (v != 255) ++kept;
            }
        }
    EXPECT_GT(kept, boundary * 3 / 4);
    // Border rows and columns keep their (smoothed) grey.
    EXPECT_EQ(image[0], 150);
    EXPECT_EQ(image[size_t(h - 1) * w + w / 2], 150);
    EXPECT_EQ(image[size_t(h / 2) * w + w - 1], 150);
}

TEST(FindPupilCoarse, FlatImageTakesTheLastCellAndFindsNoRadius) {
    // All totals are 0: the last cell scanned wins the tie, (width - 5, height - 5); with no
    // profile peak the circle is the corner of the window about it with the smallest radius.
    const int32_t w = 213, h = 160;
    std::vector<uint8_t> image(size_t(w) * h, 120);
    Work work;
    int32_t x = -1, y = -1, r = -1;
    ASSERT_EQ(find_pupil_coarse(&work.context, image.data(), w, h, &x, &y, &r, 3, 5, 53, 53, 255),
              0);
    EXPECT_EQ(x, w - 5 - 10);
    EXPECT_EQ(y, h - 5 - 10);
    EXPECT_EQ(r, 5);
    for (int32_t py = 1; py < h - 1; ++py)
        for (int32_t px = 1; px < w - 1; ++px) ASSERT_EQ(image[size_t(py) * w + px], 255);
}

TEST(FindPupilCoarse, RefusesNullImageAndReportsNoRoom) {
    int32_t x, y, r;
    Work work;
    EXPECT_EQ(find_pupil_coarse(&work.context, nullptr, 60, 60, &x, &y, &r, 3, 5, 20, 20, 255),
              -99);
    // Room for the smoothing copy but not for the planes.
    Work small(64 << 10);
    std::vector<uint8_t> image = Disc(100, 100, 50, 50, 15, 30, 150);
    EXPECT_EQ(
        find_pupil_coarse(&small.context, image.data(), 100, 100, &x, &y, &r, 3, 5, 33, 33, 255),
        -100);
}

TEST(AccumulateCentreVotes, SlicesHoldVotesTimesCountsPerRadius) {
    const int32_t w = 30, h = 30, n = w * h;
    std::vector<int32_t> magnitude(n), gx(n), gy(n), votes(n), counts(n), total(n);
    auto edge = [&](int32_t x, int32_t y, int32_t m, int32_t ux, int32_t uy) {
        magnitude[y * w + x] = m;
        gx[y * w + x] = ux;
        gy[y * w + x] = uy;
    };
    edge(10, 15, 3, 32768, 0);   // votes 5 to the right at r = 5
    edge(20, 15, 5, -32768, 0);  // votes 5 to the left: the same cell
    edge(2, 2, 7, -32768, 0);    // its votes fall outside the image
    edge(20, 25, 2, 0, -32768);  // r = 9 reaches (20, 16)
    // rmax 10 searches 5, 7 and 9: three slices; a fourth one must stay untouched.
    std::vector<int32_t> slices(4 * size_t(n), 0);
    accumulate_centre_votes(5, 10, votes.data(), n, counts.data(), h, w, magnitude.data(),
                            gx.data(), gy.data(), slices.data(), total.data());
    auto slice = [&](int32_t k, int32_t x, int32_t y) { return slices[k * n + y * w + x]; };
    EXPECT_EQ(slice(0, 15, 15), (3 + 5) * 2);
    EXPECT_EQ(slice(1, 17, 15), 3);
    EXPECT_EQ(slice(1, 13, 15), 5);
    EXPECT_EQ(slice(2, 20, 16), 2);
    EXPECT_EQ(total[15 * w + 15], 16 / 5);
    EXPECT_EQ(total[15 * w + 13], 5 / 7);
    int64_t everything = 0;
    for (int32_t v : slices) everything += v;
    // The slices hold nothing else (the edge at (2, 2) added nothing), the fourth nothing at all.
    const int32_t r5 = 16 + 2, r7 = 3 + 5 + 2, r9 = 3 + 5 + 2;
    EXPECT_EQ(everything, r5 + r7 + r9);
    for (int32_t i = 0; i < n; ++i) EXPECT_EQ(slices[3 * n + i], 0);
}

// The total map as the search casts it (from a list of the edges, the division by the radius done
// as a multiplication) against the definition: per radius, every cell's votes x count (unsigned
// 32-bit) divided by the radius. Random edges over a small plane give many cells whose product
// is a multiple of the radius, where a divisor one short is off by one. Radius 1 is divided
// plainly, odd radii by the general divisor, and the powers of two among the even radii by their
// own; 37 x 29 cells leave the vector passes a tail.
TEST(AccumulateTotalVotes, EqualsVotesTimesCountsOverTheRadius) {
    const int32_t w = 37, h = 29, n = w * h;
    std::mt19937 rng(8);
    std::vector<int32_t> magnitude(n), gx(n), gy(n);
    for (int32_t i = 0; i < n; ++i) {
        if (rng() % 5 < 2) continue;
        const double angle = (rng() % 3600) * M_PI / 1800;
        magnitude[i] = int32_t(1 + rng() % 1500);
        gx[i] = int32_t(32767 * std::cos(angle));
        gy[i] = int32_t(32767 * std::sin(angle));
    }
    for (auto [rmin, rmax] : {std::pair{1, 21}, std::pair{2, 32}}) {
        SCOPED_TRACE(rmin);
        std::vector<uint32_t> expected(n, 0);
        for (int32_t r = rmin; r <= rmax; r += 2) {
            std::vector<uint32_t> votes(n, 0), counts(n, 0);
            for (int32_t y = 1; y < h - 1; ++y)
                for (int32_t x = 1; x < w - 1; ++x) {
                    const int32_t i = y * w + x;
                    if (magnitude[i] == 0) continue;
                    const int32_t vx = x + ((r * gx[i]) >> 15), vy = y + ((r * gy[i]) >> 15);
                    if (vx < 0 || vx >= w || vy < 0 || vy >= h) continue;
                    votes[vy * w + vx] += uint32_t(magnitude[i]);
                    counts[vy * w + vx] += 1;
                }
            for (int32_t i = 0; i < n; ++i) expected[i] += votes[i] * counts[i] / uint32_t(r);
        }
        Work work;
        std::vector<int32_t> total(n, 0);
        ASSERT_EQ(accumulate_total_votes(&work.context, rmin, rmax, h, w, magnitude.data(),
                                         gx.data(), gy.data(), total.data()),
                  0);
        for (int32_t i = 0; i < n; ++i) ASSERT_EQ(uint32_t(total[i]), expected[i]) << i;
    }
}

}  // namespace
}  // namespace voq3
