// Presence history: where each unit sat on the bus at the last presence scan, and how often that
// changed. A replug between two polls leaves the unit present at both; only its new place on the
// bus (bus number and device address) tells it from one that stayed. Hot-plug events, where the
// platform has them, mark a unit that left and came back, and wake the poller.

#include <array>
#include <atomic>
#include <mutex>

#include "QVBDeviceHandlerCore.h"

namespace {

constexpr std::int64_t kNoArrival = -2;

struct History {
    std::mutex lock;
    std::array<std::int64_t, 2> place{kUnitAbsent, kUnitAbsent};  // left, right
    std::array<bool, 2> departed{};  // a hot-plug event saw the unit at `place` leave
    // Where a hot-plug event saw the departed unit arrive, the change counted already (kNoArrival:
    // none): the scan that first shows the unit there shows that same change, not another one.
    std::array<std::int64_t, 2> arrivedAt{kNoArrival, kNoArrival};
    std::array<std::uint32_t, 2> changes{};
};

// Constant-initialised and trivially destroyed: valid whatever thread comes first, and while
// the process exits.
constinit History history;

History& Presence() {
    return history;
}

constinit std::atomic<CommPresenceCallback> presenceCallback{nullptr};

}  // namespace

std::int64_t UnitPlace(std::uint32_t busNumber, std::uint32_t deviceAddress) {
    return static_cast<std::int64_t>(busNumber) << 8 | (deviceAddress & 0xFF);
}

void NotePresence(std::int64_t left, std::int64_t right) {
    History& h = Presence();
    std::lock_guard guard(h.lock);
    const std::array<std::int64_t, 2> now{left, right};
    for (std::size_t unit = 0; unit < 2; ++unit) {
        if (now[unit] != h.place[unit]) {
            if (now[unit] != h.arrivedAt[unit]) ++h.changes[unit];
            h.departed[unit] = false;
            h.arrivedAt[unit] = kNoArrival;
        } else if (now[unit] == h.arrivedAt[unit]) {
            h.arrivedAt[unit] = kNoArrival;  // back at the very place it left
        }
        // Else a scan made before the events may still show the old place: the arrival stays.
        h.place[unit] = now[unit];
    }
}

void NotePresenceEvent(std::uint8_t busNumber, std::uint8_t deviceAddress, bool arrived) {
    {
        History& h = Presence();
        std::lock_guard guard(h.lock);
        for (std::size_t unit = 0; unit < 2; ++unit) {
            if (!arrived && h.place[unit] == UnitPlace(busNumber, deviceAddress)) {
                // Not counted yet: sysfs may still show the unit to a scan made meanwhile.
                h.departed[unit] = true;
            } else if (arrived && h.departed[unit]) {
                // Back, perhaps at the very place it left: replaced, whatever the next scan finds.
                ++h.changes[unit];
                h.departed[unit] = false;
                h.arrivedAt[unit] = UnitPlace(busNumber, deviceAddress);
            }
        }
    }
    if (const CommPresenceCallback callback = presenceCallback.load()) callback();
}

void PresenceChanges(std::uint32_t* left, std::uint32_t* right) {
    History& h = Presence();
    std::lock_guard guard(h.lock);
    *left = h.changes[0];
    *right = h.changes[1];
}

void SetPresenceCallback(CommPresenceCallback callback) {
    presenceCallback.store(callback);
}
