#pragma once
// A synthetic eye's segmentation read from its pose rather than found by the stages: the true
// circles, rounded, and the lid parabolas. Shared by the normalisation tests and the generator of
// the built-in reference code, which both encode eyes segmented this way.

#include <cmath>
#include <cstdint>

#include "EyeGen.h"
#include "Stages.h"

namespace voq3::testing {

// The lid through three of its columns, in the lid stage's fixed-point parabola.
inline eyelid_curve LidCurve(const eyegen::Pose& pose, bool upper) {
    const auto lid = [&](double x) {
        return upper ? eyegen::UpperLidY(pose, x) : eyegen::LowerLidY(pose, x);
    };
    // Parabola y = a x^2 + b x + c through three columns.
    const double x0 = 0, x1 = 320, x2 = 640;
    const double y0 = lid(x0), y1 = lid(x1), y2 = lid(x2);
    const double a = ((y2 - y1) / (x2 - x1) - (y1 - y0) / (x1 - x0)) / (x2 - x0);
    const double b = (y1 - y0) / (x1 - x0) - a * (x0 + x1);
    const double c = y0 - a * x0 * x0 - b * x0;
    return {1, static_cast<int32_t>(std::lround(c * 32)),
            static_cast<int32_t>(std::lround(b * 8192)),
            static_cast<int32_t>(std::lround(a * 2097152))};
}

inline segmentation_record PoseSegmentation(const eyegen::Pose& pose) {
    segmentation_record s{};
    const auto x = static_cast<int32_t>(std::lround(pose.centreX));
    const auto y = static_cast<int32_t>(std::lround(pose.centreY));
    s.circle = {x, y, static_cast<int32_t>(std::lround(pose.pupilRadius)),
                x, y, static_cast<int32_t>(std::lround(pose.irisRadius))};
    s.eyelids.upper = LidCurve(pose, true);
    s.eyelids.lower = LidCurve(pose, false);
    return s;
}

// The generator's default pose, field by field. (Built from a drawn pose: GCC's undefined-
// behaviour instrumentation warns, wrongly, about the default reflection list built inline.)
inline eyegen::Pose DefaultPose() {
    eyegen::Pose p = eyegen::RandomPose(1);
    p.centreX = 320;
    p.centreY = 240;
    p.irisRadius = 105;
    p.pupilRadius = 38;
    p.rotation = 0;
    p.brightness = 1.0;
    p.blur = 0;
    p.noise = 2.5;
    p.upperLid = 95;
    p.lowerLid = 110;
    p.eyeHalfWidth = 270;
    p.eyesClosed = false;
    p.eyelashes = 40;
    p.reflections.resize(1);
    p.reflections[0] = {-10, -8, 4.5};
    p.detailSeed = 1;
    return p;
}

}  // namespace voq3::testing
