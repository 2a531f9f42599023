// XML command requests as a client sends them: the bounds check and the reader, then the walk over
// the commands. The capture operations are stand-ins that answer like an SDK without a scanner.

#include <algorithm>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "CaptureControl.h"
#include "CommandProtocol.h"
#include "VDMConnector.h"

std::string g_ForceCaptureRequestId;

CVDMConnector* CVDMConnector::GetInstance() {
    return nullptr;
}

int CVDMConnector::StartCapture(const StartCaptureParams& params, CommandResult& result) {
    result.value = params.biometricPosition.empty() ? "Failed" : "Success";
    result.failureReason = "Unable to perform request";
    return 0;
}

int CVDMConnector::StopCapture(CommandResult& result) {
    result.value = "Success";
    result.failureReason = "Success";
    return 0;
}

int CVDMConnector::ForceCapture(CommandResult& result) {
    return StopCapture(result);
}

int CVDMConnector::SetSuccessResponse(CommandResult& result) {
    return StopCapture(result);
}

namespace {

// Element depth of a read document; attribute, text and comment nodes are not elements.
std::size_t ElementDepth(const boost::property_tree::ptree& tree) {
    std::size_t deepest = 0;
    for (const auto& [key, child] : tree) {
        if (!key.empty() && key[0] == '<') continue;
        deepest = std::max(deepest, 1 + ElementDepth(child));
    }
    return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The server hands the parser the text up to the first zero byte.
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string request(text.c_str());
    RequestOutcome outcome;
    const std::string reply = ParseRequest(request, &outcome);
    if (!reply.empty() && reply.rfind("<DeviceCommandResponse requestId=\"", 0) != 0)
        __builtin_trap();
    // The scan must never count fewer levels than the reader builds, or a deep text could slip by.
    const std::size_t counted = XmlNestingDepth(request, request.size() + 1);
    try {
        std::istringstream in(request);
        boost::property_tree::ptree document;
        boost::property_tree::read_xml(in, document);
        if (ElementDepth(document) > counted) __builtin_trap();
    } catch (...) {
    }
    return 0;
}
