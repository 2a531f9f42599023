#pragma once
// The XML command protocol of the capture server: a DeviceCommandRequest holding StartCapture,
// StopCapture, ForceCapture or Subscribe, run through the connector's capture control and answered
// with a DeviceCommandResponse in the compact form of the property-tree writer.

#include <boost/property_tree/ptree.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The outcome of one command.
struct CommandResult {
    std::string requestId;
    std::string value;
    std::string failureReason;
    bool detected = false;
};

// The parameters of one command; only biometricPosition changes what a capture does.
struct StartCaptureParams {
    bool detectionEvent = false;
    bool userFeedbackEvent = false;
    bool captureCompleteEvent = false;
    std::string biometricPosition;
    bool allowManualCapture = false;
    uint8_t sampleFormatId = 0;
    uint8_t videoFormatId = 0;
};

// A request text longer than this, or nested deeper than kMaxXmlNestingDepth, is refused before the
// XML reader sees it: the reader recurses once per level and a deep text would exhaust the stack.
inline constexpr std::size_t kMaxRequestLength = 614700;
inline constexpr std::size_t kMaxXmlNestingDepth = 64;

// What the server needs to know about a request beyond its reply.
struct RequestOutcome {
    std::string requestId;
    bool ranForceCapture = false;  // a ForceCapture command of this request ran
};

// The reply to a request text: the reply of its last command, or "" when the text is not readable
// XML, has no DeviceCommandRequest or holds no command (errors are logged, never thrown).
std::string ParseRequest(const std::string& text);
std::string ParseRequest(const std::string& text, RequestOutcome* outcome);

std::string BuildCommandResponse(const CommandResult& result);
std::string BuildSubscribeResponse(const CommandResult& result);
// Reads VideoSocketServerPort from the connector's settings.
std::string BuildStartCaptureResponse(const CommandResult& result);

// The element `key` with the subtree `element`, written compactly: no declaration, no white space,
// attributes in insertion order, the five entities, "/>" for an element without content.
std::string WriteXmlElement(const std::string& key, const boost::property_tree::ptree& element);

// The deepest element nesting the XML reader would descend to for this text, counted with the
// reader's own rules for comments, CDATA, declarations, DOCTYPE and quoted attribute values. The
// scan stops early once `limit` is exceeded.
std::size_t XmlNestingDepth(std::string_view text, std::size_t limit);

// The decimal text read as atoi reads it, saturated to 32 bits, then cut to its low 8 bits.
uint8_t FormatIdFromText(const std::string& text);
