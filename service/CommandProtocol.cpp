/*
 * Turns one XML DeviceCommandRequest text into the XML reply for it. ParseRequest first checks the
 * size and nesting depth, then reads the text with Boost.PropertyTree and walks the request's
 * children in order. The requestId attribute is kept, and each ForceCapture, StopCapture,
 * Subscribe or StartCapture child runs its CVDMConnector operation and builds a
 * DeviceCommandResponse. XmlNestingDepth scans the raw text the way the reader would descend, so
 * deep input is refused before the recursive reader sees it. Any exception is logged and gives an
 * empty reply.
 */
#include "CommandProtocol.h"

#include <algorithm>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <sstream>
#include <stdexcept>

#include "CaptureControl.h"
#include "ServiceLog.h"
#include "Settings.h"
#include "VDMConnector.h"

namespace pt = boost::property_tree;

namespace {

constexpr const char* kAttributes = "<xmlattr>";

// substr clips at the end of the text, so a prefix that would run past the end simply does not
// match.
bool StartsWith(std::string_view text, std::size_t at, std::string_view prefix) {
    return text.substr(at, prefix.size()) == prefix;
}

bool IsXmlSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The reader's character classes for element and attribute names.
bool IsNodeNameChar(char c) {
    return c != '\0' && !IsXmlSpace(c) && c != '/' && c != '>' && c != '?';
}

// Attribute names also stop at '!', '<' and '='. Stopping at '=' is what lets name="value" split
// there.
bool IsAttributeNameChar(char c) {
    return IsNodeNameChar(c) && c != '!' && c != '<' && c != '=';
}

// Position just past `terminator` searched from `from`, or npos.
std::size_t SkipPast(std::string_view text, std::size_t from, std::string_view terminator) {
    // npos is passed through, so callers end the scan on an unterminated construct.
    const std::size_t at = text.find(terminator, from);
    return at == std::string_view::npos ? at : at + terminator.size();
}

pt::ptree ReturnElement(const CommandResult& result) {
    pt::ptree element;
    element.put(std::string(kAttributes) + ".value", result.value);
    element.put(std::string(kAttributes) + ".failureReason", result.failureReason);
    return element;
}

pt::ptree ResponseRoot(const CommandResult& result) {
    pt::ptree root;
    root.put(std::string(kAttributes) + ".requestId", result.requestId);
    return root;
}

void ReadStartCaptureParams(const pt::ptree& command, StartCaptureParams& params) {
    const auto attributes = command.get_child_optional(kAttributes);
    if (!attributes) return;
    for (const auto& [name, node] : *attributes) {
        const std::string& value = node.data();
        if (name == "biometricPosition") {
            params.biometricPosition = value;
        } else if (name == "allowManualCapture") {
            // Only the exact text true sets it; True, 1 or anything else gives false.
            params.allowManualCapture = value == "true";
        } else if (name == "videoFormatId") {
            params.videoFormatId = FormatIdFromText(value);
        } else if (name == "sampleFormatId") {
            params.sampleFormatId = FormatIdFromText(value);
        }
    }
}

void ReadSubscribeEvents(const pt::ptree& command, StartCaptureParams& params) {
    for (const auto& [name, event] : command) {
        if (name != "Event") continue;
        const auto attributes = event.get_child_optional(kAttributes);
        if (!attributes) continue;
        for (const auto& attribute : *attributes) {
            const std::string& value = attribute.second.data();
            // Any attribute of an Event element counts if its value names an event, whatever the
            // attribute is called. Flags are only ever set here, never cleared.
            if (value == "Detection") params.detectionEvent = true;
            if (value == "UserFeedback") params.userFeedbackEvent = true;
            if (value == "CaptureComplete") params.captureCompleteEvent = true;
        }
    }
}

std::string RunRequest(const std::string& text, RequestOutcome* outcome) {
    // Checked before the reader runs: its recursion has no bound of its own.
    if (text.size() > kMaxRequestLength) {
        throw std::length_error("Request longer than the message limit.");
    }
    // XmlNestingDepth stops once the limit is passed, so its result exceeds kMaxXmlNestingDepth
    // exactly when the text nests too deep.
    if (XmlNestingDepth(text, kMaxXmlNestingDepth) > kMaxXmlNestingDepth) {
        throw std::length_error("Request nested deeper than the reader allows.");
    }

    std::istringstream in(text);
    pt::ptree document;
    pt::read_xml(in, document);
    // get_child throws when the root element is not DeviceCommandRequest, and ParseRequest turns
    // that into an empty reply.
    const pt::ptree& request = document.get_child("DeviceCommandRequest");

    std::string reply;
    CommandResult result;
    StartCaptureParams params;
    // Children are visited in document order, and the reader puts the attributes first, so
    // requestId is known before any command runs. Several commands in one request all run and
    // share params, and the reply of the last one is returned.
    for (const auto& [name, child] : request) {
        if (name == kAttributes) {
            for (const auto& [attribute, node] : child) {
                if (attribute == "requestId") result.requestId = node.data();
            }
        } else if (name == "ForceCapture") {
            CVDMConnector::ForceCapture(result);
            // Stored only after ForceCapture returns; if it throws, the previous id stays.
            g_ForceCaptureRequestId = result.requestId;
            if (outcome) outcome->ranForceCapture = true;
            reply = BuildCommandResponse(result);
        } else if (name == "StopCapture") {
            CVDMConnector::StopCapture(result);
            reply = BuildCommandResponse(result);
        } else if (name == "Subscribe") {
            ReadSubscribeEvents(child, params);
            CVDMConnector::SetSuccessResponse(result);
            reply = BuildSubscribeResponse(result);
        } else if (name == "StartCapture") {
            ReadStartCaptureParams(child, params);
            CVDMConnector::StartCapture(params, result);
            reply = BuildStartCaptureResponse(result);
        }
        if (!reply.empty()) {
            ServiceLogger().Debug(
                ServiceLine("ParseRequest", __LINE__,
                            StringPrintf("Response being sent : [%s].", reply.c_str())));
        }
    }
    // Set only when the whole request ran without throwing.
    if (outcome) outcome->requestId = result.requestId;
    return reply;
}

}  // namespace

std::string ParseRequest(const std::string& text) {
    return ParseRequest(text, nullptr);
}

std::string ParseRequest(const std::string& text, RequestOutcome* outcome) {
    try {
        return RunRequest(text, outcome);
    } catch (const boost::exception& e) {
        ServiceLogger().Error(
            ServiceBareLine("ParseRequest", __LINE__, boost::diagnostic_information(e)));
    } catch (const std::exception& e) {
        ServiceLogger().Error(ServiceBareLine("ParseRequest", __LINE__, e.what()));
    } catch (...) {
        ServiceLogger().Error(ServiceBareLine("ParseRequest", __LINE__, "Exception occurred"));
    }
    return {};
}

std::string WriteXmlElement(const std::string& key, const pt::ptree& element) {
    std::ostringstream out;
    // An indent count of 0 writes the element on one line, and write_xml_element adds no XML
    // declaration.
    pt::xml_parser::write_xml_element(out, key, element, 0,
                                      pt::xml_writer_make_settings<std::string>(' ', 0));
    return out.str();
}

std::string BuildCommandResponse(const CommandResult& result) {
    pt::ptree root = ResponseRoot(result);
    root.add_child("Return", ReturnElement(result));
    return WriteXmlElement("DeviceCommandResponse", root);
}

std::string BuildSubscribeResponse(const CommandResult& result) {
    pt::ptree root = ResponseRoot(result);
    pt::ptree ret = ReturnElement(result);
    pt::ptree state;
    state.put(std::string(kAttributes) + ".detected", result.detected ? "true" : "false");
    ret.add_child("State", state);
    root.add_child("Return", ret);
    return WriteXmlElement("DeviceCommandResponse", root);
}

std::string BuildStartCaptureResponse(const CommandResult& result) {
    CVDMConnector* connector = CVDMConnector::GetInstance();
    // Falls back to a default ConfiguratorSettings port when there is no connector, as the capture
    // event does.
    const uint16_t port = connector ? connector->settings.VideoSocketServerPort
                                    : ConfiguratorSettings{}.VideoSocketServerPort;
    pt::ptree root = ResponseRoot(result);
    root.add_child("Return", ReturnElement(result));
    pt::ptree video;
    video.put(std::string(kAttributes) + ".videoURI", "127.0.0.1:" + std::to_string(port));
    root.add_child("Video", video);
    return WriteXmlElement("DeviceCommandResponse", root);
}

std::size_t XmlNestingDepth(std::string_view text, std::size_t limit) {
    // The reader stops at the first zero byte.
    text = text.substr(0, text.find('\0'));
    std::size_t depth = 0;
    std::size_t deepest = 0;
    std::size_t i = 0;
    const std::size_t n = text.size();
    auto skipSpace = [&](std::size_t j) {
        while (j < n && IsXmlSpace(text[j])) ++j;
        return j;
    };
    while (i < n) {
        if (text[i] != '<') {
            ++i;
            continue;
        }
        // Comments, CDATA sections and processing instructions hold no elements, so each is jumped
        // over whole. An unterminated one gives npos, which ends the scan.
        if (StartsWith(text, i, "<!--")) {
            i = SkipPast(text, i + 4, "-->");
        } else if (StartsWith(text, i, "<![CDATA[")) {
            i = SkipPast(text, i + 9, "]]>");
        } else if (StartsWith(text, i, "<?")) {
            i = SkipPast(text, i + 2, "?>");
        } else if (StartsWith(text, i, "<!DOCTYPE") && i + 9 < n && IsXmlSpace(text[i + 9])) {
            // The reader skips a DOCTYPE to its '>', jumping over bracketed subsets whole.
            std::size_t j = i + 10;
            while (j < n && text[j] != '>') {
                if (text[j] == '[') {
                    int brackets = 1;
                    ++j;
                    while (j < n && brackets > 0) {
                        if (text[j] == '[') ++brackets;
                        if (text[j] == ']') --brackets;
                        ++j;
                    }
                } else {
                    ++j;
                }
            }
            i = j < n ? j + 1 : std::string_view::npos;
        } else if (StartsWith(text, i, "<!")) {
            i = SkipPast(text, i + 2, ">");
        } else if (StartsWith(text, i, "</")) {
            // Depth never goes below zero, so stray end tags cannot hide later nesting.
            if (depth > 0) --depth;
            i = SkipPast(text, i + 2, ">");
        } else {
            // A start tag read as the reader reads it: a name, then name="value" pairs, then '>' or
            // "/>". Where the reader would fail, it descends no further, and neither does the
            // count.
            std::size_t j = i + 1;
            while (j < n && IsNodeNameChar(text[j])) ++j;
            // A '<' not followed by a name character is where the reader would fail, so counting
            // stops there.
            if (j == i + 1) break;
            ++depth;
            deepest = std::max(deepest, depth);
            // Returning as soon as the limit is passed keeps the scan short on deep input.
            // Example: with limit 2, <a><b><c> returns 3 at c.
            if (deepest > limit) return deepest;
            j = skipSpace(j);
            while (j < n && IsAttributeNameChar(text[j])) {
                while (j < n && IsAttributeNameChar(text[j])) ++j;
                j = skipSpace(j);
                // A malformed attribute ends the scan with the depth reached so far, which
                // includes this element.
                if (j >= n || text[j] != '=') return deepest;
                j = skipSpace(j + 1);
                if (j >= n || (text[j] != '"' && text[j] != '\'')) return deepest;
                // The value ends at the next quote of the same kind, so the other kind of quote
                // may appear inside it.
                const std::size_t close = text.find(text[j], j + 1);
                if (close == std::string_view::npos) return deepest;
                j = skipSpace(close + 1);
            }
            if (j < n && text[j] == '>') {
                i = j + 1;
            } else if (j + 1 < n && text[j] == '/' && text[j + 1] == '>') {
                // A self-closing element adds no lasting depth. Example: <a><b/><c></c></a> peaks
                // at 2, at b and again at c.
                --depth;
                i = j + 2;
            } else {
                return deepest;
            }
        }
        if (i == std::string_view::npos) break;
    }
    return deepest;
}

uint8_t FormatIdFromText(const std::string& text) {
    // Keeps the low 8 bits of the saturated int: 300 gives 44, and -1 gives 255 after the cast to
    // unsigned.
    return static_cast<uint8_t>(static_cast<uint32_t>(AtoiSaturating(text)) & 0xFFu);
}
