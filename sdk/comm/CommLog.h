#pragma once
// Log lines of the communication library: "<function> - Line# [<line>] - <text>".

#include "FileLogger.h"

inline FileLogger* CommLogger() {
    return FileLogger::GetInstance(LoggerModule::Comm);
}

#define COMM_LOG(level, function, format, ...) \
    CommLogger()->level(                       \
        StringPrintf("%s - Line# [%d] - " format, function, __LINE__ __VA_OPT__(, ) __VA_ARGS__))
