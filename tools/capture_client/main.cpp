// capture_client: drives one capture through the service's XML port and prints what comes back.
//
//     capture_client --port 1501 --position LeftIris --timeout 20
//     capture_client --command stop
//
// Exit codes: 0 done, 1 bad arguments, 2 no connection or no reply in time, 3 no CaptureComplete
// in time, 4 the service answered "Failed", 5 the sample request (--out) failed, 6 the service
// closed the connection before the reply or the CaptureComplete.

#include <cstdio>
#include <string>
#include <vector>

#include "CaptureClient.h"
#include "SampleFetch.h"

int main(int argc, char** argv) {
    using namespace captureclient;
    std::vector<std::string> arguments(argv + 1, argv + argc);
    std::string error;
    SampleArguments sample;
    const bool sampleOk = TakeSampleArguments(arguments, sample, error);
    const std::optional<Options> options =
        sampleOk ? ParseArguments(arguments, error) : std::nullopt;
    if (!options) {
        if (!error.empty()) std::fprintf(stderr, "%s\n", error.c_str());
        std::fputs((Usage() + SampleUsage()).c_str(), error.empty() ? stdout : stderr);
        return error.empty() ? 0 : 1;
    }

    const Outcome outcome = Run(*options);
    if (!outcome.response.empty()) std::printf("%s\n", outcome.response.c_str());
    if (!outcome.event.empty()) {
        std::printf("%s\n", outcome.event.c_str());
        std::printf("sampleURI: %s\n", outcome.sampleUri.c_str());
    }
    if (!outcome.error.empty()) std::fprintf(stderr, "%s\n", outcome.error.c_str());

    const int code = ExitCode(*options, outcome);
    if (code != 0 || outcome.event.empty()) return code;
    return FetchAfterCapture(sample, options->host, outcome.sampleUri, options->requestId,
                             options->timeout);
}
