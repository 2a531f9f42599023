#pragma once
// Synthetic eyes in the simulated scanner's frames. A unit shows the default pattern, an open eye
// or a closed one. Each unit has its own eye (a fixed identity); a new capture (a pause of more
// than half a second in the unit's stream) brings a new pose of it. Brightness follows the
// unit's infrared LED level, so the SDK's LED loop is closed.
//
// Settings: "eyes = open|closed|pattern" for both units, "<side>.eyes = ..." for one, and
// "eye_seed = N" for the pose sequence (the same seed gives the same captures).

#include <cstdint>
#include <optional>
#include <string>

#include "SimScanner.h"

namespace sim {

enum class EyeMode { Pattern, Open, Closed };

std::optional<EyeMode> ParseEyeMode(const std::string& text);

// Shows `mode` on the unit's frames (installs or removes the scanner's frame source).
void ShowEyes(Scanner& scanner, Side side, EyeMode mode);
EyeMode ShownEyes(Side side);
// The pose sequence restarts from this seed.
void SetEyeSeed(Scanner& scanner, std::uint64_t seed);
// Applies an eye setting ("eyes", "left.eyes", "right.eyes", "eye_seed"): "" or the error text;
// nothing for another key.
std::optional<std::string> ApplyEyeSetting(Scanner& scanner, const std::string& key,
                                           const std::string& value);
// Back to the pattern on both units (the scanner's frame source is reset by Scanner::Reset).
void ForgetEyes();

}  // namespace sim
