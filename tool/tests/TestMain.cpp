// The dialog needs an application object; tests run on the offscreen platform.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>

namespace {

int g_argc = 0;

}  // namespace

#if defined(VDM_SANITIZER_ADDRESS)
// The font library keeps caches for the life of the process, which the leak checker reports.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
#endif

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    testing::InitGoogleTest(&argc, argv);
    g_argc = argc;
    // Kept to the end of the process: tearing it down unloads the platform plugin, whose objects
    // the leak checker would then report as Qt's leaks.
    static QApplication* application = new QApplication(g_argc, argv);
    (void)application;
    return RUN_ALL_TESTS();
}
