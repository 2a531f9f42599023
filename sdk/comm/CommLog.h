#pragma once
// Log lines of the communication library: "<function> - Line# [<line>] - <text>".

#include <exception>

#include "FileLogger.h"

inline FileLogger* CommLogger() {
    return FileLogger::GetInstance(LoggerModule::Comm);
}

#define COMM_LOG(level, function, format, ...) \
    CommLogger()->level(                       \
        StringPrintf("%s - Line# [%d] - " format, function, __LINE__ __VA_OPT__(, ) __VA_ARGS__))

// Runs `body` (an int result); an exception out of it is logged for `function` and ends the call
// with `failure`, so none leaves the library.
template <typename Body>
int CommGuarded(const char* function, int failure, Body&& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        COMM_LOG(Error, function, "Exception occurred - [%s].", e.what());
    } catch (...) {
        COMM_LOG(Error, function, "Exception occurred.");
    }
    return failure;
}
