#pragma once
// The capture client's XML half: one command on the service's XML port, its DeviceCommandResponse,
// and, for StartCapture and ForceCapture, the CaptureComplete event that ends the capture.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace captureclient {

struct Options {
    std::string host = "127.0.0.1";
    uint16_t port = 1501;
    std::string command = "start";  // start | stop | force | subscribe
    std::string position = "BothIris";
    bool manualCapture = false;
    int videoFormatId = 1;
    int sampleFormatId = 1;
    std::string requestId;  // a fresh one when empty
    std::chrono::seconds timeout{30};
    bool waitForEvent = true;  // start and force: wait for CaptureComplete
};

// Options from the command line; nullopt (with `error` set) for a bad one. "--help" gives nullopt
// with an empty error.
std::optional<Options> ParseArguments(const std::vector<std::string>& arguments,
                                      std::string& error);
std::string Usage();

// The request text the command sends.
std::string BuildRequest(const Options& options);

struct Outcome {
    std::string response;   // our DeviceCommandResponse, "" if none came in time
    std::string value;      // its Return value
    std::string event;      // the CaptureComplete DeviceEventRequest, "" if none (or not awaited)
    std::string sampleUri;  // its sampleURI ("host:port")
    std::string error;      // why the run stopped early
    bool closed = false;    // the service closed the connection before the run was over
};

// Connects, sends the request in one write and reads the reply and the event within the options'
// time limit (which covers the whole run).
Outcome Run(const Options& options);

// Exit code of the program for an outcome: 0 done, 2 no connection or no reply in time, 3 no
// event in time, 4 the service answered "Failed", 6 the service closed the connection before the
// reply or the event.
int ExitCode(const Options& options, const Outcome& outcome);

// The value of attribute `name` in the first element of `xml` that carries it, or "".
std::string AttributeValue(const std::string& xml, const std::string& name);

}  // namespace captureclient
