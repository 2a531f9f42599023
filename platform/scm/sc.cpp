// sc: the control program of the service-control layer.
//   sc create NAME binPath= PATH [env= K=V ...] [workdir= DIR] [deny_control= 1]
//   sc delete NAME | start NAME | stop NAME | query NAME | interrogate NAME
// Exit status 0 on success; on failure the error code, cut to the 8 bits a process can return
// (the full code is printed). Without VDM_SCM_ROOT it controls the systemd unit of the service
// (Systemd.h), where create and delete are not supported.

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "Scm.h"

namespace {

void PrintStatus(const std::string& name, const SERVICE_STATUS& s) {
    const char* controls = (s.dwControlsAccepted & SERVICE_ACCEPT_STOP) != 0
                               ? "(STOPPABLE, NOT_PAUSABLE, IGNORES_SHUTDOWN)"
                               : "(NOT_STOPPABLE, NOT_PAUSABLE, IGNORES_SHUTDOWN)";
    std::printf("\nSERVICE_NAME: %s\n", name.c_str());
    std::printf("        TYPE               : %x  WIN32_OWN_PROCESS\n", s.dwServiceType);
    std::printf("        STATE              : %u  %s\n", s.dwCurrentState,
                scm::StateName(s.dwCurrentState));
    std::printf("                                %s\n", controls);
    std::printf("        WIN32_EXIT_CODE    : %u  (0x%x)\n", s.dwWin32ExitCode, s.dwWin32ExitCode);
    std::printf("        SERVICE_EXIT_CODE  : %u  (0x%x)\n", s.dwServiceSpecificExitCode,
                s.dwServiceSpecificExitCode);
    std::printf("        CHECKPOINT         : 0x%x\n", s.dwCheckPoint);
    std::printf("        WAIT_HINT          : 0x%x\n", s.dwWaitHint);
}

int Fail(const char* operation, uint32_t error) {
    std::printf("[SC] %s FAILED %u:\n\n%s\n\n", operation, error, scm::ErrorText(error));
    std::fflush(stdout);
    int code = static_cast<int>(error & 0xFF);
    return code == 0 ? 1 : code;
}

int Usage() {
    std::fprintf(
        stderr,
        "usage: sc create NAME binPath= PATH [env= K=V ...] [workdir= DIR] [deny_control= 1]\n"
        "       sc delete|start|stop|query|interrogate NAME\n");
    return static_cast<int>(ERROR_INVALID_PARAMETER);
}

// Options come as "name= value" (two words) or "name=value" (one word).
bool TakeOption(int argc, char** argv, int& i, const char* option, std::string& value) {
    size_t length = std::strlen(option);
    if (strncasecmp(argv[i], option, length) != 0) return false;
    if (argv[i][length] != '\0') {
        value = argv[i] + length;
        return true;
    }
    if (i + 1 >= argc) return false;
    value = argv[++i];
    return true;
}

int Create(const std::string& name, int argc, char** argv) {
    scm::ServiceConfig config;
    for (int i = 3; i < argc; ++i) {
        std::string value;
        if (TakeOption(argc, argv, i, "binPath=", value)) {
            config.binPath = value;
        } else if (TakeOption(argc, argv, i, "env=", value)) {
            auto eq = value.find('=');
            if (eq == std::string::npos || eq == 0) return Usage();
            config.environment.emplace_back(value.substr(0, eq), value.substr(eq + 1));
        } else if (TakeOption(argc, argv, i, "workdir=", value)) {
            config.workingDirectory = value;
        } else if (TakeOption(argc, argv, i, "deny_control=", value)) {
            // Simulates a caller without the right to control the service (access denied).
            config.denyControl = (value == "1");
        } else {
            return Usage();
        }
    }
    if (config.binPath.empty()) return Usage();
    if (uint32_t error = scm::CreateService(name, config)) return Fail("CreateService", error);
    std::printf("[SC] CreateService SUCCESS\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return Usage();
    std::string command = argv[1];
    std::string name = argv[2];
    SERVICE_STATUS status;

    if (command == "create") return Create(name, argc, argv);
    if (argc != 3) return Usage();
    if (command == "delete") {
        if (uint32_t error = scm::DeleteService(name)) return Fail("DeleteService", error);
        std::printf("[SC] DeleteService SUCCESS\n");
        return 0;
    }
    if (command == "query") {
        if (uint32_t error = scm::QueryServiceStatus(name, &status, nullptr)) {
            return Fail("EnumQueryServicesStatus:OpenService", error);
        }
        PrintStatus(name, status);
        return 0;
    }
    if (command == "start") {
        if (uint32_t error = scm::StartService(name)) return Fail("StartService", error);
        scm::QueryServiceStatus(name, &status, nullptr);
        PrintStatus(name, status);
        return 0;
    }
    if (command == "stop" || command == "interrogate") {
        uint32_t control = command == "stop" ? SERVICE_CONTROL_STOP : SERVICE_CONTROL_INTERROGATE;
        if (uint32_t error = scm::ControlService(name, control, &status)) {
            return Fail(error == ERROR_SERVICE_DOES_NOT_EXIST ? "OpenService" : "ControlService",
                        error);
        }
        PrintStatus(name, status);
        return 0;
    }
    return Usage();
}
