/*
 * Keeps each unit's eye state behind its own mutex and, while either unit shows eyes, installs
 * Render as the scanner's frame source. The scanner calls Render for each frame while holding its
 * own lock, so the lock order is scanner then eyes. For that reason, the setters here release the
 * eyes lock before Install takes the scanner's. A unit's eyegen::EyeStream is created on its first
 * eye frame. It gets a fresh pose from PoseFor when a new capture starts, when the mode switches
 * between open and closed, or when the seed changes.
 */
#include "SimEyes.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "EyeGen.h"

namespace sim {
namespace {

// Frames of one capture come back to back; a pause this long means the next capture.
constexpr auto kNewCaptureGap = std::chrono::milliseconds(500);
// Each unit always shows the same eye.
constexpr std::uint64_t kIdentity[2] = {0x1EF7, 0x216B7};

// `capture` counts captures since the seed was last set, and `lastFrame` is when this unit last
// rendered an eye frame; together they decide when a new capture begins.
struct UnitEyes {
    EyeMode mode = EyeMode::Pattern;
    std::unique_ptr<eyegen::EyeStream> stream;
    std::chrono::steady_clock::time_point lastFrame{};
    std::uint64_t capture = 0;
};

// `units` is indexed by the integer value of Side, and `seed` feeds every pose through PoseFor.
struct Eyes {
    std::mutex lock;
    UnitEyes units[2];
    std::uint64_t seed = 1;
};

Eyes& State() {
    // Never destroyed: the scanner may render a frame while the process exits.
    static Eyes* eyes = new Eyes();
    return *eyes;
}

// The pose seed mixes the eye seed, capture and unit. With seed 1, capture 0 gives 1000003 for
// unit 0 and 1000004 for unit 1, and capture 1 of unit 0 gives 1000005. So the same seed always
// replays the same poses.
eyegen::Pose PoseFor(int unit, const UnitEyes& u, std::uint64_t seed) {
    eyegen::Pose pose = eyegen::RandomPose(seed * 1000003u + u.capture * 2u + unit);
    pose.eyesClosed = u.mode == EyeMode::Closed;
    return pose;
}

// The scanner's own default picture, for a unit without an eye beside one with.
void Pattern(std::uint8_t* pixels) {
    for (int y = 0; y < kFrameHeight; ++y) {
        for (int x = 0; x < kFrameWidth; ++x) {
            pixels[static_cast<std::size_t>(y) * kFrameWidth + x] =
                static_cast<std::uint8_t>((x / 4 + y / 4) % 200 + 20);
        }
    }
}

// Runs under the scanner's lock, so frames of both units are rendered one after the other.
void Render(Side side, std::uint64_t frameIndex, int irLevel, std::uint8_t* pixels) {
    Eyes& e = State();
    std::lock_guard guard(e.lock);
    const int unit = static_cast<int>(side);
    UnitEyes& u = e.units[unit];
    // Render is installed for both units once either shows eyes, so a unit still in pattern mode
    // draws the plain pattern here.
    if (u.mode == EyeMode::Pattern) {
        Pattern(pixels);
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    // The stream is made on the unit's first eye frame. Later frames reuse it, and only its pose
    // changes.
    if (!u.stream) {
        u.stream = std::make_unique<eyegen::EyeStream>(kIdentity[unit], PoseFor(unit, u, e.seed));
    } else if (now - u.lastFrame > kNewCaptureGap) {
        ++u.capture;
        u.stream->SetPose(PoseFor(unit, u, e.seed));
    }
    u.lastFrame = now;
    u.stream->Render(irLevel, frameIndex, pixels);
}

// Reads both modes under the eyes lock and releases it before SetFrameSource takes the scanner's
// lock, which keeps the scanner-then-eyes order.
void Install(Scanner& scanner) {
    bool any = false;
    {
        Eyes& e = State();
        std::lock_guard guard(e.lock);
        for (const UnitEyes& u : e.units) any = any || u.mode != EyeMode::Pattern;
    }
    scanner.SetFrameSource(any ? FrameSource(&Render) : FrameSource(nullptr));
}

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

// Matching ignores case, so "Open" and "OPEN" both give EyeMode::Open.
std::optional<EyeMode> ParseEyeMode(const std::string& text) {
    const std::string value = Lower(text);
    if (value == "open") return EyeMode::Open;
    if (value == "closed") return EyeMode::Closed;
    if (value == "pattern") return EyeMode::Pattern;
    return std::nullopt;
}

void ShowEyes(Scanner& scanner, Side side, EyeMode mode) {
    {
        Eyes& e = State();
        std::lock_guard guard(e.lock);
        const int unit = static_cast<int>(side);
        UnitEyes& u = e.units[unit];
        // A unit switched to pattern keeps its stream and lastFrame. Switching back within half a
        // second therefore continues the same capture with the same pose.
        const bool changed = u.mode != mode;
        u.mode = mode;
        // Eyes that close (or open) do so at once, in the capture under way.
        if (changed && u.stream && mode != EyeMode::Pattern)
            u.stream->SetPose(PoseFor(unit, u, e.seed));
    }
    Install(scanner);
}

EyeMode ShownEyes(Side side) {
    Eyes& e = State();
    std::lock_guard guard(e.lock);
    return e.units[static_cast<int>(side)].mode;
}

void SetEyeSeed(Scanner& scanner, std::uint64_t seed) {
    {
        Eyes& e = State();
        std::lock_guard guard(e.lock);
        e.seed = seed;
        for (int unit = 0; unit < 2; ++unit) {
            UnitEyes& u = e.units[unit];
            // Restarting at capture 0 makes the seed replay its pose sequence from the start.
            u.capture = 0;
            if (u.stream) u.stream->SetPose(PoseFor(unit, u, e.seed));
        }
    }
    Install(scanner);
}

// Existing streams are kept. Clearing lastFrame makes the next eye frame count as a new capture,
// so a unit starts that frame at capture 1. The scanner's frame source is left alone here.
void ForgetEyes() {
    Eyes& e = State();
    std::lock_guard guard(e.lock);
    e.seed = 1;
    for (UnitEyes& u : e.units) {
        u.mode = EyeMode::Pattern;
        u.capture = 0;
        u.lastFrame = {};
    }
}

// Returns "" when the setting was applied, the error text when the value is bad, and nullopt when
// the key is not an eye setting, so the caller can try its own keys.
std::optional<std::string> ApplyEyeSetting(Scanner& scanner, const std::string& key,
                                           const std::string& value) {
    if (key == "eye_seed") {
        char* end = nullptr;
        const unsigned long long seed = std::strtoull(value.c_str(), &end, 10);
        // An empty value leaves `end` on the terminating NUL, so it needs its own check to be
        // rejected.
        if (value.empty() || *end != '\0') return "bad eye seed: " + value;
        SetEyeSeed(scanner, seed);
        return "";
    }
    // The "eyes" key uses both entries. "right.eyes" overwrites the first entry so that a count of
    // 1 reaches the right unit.
    Side sides[2] = {Side::Left, Side::Right};
    int count = 0;
    if (key == "eyes") {
        count = 2;
    } else if (key == "left.eyes") {
        count = 1;
    } else if (key == "right.eyes") {
        sides[0] = Side::Right;
        count = 1;
    } else {
        return std::nullopt;
    }
    const auto mode = ParseEyeMode(value);
    if (!mode) return "bad eyes: " + value + " (open, closed or pattern)";
    for (int i = 0; i < count; ++i) ShowEyes(scanner, sides[i], *mode);
    return "";
}

}  // namespace sim
