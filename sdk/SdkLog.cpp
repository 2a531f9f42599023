/*
 * Formats the SDK's error and exception lines and writes each at error level through the Native
 * FileLogger instance. Error codes are printed with their text from
 * Quorvel_Enroll_GetErrorDescription. LogException falls back to a line without text when what is
 * null, which GuardedExport passes for an exception not derived from std::exception.
 */
#include "SdkLog.h"

namespace quorvel {

FileLogger& NativeLog() {
    return *FileLogger::GetInstance(LoggerModule::Native);
}

void LogError(const char* function, int line, int code) {
    NativeLog().Error(StringPrintf("%s - Line#[%d] ErrorCode#[%d] -[%s]", function, line, code,
                                   Quorvel_Enroll_GetErrorDescription(code)));
}

void LogErrorReason(const char* function, int line, int code, const char* reason) {
    NativeLog().Error(StringPrintf("%s - Line#[%d] ErrorCode#[%d] - %s[%s]", function, line, code,
                                   reason, Quorvel_Enroll_GetErrorDescription(code)));
}

void LogException(const char* function, int line, const char* what) {
    if (what != nullptr) {
        NativeLog().Error(
            StringPrintf("%s - Line#[%d] - Exception occurred -[%s].", function, line, what));
    } else {
        NativeLog().Error(StringPrintf("%s - Line#[%d] - Exception occurred.", function, line));
    }
}

}  // namespace quorvel
