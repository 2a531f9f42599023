#pragma once
// The service's logger and its line forms: every text begins with the function name and the
// source line. Function names are passed explicitly ("CVDMConnector::Init"), since g++'s
// __func__ carries no class.

#include <string>

#include "FileLogger.h"

inline FileLogger& ServiceLogger() {
    return *FileLogger::GetInstance(LoggerModule::Service);
}

// "<function> - Line# [<line>] - <text>"
inline std::string ServiceLine(const char* function, int line, const std::string& text) {
    return StringPrintf("%s - Line# [%d] - ", function, line) + text;
}
// "<function> - Line# [<line>] - [<text>]."
inline std::string ServiceBareLine(const char* function, int line, const std::string& text) {
    return StringPrintf("%s - Line# [%d] - [%s].", function, line, text.c_str());
}

// The text of the exception being handled, in the connector's convention: Boost's diagnostic
// text, the standard exception's text, or "Exception occurred". Call only inside a catch block.
std::string CurrentExceptionText();

// The exception being handled in one line, for a reader outside the log: the exception's own
// text, or "Exception occurred". Call only inside a catch block.
std::string CurrentExceptionSummary();

// Logs the exception being handled as an error, "<function> - Line# [<line>] - [<text>].". Call
// only inside a catch block.
void LogServiceException(const char* function, int line);
