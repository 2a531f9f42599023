/*
 * Test versions of the communication library's C functions, backed by one process-wide State
 * guarded by its lock. Most functions append "name(args)" to the call list and return the result
 * scripted for that name: 0 by default, or a throw for kThrow. Record reads and restore also copy
 * bytes between each unit's records and backups. Tests call Reset, script results and data, run
 * the code under test, then inspect Calls(). Fire and NotifyPresence invoke the callbacks that
 * code registered.
 */
#include "FakeComm.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace fakecomm {

// A function-local static, so it is built on first use and shared by every test in the process.
State& Fake() {
    static State state;
    return state;
}

// Sets initialised back to true, so CommGetErrorDescription answers with text again, and empties
// every unit's presence, records and counters.
void Reset() {
    State& s = Fake();
    std::lock_guard guard(s.lock);
    s.calls.clear();
    s.results.clear();
    s.initialised = true;
    s.presentUnits = 0;
    s.initialisedUnits = 0;
    s.records = {};
    s.backups = {};
    s.callbackHolder = nullptr;
    s.presenceChanges = {};
    s.presenceCallback = nullptr;
}

// Returns a copy taken under the lock, so other threads can keep recording while the test reads
// it.
std::vector<std::string> Calls() {
    std::lock_guard guard(Fake().lock);
    return Fake().calls;
}

// Applies to every later call of that name until Reset; kThrow makes the call throw instead of
// returning.
void SetResult(const std::string& function, int32_t result) {
    std::lock_guard guard(Fake().lock);
    Fake().results[function] = result;
}

// The holder is read under the lock but called without it, so a callback that calls back into the
// fake does not try to take the lock twice. The holder is dereferenced now, so whatever the caller
// currently stores there is what runs; a null holder or null callback does nothing.
void Fire(int event, CommFrame* frame, int eye) {
    CommCallback* holder = nullptr;
    {
        std::lock_guard guard(Fake().lock);
        holder = Fake().callbackHolder;
    }
    if (holder != nullptr && *holder != nullptr) (*holder)(0, event, frame, eye);
}

// Unit 1 maps to index 0 (left) and unit 2 to index 1; CommGetPresenceChanges reports these
// counters.
void Replug(int unit) {
    std::lock_guard guard(Fake().lock);
    ++Fake().presenceChanges[static_cast<size_t>(unit - 1)];
}

void NotifyPresence() {
    CommPresenceCallback callback = nullptr;
    {
        std::lock_guard guard(Fake().lock);
        callback = Fake().presenceCallback;
    }
    if (callback != nullptr) callback();
}

namespace {

// Null is written as "null" so the call text tells it apart from an empty string.
std::string Text(const char* text) {
    return text == nullptr ? "null" : std::string(text);
}

// Records the call and gives the scripted result.
int32_t Record(const std::string& name, const std::string& args) {
    State& s = Fake();
    std::lock_guard guard(s.lock);
    s.calls.push_back(name + "(" + args + ")");
    const auto found = s.results.find(name);
    if (found == s.results.end()) return 0;
    // The call is logged before the throw, and the guard releases the lock during unwinding.
    if (found->second == kThrow) throw std::runtime_error("fake failure");
    return found->second;
}

// A record read: the call recorded, then up to 256 bytes of the unit's record from `which`.
int32_t ReadRecord(const char* name, std::array<std::vector<uint8_t>, 2> State::*which,
                   uint8_t* buffer, uint32_t* length, int eye) {
    // Bytes are copied only when the result is 0, both pointers are non-null and eye is 1 or 2;
    // otherwise buffer and length are untouched. A 300-byte record copies 256 bytes with length
    // 256; an empty one sets length 0.
    const int32_t result = Record(name, std::to_string(eye));
    if (result != 0 || buffer == nullptr || length == nullptr || eye < 1 || eye > 2) return result;
    std::lock_guard guard(Fake().lock);
    const auto& record = (Fake().*which)[static_cast<size_t>(eye - 1)];
    const size_t count = std::min<size_t>(record.size(), 256);
    std::memcpy(buffer, record.data(), count);
    *length = static_cast<uint32_t>(count);
    return result;
}

}  // namespace

}  // namespace fakecomm

using fakecomm::Record;
using fakecomm::Text;

extern "C" {

int32_t CommInitLibrary(void) {
    return Record("CommInitLibrary", "");
}
int32_t CommUninitLibrary(void) {
    return Record("CommUninitLibrary", "");
}

int32_t CommEnableLogs(int type, const char* directory) {
    return Record("CommEnableLogs", std::to_string(type) + "," + Text(directory));
}

// A null out returns -1 even though the call was logged; otherwise the version is written whatever
// the scripted result.
int32_t CommGetVersion(char* out) {
    const int32_t result = Record("CommGetVersion", "");
    if (out == nullptr) return -1;
    std::strcpy(out, "1.0.0.22");
    return result;
}

// Not logged. It returns an empty string while initialised is false.
const char* CommGetErrorDescription(int code) {
    {
        std::lock_guard guard(fakecomm::Fake().lock);
        if (!fakecomm::Fake().initialised) return "";
    }
    // Two of the library's texts are enough to show which table answered.
    return code == -5 ? "Hardware interface error."
                      : "Unhandled error occurred. Please contact Torvan Support.";
}

int32_t CommIsDeviceConnected(int reserved, const char* vendorId, const char* productId,
                              int* connected) {
    const int32_t result =
        Record("CommIsDeviceConnected",
               std::to_string(reserved) + "," + Text(vendorId) + "," + Text(productId));
    // *connected is set from presentUnits only on success.
    if (result == 0 && connected != nullptr) {
        std::lock_guard guard(fakecomm::Fake().lock);
        *connected = fakecomm::Fake().presentUnits;
    }
    return result;
}

// Not logged; only null pointers fail.
int32_t CommGetPresenceChanges(uint32_t* leftChanges, uint32_t* rightChanges) {
    if (leftChanges == nullptr || rightChanges == nullptr) return -1;
    std::lock_guard guard(fakecomm::Fake().lock);
    *leftChanges = fakecomm::Fake().presenceChanges[0];
    *rightChanges = fakecomm::Fake().presenceChanges[1];
    return 0;
}

// Not logged; replaces any earlier callback, and null clears it.
int32_t CommRegisterPresenceCallback(CommPresenceCallback callback) {
    std::lock_guard guard(fakecomm::Fake().lock);
    fakecomm::Fake().presenceCallback = callback;
    return 0;
}

int32_t CommInitDevice(int reserved, const char* vendorId, const char* productId, int mode,
                       int* connected) {
    // The logged text includes the caller's incoming *connected, which a success then overwrites
    // with initialisedUnits.
    const int32_t result =
        Record("CommInitDevice", std::to_string(reserved) + "," + Text(vendorId) + "," +
                                     Text(productId) + "," + std::to_string(mode) + "," +
                                     (connected ? std::to_string(*connected) : "null"));
    if (result == 0 && connected != nullptr) {
        std::lock_guard guard(fakecomm::Fake().lock);
        *connected = fakecomm::Fake().initialisedUnits;
    }
    return result;
}

int32_t CommRegisterCallback(CommCallback* holder) {
    const int32_t result = Record("CommRegisterCallback", holder ? "holder" : "null");
    // The holder is stored only on success, so a scripted failure keeps the previous holder.
    if (result == 0) {
        std::lock_guard guard(fakecomm::Fake().lock);
        fakecomm::Fake().callbackHolder = holder;
    }
    return result;
}

int32_t CommGetMFGData(uint8_t* buffer, uint32_t* length, int eye) {
    return fakecomm::ReadRecord("CommGetMFGData", &fakecomm::State::records, buffer, length, eye);
}

int32_t CommRestoreMFGData(int eye) {
    const int32_t result = Record("CommRestoreMFGData", std::to_string(eye));
    // On success the unit's backup replaces its record; the result is returned unchanged for any
    // eye.
    if (result != 0 || eye < 1 || eye > 2) return result;
    std::lock_guard guard(fakecomm::Fake().lock);
    auto& s = fakecomm::Fake();
    s.records[static_cast<size_t>(eye - 1)] = s.backups[static_cast<size_t>(eye - 1)];
    return result;
}

int32_t CommGetMFGBackupData(uint8_t* buffer, uint32_t* length, int eye) {
    return fakecomm::ReadRecord("CommGetMFGBackupData", &fakecomm::State::backups, buffer, length,
                                eye);
}

// LED and capture calls only log their arguments and return the scripted result.
int32_t CommSetIRLed(int level, int eye) {
    return Record("CommSetIRLed", std::to_string(level) + "," + std::to_string(eye));
}

int32_t CommSetVISLed(int level, int eye, int firmwareFlag) {
    return Record("CommSetVISLed", std::to_string(level) + "," + std::to_string(eye) + "," +
                                       std::to_string(firmwareFlag));
}

int32_t CommAdjustVISLedFrequency(int level, int eye) {
    return Record("CommAdjustVISLedFrequency", std::to_string(level) + "," + std::to_string(eye));
}

int32_t CommStartCapture(int eyes) {
    return Record("CommStartCapture", std::to_string(eyes));
}
int32_t CommStopCapture(void) {
    return Record("CommStopCapture", "");
}
int32_t CommCloseDevice(void) {
    return Record("CommCloseDevice", "");
}

}  // extern "C"
