#include "TunmarkApp.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "MessageBox.h"
#include "Resource.h"
#include "TunmarkDlg.h"

namespace {

// Opens the lock file without following links, creating it readable for every user, so that a
// copy started by another user finds the same lock. Works where the directory is sticky and the
// file belongs to someone else.
int OpenLockFile(const std::string& path) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0 || errno != ENOENT) return fd;
        fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::fchmod(fd, 0644);
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

}  // namespace

CTunmarkApp::CTunmarkApp(std::string lockDirectory) : lockDirectory(std::move(lockDirectory)) {
    // Restart-manager support, the manifest (administrator rights, DPI awareness), common
    // controls, the shell manager, the visual style and the help command have no counterpart
    // here.
}

CTunmarkApp::~CTunmarkApp() {
    if (instanceMutex >= 0) ::close(instanceMutex);
}

std::string CTunmarkApp::DefaultLockDirectory() {
    return "/tmp";
}

std::string CTunmarkApp::InstanceLockPath() const {
    std::string name = kInstanceMutexName;
    for (char& c : name) {
        if (c == '\\' || c == '/') c = '_';
    }
    return lockDirectory + "/" + name + ".lock";
}

bool CTunmarkApp::InitInstance() {
    instanceMutex = OpenLockFile(InstanceLockPath());
    if (instanceMutex >= 0) {
        int result;
        do {
            result = ::flock(instanceMutex, LOCK_EX | LOCK_NB);
        } while (result != 0 && errno == EINTR);
        if (result != 0 && errno == EWOULDBLOCK) {
            ::close(instanceMutex);
            instanceMutex = -1;
            ShowMessageBox(nullptr, QString::fromLatin1(kAlreadyRunningText),
                           QMessageBox::Critical);
            return false;
        }
    }
    // A lock that cannot be made at all does not keep the operator out.

    CTunmarkDlg dlg;
    dlg.DoModal();
    return false;
}

int CTunmarkApp::ExitInstance() {
    if (instanceMutex >= 0) {
        ::close(instanceMutex);
        instanceMutex = -1;
    }
    return 0;
}
