/*
 * Drives one XML command exchange with the capture service over a plain TCP socket. ParseArguments
 * turns command-line words into Options, BuildRequest renders them as one DeviceCommandRequest
 * element, and Run connects, sends it and reads messages until the reply carrying its requestId
 * arrives. For start or force with waiting on, Run then keeps reading until a CaptureComplete
 * event follows. Connection cuts the byte stream into messages at their closing tags and records
 * when the peer closes. Run and ExitCode apply the same rule for when an event is awaited, so the
 * Outcome that Run fills maps onto the exit codes Usage lists.
 */
#include "CaptureClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cerrno>
#include <cstdio>
#include <random>
#include <sstream>

namespace captureclient {
namespace {

namespace pt = boost::property_tree;
using Clock = std::chrono::steady_clock;

// Accepts only when stol consumed every character and the value lies in [low, high]; "12x" fails
// on `used`, while non-numeric or out-of-range text fails through the caught exception. `value`
// may be written even when false is returned.
bool ParseInt(const std::string& text, long low, long high, long& value) {
    try {
        std::size_t used = 0;
        value = std::stol(text, &used);
        return used == text.size() && value >= low && value <= high;
    } catch (...) {
        return false;
    }
}

// Two random_device draws, each printed as eight hex digits, give "cc-" plus sixteen digits: 19
// characters and a terminator, inside the 32-byte buffer.
std::string FreshRequestId() {
    std::random_device random;
    char id[32];
    std::snprintf(id, sizeof id, "cc-%08X%08X", random(), random());
    return id;
}

// Reads a message element into a tree; false for text that is not XML.
bool ReadElement(const std::string& xml, const std::string& root, pt::ptree& element) {
    // read_xml throws on malformed text, and get_child_optional also rejects a well-formed message
    // whose top element is not `root`.
    try {
        std::istringstream in(xml);
        pt::ptree document;
        pt::read_xml(in, document);
        const auto found = document.get_child_optional(root);
        if (!found) return false;
        element = *found;
        return true;
    } catch (...) {
        return false;
    }
}

// Owns one IPv4 stream socket, closed by the destructor; `buffer` keeps received bytes beyond the
// last message returned.
class Connection {
public:
    ~Connection() {
        if (fd >= 0) ::close(fd);
    }

    bool Open(const std::string& host, uint16_t port, std::string& error) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        // Only the name localhost is mapped; any other host must already be a dotted IPv4 literal,
        // because no name lookup is done.
        const std::string literal = host == "localhost" ? "127.0.0.1" : host;
        if (::inet_pton(AF_INET, literal.c_str(), &address.sin_addr) != 1) {
            error = "Not an IPv4 address: " + host;
            return false;
        }
        // If connect fails, fd is left set and the destructor closes it.
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            error = "Cannot connect to " + host + ":" + std::to_string(port);
            return false;
        }
        return true;
    }

    bool Send(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of SIGPIPE;
            // a partial send loops for the rest.
            const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    // The next reply or event, split from the stream at its closing tag; "" at the deadline or
    // when the service closes the connection (then `closed` is set).
    std::string NextMessage(Clock::time_point deadline) {
        while (true) {
            std::size_t end = std::string::npos;
            // Both tags are searched and the earlier end wins, so a reply and an event arriving in
            // one chunk come out in stream order.
            for (const char* tail : {"</DeviceCommandResponse>", "</DeviceEventRequest>"}) {
                const std::size_t at = buffer.find(tail);
                if (at != std::string::npos) {
                    end = std::min(end, at + std::char_traits<char>::length(tail));
                }
            }
            if (end != std::string::npos) {
                std::string message = buffer.substr(0, end);
                // Bytes after the message stay buffered for the next call.
                buffer.erase(0, end);
                return message;
            }
            // Remaining time is recomputed on every pass, so many polls together never outlast the
            // deadline; under 1 ms left counts as expired.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return {};
            pollfd p{fd, POLLIN, 0};
            // A poll timeout or interruption goes back to the deadline check, which ends the wait.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[65536];
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                closed = true;  // an orderly close or a reset: nothing more will come
                return {};
            }
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Run reads this after an empty message to tell a close from a time out.
    bool closed = false;

private:
    int fd = -1;
    std::string buffer;
};

}  // namespace

std::string Usage() {
    return "usage: capture_client [options]\n"
           "  --host ADDRESS        service address (default 127.0.0.1)\n"
           "  --port N              XML command port (default 1501)\n"
           "  --command NAME        start | stop | force | subscribe (default start)\n"
           "  --position TEXT       biometricPosition of start (default BothIris)\n"
           "  --manual              allowManualCapture=\"true\"\n"
           "  --video-format N      videoFormatId (default 1)\n"
           "  --sample-format N     sampleFormatId (default 1)\n"
           "  --request-id TEXT     requestId (default: a fresh one)\n"
           "  --timeout SECONDS     time limit for the reply and the event (default 30)\n"
           "  --no-wait             do not wait for CaptureComplete\n"
           "exit codes: 0 done, 1 bad arguments, 2 no connection or no reply in time,\n"
           "  3 no CaptureComplete in time, 4 the service answered \"Failed\", 5 the sample\n"
           "  request (--out) failed, 6 the service closed the connection before the reply\n"
           "  or the CaptureComplete\n";
}

// Returns nullopt for help as well as for errors; error is cleared first, so it stays empty only
// for help. A repeated option overrides the earlier one.
std::optional<Options> ParseArguments(const std::vector<std::string>& arguments,
                                      std::string& error) {
    Options options;
    error.clear();
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& name = arguments[i];
        // Advancing i here consumes the option's value, so it is never read as an option name.
        auto value = [&](std::string& out) {
            if (i + 1 >= arguments.size()) {
                error = "Missing value for " + name;
                return false;
            }
            out = arguments[++i];
            return true;
        };
        std::string text;
        long number = 0;
        if (name == "--help" || name == "-h") {
            return std::nullopt;
        } else if (name == "--manual") {
            options.manualCapture = true;
        } else if (name == "--no-wait") {
            options.waitForEvent = false;
        } else if (name == "--host") {
            if (!value(options.host)) return std::nullopt;
        } else if (name == "--position") {
            if (!value(options.position)) return std::nullopt;
        } else if (name == "--request-id") {
            if (!value(options.requestId)) return std::nullopt;
        } else if (name == "--command") {
            if (!value(options.command)) return std::nullopt;
            if (options.command != "start" && options.command != "stop" &&
                options.command != "force" && options.command != "subscribe") {
                error = "Unknown command: " + options.command;
                return std::nullopt;
            }
        } else if (name == "--port" || name == "--video-format" || name == "--sample-format" ||
                   name == "--timeout") {
            if (!value(text)) return std::nullopt;
            // Ranges: port 1..65535, timeout 0..86400 seconds, format ids 0..255; "--port 0" fails
            // because the port's low bound is 1.
            const long high = name == "--port" ? 65535 : name == "--timeout" ? 86400 : 255;
            if (!ParseInt(text, name == "--port" ? 1 : 0, high, number)) {
                error = "Bad value for " + name + ": " + text;
                return std::nullopt;
            }
            if (name == "--port") options.port = static_cast<uint16_t>(number);
            if (name == "--video-format") options.videoFormatId = static_cast<int>(number);
            if (name == "--sample-format") options.sampleFormatId = static_cast<int>(number);
            if (name == "--timeout") options.timeout = std::chrono::seconds(number);
        } else {
            error = "Unknown option: " + name;
            return std::nullopt;
        }
    }
    // An empty --request-id value also gets a fresh id.
    if (options.requestId.empty()) options.requestId = FreshRequestId();
    return options;
}

// Only StartCapture carries attributes; Subscribe gets one Event child of type CaptureComplete,
// and StopCapture and ForceCapture are empty elements.
std::string BuildRequest(const Options& options) {
    pt::ptree request;
    request.put("<xmlattr>.requestId", options.requestId);
    pt::ptree command;
    std::string name;
    if (options.command == "start") {
        name = "StartCapture";
        command.put("<xmlattr>.biometricPosition", options.position);
        command.put("<xmlattr>.allowManualCapture", options.manualCapture ? "true" : "false");
        command.put("<xmlattr>.videoFormatId", std::to_string(options.videoFormatId));
        command.put("<xmlattr>.sampleFormatId", std::to_string(options.sampleFormatId));
    } else if (options.command == "stop") {
        name = "StopCapture";
    } else if (options.command == "force") {
        name = "ForceCapture";
    } else {
        name = "Subscribe";
        pt::ptree event;
        event.put("<xmlattr>.type", "CaptureComplete");
        command.add_child("Event", event);
    }
    request.add_child(name, command);
    std::ostringstream out;
    // write_xml_element emits the bare element with no XML declaration, so the request is exactly
    // one DeviceCommandRequest element.
    pt::xml_parser::write_xml_element(out, std::string("DeviceCommandRequest"), request, 0,
                                      pt::xml_writer_make_settings<std::string>(' ', 0));
    return out.str();
}

// Checks the top element's attributes, then each direct child's, returning the first match; "" on
// unparsable text or no match.
std::string AttributeValue(const std::string& xml, const std::string& name) {
    try {
        std::istringstream in(xml);
        pt::ptree document;
        pt::read_xml(in, document);
        for (const auto& [key, element] : document) {
            const auto value = element.get_optional<std::string>("<xmlattr>." + name);
            if (value) return *value;
            for (const auto& [childKey, child] : element) {
                const auto inner = child.get_optional<std::string>("<xmlattr>." + name);
                if (inner) return *inner;
            }
        }
    } catch (...) {
    }
    return {};
}

Outcome Run(const Options& options) {
    Outcome outcome;
    // One deadline covers the reply and the event together; it is not renewed once the reply
    // arrives.
    const auto deadline = Clock::now() + options.timeout;
    Connection connection;
    if (!connection.Open(options.host, options.port, outcome.error)) return outcome;
    if (!connection.Send(BuildRequest(options))) {
        outcome.error = "Cannot send the request.";
        return outcome;
    }
    // stop and subscribe produce no CaptureComplete to wait for, and --no-wait turns waiting off
    // for every command.
    const bool awaitEvent =
        options.waitForEvent && (options.command == "start" || options.command == "force");
    while (true) {
        const std::string message = connection.NextMessage(deadline);
        if (message.empty()) break;
        pt::ptree element;
        // The response.empty() test keeps the first matching reply; a later one with the same
        // requestId falls through to the event branch.
        if (outcome.response.empty() && ReadElement(message, "DeviceCommandResponse", element) &&
            element.get("<xmlattr>.requestId", std::string()) == options.requestId) {
            // Other clients' commands are answered to every connection of the port: ours is the
            // reply that carries our requestId.
            outcome.response = message;
            outcome.value = element.get("Return.<xmlattr>.value", std::string());
            // Returns at once when no event is awaited, or when the value is anything but Success,
            // such as Failed.
            if (!awaitEvent || outcome.value != "Success") return outcome;
        } else if (ReadElement(message, "DeviceEventRequest", element) &&
                   element.get_child_optional("CaptureComplete")) {
            // Events before our reply, or when none is awaited, are skipped; the first
            // CaptureComplete after a successful reply is taken without any requestId check.
            if (!awaitEvent || outcome.response.empty()) continue;
            outcome.event = message;
            outcome.sampleUri = element.get("CaptureComplete.<xmlattr>.sampleURI", std::string());
            return outcome;
        }
    }
    // The loop only ends here on an empty message, meaning a close or the deadline.
    outcome.closed = connection.closed;
    if (outcome.response.empty()) {
        outcome.error = outcome.closed
                            ? "The service closed the connection before the DeviceCommandResponse."
                            : "No DeviceCommandResponse within the time limit.";
    } else if (awaitEvent) {
        outcome.error = outcome.closed ? "The service closed the connection before CaptureComplete."
                                       : "No CaptureComplete within the time limit.";
    }
    return outcome;
}

int ExitCode(const Options& options, const Outcome& outcome) {
    // Order matters: no reply gives 6 or 2, then a non-Success value gives 4 even if the service
    // closed afterwards, then a missing awaited event gives 6 or 3.
    if (outcome.response.empty()) return outcome.closed ? 6 : 2;
    if (outcome.value != "Success") return 4;
    const bool awaitEvent =
        options.waitForEvent && (options.command == "start" || options.command == "force");
    if (awaitEvent && outcome.event.empty()) return outcome.closed ? 6 : 3;
    return 0;
}

}  // namespace captureclient
