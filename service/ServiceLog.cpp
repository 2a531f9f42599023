/*
 * Turns the exception being handled into text by rethrowing it and catching it by type, and logs
 * that text as an error line through the service logger.
 */
#include "ServiceLog.h"

#include <boost/exception/diagnostic_information.hpp>
#include <exception>

std::string CurrentExceptionText() {
    try {
        // A bare throw with no active exception calls std::terminate, so these functions must run
        // inside a catch block.
        throw;
    } catch (const boost::exception& e) {
        // Boost exceptions are checked before std::exception, so an exception of both kinds gets
        // Boost's fuller diagnostic text.
        return boost::diagnostic_information(e);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Exception occurred";
    }
}

std::string CurrentExceptionSummary() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Exception occurred";
    }
}

void LogServiceException(const char* function, int line) {
    ServiceLogger().Error(ServiceBareLine(function, line, CurrentExceptionText()));
}
