#include "IplEyeFinder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

namespace ipl {

namespace {

constexpr double kPi = std::numbers::pi;

struct View {
    const uint8_t* pixels;
    int width;
    int height;

    bool Inside(double x, double y) const {
        return x >= 0 && y >= 0 && x <= width - 1 && y <= height - 1;
    }
    // Bilinear grey at (x, y), pixel centres at whole numbers; the caller keeps it inside.
    double At(double x, double y) const {
        const int x0 = std::min(static_cast<int>(x), width - 2);
        const int y0 = std::min(static_cast<int>(y), height - 2);
        const double tx = x - x0, ty = y - y0;
        const uint8_t* p = pixels + static_cast<size_t>(y0) * width + x0;
        return (1 - ty) * ((1 - tx) * p[0] + tx * p[1]) +
               ty * ((1 - tx) * p[width] + tx * p[width + 1]);
    }
};

struct Point {
    double x;
    double y;
};

struct Circle {
    double x = 0;
    double y = 0;
    double r = 0;
    bool ok = false;
};

// Algebraic least-squares circle through the points.
Circle FitCircle(const std::vector<Point>& points) {
    Circle c;
    if (points.size() < 3) return c;
    // Centred on the mean for conditioning.
    double mx = 0, my = 0;
    for (const Point& p : points) {
        mx += p.x;
        my += p.y;
    }
    mx /= static_cast<double>(points.size());
    my /= static_cast<double>(points.size());
    double suu = 0, svv = 0, suv = 0, suuu = 0, svvv = 0, suvv = 0, svuu = 0;
    for (const Point& p : points) {
        const double u = p.x - mx, v = p.y - my;
        suu += u * u;
        svv += v * v;
        suv += u * v;
        suuu += u * u * u;
        svvv += v * v * v;
        suvv += u * v * v;
        svuu += v * u * u;
    }
    const double det = suu * svv - suv * suv;
    if (std::abs(det) < 1e-9) return c;
    const double b1 = 0.5 * (suuu + suvv), b2 = 0.5 * (svvv + svuu);
    const double uc = (b1 * svv - b2 * suv) / det;
    const double vc = (suu * b2 - suv * b1) / det;
    c.x = uc + mx;
    c.y = vc + my;
    c.r = std::sqrt(uc * uc + vc * vc + (suu + svv) / static_cast<double>(points.size()));
    c.ok = std::isfinite(c.r);
    return c;
}

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    const auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), mid, values.end());
    return *mid;
}

// Fits, then drops the points far from the circle and fits again.
Circle RobustFit(std::vector<Point> points) {
    Circle c = FitCircle(points);
    for (int round = 0; round < 3 && c.ok; ++round) {
        std::vector<double> residuals;
        residuals.reserve(points.size());
        for (const Point& p : points)
            residuals.push_back(std::abs(std::hypot(p.x - c.x, p.y - c.y) - c.r));
        const double limit = std::max(1.0, 2.5 * Median(residuals));
        std::vector<Point> kept;
        for (size_t i = 0; i < points.size(); ++i) {
            if (residuals[i] <= limit) kept.push_back(points[i]);
        }
        if (kept.size() == points.size() || kept.size() < 8) break;
        points.swap(kept);
        c = FitCircle(points);
    }
    return c;
}

// The pupil as the dark region around the darkest spot of a 4 x 4 reduced image.
struct Seed {
    double x = 0;
    double y = 0;
    double r = 0;
    double dark = 0;   // grey of the pupil
    double scene = 0;  // median grey of the image
    bool ok = false;
};

Seed FindPupilSeed(const View& image) {
    Seed seed;
    constexpr int kF = 4;
    const int sw = image.width / kF, sh = image.height / kF;
    if (sw < 8 || sh < 8) return seed;
    std::vector<uint16_t> small(static_cast<size_t>(sw) * sh);
    std::array<int, 256> histogram{};
    for (int j = 0; j < sh; ++j) {
        for (int i = 0; i < sw; ++i) {
            int sum = 0;
            for (int y = 0; y < kF; ++y) {
                const uint8_t* row =
                    image.pixels + static_cast<size_t>(j * kF + y) * image.width + i * kF;
                sum += row[0] + row[1] + row[2] + row[3];
            }
            const int mean = (sum + 8) / 16;
            small[static_cast<size_t>(j) * sw + i] = static_cast<uint16_t>(mean);
            ++histogram[static_cast<size_t>(mean)];
        }
    }
    int below = 0, median = 0;
    for (int g = 0; g < 256; ++g) {
        below += histogram[static_cast<size_t>(g)];
        if (below * 2 >= sw * sh) {
            median = g;
            break;
        }
    }
    // The pupil is the dark disc with the strongest rise to its surround, scored on box sums of
    // the reduced image; lashes and lid lines are too thin to darken a whole box.
    // Reflections are capped at the scene's median so that they cannot pose as a bright rim.
    std::vector<int32_t> integral(static_cast<size_t>(sw + 1) * (sh + 1), 0);
    for (int j = 0; j < sh; ++j) {
        int32_t rowSum = 0;
        for (int i = 0; i < sw; ++i) {
            rowSum += std::min<int32_t>(small[static_cast<size_t>(j) * sw + i], median);
            integral[static_cast<size_t>(j + 1) * (sw + 1) + i + 1] =
                integral[static_cast<size_t>(j) * (sw + 1) + i + 1] + rowSum;
        }
    }
    // Sum and count of the box of half-size h around (i, j), clipped to the image.
    const auto box = [&](int i, int j, int h, int32_t& count) {
        const int x0 = std::max(0, i - h), x1 = std::min(sw, i + h + 1);
        const int y0 = std::max(0, j - h), y1 = std::min(sh, j + h + 1);
        count = (x1 - x0) * (y1 - y0);
        const auto at = [&](int x, int y) {
            return integral[static_cast<size_t>(y) * (sw + 1) + x];
        };
        return at(x1, y1) - at(x0, y1) - at(x1, y0) + at(x0, y0);
    };
    double bestScore = 0, dark = 0, surround = 0;
    int bx = -1, by = -1, bestInner = 1, bestRadius = 1;
    const int darkest = *std::min_element(small.begin(), small.end());
    const int candidate = std::min(median - 15, darkest + (median - darkest) / 2);
    // Pupil sizes only: a disc as large as the iris would find the iris against the sclera.
    for (const int radius : {3, 4, 5, 7, 9, 11, 14}) {
        const int inner = std::max(1, radius * 7 / 10);
        const int ringIn = radius + radius / 4, ringOut = radius + radius / 2 + 1;
        for (int j = 1; j < sh - 1; ++j) {
            for (int i = 1; i < sw - 1; ++i) {
                // A pupil's centre is dark itself; most of the image can be skipped at once.
                if (small[static_cast<size_t>(j) * sw + i] > candidate) continue;
                int32_t nIn = 0, nMid = 0, nOut = 0;
                const double in = box(i, j, inner, nIn) / static_cast<double>(nIn);
                const int32_t mid = box(i, j, ringIn, nMid);
                const int32_t out = box(i, j, ringOut, nOut);
                if (nOut == nMid) continue;
                const double ring = static_cast<double>(out - mid) / (nOut - nMid);
                // Relative rise: the pupil is the darkest thing in the image, even where the
                // iris around it is dim.
                const double score = (ring - in) / (ring + 8);
                if (score > bestScore && ring - in >= 8) {
                    bestScore = score;
                    dark = in;
                    surround = ring;
                    bx = i;
                    by = j;
                    bestInner = inner;
                    bestRadius = radius;
                }
            }
        }
    }
    if (bx < 0 || bestScore < 0.2 || median - dark < 15) return seed;
    // Dark iris texture next to the pupil must not join it: the fill stays well below the
    // surround's grey and within reach of the disc.
    const double threshold = dark + 0.35 * (surround - dark);
    const int reach = 2 * bestRadius + 2;
    const int boxX = bx, boxY = by;
    // Grow from the darkest pixel of the disc: its centre may hold the illuminator's reflection.
    {
        int cx = bx, cy = by;
        for (int j = std::max(0, by - bestInner); j <= std::min(sh - 1, by + bestInner); ++j) {
            for (int i = std::max(0, bx - bestInner); i <= std::min(sw - 1, bx + bestInner); ++i) {
                if (small[static_cast<size_t>(j) * sw + i] <
                    small[static_cast<size_t>(cy) * sw + cx]) {
                    cx = i;
                    cy = j;
                }
            }
        }
        bx = cx;
        by = cy;
    }

    // Flood fill of the dark region.
    std::vector<uint8_t> seen(small.size(), 0);
    std::vector<int> stack{by * sw + bx};
    seen[static_cast<size_t>(by) * sw + bx] = 1;
    double count = 0, sx = 0, sy = 0;
    int minX = bx, maxX = bx, minY = by, maxY = by;
    while (!stack.empty()) {
        const int at = stack.back();
        stack.pop_back();
        const int i = at % sw, j = at / sw;
        count += 1;
        sx += i;
        sy += j;
        minX = std::min(minX, i);
        maxX = std::max(maxX, i);
        minY = std::min(minY, j);
        maxY = std::max(maxY, j);
        const int next[4][2] = {{i - 1, j}, {i + 1, j}, {i, j - 1}, {i, j + 1}};
        for (const auto& n : next) {
            if (n[0] < 0 || n[1] < 0 || n[0] >= sw || n[1] >= sh) continue;
            if (std::abs(n[0] - boxX) > reach || std::abs(n[1] - boxY) > reach) continue;
            const size_t k = static_cast<size_t>(n[1]) * sw + n[0];
            if (seen[k] || small[k] > threshold) continue;
            seen[k] = 1;
            stack.push_back(n[1] * sw + n[0]);
        }
    }
    const double bw = maxX - minX + 1, bh = maxY - minY + 1;
    const double aspect = bw / bh;
    const double fill = count / (bw * bh);
    // A round fill gives centre and size; a ragged one (a reflection on the rim, lashes over
    // it) leaves the disc's own estimate.
    if (count >= 6 && aspect >= 0.6 && aspect <= 1.7 && fill >= 0.5) {
        seed.x = sx / count * kF + (kF - 1) / 2.0;
        seed.y = sy / count * kF + (kF - 1) / 2.0;
        seed.r = std::sqrt(count * kF * kF / kPi);
    } else {
        seed.x = boxX * kF + (kF - 1) / 2.0;
        seed.y = boxY * kF + (kF - 1) / 2.0;
        seed.r = bestRadius * kF;
    }
    seed.dark = dark;
    seed.scene = median;
    seed.ok = true;
    return seed;
}

struct Pupil {
    Circle circle;
    double edgeStep = 0;  // median grey rise over two pixels across the boundary
};

Pupil RefinePupil(const View& image, const Seed& seed) {
    Pupil pupil;
    constexpr int kRays = 64;
    const double bright = std::max(200.0, seed.scene * 1.8);
    const double minimumRise = 0.25 * (seed.scene - seed.dark);
    const double rMin = std::max(2.0, 0.4 * seed.r);
    const double rMax = 1.8 * seed.r + 4;
    std::vector<Point> points;
    std::vector<double> steps;
    std::vector<double> profile;
    for (int k = 0; k < kRays; ++k) {
        const double a = 2 * kPi * k / kRays;
        const double ca = std::cos(a), sa = std::sin(a);
        profile.clear();
        for (double r = rMin; r <= rMax; r += 1) {
            const double x = seed.x + r * ca, y = seed.y + r * sa;
            if (!image.Inside(x, y)) break;
            const double v = image.At(x, y);
            // Reflections of the illuminator count as pupil, or their rim would look like its edge.
            profile.push_back(v > bright ? seed.dark : v);
        }
        if (profile.size() < 5) continue;
        double bestRise = 0;
        size_t bestAt = 0;
        for (size_t i = 2; i + 2 < profile.size(); ++i) {
            const double rise =
                (profile[i + 1] + 2 * profile[i + 2]) - (2 * profile[i - 2] + profile[i - 1]);
            if (rise > bestRise) {
                bestRise = rise;
                bestAt = i;
            }
        }
        if (bestRise / 3 < minimumRise) continue;
        // Sub-pixel: where the profile crosses halfway between its two sides.
        const double low = profile[bestAt - 2], high = profile[bestAt + 2];
        const double half = (low + high) / 2;
        double r = rMin + static_cast<double>(bestAt);
        for (size_t i = bestAt - 2; i + 1 <= bestAt + 2; ++i) {
            if (profile[i] <= half && profile[i + 1] > half) {
                r = rMin + static_cast<double>(i) +
                    (half - profile[i]) / (profile[i + 1] - profile[i]);
                break;
            }
        }
        points.push_back({seed.x + r * ca, seed.y + r * sa});
        const double x1 = seed.x + (r + 1) * ca, y1 = seed.y + (r + 1) * sa;
        const double x0 = seed.x + (r - 1) * ca, y0 = seed.y + (r - 1) * sa;
        if (image.Inside(x1, y1) && image.Inside(x0, y0)) {
            const double inner = image.At(x0, y0), outer = image.At(x1, y1);
            if (inner <= bright && outer <= bright) steps.push_back(outer - inner);
        }
    }
    if (points.size() < kRays / 4) return pupil;
    pupil.circle = RobustFit(points);
    pupil.edgeStep = Median(steps);
    const Circle& c = pupil.circle;
    if (!c.ok || std::hypot(c.x - seed.x, c.y - seed.y) > seed.r || c.r < 0.5 * seed.r ||
        c.r > 1.8 * seed.r) {
        pupil.circle.ok = false;
    }
    return pupil;
}

// Limbus radius, searched on rays toward the sides, where the lids seldom reach.
double FindIrisRadius(const View& image, const Circle& pupil, double minimumStep) {
    constexpr int kWindow = 6;
    std::vector<double> radii;
    const double rMin = 1.25 * pupil.r + 3;
    const double rMax = std::max(4.5 * pupil.r, rMin + 2 * kWindow + 2);
    std::vector<double> profile;
    for (int side = 0; side < 2; ++side) {
        for (int deg = -30; deg <= 30; deg += 3) {
            const double a = (side == 0 ? 0.0 : kPi) + deg * kPi / 180;
            // Three neighbouring rays, averaged, to quiet the iris texture.
            const double cs[3] = {std::cos(a - 0.02), std::cos(a), std::cos(a + 0.02)};
            const double sn[3] = {std::sin(a - 0.02), std::sin(a), std::sin(a + 0.02)};
            profile.clear();
            for (double r = rMin - kWindow; r <= rMax + kWindow; r += 1) {
                double sum = 0;
                bool inside = true;
                for (int k = 0; k < 3; ++k) {
                    const double x = pupil.x + r * cs[k];
                    const double y = pupil.y + r * sn[k];
                    if (!image.Inside(x, y)) {
                        inside = false;
                        break;
                    }
                    sum += image.At(x, y);
                }
                if (!inside) break;
                profile.push_back(std::min(sum / 3, 200.0));
            }
            if (profile.size() < 2 * kWindow + 3) continue;
            double best = 0;
            size_t bestAt = 0;
            for (size_t i = kWindow; i + kWindow < profile.size(); ++i) {
                double in = 0, out = 0;
                for (int k = 1; k <= kWindow; ++k) {
                    in += profile[i - static_cast<size_t>(k)];
                    out += profile[i + static_cast<size_t>(k)];
                }
                const double step = (out - in) / kWindow;
                if (step > best) {
                    best = step;
                    bestAt = i;
                }
            }
            if (best >= minimumStep) radii.push_back(rMin - kWindow + static_cast<double>(bestAt));
        }
    }
    if (radii.size() < 6) return 0;
    const double median = Median(radii);
    double sum = 0;
    int count = 0;
    for (double r : radii) {
        if (std::abs(r - median) <= 4) {
            sum += r;
            ++count;
        }
    }
    // Most rays must agree, or what was found is texture or lashes, not a limbus.
    if (count * 3 < static_cast<int>(radii.size()) * 2) return 0;
    return sum / count;
}

// Mean grey of the pixels whose distance from (x, y) lies in [r0, r1), below the bright limit,
// within the given angle of the horizontal (or everywhere for 90 degrees).
double RingMean(const View& image, double cx, double cy, double r0, double r1, double bright,
                double maxAngleDeg) {
    double sum = 0;
    int count = 0;
    const int x0 = std::max(0, static_cast<int>(cx - r1));
    const int x1 = std::min(image.width - 1, static_cast<int>(cx + r1));
    const int y0 = std::max(0, static_cast<int>(cy - r1));
    const int y1 = std::min(image.height - 1, static_cast<int>(cy + r1));
    const double slope = std::tan(std::min(maxAngleDeg, 89.0) * kPi / 180);
    const double inner = r0 * r0, outer = r1 * r1;
    for (int y = y0; y <= y1; ++y) {
        const double dy = y - cy;
        const uint8_t* row = image.pixels + static_cast<size_t>(y) * image.width;
        for (int x = x0; x <= x1; ++x) {
            const double dx = x - cx;
            const double d2 = dx * dx + dy * dy;
            if (d2 < inner || d2 >= outer) continue;
            if (maxAngleDeg < 90 && std::abs(dy) > std::abs(dx) * slope) continue;
            if (row[x] > bright) continue;
            sum += row[x];
            ++count;
        }
    }
    return count > 0 ? sum / count : 0;
}

// Share of the pixels within radius r of (cx, cy), below the bright limit, that are brighter than
// the threshold.
double ShareAbove(const View& image, double cx, double cy, double r, double threshold,
                  double bright) {
    int above = 0;
    int count = 0;
    const int x0 = std::max(0, static_cast<int>(cx - r));
    const int x1 = std::min(image.width - 1, static_cast<int>(cx + r) + 1);
    const int y0 = std::max(0, static_cast<int>(cy - r));
    const int y1 = std::min(image.height - 1, static_cast<int>(cy + r) + 1);
    for (int y = y0; y <= y1; ++y) {
        const double dy = y - cy;
        const uint8_t* row = image.pixels + static_cast<size_t>(y) * image.width;
        for (int x = x0; x <= x1; ++x) {
            const double dx = x - cx;
            if (dx * dx + dy * dy >= r * r || row[x] > bright) continue;
            ++count;
            if (row[x] > threshold) ++above;
        }
    }
    return count > 0 ? static_cast<double>(above) / count : 1;
}

}  // namespace

IplEyeInfo FindEye(const uint8_t* pixels, int32_t width, int32_t height) {
    IplEyeInfo info{};
    const View image{pixels, width, height};
    uint64_t total = 0;
    const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
    for (size_t i = 0; i < count; ++i) total += pixels[i];
    info.measure = static_cast<int32_t>(total / count);

    const Seed seed = FindPupilSeed(image);
    if (!seed.ok) return info;
    const Pupil pupil = RefinePupil(image, seed);
    if (!pupil.circle.ok) return info;
    const Circle& p = pupil.circle;
    const double bright = std::max(200.0, seed.scene * 1.8);
    const double pupilGrey = RingMean(image, p.x, p.y, 0, 0.7 * p.r, bright, 90);
    const double near = RingMean(image, p.x, p.y, 1.15 * p.r + 1, 1.6 * p.r + 2, bright, 40);
    const double irisRadius = FindIrisRadius(image, p, std::max(4.0, 0.15 * (near - pupilGrey)));
    // The scanner's optics show every iris (about 12 mm across in everyone) at about 100 pixels
    // radius in its 640 x 480 image; a much smaller ring is lashes or skin, not an iris.
    if (irisRadius <= 0 || irisRadius < height / 7.0) return info;
    const double irisGrey =
        RingMean(image, p.x, p.y, 1.15 * p.r + 1, (p.r + irisRadius) / 2, bright, 40);

    const double contrast = irisGrey - pupilGrey;
    if (contrast <= 0) return info;
    // A pupil is dark all through (reflections aside); the dark spot of a closed lid, where
    // lashes cross, is half skin, and brightening the scene only sharpens its edges.
    if (ShareAbove(image, p.x, p.y, 0.7 * p.r, pupilGrey + contrast / 2, bright) > 0.25) {
        return info;
    }
    // A sharp boundary rises by the whole contrast within two pixels; blur spreads it.
    const double focus = std::clamp(100 * pupil.edgeStep / contrast, 0.0, 100.0);
    const double contrastScore = std::clamp(contrast * 100 / 22, 0.0, 100.0);
    const int quality = static_cast<int>(std::lround(contrastScore * focus / 100));

    info.x = static_cast<int32_t>(std::lround(p.x));
    info.y = static_cast<int32_t>(std::lround(p.y));
    info.size = static_cast<int32_t>(std::lround(2 * irisRadius));
    info.pupilSize = static_cast<int32_t>(std::lround(2 * p.r));
    info.irisX = info.x;
    info.irisY = info.y;
    info.pupilGrey = static_cast<int32_t>(std::lround(pupilGrey));
    info.irisGrey = static_cast<int32_t>(std::lround(irisGrey));
    info.focus = static_cast<int32_t>(std::lround(focus));
    info.quality = std::clamp(quality, 1, 100);
    return info;
}

}  // namespace ipl
