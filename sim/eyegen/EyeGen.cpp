/*
 * Draws synthetic infrared eye images for a simulator, as 8-bit greys. A per-identity iris texture
 * is built once from a seeded generator. Each pose is then drawn pixel by pixel: shaded skin,
 * parabolic lids, sclera, the sampled iris, the pupil, specular reflections, eyelash coverage and
 * noise. EyeGenerator renders either the processed-size image at unit scale or a raw sensor frame.
 * The raw frame is placed through the image library's raw-to-image mapping, so pose coordinates
 * stay in processed-image pixels. RandomPose draws a pose from a capture seed. EyeStream keeps
 * noiseless raw scenes per infrared level under a lock and adds fresh noise to each frame, so a
 * new pose must go through SetPose to drop the cached scenes.
 */
#include "EyeGen.h"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>
#include <numbers>

#include "IPL_Kaldro.h"

namespace eyegen {

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kTwoPi = 2 * std::numbers::pi;

// splitmix64: small, fast and good enough for textures and noise.
class Rng {
public:
    // The same seed always yields the same sequence. Every generator in this file is seeded from
    // an identity, capture or detail seed XORed with a fixed constant, which is what makes irises,
    // poses and frames reproducible.
    explicit Rng(uint64_t seed) : state(seed) {}
    // Advances the state by a fixed increment, then mixes a copy with xor-shifts and multiplies.
    // The mixing touches only the returned value, never the stored state.
    uint64_t Next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Keeps the top 53 bits and scales them by 2^-53, giving a double in [0, 1) that is exactly
    // representable. 1.0 is never returned.
    double Uniform() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }
    double Range(double low, double high) { return low + (high - low) * Uniform(); }
    // Inclusive at both ends. For example, Int(4, 7) takes Next() % 4 and adds 4, giving 4 to 7.
    int Int(int low, int high) {
        return low + static_cast<int>(Next() % static_cast<uint64_t>(high - low + 1));
    }
    // Roughly normal: the sum of four uniforms, scaled to unit variance.
    double Gauss() { return (Uniform() + Uniform() + Uniform() + Uniform() - 2.0) * 1.7320508; }

private:
    uint64_t state;
};

// Hermite ease that is 0 at or before edge0 and 1 at or after edge1, with the ratio clamped. For
// example, SmoothStep(0, 2, 1) gives t = 0.5 and 0.25 * 2 = 0.5. With edge0 above edge1 the ramp
// runs downward.
double SmoothStep(double edge0, double edge1, double x) {
    const double t = std::clamp((x - edge0) / (edge1 - edge0), 0.0, 1.0);
    return t * t * (3 - 2 * t);
}

// Below this exponent the lash line's shade is under 0.45 * exp(-40) < 2^-54, and 1 minus it
// rounds to exactly 1: the skin is left as it is without working the exponential.
constexpr double kShadeVanishesBelow = -40.0;

// Maps any angle into [-pi, pi). fmod keeps the sign of its dividend, so negative results need the
// extra turn. For example, a = -4 gives fmod(-0.858, 2pi) = -0.858, then +2pi = 5.425, then -pi =
// 2.283, which equals -4 + 2pi.
double WrapAngle(double a) {
    a = std::fmod(a + kPi, kTwoPi);
    if (a < 0) a += kTwoPi;
    return a - kPi;
}

// Where the pixels of a target image sit in pose coordinates: pose = (pixel + 0.5 - offset) /
// scale - 0.5.
struct Placement {
    int width;
    int height;
    double scale;
    double offsetX;
    double offsetY;
    // Pixel centres map to pose coordinates, so scale 1 with offset 0 is the identity. For
    // example, with scale 2 and offsetX 10, pixel 10 maps to (10.5 - 10) / 2 - 0.5 = -0.25.
    double ToPoseX(double u) const { return (u + 0.5 - offsetX) / scale - 0.5; }
    double ToPoseY(double v) const { return (v + 0.5 - offsetY) / scale - 0.5; }
    // Exact inverse of ToPoseX. For example, -0.25 maps back to (0.25 * 2) + 10 - 0.5 = 10.
    double ToPixelX(double x) const { return (x + 0.5) * scale + offsetX - 0.5; }
    double ToPixelY(double y) const { return (y + 0.5) * scale + offsetY - 0.5; }
};

}  // namespace

// The identity's iris, sampled over the band from pupil (rho 0) to limbus (rho 1) and the full
// turn of angles; values are greys at gain 1.
namespace detail {

// Grids are row-major: radial row i sits at rho (i + 0.5) / kRadial, angular column j sits at
// theta 2pi * j / kAngular, and the texel index is i * kAngular + j.
struct IrisTexture {
    static constexpr int kRadial = 64;
    static constexpr int kAngular = 1024;

    // Kept only so the generator can report its identity.
    uint64_t seed = 0;
    // Per-identity grey levels for skin and sclera. Render multiplies them by brightness times
    // gain.
    double skinGrey = 0;
    double scleraGrey = 0;
    std::vector<float> sharp;
    std::vector<float> smooth;  // the same, softened, for out-of-focus frames

    // Rows use a half-texel offset and are clamped, so the edge rows repeat beyond rho 0 and 1.
    // Angles wrap around the full turn. For example, rho 0.5 gives fr 31.5, blending rows 31 and
    // 32 equally. Theta -pi/2 gives fa -256, which wraps to 768.
    static float Bilinear(const std::vector<float>& grid, double rho, double theta) {
        const double fr = std::clamp(rho * kRadial - 0.5, 0.0, kRadial - 1.0);
        double fa = theta / kTwoPi * kAngular;
        fa -= std::floor(fa / kAngular) * kAngular;
        const int r0 = static_cast<int>(fr);
        const int r1 = std::min(r0 + 1, kRadial - 1);
        // A tiny negative fa can wrap to exactly 1024.0 through rounding. The modulo then turns it
        // back into column 0, and ta becomes 0.
        const int a0 = static_cast<int>(fa) % kAngular;
        const int a1 = (a0 + 1) % kAngular;
        const double tr = fr - r0;
        const double ta = fa - std::floor(fa);
        const auto at = [&](int r, int a) { return grid[static_cast<size_t>(r) * kAngular + a]; };
        return static_cast<float>((1 - tr) * ((1 - ta) * at(r0, a0) + ta * at(r0, a1)) +
                                  tr * ((1 - ta) * at(r1, a0) + ta * at(r1, a1)));
    }

    // Blends the two grids by blur. Blur 0 samples only the sharp grid, 2.5 or more only the
    // smooth grid, and 1.0 gives 40% smooth.
    double Sample(double rho, double theta, double blur) const {
        const double mix = std::clamp(blur / 2.5, 0.0, 1.0);
        return (1 - mix) * Bilinear(sharp, rho, theta) + mix * Bilinear(smooth, rho, theta);
    }

    // Every random draw below comes from one generator in a fixed order. Adding, removing or
    // reordering a draw changes the iris of every identity.
    explicit IrisTexture(uint64_t identitySeed) : seed(identitySeed) {
        Rng rng(identitySeed ^ 0x1D2C3B4A59687766ull);
        // Mean grey of the iris tissue. The pupillary zone, ridge, furrows, crypts, limbal ring
        // and grain are added to it.
        const double base = rng.Range(60, 72);
        skinGrey = rng.Range(100, 110);
        scleraGrey = rng.Range(100, 108);

        struct Furrow {
            double angle, width, amplitude, rho0, rho1, wiggle, wigglePhase;
        };
        // Between 70 and 100 radial streaks. Each one is brighter or darker by up to 20 greys and
        // spans rho0 to rho1 with a slight sideways wiggle.
        std::vector<Furrow> furrows(static_cast<size_t>(rng.Int(70, 100)));
        for (Furrow& f : furrows) {
            f.angle = rng.Range(0, kTwoPi);
            f.width = rng.Range(1.0, 3.0);
            f.amplitude = rng.Range(-20, 20);
            f.rho0 = rng.Range(0.0, 0.45);
            f.rho1 = rng.Range(0.55, 1.0);
            f.wiggle = rng.Range(0.0, 0.05);
            f.wigglePhase = rng.Range(0, kTwoPi);
        }
        // Crypts are dark patches, since their amplitude is always negative. angularSize is
        // measured in nominal pixels along the circle.
        struct Crypt {
            double rho, angle, radialSize, angularSize, amplitude;
        };
        std::vector<Crypt> crypts(static_cast<size_t>(rng.Int(12, 24)));
        for (Crypt& c : crypts) {
            c.rho = rng.Range(0.12, 0.85);
            c.angle = rng.Range(0, kTwoPi);
            c.radialSize = rng.Range(0.035, 0.08);
            c.angularSize = rng.Range(2.5, 7.0);
            c.amplitude = rng.Range(-30, -14);
        }
        // Rho of the collarette boundary, waved by two sines with 4 to 7 and 9 to 14 lobes around
        // the turn.
        const double collarette = rng.Range(0.28, 0.38);
        const double wave1 = rng.Range(0.02, 0.05), phase1 = rng.Range(0, kTwoPi);
        const double wave2 = rng.Range(0.01, 0.03), phase2 = rng.Range(0, kTwoPi);
        const int lobes1 = rng.Int(4, 7), lobes2 = rng.Int(9, 14);
        const double pupillaryZone = rng.Range(4, 9);
        const double ridge = rng.Range(6, 11);
        const double limbalRing = rng.Range(6, 12);

        // Fine grain: a coarse random grid, interpolated.
        constexpr int kGrainR = 16, kGrainA = 256;
        // Uniform noise in -5..5 on a 16 by 256 grid, interpolated per texel below.
        std::vector<float> grain(static_cast<size_t>(kGrainR) * kGrainA);
        for (float& g : grain) g = static_cast<float>(rng.Range(-5, 5));

        // Terms that depend on the angle alone or on the radius alone are worked once per
        // column or row: the same expressions, so every texel keeps its value bit for bit.
        std::vector<double> lobe1(kAngular), lobe2(kAngular);
        // Lobe tables per column, so each texel reads the same sine values it would compute
        // itself.
        for (int j = 0; j < kAngular; ++j) {
            const double theta = kTwoPi * j / kAngular;
            lobe1[j] = std::sin(lobes1 * theta + phase1);
            lobe2[j] = std::sin(lobes2 * theta + phase2);
        }
        struct RowFurrow {
            const Furrow* furrow;
            double taper, centre;
        };
        // Per-row list of the furrows whose taper is positive, with each furrow's wiggled centre
        // angle. It holds pointers into furrows, which is never resized after filling, and is
        // cleared at the start of every row.
        std::vector<RowFurrow> rowFurrows;
        rowFurrows.reserve(furrows.size());

        sharp.assign(static_cast<size_t>(kRadial) * kAngular, 0.0f);
        for (int i = 0; i < kRadial; ++i) {
            const double rho = (i + 0.5) / kRadial;
            // Converts angular distance to pixels on a nominal eye: rho 0 is 38 px and rho 1 is
            // 105 px, so rho 0.5 is 71.5 px. Furrow width and crypt angularSize are therefore
            // widths in pixels.
            const double radiusPx = 38 + rho * (105 - 38);  // nominal eye, for widths in pixels
            rowFurrows.clear();
            for (const Furrow& f : furrows) {
                // Ramps up over 0.08 after rho0 and down over 0.08 before rho1. Outside that span
                // the product is 0.
                const double taper = SmoothStep(f.rho0, f.rho0 + 0.08, rho) *
                                     (1 - SmoothStep(f.rho1 - 0.08, f.rho1, rho));
                if (taper <= 0) continue;
                rowFurrows.push_back(
                    {&f, taper, f.angle + f.wiggle * std::sin(rho * 9 + f.wigglePhase)});
            }
            for (int j = 0; j < kAngular; ++j) {
                const double theta = kTwoPi * j / kAngular;
                const double edge = collarette + wave1 * lobe1[j] + wave2 * lobe2[j];
                // Inside the collarette the iris is brighter by pupillaryZone greys, changing over
                // a band 0.06 wide in rho.
                double v = base + pupillaryZone * (1 - SmoothStep(edge - 0.03, edge + 0.03, rho));
                // Gaussian ridge of width 0.022 in rho, centred on the collarette edge.
                v += ridge * std::exp(-std::pow((rho - edge) / 0.022, 2));
                for (const RowFurrow& r : rowFurrows) {
                    // Distance from the furrow centre in furrow widths. Beyond 3 widths exp(-9) is
                    // about 1.2e-4, so skipping drops at most about 0.0025 grey.
                    const double dpx = WrapAngle(theta - r.centre) * radiusPx / r.furrow->width;
                    if (std::abs(dpx) > 3) continue;
                    v += r.furrow->amplitude * r.taper * std::exp(-dpx * dpx);
                }
                for (const Crypt& c : crypts) {
                    const double dr = (rho - c.rho) / c.radialSize;
                    const double da = WrapAngle(theta - c.angle) * radiusPx / c.angularSize;
                    const double d2 = dr * dr + da * da;
                    // Same cut-off as the furrows: beyond three sizes a crypt's weight is below
                    // exp(-9).
                    if (d2 < 9) v += c.amplitude * std::exp(-d2);
                }
                // Darkens the outer fifth of the band toward the limbus.
                v -= limbalRing * SmoothStep(0.8, 1.0, rho);
                // Iris tissue reflects infrared light: even crypts stay well above the pupil.
                const double floor = base - 24;
                // Soft floor: values at or above floor + 6 pass unchanged, and lower values are
                // squeezed toward the floor without reaching it. For example, v = floor gives
                // floor + 6 / e, about floor + 2.2, and v = floor - 30 gives about floor + 0.015.
                // Value and slope both match at floor + 6.
                if (v < floor + 6) v = floor + 6 * std::exp((v - floor - 6) / 6);
                // Grain, bilinear over the coarse grid.
                const double gr = rho * (kGrainR - 1);
                const double ga = theta / kTwoPi * kGrainA;
                const int r0 = static_cast<int>(gr), a0 = static_cast<int>(ga) % kGrainA;
                const int r1 = std::min(r0 + 1, kGrainR - 1), a1 = (a0 + 1) % kGrainA;
                const double tr = gr - r0, ta = ga - std::floor(ga);
                const auto g = [&](int r, int a) {
                    return grain[static_cast<size_t>(r) * kGrainA + a];
                };
                v += (1 - tr) * ((1 - ta) * g(r0, a0) + ta * g(r0, a1)) +
                     tr * ((1 - ta) * g(r1, a0) + ta * g(r1, a1));
                sharp[static_cast<size_t>(i) * kAngular + j] = static_cast<float>(v);
            }
        }
        // Softened copy: a few box passes over radius and angle.
        smooth = sharp;
        // Three passes, each a 9-wide angular box that wraps around the turn, then a 5-wide radial
        // box whose edge rows repeat. The repeated boxes approach a Gaussian blur.
        std::vector<float> tmp(smooth.size());
        for (int pass = 0; pass < 3; ++pass) {
            for (int i = 0; i < kRadial; ++i) {
                for (int j = 0; j < kAngular; ++j) {
                    float s = 0;
                    // Adding kAngular keeps the index non-negative before the modulo. For example,
                    // j = 0 and k = -4 read column 1020.
                    for (int k = -4; k <= 4; ++k)
                        s += smooth[static_cast<size_t>(i) * kAngular +
                                    (j + k + kAngular) % kAngular];
                    tmp[static_cast<size_t>(i) * kAngular + j] = s / 9;
                }
            }
            for (int i = 0; i < kRadial; ++i) {
                for (int j = 0; j < kAngular; ++j) {
                    float s = 0;
                    for (int k = -2; k <= 2; ++k)
                        s += tmp[static_cast<size_t>(std::clamp(i + k, 0, kRadial - 1)) * kAngular +
                                 j];
                    smooth[static_cast<size_t>(i) * kAngular + j] = s / 5;
                }
            }
        }
    }
};

}  // namespace detail

namespace {

using detail::IrisTexture;

// Quadratic Bezier from the root (x0, y0) through the control (x1, y1) to the tip (x2, y2).
// Thickness is in pose pixels, and darkness is the peak coverage.
struct Lash {
    double x0, y0, x1, y1, x2, y2;  // quadratic curve, pose coordinates
    double thickness;
    double darkness;
};

// An open upper lid is a parabola reaching centreY - upperLid at dx 0 and centreY at dx =
// ±eyeHalfWidth. A closed lid is a shallow curve below the centre: with irisRadius 100 it sits 15
// px below at the middle and 25 px below at the corners.
double UpperLidAt(const Pose& p, double dx) {
    if (p.eyesClosed)
        return p.centreY + 0.15 * p.irisRadius +
               0.1 * p.irisRadius * (dx / p.eyeHalfWidth) * (dx / p.eyeHalfWidth);
    const double w2 = p.eyeHalfWidth * p.eyeHalfWidth;
    return p.centreY - p.upperLid + p.upperLid / w2 * dx * dx;
}

// The open lower lid mirrors the upper one downward. A closed lid coincides with the upper curve,
// so the lash roots and the lid shading both follow the closed line.
double LowerLidAt(const Pose& p, double dx) {
    if (p.eyesClosed) return UpperLidAt(p, dx);
    const double w2 = p.eyeHalfWidth * p.eyeHalfWidth;
    return p.centreY + p.lowerLid - p.lowerLid / w2 * dx * dx;
}

// Seeded from detailSeed, so one pose always gives the same lashes. A negative eyelashes count is
// treated as 0. The first eyelashes lashes are upper, followed by a third as many lower ones: 30
// gives 30 upper and 10 lower.
std::vector<Lash> MakeLashes(const Pose& p) {
    Rng rng(p.detailSeed ^ 0x5A5A1234ull);
    std::vector<Lash> lashes;
    const int upper = std::max(0, p.eyelashes);
    for (int i = 0; i < upper + upper / 3; ++i) {
        const bool lower = i >= upper;
        Lash l{};
        const double spread = lower ? 0.7 : 0.85;
        // Roots spread over 85% of the half width on the upper lid and 70% on the lower.
        const double dx = rng.Range(-spread, spread) * p.eyeHalfWidth;
        l.x0 = p.centreX + dx;
        l.y0 = lower ? LowerLidAt(p, dx) : UpperLidAt(p, dx);
        const double length = lower ? rng.Range(6, 14) : rng.Range(12, 34);
        // Random lean plus a part that grows with distance from the centre, so outer lashes lean
        // outward.
        const double lean = rng.Range(-6, 6) + 0.12 * dx;
        l.x2 = l.x0 + lean;
        l.y2 = l.y0 + length;
        // Control point near the midpoint with a few pixels of jitter, which bends each lash
        // slightly.
        l.x1 = (l.x0 + l.x2) / 2 + rng.Range(-4, 4);
        l.y1 = (l.y0 + l.y2) / 2 + rng.Range(-3, 3);
        l.thickness = rng.Range(0.5, 1.1);
        l.darkness = rng.Range(0.45, 0.75);
        lashes.push_back(l);
    }
    return lashes;
}

// One float per pixel of the target image, 0 to begin with. The pages come straight from the
// system and go back with the frame: the simulator draws on whichever thread streams, and each
// new thread's allocator arena would keep a freed copy of these 3.7 MB.
class PixelFloats {
public:
    // Anonymous pages arrive zero-filled, which reads as 0.0f, so no clearing pass is needed. A
    // failed mapping, including one for a count of 0, throws std::bad_alloc.
    explicit PixelFloats(size_t count) : bytes(count * sizeof(float)) {
        void* pages = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                             -1, 0);  // zero-filled: 0.0f
        if (pages == MAP_FAILED) throw std::bad_alloc();
        values = static_cast<float*>(pages);
    }
    ~PixelFloats() { ::munmap(values, bytes); }
    // Copies are deleted: two owners would unmap the same pages twice.
    PixelFloats(const PixelFloats&) = delete;
    PixelFloats& operator=(const PixelFloats&) = delete;
    float& operator[](size_t i) { return values[i]; }
    float operator[](size_t i) const { return values[i]; }

private:
    size_t bytes;
    float* values = nullptr;
};

// Coverage of the lashes, 0..1 per pixel of the target image.
void LashCoverage(const Pose& p, const Placement& at, PixelFloats& cover) {
    // Stamps soft discs at steps of 0.02 along each curve and keeps the per-pixel maximum rather
    // than a sum. Where lashes cross, coverage is that of the darker one.
    for (const Lash& l : MakeLashes(p)) {
        // Half size of the box each disc may touch, in target pixels, including a margin for
        // softness and blur.
        const double reach = (l.thickness + 1.0 + p.blur) * at.scale;
        for (double t = 0; t <= 1.0; t += 0.02) {
            const double x = (1 - t) * (1 - t) * l.x0 + 2 * (1 - t) * t * l.x1 + t * t * l.x2;
            const double y = (1 - t) * (1 - t) * l.y0 + 2 * (1 - t) * t * l.y1 + t * t * l.y2;
            const double px = at.ToPixelX(x), py = at.ToPixelY(y);
            // Clamped to the image. A sample off the image leaves u0 > u1 or v0 > v1, so nothing
            // is written.
            const int u0 = std::max(0, static_cast<int>(std::floor(px - reach)));
            const int u1 = std::min(at.width - 1, static_cast<int>(std::ceil(px + reach)));
            const int v0 = std::max(0, static_cast<int>(std::floor(py - reach)));
            const int v1 = std::min(at.height - 1, static_cast<int>(std::ceil(py + reach)));
            // Lashes thin toward their tips.
            const double thick = l.thickness * (1.0 - 0.5 * t) * at.scale;
            const double soft = (0.6 + p.blur) * at.scale;
            for (int v = v0; v <= v1; ++v) {
                for (int u = u0; u <= u1; ++u) {
                    const double d = std::hypot(u - px, v - py);
                    // Full darkness out to thick - soft / 2, falling to 0 at thick + soft. For
                    // example, thickness 1, t 0, scale 1 and blur 0 give full darkness to 0.7 px
                    // and none beyond 1.6 px.
                    const double c =
                        l.darkness * (1 - SmoothStep(thick - soft * 0.5, thick + soft, d));
                    float& slot = cover[static_cast<size_t>(v) * at.width + u];
                    slot = std::max(slot, static_cast<float>(c));
                }
            }
        }
    }
}

}  // namespace

namespace {

void Render(const IrisTexture& tex, const Pose& p, double gain, uint64_t frameIndex,
            const Placement& at, uint8_t* pixels);

}  // namespace

// The whole iris texture is computed here. Renders only sample it.
EyeGenerator::EyeGenerator(uint64_t identitySeed)
    : texture(std::make_unique<IrisTexture>(identitySeed)) {}
EyeGenerator::~EyeGenerator() = default;
// A moved-from generator holds no texture and must not be used to render or to report its
// identity.
EyeGenerator::EyeGenerator(EyeGenerator&&) noexcept = default;
EyeGenerator& EyeGenerator::operator=(EyeGenerator&&) noexcept = default;

uint64_t EyeGenerator::Identity() const {
    return texture->seed;
}

void EyeGenerator::RenderImage(const Pose& pose, uint8_t* pixels) const {
    // Unit scale with no offset, so pose coordinates are the image's own pixels. Gain is 1 and
    // frame 0 is used. pixels must hold kImageWidth * kImageHeight bytes.
    Render(*texture, pose, 1.0, 0, Placement{kImageWidth, kImageHeight, 1.0, 0, 0}, pixels);
}

std::vector<uint8_t> EyeGenerator::RenderImage(const Pose& pose) const {
    std::vector<uint8_t> out(static_cast<size_t>(kImageWidth) * kImageHeight);
    RenderImage(pose, out.data());
    return out;
}

void EyeGenerator::RenderRawFrame(const Pose& pose, double gain, uint64_t frameIndex,
                                  uint8_t* pixels) const {
    // Asks the image library which raw crop becomes the processed image, and draws at raw
    // resolution so the pose stays in processed-image pixels. The same scale serves both axes. If
    // cropWidth were twice kImageWidth, pose x would land at raw (x + 0.5) * 2 + cropX - 0.5.
    IplRawMapping map{};
    iplGetRawMapping(kRawWidth, kRawHeight, kImageWidth, kImageHeight, &map);
    const double scale = static_cast<double>(map.cropWidth) / kImageWidth;
    Render(*texture, pose, gain, frameIndex,
           Placement{kRawWidth, kRawHeight, scale, static_cast<double>(map.cropX),
                     static_cast<double>(map.cropY)},
           pixels);
}

namespace {

void Render(const IrisTexture& tex, const Pose& p, double gain, uint64_t frameIndex,
            const Placement& at, uint8_t* pixels) {
    // Brightness and gain scale the skin and the scene. The pupil grey and the reflections are not
    // multiplied by b.
    const double b = p.brightness * gain;
    // Draws from this generator happen in a fixed order from detailSeed alone, so every static
    // feature is identical across frames. Only the noise generator below depends on frameIndex.
    Rng detail(p.detailSeed);
    // The pupil returns little light, a little more under a stronger LED.
    const double pupilGrey = detail.Range(14, 24) * (0.7 + 0.3 * std::min(gain, 1.0));
    // Gentle shading of the skin, separable so it costs two table look-ups per pixel.
    const double fx = detail.Range(0.006, 0.012), px0 = detail.Range(0, kTwoPi);
    // Frequencies and phases for the separable skin shading tables.
    const double fy = detail.Range(0.006, 0.012), py0 = detail.Range(0, kTwoPi);
    std::vector<double> shadeX(static_cast<size_t>(at.width)),
        shadeY(static_cast<size_t>(at.height));
    // Each table holds at most ±0.05, so the skin varies by up to ±10% of skinGrey.
    for (int u = 0; u < at.width; ++u)
        shadeX[static_cast<size_t>(u)] = 0.05 * std::sin(at.ToPoseX(u) * fx + px0);
    for (int v = 0; v < at.height; ++v)
        shadeY[static_cast<size_t>(v)] = 0.05 * std::sin(at.ToPoseY(v) * fy + py0);

    PixelFloats lashes(static_cast<size_t>(at.width) * at.height);
    LashCoverage(p, at, lashes);
    // Mixes detailSeed with frameIndex: one frame index repeats bit for bit, while different
    // indices give different noise. One Gauss draw is taken per pixel, in raster order.
    Rng noise(p.detailSeed * 0x2545F4914F6CDD1Dull + frameIndex * 0x9E3779B97F4A7C15ull + 17);

    const double ri = p.irisRadius;
    // Keeps the iris band ri - rp at least 2 wide, so the rho division below stays positive. For
    // example, ri 100 with pupil 99 gives 98.
    const double rp = std::clamp(p.pupilRadius, 1.0, ri - 2);
    // Each edge softness widens with blur.
    const double lidSoft = 1.2 + p.blur;
    const double limbusSoft = 2.0 + p.blur;
    const double pupilSoft = 0.6 + p.blur;
    const double reflectSoft = 0.8 + p.blur;

    for (int v = 0; v < at.height; ++v) {
        const double y = at.ToPoseY(v);
        const double dy = y - p.centreY;
        for (int u = 0; u < at.width; ++u) {
            const double x = at.ToPoseX(u);
            const double dx = x - p.centreX;
            const double upper = UpperLidAt(p, dx);
            const double lower = LowerLidAt(p, dx);
            // 1 well between the lids, 0 outside them, and always 0 with the eyes closed, which
            // leaves the value as plain skin.
            double open = 0;
            if (!p.eyesClosed)
                open = SmoothStep(-lidSoft, lidSoft, y - upper) *
                       SmoothStep(-lidSoft, lidSoft, lower - y);

            // Skin, darkened along the upper lid's lash line.
            const double aboveLid = upper - y;
            double skin = tex.skinGrey *
                          (1 + shadeX[static_cast<size_t>(u)] + shadeY[static_cast<size_t>(v)]);
            const double corner =
                1 - SmoothStep(0.8 * p.eyeHalfWidth, p.eyeHalfWidth, std::abs(dx));
            // Gaussian in the height above the lid, peaking 1 px below the lid line, and widening
            // with blur. For example, blur 0 and aboveLid 4 give -25/6 ≈ -4.17. exp of that is
            // about 0.0155, so the skin darkens by at most 0.7%.
            const double lashShade = -(aboveLid + 1) * (aboveLid + 1) / (6.0 + p.blur * p.blur);
            // Most pixels are far from the lid: skipping them saves the exponential (and the
            // library's slow underflow path) and changes no pixel.
            if (corner != 0 && lashShade > kShadeVanishesBelow)
                skin *= 1 - 0.45 * corner * std::exp(lashShade);

            // Plain shaded skin, which is what pixels outside the eye opening keep.
            double value = skin * b;
            if (open > 0) {
                const double r = std::sqrt(dx * dx + dy * dy);
                // The sclera darkens by up to 18% from the iris edge out to eyeHalfWidth.
                double eye = tex.scleraGrey * (1 - 0.18 * SmoothStep(ri, p.eyeHalfWidth, r));
                double pupilWeight = 0;
                // Outside ri + limbusSoft the iris weight is already 0, so the texture and the
                // pupil are sampled only near the iris.
                if (r < ri + 3 * limbusSoft) {
                    // 0 at the pupil edge and 1 at the limbus, clamped inside the pupil and beyond
                    // the limbus.
                    const double rho = std::clamp((r - rp) / (ri - rp), 0.0, 1.0);
                    // Subtracting the rotation turns the texture with the pose. This is the angle
                    // IrisBand in the tests adds back.
                    const double theta = std::atan2(dy, dx) - p.rotation;
                    const double iris = tex.Sample(rho, theta, p.blur);
                    const double irisWeight = 1 - SmoothStep(ri - limbusSoft, ri + limbusSoft, r);
                    eye = (1 - irisWeight) * eye + irisWeight * iris;
                    pupilWeight = 1 - SmoothStep(rp - pupilSoft, rp + pupilSoft, r);
                }
                // Blends skin and eye by lid openness, then applies brightness times gain.
                const double scene = ((1 - open) * skin + open * eye) * b;
                // Where the pupil shows, its fixed grey replaces the scene.
                value = (1 - open * pupilWeight) * scene + open * pupilWeight * pupilGrey;
                for (const Reflection& s : p.reflections) {
                    const double d = std::hypot(dx - s.dx, dy - s.dy);
                    if (d > s.radius + 3 * reflectSoft) continue;
                    const double w =
                        open * (1 - SmoothStep(s.radius - reflectSoft, s.radius + reflectSoft, d));
                    // Highlights pull toward 250 whatever the gain, and open hides them under the
                    // lids.
                    value += (250 - value) * w;
                }
            }
            // Lash coverage is applied after the highlights, so lashes also darken reflections.
            value *= 1 - lashes[static_cast<size_t>(v) * at.width + u];
            // Noise is added last, before rounding and clamping to 0..255.
            value += p.noise * noise.Gauss();
            pixels[static_cast<size_t>(v) * at.width + u] =
                static_cast<uint8_t>(std::clamp(std::lround(value), 0l, 255l));
        }
    }
}

}  // namespace

// Pose coordinates are processed-image pixels. Every field comes from one generator in this order,
// so a given capture seed always gives the same pose. Changing the order changes every pose.
Pose RandomPose(uint64_t captureSeed) {
    Rng rng(captureSeed ^ 0x0DDB1A5E5BAD5EEDull);
    Pose p;
    p.irisRadius = rng.Range(96, 114);
    p.pupilRadius = p.irisRadius * rng.Range(0.28, 0.48);
    p.centreX = rng.Range(235, 405);
    p.centreY = rng.Range(190, 290);
    p.rotation = rng.Range(-0.2, 0.2);
    p.brightness = rng.Range(0.9, 1.1);
    // 85% of poses get blur 0..1, and the rest 1..2.5.
    p.blur = rng.Uniform() < 0.85 ? rng.Range(0.0, 1.0) : rng.Range(1.0, 2.5);
    p.noise = rng.Range(1.5, 3.5);
    p.upperLid = p.irisRadius * rng.Range(0.72, 1.05);
    p.lowerLid = p.irisRadius * rng.Range(0.9, 1.2);
    p.eyeHalfWidth = p.irisRadius * rng.Range(2.3, 2.8);
    p.eyelashes = rng.Int(20, 60);
    p.reflections.clear();
    const int count = rng.Int(1, 2);
    for (int i = 0; i < count; ++i) {
        Reflection s;
        const double angle = rng.Range(0, kTwoPi);
        // Highlights sit within 45% of the pupil radius of the centre, so they fall on the pupil.
        const double dist = rng.Range(0.0, 0.45) * p.pupilRadius;
        s.dx = dist * std::cos(angle);
        s.dy = dist * std::sin(angle);
        s.radius = rng.Range(3.0, 5.5);
        p.reflections.push_back(s);
    }
    // Drawn last, so the lashes, pupil grey, skin shading and noise follow from the capture seed
    // too.
    p.detailSeed = rng.Next();
    return p;
}

// SetPose also builds the noise table, so a stream is ready to render once constructed.
EyeStream::EyeStream(uint64_t identitySeed, const Pose& initial) : generator(identitySeed) {
    SetPose(initial);
}

// Level -1 matches no clamped level, so every cached scene goes stale, but each pixel buffer is
// moved back and its memory reused. The 65536-entry noise table is rebuilt from the new pose's
// seed and noise, clamped to ±127.
void EyeStream::SetPose(const Pose& next) {
    std::lock_guard guard(lock);
    pose = next;
    for (Scene& scene : scenes) scene = Scene{-1, 0, std::move(scene.pixels)};
    Rng rng(pose.detailSeed ^ 0xC0FFEEull);
    noise.resize(1 << 16);
    for (int8_t& n : noise) {
        n = static_cast<int8_t>(std::clamp(std::lround(rng.Gauss() * pose.noise), -127l, 127l));
    }
}

Pose EyeStream::GetPose() const {
    std::lock_guard guard(lock);
    return pose;
}

// level is clamped to 0..17. A cached scene for that level is reused. Otherwise a noiseless raw
// frame at that level's gain is drawn into the slot used longest ago. pixels must hold kRawWidth *
// kRawHeight bytes.
void EyeStream::Render(int irLevel, uint64_t frameIndex, uint8_t* pixels) {
    std::lock_guard guard(lock);
    const int level = std::clamp(irLevel, 0, 17);
    auto found = std::find_if(scenes.begin(), scenes.end(),
                              [&](const Scene& s) { return s.level == level; });
    if (found == scenes.end()) {
        // An empty place has never been used (0); otherwise the one used longest ago.
        found = std::min_element(scenes.begin(), scenes.end(), [](const Scene& a, const Scene& b) {
            return a.lastUse < b.lastUse;
        });
        // Noise is zeroed because the per-frame noise is added below from the table. Frame 0 is
        // passed since the frame index only seeds noise.
        Pose quiet = pose;
        quiet.noise = 0;
        found->pixels.resize(static_cast<size_t>(kRawWidth) * kRawHeight);
        generator.RenderRawFrame(quiet, IrLevelGain(level), 0, found->pixels.data());
        found->level = level;
    }
    // Stamps the slot as the most recently used for the choice of victim above.
    found->lastUse = ++uses;
    const std::vector<uint8_t>& scene = found->pixels;
    // xorshift seeded per frame from frameIndex and detailSeed. Its top 16 bits index the 1 << 16
    // entry table.
    uint64_t x = (frameIndex + 1) * 0x9E3779B97F4A7C15ull ^ pose.detailSeed;
    for (size_t i = 0; i < scene.size(); ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // Adds signed noise and clamps to a byte, so a scene grey of 3 with noise -10 gives 0.
        const int v = scene[i] + noise[static_cast<size_t>(x >> 48)];
        pixels[i] = static_cast<uint8_t>(std::clamp(v, 0, 255));
    }
}

// Converts an absolute x to the offset from the eye centre that the lid curves take.
double UpperLidY(const Pose& pose, double x) {
    return UpperLidAt(pose, x - pose.centreX);
}

double LowerLidY(const Pose& pose, double x) {
    return LowerLidAt(pose, x - pose.centreX);
}

// 0.5 at level 0, rising by 0.03 per level to 1.01 at 17. Out-of-range levels clamp, and level 9
// gives 0.77.
double IrLevelGain(int irLevel) {
    return 0.5 + 0.03 * std::clamp(irLevel, 0, 17);
}

// Writes a binary PGM header, then the raw bytes. Returns false if opening fails, the write is
// short or closing fails, and closes the file whenever it was opened.
bool WritePgm(const char* path, const uint8_t* pixels, int width, int height) {
    FILE* f = std::fopen(path, "wb");
    if (f == nullptr) return false;
    std::fprintf(f, "P5\n%d %d\n255\n", width, height);
    const size_t count = static_cast<size_t>(width) * height;
    const bool ok = std::fwrite(pixels, 1, count, f) == count;
    return std::fclose(f) == 0 && ok;
}

}  // namespace eyegen
