#pragma once
// The SDK's logging ("Native_" logger) and the catch-all every working export runs inside.

#include <exception>
#include <string>

#include "FileLogger.h"
#include "Quorvel_Enroll_Core.h"

namespace quorvel {

FileLogger& NativeLog();

// "%s - Line#[%d] ErrorCode#[%d] -[%s]" with the code's text.
void LogError(const char* function, int line, int code);
// "%s - Line#[%d] ErrorCode#[%d] - <reason>[%s]", e.g. reason "CommStartCapture Fail.".
void LogErrorReason(const char* function, int line, int code, const char* reason);
// "%s - Line#[%d] - Exception occurred -[%s]." or, without a text, "... Exception occurred.".
void LogException(const char* function, int line, const char* what);

// True after a load whose communication library could not be initialised.
bool SdkLoadFailed();

// Runs body (returning int) and turns any exception into QUORVEL_ERR_EXCEPTION, logged. After a
// failed load every export answers QUORVEL_ERR_INIT_COMM instead.
template <typename Body>
int GuardedExport(const char* function, int line, Body&& body) noexcept {
    if (SdkLoadFailed()) return QUORVEL_ERR_INIT_COMM;
    try {
        return body();
    } catch (const std::exception& e) {
        try {
            LogException(function, line, e.what());
        } catch (...) {
        }
    } catch (...) {
        try {
            LogException(function, line, nullptr);
        } catch (...) {
        }
    }
    return QUORVEL_ERR_EXCEPTION;
}

}  // namespace quorvel
