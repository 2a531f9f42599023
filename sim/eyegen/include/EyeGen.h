#pragma once
// Synthetic infrared eye images. An identity (a seed) fixes the iris texture: radial furrows,
// crypts, the collarette and fine grain, mapped onto the iris band so it stays the same eye
// whatever the pupil does. A pose (drawn per capture from another seed, or set by hand) places
// and varies that eye: position, pupil and iris size, rotation, brightness, focus, noise,
// eyelids, eyelashes and specular reflections.
//
// Coordinates are those of the 640 x 480 processed image, with pixel (x, y) centred at (x, y).
// The raw 1280 x 720 frame is rendered through the inverse of the image library's crop and
// scale (iplGetRawMapping), so the image library's processing of a raw frame lands the eye at
// the pose's coordinates.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace eyegen {

namespace detail {
struct IrisTexture;
}

inline constexpr int kImageWidth = 640;
inline constexpr int kImageHeight = 480;
inline constexpr int kRawWidth = 1280;
inline constexpr int kRawHeight = 720;

struct Reflection {
    double dx = 0;  // offset from the pupil centre, pixels
    double dy = 0;
    double radius = 4;
};

struct Pose {
    double centreX = 320;  // pupil and iris centre (concentric)
    double centreY = 240;
    double irisRadius = 105;  // limbus
    double pupilRadius = 38;
    double rotation = 0;        // of the iris texture, radians
    double brightness = 1.0;    // scene brightness before the infrared LED's gain
    double blur = 0;            // focus blur, pixels (edge softness and texture smoothing)
    double noise = 2.5;         // sensor noise, grey levels (standard deviation)
    double upperLid = 95;       // distance from the centre up to the upper lid's apex, pixels
    double lowerLid = 110;      // distance down to the lower lid's lowest point
    double eyeHalfWidth = 270;  // corners of the eye opening, left and right of the centre
    bool eyesClosed = false;    // lids shut: no pupil, no iris
    int eyelashes = 40;
    std::vector<Reflection> reflections{{-10, -8, 4.5}};
    uint64_t detailSeed = 1;  // eyelashes, skin shading and noise
};

// A plausible pose for one capture, varied by the seed.
Pose RandomPose(uint64_t captureSeed);

// The lids' edges at column x (pose coordinates): parabolas through the eye's corners. With the
// eyes closed both give the line where the lids meet.
double UpperLidY(const Pose& pose, double x);
double LowerLidY(const Pose& pose, double x);

// Gain of the scene under the scanner's infrared LED level (0 off .. 17 full); the measured
// brightness rises with the level, so the SDK's LED table settles it.
double IrLevelGain(int irLevel);

class EyeGenerator {
public:
    explicit EyeGenerator(uint64_t identitySeed);
    ~EyeGenerator();
    EyeGenerator(EyeGenerator&&) noexcept;
    EyeGenerator& operator=(EyeGenerator&&) noexcept;

    uint64_t Identity() const;

    // 640 x 480 grey image, row after row, top row first.
    void RenderImage(const Pose& pose, uint8_t* pixels) const;
    std::vector<uint8_t> RenderImage(const Pose& pose) const;

    // The 1280 x 720 body of a raw frame. gain multiplies the scene brightness (IrLevelGain);
    // frameIndex varies the sensor noise from frame to frame.
    void RenderRawFrame(const Pose& pose, double gain, uint64_t frameIndex, uint8_t* pixels) const;

private:
    std::unique_ptr<detail::IrisTexture> texture;
};

// One eye in front of one scanner unit, for the simulated scanner: the scene is rendered once
// for each pose and infrared LED level, and every frame adds its own sensor noise, so a frame
// costs little more than a copy. Safe to call from several threads.
class EyeStream {
public:
    EyeStream(uint64_t identitySeed, const Pose& pose);

    // A new pose, e.g. for the next capture.
    void SetPose(const Pose& pose);
    Pose GetPose() const;

    // The 1280 x 720 body of frame frameIndex under the given infrared LED level (0..17).
    void Render(int irLevel, uint64_t frameIndex, uint8_t* pixels);

private:
    mutable std::mutex lock;
    EyeGenerator generator;
    Pose pose;
    // The scenes under the LED levels met last (the SDK's LED control often alternates between
    // two levels): a level not among them takes the place of the one used longest ago. Their
    // storage is kept from pose to pose, so a long run holds three frames' worth, not one per
    // level ever met.
    struct Scene {
        int level = -1;  // none
        uint64_t lastUse = 0;
        std::vector<uint8_t> pixels;
    };
    std::array<Scene, 3> scenes;
    uint64_t uses = 0;
    std::vector<int8_t> noise;  // normal deviates scaled by the pose's noise
};

// Writes a binary PGM (for looking at the images).
bool WritePgm(const char* path, const uint8_t* pixels, int width, int height);

}  // namespace eyegen
