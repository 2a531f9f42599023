#include "EmulatedBus.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/usbdevice_fs.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "EyeGen.h"
#include "SimRecord.h"
#include "SimScanner.h"

extern char** environ;

namespace usbtest {

namespace {

constexpr const char* kPreload = "libumockdev-preload.so.0";

// `name` of the environment with `addition` after what it holds, ':' between.
std::string Appended(const char* name, const std::string& addition) {
    const char* old = std::getenv(name);
    return old && *old ? std::string(old) + ":" + addition : addition;
}

std::string Hex(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    char byte[3];
    for (std::uint8_t b : bytes) {
        std::snprintf(byte, sizeof(byte), "%02x", b);
        text += byte;
    }
    return text;
}

// Orders the handler thread after the construction of the units it serves.
std::mutex published;

usbdevfs_urb* Of(UMockdevIoctlData* data) {
    return reinterpret_cast<usbdevfs_urb*>(data->data);
}

#if defined(VDM_SANITIZER_THREAD) && defined(LIBUSB_TEST_TSAN_SUPPRESSIONS)
constexpr const char* kTsanSuppressions = "suppressions=" LIBUSB_TEST_TSAN_SUPPRESSIONS;
#endif

// The sanitizers' settings a program needs under the preload, as name=value.
std::vector<std::string> PreloadSanitizerSettings() {
    // The address sanitizer would refuse a library loaded ahead of its own runtime.
    std::vector<std::string> settings = {"ASAN_OPTIONS=" +
                                         Appended("ASAN_OPTIONS", "verify_asan_link_order=0")};
#if defined(VDM_SANITIZER_THREAD) && defined(LIBUSB_TEST_TSAN_SUPPRESSIONS)
    // The preload and libusb are not instrumented: their hand-offs are invisible to the
    // sanitizer, which would see races between our threads where none are.
    settings.push_back("TSAN_OPTIONS=" + Appended("TSAN_OPTIONS", kTsanSuppressions));
#endif
    return settings;
}

// $TSAN_OPTIONS without the suppressions RunUnderUmockdev() added: a program that unloads the SDK
// unloads libusb with it, and the thread sanitizer ends a program that unloads a library its
// suppressions name. Such a program ignores the uninstrumented libraries instead.
std::string ChildTsanOptions() {
    std::string options = std::getenv("TSAN_OPTIONS") ? std::getenv("TSAN_OPTIONS") : "";
#if defined(VDM_SANITIZER_THREAD) && defined(LIBUSB_TEST_TSAN_SUPPRESSIONS)
    for (auto at = options.find(kTsanSuppressions); at != std::string::npos;
         at = options.find(kTsanSuppressions)) {
        options.erase(at, std::strlen(kTsanSuppressions));
    }
    options += ":ignore_noninstrumented_modules=1";
#endif
    return options;
}

std::string PreloadList() {
    const char* old = std::getenv("LD_PRELOAD");
    if (old && std::strstr(old, "libumockdev-preload")) return old;
    return old && *old ? std::string(kPreload) + ":" + old : kPreload;
}

}  // namespace

void RunUnderUmockdev(char** argv) {
    const char* old = std::getenv("LD_PRELOAD");
    if (old && std::strstr(old, "libumockdev-preload")) return;
    setenv("LD_PRELOAD", PreloadList().c_str(), 1);
    for (const std::string& setting : PreloadSanitizerSettings()) {
        const auto eq = setting.find('=');
        setenv(setting.substr(0, eq).c_str(), setting.substr(eq + 1).c_str(), 1);
    }
    execv("/proc/self/exe", argv);
    std::perror("re-executing under umockdev");
    std::_Exit(2);
}

std::vector<std::string> PlainEnvironment() {
    std::vector<std::string> env;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        if (text.rfind("LD_PRELOAD=", 0) == 0 || text.rfind("TSAN_OPTIONS=", 0) == 0) continue;
        env.push_back(text);
    }
    const std::string tsan = ChildTsanOptions();
    if (!tsan.empty()) env.push_back("TSAN_OPTIONS=" + tsan);
    return env;
}

std::vector<std::string> ChildEnvironment() {
    std::vector<std::string> env;
    for (const std::string& entry : PlainEnvironment()) {
        if (entry.rfind("ASAN_OPTIONS=", 0) != 0) env.push_back(entry);
    }
    env.push_back("LD_PRELOAD=" + PreloadList());
    env.push_back("ASAN_OPTIONS=" + Appended("ASAN_OPTIONS", "verify_asan_link_order=0"));
    return env;
}

// ---- one process per case ----

namespace {

constexpr const char* kCaseProcess = "VDM_TEST_CASE_PROCESS";

// Runs this program with `args` (after argv[0]) and the current environment plus the mark of a
// case process; its standard output is captured when `output` is given. The exit status.
int RunSelf(const std::vector<std::string>& args, std::string* output) {
    std::vector<std::string> argv = {"/proc/self/exe"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argvPointers;
    for (std::string& a : argv) argvPointers.push_back(a.data());
    argvPointers.push_back(nullptr);
    std::vector<std::string> env;
    for (char** entry = environ; *entry; ++entry) env.emplace_back(*entry);
    env.push_back(std::string(kCaseProcess) + "=1");
    std::vector<char*> envPointers;
    for (std::string& e : env) envPointers.push_back(e.data());
    envPointers.push_back(nullptr);
    int out[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output) {
        if (pipe(out) != 0) return -1;
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
    }
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argvPointers.data(),
                                    envPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    if (output) {
        close(out[1]);
        char buffer[4096];
        for (ssize_t n; spawned == 0 && (n = read(out[0], buffer, sizeof buffer)) > 0;) {
            output->append(buffer, static_cast<std::size_t>(n));
        }
        close(out[0]);
    }
    if (spawned != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The full names of the cases a --gtest_list_tests output lists.
std::vector<std::string> ListedCases(const std::string& listing) {
    std::vector<std::string> cases;
    std::string suite;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        if (line[0] != ' ') {
            suite = line.back() == '.' ? line : "";
            continue;
        }
        if (suite.empty()) continue;
        const std::string name = line.substr(2, line.find("  #", 2) - 2);
        if (name.rfind("DISABLED_", 0) == 0 || suite.rfind("DISABLED_", 0) == 0) continue;
        cases.push_back(suite + name);
    }
    return cases;
}

}  // namespace

void RunEachCaseInAProcessOfItsOwn(int argc, char** argv) {
    if (std::getenv(kCaseProcess)) return;
    std::vector<std::string> passed;  // the arguments other than the filter
    std::string filter;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--gtest_list_tests", 0) == 0) return;
        if (arg.rfind("--gtest_filter=", 0) == 0) {
            filter = arg;
        } else {
            passed.push_back(arg);
        }
    }
    // One case named: this process runs it.
    if (!filter.empty() && filter.find_first_of("*?:-", 15) == std::string::npos) return;
    std::string listing;
    std::vector<std::string> listArgs = {"--gtest_list_tests"};
    if (!filter.empty()) listArgs.push_back(filter);
    if (RunSelf(listArgs, &listing) != 0) {
        std::fprintf(stderr, "The test cases could not be listed.\n");
        std::_Exit(2);
    }
    const std::vector<std::string> cases = ListedCases(listing);
    std::vector<std::string> failed;
    for (const std::string& name : cases) {
        std::vector<std::string> args = passed;
        args.push_back("--gtest_filter=" + name);
        std::fflush(stdout);
        if (RunSelf(args, nullptr) != 0) failed.push_back(name);
    }
    std::printf("%zu test cases, each in a process of its own: %zu passed, %zu failed.\n",
                cases.size(), cases.size() - failed.size(), failed.size());
    for (const std::string& name : failed) std::printf("[  FAILED  ] %s\n", name.c_str());
    std::fflush(stdout);
    std::_Exit(failed.empty() ? 0 : 1);
}

void EndTheProcessIfTheCaseFailed() {
    if (!::testing::Test::HasFailure()) return;
    std::printf("The case failed; its process ends here, without waiting for the library.\n");
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
}

// ---- the stream ----

namespace {

// Each unit shows its own eye, in a fixed pose that the SDK accepts.
constexpr std::uint64_t kEyeIdentity[2] = {0x1EF7, 0x216B7};
constexpr std::uint64_t kEyePose[2] = {11, 12};

}  // namespace

Stream::Stream(bool left) : left(left), frame(sim::kFrameBytes) {
    std::memcpy(frame.data(), sim::kMarker, 5);
}

Stream::~Stream() = default;

std::uint8_t Stream::PixelAt(int i) {
    return static_cast<std::uint8_t>(((i + sim::kHeaderBytes) * 7) % 200 + 20);
}

void Stream::Render(std::uint64_t index, bool eye, int irLevel) {
    std::uint8_t* pixels = frame.data() + sim::kHeaderBytes;
    if (eye) {
        const int side = left ? 0 : 1;
        if (!eyes) {
            eyes = std::make_unique<eyegen::EyeStream>(kEyeIdentity[side],
                                                       eyegen::RandomPose(kEyePose[side]));
        }
        eyes->Render(std::clamp(irLevel, 0, 17), index, pixels);
    } else {
        for (int i = 0; i < sim::kPixelBytes; ++i) pixels[i] = PixelAt(i);
    }
    sim::StampFrameIndex(pixels, index);
}

void Stream::Fill(std::uint8_t* out, std::size_t length, bool eye, int irLevel) {
    const auto frameBytes = static_cast<std::uint64_t>(sim::kFrameBytes);
    while (length > 0) {
        const std::uint64_t index = position / frameBytes;
        const auto offset = static_cast<std::size_t>(position % frameBytes);
        if (index != rendered) {
            Render(index, eye, irLevel);
            rendered = index;
        }
        const std::size_t n = std::min(length, frame.size() - offset);
        std::memcpy(out, frame.data() + offset, n);
        out += n;
        length -= n;
        position += n;
    }
}

// ---- one unit ----

namespace {

// The handler thread's processor clock, for the figures of the benchmark.
std::atomic<bool> handlerClockKnown{false};
clockid_t handlerClock{};

void NoteHandlerThread() {
    if (handlerClockKnown.load(std::memory_order_relaxed)) return;
    clockid_t clock{};
    if (pthread_getcpuclockid(pthread_self(), &clock) == 0) {
        handlerClock = clock;
        handlerClockKnown.store(true);
    }
}

}  // namespace

Unit::Unit(bool left, int address, const PlugOptions& options)
    : left(left),
      address(address),
      vendorId(options.vendorId),
      stream(left),
      eye(options.eye),
      answering(options.node != PlugOptions::Node::Mute),
      boundDriver(options.kernelDriver),
      driverBound(!options.kernelDriver.empty()) {
    const auto key = sim::RecordKey();
    sim::RecordFields fields = sim::DefaultRecordFields(left);
    char vendorText[5];
    std::snprintf(vendorText, sizeof(vendorText), "%04X", vendorId);
    fields.vendorIdText = vendorText;
    primary = sim::BuildRecord(fields, key.value_or(std::vector<std::uint8_t>(10)));
    backup = primary;
    // The handler thread learns of this unit through GLib, which the thread sanitizer does not
    // see; the lock it takes first orders it after this constructor.
    std::lock_guard guard(published);
}

Unit::~Unit() {
    if (handler) g_object_unref(handler);
}

std::string Unit::Node() const {
    char text[64];
    std::snprintf(text, sizeof(text), "/dev/bus/usb/001/%03d", address);
    return text;
}

#define USBTEST_GETTER(type, name, member) \
    type Unit::name() {                    \
        std::lock_guard guard(lock);       \
        NoteClosedFiles();                 \
        return member;                     \
    }
USBTEST_GETTER(std::vector<SetupPacket>, Requests, requests)
USBTEST_GETTER(std::uint64_t, BulkBytes, bulkBytes)
USBTEST_GETTER(int, ClaimsGranted, claimsGranted)
USBTEST_GETTER(int, ClaimsRefused, claimsRefused)
USBTEST_GETTER(bool, Claimed, claimHolder != nullptr)
USBTEST_GETTER(int, UnclaimedUse, unclaimedUse)
USBTEST_GETTER(int, BadEndpoints, badEndpoints)
USBTEST_GETTER(std::string, Driver, driverBound ? boundDriver : std::string())
USBTEST_GETTER(int, DriverDetaches, driverDetaches)
USBTEST_GETTER(int, InFlight, static_cast<int>(pending.size()))
USBTEST_GETTER(int, OpenFiles, openFiles)
USBTEST_GETTER(int, FilesClosed, filesClosed)
USBTEST_GETTER(int, UrbsLeftAtClose, urbsLeftAtClose)
USBTEST_GETTER(int, IrLevel, irLevel)
USBTEST_GETTER(int, ClearHalts, clearHalts)
USBTEST_GETTER(int, GuardDamage, guardDamage)
#undef USBTEST_GETTER

void Unit::KeepBulkInFlight(int urbs) {
    std::lock_guard guard(lock);
    keepInFlight = std::max(urbs, 0);
}

void Unit::EndShort(int n) {
    std::lock_guard guard(lock);
    endShort = std::max(n, 0);
}

void Unit::HoldBulk(bool hold) {
    std::lock_guard guard(lock);
    holdBulk = hold;
}

void Unit::HoldControl(bool hold) {
    std::lock_guard guard(lock);
    holdControl = hold;
}

void Unit::GiveBackDiscarded(std::chrono::milliseconds after) {
    std::lock_guard guard(lock);
    discardDelay = after;
}

void Unit::ShowEye(bool show) {
    std::lock_guard guard(lock);
    eye = show;
}

void Unit::KeepDiscarded(bool keep) {
    std::lock_guard guard(lock);
    keepDiscarded = keep;
}

void Unit::StallBulkIn(int times) {
    std::lock_guard guard(lock);
    stallsLeft = std::max(times, 0);
}

void Unit::HoldInterfaceElsewhere(bool held) {
    std::lock_guard guard(lock);
    heldElsewhere = held;
}

void Unit::GuardBulkBuffers(bool guard) {
    std::lock_guard locked(lock);
    guardBuffers = guard;
}

// ---- halts, held interfaces and guarded buffers ----

namespace {

std::uint8_t GuardByte(std::size_t i) {
    return static_cast<std::uint8_t>(0xA5 ^ (i * 131 >> 3));
}

}  // namespace

// USBDEVFS_CLEAR_HALT: the device clears the halt, and the URBs that waited behind it go on.
gboolean Unit::ClearHalt(UMockdevIoctlClient* client, unsigned int endpoint) {
    if (removed) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return TRUE;
    }
    if (endpoint != 0x81) {
        umockdev_ioctl_client_complete(client, -1, ENOENT);
        return TRUE;
    }
    ++clearHalts;
    halted = false;
    umockdev_ioctl_client_complete(client, 0, 0);
    return TRUE;
}

// A bulk URB answered while a halt is due ends with a stall instead of data.
bool Unit::StallNow(usbdevfs_urb* urb) {
    if (stallsLeft == 0 || halted) return false;
    --stallsLeft;
    halted = true;
    urb->status = -EPIPE;
    urb->actual_length = 0;
    return true;
}

// Written into the submitting program's buffer when the submission completes.
void Unit::WriteGuard(Urb& urb) {
    if (!guardBuffers || !urb.bulk || !urb.buffer) return;
    const auto length = static_cast<std::size_t>(urb.buffer->data_len);
    for (std::size_t i = 0; i < length; ++i) urb.buffer->data[i] = GuardByte(i);
    urb.guarded = true;
}

// The buffer as the program holds it now: still the guard unless it was freed (and reused, or
// filled by the allocator) while the URB was in flight. Written only when intact: writing into
// freed memory would corrupt the test instead of failing it.
void Unit::CheckGuard(Urb& urb) {
    if (!urb.guarded) return;
    GError* error = nullptr;
    if (!umockdev_ioctl_data_reload(urb.buffer, &error)) {
        ++guardDamage;
        if (error) g_error_free(error);
        return;
    }
    const auto length = static_cast<std::size_t>(urb.buffer->data_len);
    for (std::size_t i = 0; i < length; ++i) {
        if (urb.buffer->data[i] != GuardByte(i)) {
            ++guardDamage;
            return;
        }
    }
    std::memset(urb.buffer->data, 0, length);
}

gboolean Unit::Handle(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    return static_cast<Unit*>(self)->Ioctl(client);
}

void Unit::Connected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    Unit& unit = *static_cast<Unit*>(self);
    { std::lock_guard seen(published); }
    std::lock_guard guard(unit.lock);
    // Held until the file is seen closed, so that no later file can come at the same address.
    unit.clients.push_back(static_cast<UMockdevIoctlClient*>(g_object_ref(client)));
    ++unit.openFiles;
}

// umockdev closes its end of a file the client closed without a word to the handler: a file is
// seen closed when its connection is, at the next look.
void Unit::NoteClosedFiles() {
    for (auto it = clients.begin(); it != clients.end();) {
        UMockdevIoctlClient* client = *it;
        if (umockdev_ioctl_client_get_connected(client)) {
            ++it;
            continue;
        }
        it = clients.erase(it);
        Closed(client);
        g_object_unref(client);
    }
}

// A closed file gives up its claim and its URBs, as usbfs does; it does not give a detached
// kernel driver back.
void Unit::Closed(UMockdevIoctlClient* client) {
    --openFiles;
    ++filesClosed;
    if (claimHolder == client) claimHolder = nullptr;
    for (auto it = pending.begin(); it != pending.end();) {
        if (it->client != client) {
            ++it;
            continue;
        }
        ++urbsLeftAtClose;
        if (it->buffer) g_object_unref(it->buffer);
        g_object_unref(it->urb);
        it = pending.erase(it);
    }
}

bool Unit::Reapable(const Urb& urb, bool gone, int bulkPending) const {
    if (urb.discarded) {
        return !keepDiscarded && std::chrono::steady_clock::now() >= urb.discardedAt + discardDelay;
    }
    if (gone) return true;
    if (!urb.bulk) return !holdControl;
    return !holdBulk && !halted && bulkPending > keepInFlight;
}

// The one interface, for `client`: free, held by this file already, or (detachDriver) taken
// from the kernel driver bound to it.
gboolean Unit::Claim(UMockdevIoctlClient* client, bool detachDriver) {
    const auto complete = [client](int result, int error) {
        umockdev_ioctl_client_complete(client, result, error);
        return TRUE;
    };
    if (removed) return complete(-1, ENODEV);
    if (claimHolder == client) return complete(0, 0);
    if (claimHolder || heldElsewhere || (driverBound && !detachDriver)) {
        ++claimsRefused;
        return complete(-1, EBUSY);
    }
    if (driverBound) {
        driverBound = false;
        ++driverDetaches;
    }
    ++claimsGranted;
    claimHolder = client;
    return complete(0, 0);
}

gboolean Unit::Ioctl(UMockdevIoctlClient* client) {
    { std::lock_guard seen(published); }
    NoteHandlerThread();
    std::lock_guard guard(lock);
    NoteClosedFiles();
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    const bool gone = removed;
    const auto complete = [client](int result, int error) {
        umockdev_ioctl_client_complete(client, result, error);
        return TRUE;
    };
    // The argument's fixed-size record; released when the call is answered.
    const auto record = [arg](gsize size) {
        UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, size, nullptr);
        return std::unique_ptr<UMockdevIoctlData, void (*)(gpointer)>(data, g_object_unref);
    };
    if (!answering) return complete(-1, EIO);
    // The driver of the interface as the kernel names it: the bound one, or "usbfs" for a file.
    const std::string driver = claimHolder || heldElsewhere ? "usbfs"
                               : driverBound                ? boundDriver
                                                            : "";
    switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            const auto caps = record(4);
            const std::uint32_t value = USBDEVFS_CAP_BULK_SCATTER_GATHER |
                                        USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                        USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
            std::memcpy(caps->data, &value, 4);
            return complete(0, 0);
        }
        case USBDEVFS_CLAIMINTERFACE: {
            const auto number = record(sizeof(unsigned int));
            if (*reinterpret_cast<unsigned int*>(number->data) != 0) return complete(-1, ENOENT);
            return Claim(client, false);
        }
        case USBDEVFS_DISCONNECT_CLAIM: {
            const auto dc = record(sizeof(usbdevfs_disconnect_claim));
            const auto& claim = *reinterpret_cast<usbdevfs_disconnect_claim*>(dc->data);
            if (claim.interface != 0) return complete(-1, ENOENT);
            if (gone) return complete(-1, ENODEV);
            const std::string named(claim.driver, strnlen(claim.driver, sizeof(claim.driver)));
            if (!driver.empty() &&
                (((claim.flags & USBDEVFS_DISCONNECT_CLAIM_IF_DRIVER) && named != driver) ||
                 ((claim.flags & USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER) && named == driver))) {
                ++claimsRefused;
                return complete(-1, EBUSY);
            }
            if (claimHolder && claimHolder != client) claimHolder = nullptr;  // taken from it
            return Claim(client, true);
        }
        case USBDEVFS_RELEASEINTERFACE: {
            const auto number = record(sizeof(unsigned int));
            if (gone) return complete(-1, ENODEV);
            if (*reinterpret_cast<unsigned int*>(number->data) != 0 || claimHolder != client) {
                return complete(-1, EINVAL);
            }
            claimHolder = nullptr;
            return complete(0, 0);
        }
        case USBDEVFS_GETDRIVER: {
            const auto gd = record(sizeof(usbdevfs_getdriver));
            auto& get = *reinterpret_cast<usbdevfs_getdriver*>(gd->data);
            if (gone) return complete(-1, ENODEV);
            if (get.interface != 0 || driver.empty()) return complete(-1, ENODATA);
            std::snprintf(get.driver, sizeof(get.driver), "%s", driver.c_str());
            return complete(0, 0);
        }
        case USBDEVFS_IOCTL: {  // a kernel driver detached from or given back the interface
            const auto command = record(sizeof(usbdevfs_ioctl));
            const auto& ioctl = *reinterpret_cast<usbdevfs_ioctl*>(command->data);
            if (gone) return complete(-1, ENODEV);
            if (ioctl.ifno != 0) return complete(-1, EINVAL);
            if (ioctl.ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT)) {
                if (!driverBound) return complete(-1, ENODATA);
                driverBound = false;
                ++driverDetaches;
                return complete(0, 0);
            }
            if (ioctl.ioctl_code == static_cast<int>(USBDEVFS_CONNECT)) {
                if (!driver.empty()) return complete(-1, EBUSY);
                driverBound = !boundDriver.empty();
                return complete(0, 0);
            }
            return complete(-1, ENOTTY);
        }
        case USBDEVFS_SUBMITURB: {
            if (gone) return complete(-1, ENODEV);
            UMockdevIoctlData* urb =
                umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
            const usbdevfs_urb& u = *Of(urb);
            const bool bulk = u.type == USBDEVFS_URB_TYPE_BULK;
            // The unit has endpoint 0 and one bulk IN endpoint, 0x81.
            const bool known =
                bulk ? u.endpoint == 0x81
                     : u.type == USBDEVFS_URB_TYPE_CONTROL && (u.endpoint & 0x7F) == 0;
            if (!known) {
                ++badEndpoints;
                g_object_unref(urb);
                return complete(-1, ENOENT);
            }
            if (bulk && claimHolder != client) {
                // The kernel claims the interface for a file that reads without a claim.
                if (claimHolder || driverBound || heldElsewhere) {
                    g_object_unref(urb);
                    ++claimsRefused;
                    return complete(-1, EBUSY);
                }
                claimHolder = client;
                ++claimsGranted;
                ++unclaimedUse;
            }
            UMockdevIoctlData* buffer = umockdev_ioctl_data_resolve(
                urb, offsetof(usbdevfs_urb, buffer), static_cast<gsize>(u.buffer_length), nullptr);
            pending.push_back({client, urb, buffer, bulk, false, {}});
            WriteGuard(pending.back());
            return complete(0, 0);
        }
        case USBDEVFS_CLEAR_HALT: {
            const auto endpoint = record(sizeof(unsigned int));
            return ClearHalt(client, *reinterpret_cast<unsigned int*>(endpoint->data));
        }
        case USBDEVFS_DISCARDURB: {
            const gulong address = *reinterpret_cast<const gulong*>(arg->data);
            for (Urb& urb : pending) {
                if (urb.client == client && urb.urb->client_addr == address && !urb.discarded) {
                    urb.discarded = true;
                    urb.discardedAt = std::chrono::steady_clock::now();
                    return complete(0, 0);
                }
            }
            return complete(-1, EINVAL);
        }
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY: {
            int bulkPending = 0;
            for (const Urb& urb : pending) {
                if (urb.client == client && urb.bulk && !urb.discarded) ++bulkPending;
            }
            // Discarded URBs first, then control requests, then bulk reads in submission order.
            // A unit's firmware answers endpoint 0 whatever its bulk queue holds: a request
            // must not wait behind a backlog of reads, each of which renders part of a frame.
            auto it = std::find_if(pending.begin(), pending.end(), [&](const Urb& urb) {
                return urb.client == client && urb.discarded && Reapable(urb, gone, bulkPending);
            });
            for (const bool bulk : {false, true}) {
                if (it != pending.end()) break;
                it = std::find_if(pending.begin(), pending.end(), [&](const Urb& urb) {
                    return urb.client == client && !urb.discarded && urb.bulk == bulk &&
                           Reapable(urb, gone, bulkPending);
                });
            }
            if (it == pending.end()) return complete(-1, gone ? ENODEV : EAGAIN);
            Urb urb = *it;
            pending.erase(it);
            if (urb.discarded) CheckGuard(urb);
            Answer(urb, gone);
            const auto slot = record(sizeof(void*));
            umockdev_ioctl_data_set_ptr(slot.get(), 0, urb.urb);
            if (urb.buffer) g_object_unref(urb.buffer);
            g_object_unref(urb.urb);
            return complete(0, 0);
        }
        default:
            return complete(-1, ENOTTY);
    }
}

// Fills a URB as the device would: control requests by the table of the firmware, bulk reads
// from the stream; a removed unit fails them all.
void Unit::Answer(Urb& urb, bool gone) {
    usbdevfs_urb* u = Of(urb.urb);
    std::uint8_t* data = urb.buffer ? urb.buffer->data : nullptr;
    u->actual_length = 0;
    if (urb.discarded) {
        u->status = -ENOENT;
        return;
    }
    if (gone) {
        u->status = -ESHUTDOWN;
        return;
    }
    u->status = 0;
    if (urb.bulk) {
        if (StallNow(u)) return;
        int length = u->buffer_length;
        if (endShort > 0 && ++bulkAnswered % static_cast<std::uint64_t>(endShort) == 0) {
            length = std::min(length, 4096 + 123);
        }
        stream.Fill(data, static_cast<std::size_t>(length), eye, irLevel);
        u->actual_length = length;
        bulkBytes += static_cast<std::uint64_t>(length);
        return;
    }
    SetupPacket s{data[0], data[1], static_cast<std::uint16_t>(data[2] | data[3] << 8),
                  static_cast<std::uint16_t>(data[4] | data[5] << 8),
                  static_cast<std::uint16_t>(data[6] | data[7] << 8)};
    requests.push_back(s);
    std::uint8_t* payload = data + 8;
    if (s.request == 0xAE && s.requestType == 0xC0) {
        const auto& record = s.value == 0x1E00 ? backup : primary;
        const int n = std::min<int>(s.length, 256);
        std::memcpy(payload, record.data(), static_cast<std::size_t>(n));
        u->actual_length = n;
    } else if (s.request == 0xAE && s.requestType == 0x40 && s.value == 0x1F00) {
        std::memcpy(primary.data(), payload, std::min<std::size_t>(s.length, 256));
        u->actual_length = s.length;
    } else if (s.requestType != 0x40 || s.request < 0xAA || s.request > 0xB5) {
        u->status = -EPIPE;  // a stall, as firmware answers what it does not know
    } else if (s.request == 0xB2) {
        irLevel = s.value;
    }
}

// ---- the testbed ----

Bed& Bed::Get() {
    static Bed* const bed = new Bed;
    return *bed;
}

Bed::Bed() : bed(umockdev_testbed_new()) {
    // The libusb backend is what runs on these units, never the simulator a test may link.
    setenv("VDM_USB_BACKEND", "libusb", 1);
}

Unit* Bed::Plug(bool left, const PlugOptions& options) {
    std::lock_guard guard(lock);
    const int address = nextAddress++;
    const std::uint16_t vid = options.vendorId;
    auto unit = std::make_unique<Unit>(left, address, options);
    const std::vector<std::uint8_t> descriptors = {
        // device: USB 2.0, vendor and product, one configuration
        0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, static_cast<std::uint8_t>(vid & 0xFF),
        static_cast<std::uint8_t>(vid >> 8), 0x00, 0x31, 0x00, 0x01, 0x01, 0x02, 0x03, 0x01,
        // configuration, one interface with one bulk IN endpoint 0x81
        0x09, 0x02, 0x19, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,  //
        0x09, 0x04, 0x00, 0x00, 0x01, 0xFF, 0x00, 0x00, 0x00,  //
        0x07, 0x05, 0x81, 0x02, 0x00, 0x02, 0x00};
    char name[32];
    std::snprintf(name, sizeof(name), "1-%d", address);
    char vidText[8];
    std::snprintf(vidText, sizeof(vidText), "%04x", vid);  // sysfs spells it in lower case
    const bool node = options.node != PlugOptions::Node::Missing;
    std::string text = std::string("P: /devices/pci0000:00/usb1/") + name + "\n";
    if (node) text += "N: " + unit->Node().substr(5) + "\n";
    text += "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DEVNAME=" + unit->Node() + "\n" +
            "E: BUSNUM=001\nE: DEVNUM=" + unit->Node().substr(unit->Node().size() - 3) + "\n" +
            "A: idVendor=" + vidText +
            "\nA: idProduct=3100\nA: product=" + (left ? "KALDROL" : "KALDROR-TGT") +
            "\nA: serial=UNIT" + std::to_string(address) +
            "\nA: busnum=1\nA: devnum=" + std::to_string(address) +
            "\nA: speed=480\nA: bConfigurationValue=1\nA: bNumConfigurations=1\n" +
            "H: descriptors=" + Hex(descriptors) + "\n";
    GError* error = nullptr;
    EXPECT_TRUE(umockdev_testbed_add_from_string(bed, text.c_str(), &error))
        << (error ? error->message : "");
    if (error) g_error_free(error);
    syspaths[unit.get()] = std::string("/sys/devices/pci0000:00/usb1/") + name;
    Unit* plugged = unit.get();
    units.push_back(std::move(unit));
    if (options.node != PlugOptions::Node::Missing) AnswerLocked(plugged);
    umockdev_testbed_uevent(bed, syspaths[plugged].c_str(), "add");
    return plugged;
}

void Bed::Answer(Unit* unit) {
    std::lock_guard guard(lock);
    AnswerLocked(unit);
    std::lock_guard unitGuard(unit->lock);
    unit->answering = true;
}

void Bed::AnswerLocked(Unit* unit) {
    if (unit->handler) return;
    // A node that was missing appears now, as udev makes it.
    char* root = umockdev_testbed_get_root_dir(bed);
    const std::filesystem::path node = std::string(root) + unit->Node();
    g_free(root);
    const bool created = !std::filesystem::exists(node);
    if (created) {
        std::filesystem::create_directories(node.parent_path());
        const int fd = ::open(node.c_str(), O_CREAT | O_WRONLY, 0664);
        EXPECT_GE(fd, 0) << node;
        if (fd >= 0) ::close(fd);
    }
    unit->handler = umockdev_ioctl_base_new();
    g_signal_connect(unit->handler, "handle-ioctl", G_CALLBACK(&Unit::Handle), unit);
    g_signal_connect(unit->handler, "client-connected", G_CALLBACK(&Unit::Connected), unit);
    GError* error = nullptr;
    EXPECT_TRUE(umockdev_testbed_attach_ioctl(bed, unit->Node().c_str(), unit->handler, &error))
        << (error ? error->message : "");
    if (error) g_error_free(error);
    // udev announces a device once it has made its node: libusb learns of the unit only now.
    if (created) umockdev_testbed_uevent(bed, syspaths[unit].c_str(), "add");
}

void Bed::Unplug(Unit* unit) {
    std::lock_guard guard(lock);
    unit->removed = true;
    umockdev_testbed_uevent(bed, syspaths[unit].c_str(), "remove");
    umockdev_testbed_remove_device(bed, syspaths[unit].c_str());
}

std::chrono::nanoseconds Bed::EmulationProcessorTime() {
    if (!handlerClockKnown.load()) return {};
    timespec t{};
    if (clock_gettime(handlerClock, &t) != 0) return {};
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

}  // namespace usbtest
