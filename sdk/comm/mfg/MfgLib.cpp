/*
 * Checks that a scanner is present, loads the record key from configuration, then deciphers,
 * verifies and parses one unit's manufacturing record. MfgInit must succeed first, because it sets
 * the ready flag from a scan of the present USB instance ids. SetEncryptionKey must then load the
 * key; until both steps are done, GetMFGProcess stops at its state checks. MfgUnInit wipes the key
 * and the work buffer and clears both flags. All of these share one mutex-guarded state object,
 * and tests can replace the instance-id list through SetInstanceIdSource.
 */
#include "MfgLib.h"

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string_view>

#include "KeyFile.h"
#include "MfgRecord.h"
#include "ScannerIds.h"

namespace {

// The only product id that SetEncryptionKey and GetMFGProcess accept; callers' C strings are
// compared with it by content, not by pointer.
constexpr std::string_view kProductId = scanner::kProductIdText;

// Null selects the platform enumeration; it is atomic because tests swap it while other calls may
// read it.
std::atomic<mfg::InstanceIdSource> instanceIdSource{nullptr};

// Takes one snapshot of the source, so a swap during the call cannot mix the two lists.
std::vector<std::string> InstanceIds() {
    const mfg::InstanceIdSource source = instanceIdSource.load();
    return source != nullptr ? source() : mfg::PresentUsbDeviceInstanceIds();
}

// The bring-up calls one function at a time, but teardown can come from the hot-plug thread,
// so the state is guarded anyway.
struct MfgState {
    std::mutex lock;
    // Set only by a MfgInit that found the ids, cleared by a failed MfgInit or MfgUnInit; every
    // other call returns -3010 while it is false.
    bool ready = false;
    // True only after SetEncryptionKey copied a key in; a later failed key read leaves it as it
    // was.
    bool keyActive = false;
    std::array<std::uint8_t, MFG_RECORD_KEY_LENGTH> key{};
    // Plaintext copy of the record, zero-padded to full length, so parsing always sees
    // MFG_RECORD_LENGTH bytes.
    std::array<std::uint8_t, MFG_RECORD_LENGTH> work{};
};

MfgState& State() {
    // Function-local static, built on first use and shared by every entry point.
    static MfgState state;
    return state;
}

void Wipe(std::span<std::uint8_t> bytes) {
    // Stores through a volatile pointer, so the compiler cannot drop the wipe of a buffer that is
    // not read again.
    volatile std::uint8_t* p = bytes.data();
    for (std::size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
}

// Field of the record compared as a NUL-terminated text.
bool FieldEquals(const std::uint8_t* record, std::size_t offset, std::size_t width,
                 const char* expected) {
    const char* field = reinterpret_cast<const char*>(record + offset);
    // The field ends at its first NUL or after width bytes, whichever comes first. The comparison
    // is exact, so case and trailing blanks count.
    return std::string_view(field, strnlen(field, width)) == std::string_view(expected);
}

}  // namespace

void mfg::SetInstanceIdSource(InstanceIdSource source) {
    instanceIdSource.store(source);
}

extern "C" int MfgInit(const char* vendorIdText, const char* productIdText) {
    try {
        bool found = false;
        if (vendorIdText != nullptr && productIdText != nullptr) {
            // Both ids must be non-null to match; the device enumeration runs before the lock is
            // taken, so the lock is not held during the scan.
            found = mfg::InstanceIdsMatch(InstanceIds(), vendorIdText, productIdText);
        }
        MfgState& s = State();
        std::lock_guard guard(s.lock);
        // A miss also clears ready, so a failed re-init disables calls that a previous init had
        // allowed.
        s.ready = found;
        return found ? 0 : 1;
    } catch (...) {
        MfgState& s = State();
        std::lock_guard guard(s.lock);
        s.ready = false;
        return 1;
    }
}

extern "C" int MfgUnInit(void) {
    MfgState& s = State();
    std::lock_guard guard(s.lock);
    Wipe(s.key);
    Wipe(s.work);
    s.keyActive = false;
    s.ready = false;
    return 0;
}

// The caller's key bytes and length are ignored; only the product id is checked before the
// configured key is read.
extern "C" int SetEncryptionKey(const uint8_t* /*key*/, int /*keyLength*/,
                                const char* productIdText) {
    MfgState& s = State();
    std::lock_guard guard(s.lock);
    if (!s.ready) return -3010;
    if (productIdText == nullptr) return -3006;
    if (productIdText != kProductId) return -3001;
    try {
        // The record key is configuration, never part of the code.
        auto key = vdm::keys::ReadKey(scanner::kRecordKeyName, MFG_RECORD_KEY_LENGTH);
        // A failed read returns -3007 without changing keyActive.
        if (!key) return -3007;
        std::memcpy(s.key.data(), key->data(), s.key.size());
        // The temporary copy is wiped once its bytes are in the shared state.
        Wipe(*key);
        s.keyActive = true;
        return 0;
    } catch (...) {
        return -3007;
    }
}

// Checks run in a fixed order: ready (-3010), then null arguments or a length outside
// 1..MFG_RECORD_LENGTH (-3006), then the product id (-3003), then the key (-3008). All of these
// fail before any byte of the record is touched.
extern "C" int GetMFGProcess(uint8_t* record, unsigned length, MFGInfo* out,
                             const char* vendorIdText, const char* productIdText,
                             const char* versionText, const char* modelText) {
    MfgState& s = State();
    std::lock_guard guard(s.lock);
    if (!s.ready) return -3010;
    if (record == nullptr || vendorIdText == nullptr || productIdText == nullptr ||
        versionText == nullptr || modelText == nullptr || out == nullptr || length == 0 ||
        length > MFG_RECORD_LENGTH) {
        return -3006;
    }
    if (productIdText != kProductId) return -3003;
    if (!s.keyActive) return -3008;

    // Deciphers the caller's buffer in place before any content check, so the caller holds
    // plaintext even when a later check fails.
    mfg::Rc4Apply(s.key, {record, length});
    // Bytes beyond a short read are zero, never those of the previous record.
    s.work.fill(0);
    std::memcpy(s.work.data(), record, length);

    // Byte 1 is the payload length n. The payload starts at byte 2, and its big-endian CRC follows
    // it. For example, n = 232 puts the CRC at bytes 234..237, so the read must be at least 238
    // bytes.
    const std::size_t n = s.work[1];
    if (n > MFG_MAX_PAYLOAD_LENGTH) return -3004;
    // A stored CRC that was not part of the read cannot vouch for anything.
    if (2 + n + 4 > length) return -3004;
    const std::uint8_t* c = s.work.data() + 2 + n;
    const std::uint32_t stored = (std::uint32_t{c[0]} << 24) | (std::uint32_t{c[1]} << 16) |
                                 (std::uint32_t{c[2]} << 8) | std::uint32_t{c[3]};
    // The CRC covers the payload only, not the two leading bytes.
    if (mfg::PayloadCrc({s.work.data() + 2, n}) != stored) return -3004;

    if (!FieldEquals(s.work.data(), mfg::kVendorIdOffset, 4, vendorIdText) ||
        !FieldEquals(s.work.data(), mfg::kProductIdOffset, 4, productIdText)) {
        return -3003;
    }
    // A model mismatch returns -3006, unlike the vendor and product mismatches, which return
    // -3003.
    if (!FieldEquals(s.work.data(), mfg::kModelOffset, 10, modelText)) return -3006;

    // The parser sees the full zero-padded work buffer, and its code (for example a serial-number
    // rejection) is returned unchanged.
    return mfg::ParseMFGRecord(s.work.data(), s.work.size(), out);
}
