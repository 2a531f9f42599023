#pragma once
// A scriptable stand-in for the communication library (every function of Comm.h), for tests of
// the SDK's internal library. Each call is recorded as "Name(arg,arg,...)" and returns the
// result set for its name (0 unless set).

#include <array>
#include <climits>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Comm.h"

namespace fakecomm {

struct State {
    std::mutex lock;
    std::vector<std::string> calls;
    std::map<std::string, int32_t> results;       // by function name, e.g. "CommStartCapture"
    bool initialised = true;                      // false: CommGetErrorDescription gives ""
    int presentUnits = 0;                         // *connected of CommIsDeviceConnected on success
    int initialisedUnits = 0;                     // *connected of CommInitDevice on success
    std::array<std::vector<uint8_t>, 2> records;  // CommGetMFGData of unit 1 and 2
    std::array<std::vector<uint8_t>, 2> backups;  // CommGetMFGBackupData; restored over records
    CommCallback* callbackHolder = nullptr;       // as registered
    // CommGetPresenceChanges gives these; CommRegisterPresenceCallback sets the callback. Neither
    // call is recorded: the detection thread makes them at every poll.
    std::array<uint32_t, 2> presenceChanges{};
    CommPresenceCallback presenceCallback = nullptr;
};

State& Fake();
// Forgets calls, results and records; back to "initialised", no units.
void Reset();
std::vector<std::string> Calls();
void SetResult(const std::string& function, int32_t result);
// The function then throws std::runtime_error("fake failure"), as a faulty library might.
inline constexpr int32_t kThrow = INT32_MIN;
// Delivers an event through the registered callback variable, as the library's threads would.
void Fire(int event, CommFrame* frame, int eye);
// A unit (1 left, 2 right) unplugged and plugged in again since the last presence scan, and the
// hot-plug notice the library would then give.
void Replug(int unit);
void NotifyPresence();

}  // namespace fakecomm
