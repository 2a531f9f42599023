// A minimal service for the end-to-end tests of sc: RUNNING until STOP, with the status
// sequence of a real service. SCM_TEST_HANDLER_MS delays the STOP handler (to show that the
// caller waits for it); SCM_TEST_NOT_STOPPABLE=1 reports RUNNING without accepting STOP.

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "Scm.h"

namespace {

SERVICE_STATUS_HANDLE g_handle = nullptr;
std::mutex g_lock;
std::condition_variable g_changed;
bool g_stop = false;

void Report(uint32_t state, uint32_t controls, uint32_t checkPoint) {
    SERVICE_STATUS s{SERVICE_WIN32_OWN_PROCESS, state, controls, 0, 0, checkPoint, 0};
    SetServiceStatus(g_handle, &s);
}

void Handler(uint32_t control) {
    if (control != SERVICE_CONTROL_STOP) return;
    if (const char* ms = std::getenv("SCM_TEST_HANDLER_MS")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(ms)));
    }
    Report(SERVICE_STOP_PENDING, 0, 4);
    std::lock_guard<std::mutex> guard(g_lock);
    g_stop = true;
    g_changed.notify_all();
}

void Main(uint32_t, char**) {
    g_handle = RegisterServiceCtrlHandler("scm_test_service", Handler);
    if (g_handle == nullptr) return;
    const char* fixed = std::getenv("SCM_TEST_NOT_STOPPABLE");
    Report(SERVICE_RUNNING, fixed != nullptr ? 0 : SERVICE_ACCEPT_STOP, 0);
    std::unique_lock<std::mutex> lock(g_lock);
    g_changed.wait(lock, [] { return g_stop; });
    lock.unlock();
    Report(SERVICE_STOPPED, 0, 3);
}

}  // namespace

int main() {
    SERVICE_TABLE_ENTRY table[] = {{"scm_test_service", Main}, {nullptr, nullptr}};
    return StartServiceCtrlDispatcher(table) ? 0 : static_cast<int>(GetLastError());
}
