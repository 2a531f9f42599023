/*
 * Builds the XML requests sent to the DM (Connect, Ping, Removal, Arrival), reads the DM's
 * DeviceManagerEventResponse into a DMResponse, and judges raw received bytes. Each builder
 * assembles a property tree and passes it through WriteCompactXml. ReadDMResponse throws when a
 * reply cannot be read, and DMReplyProblem, called from inside a catch handler, rethrows that
 * exception to turn it into one bounded log line. ScanReply lets a receive loop stop as soon as
 * one top-level element has arrived, without parsing the bytes.
 */
#include "DMMessages.h"

#include <boost/lexical_cast/bad_lexical_cast.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <boost/throw_exception.hpp>
#include <cstring>
#include <optional>
#include <sstream>
#include <typeinfo>

namespace pt = boost::property_tree;

// Each top-level child is written with the element writer at indent level 0, so the text is
// element markup only, with no declaration and no line breaks.
std::string WriteCompactXml(const pt::ptree& tree) {
    std::ostringstream os;
    // write_xml would prepend a declaration; the element writer alone gives the compact form.
    const auto settings = pt::xml_writer_make_settings<std::string>(' ', 0);
    for (const auto& [key, child] : tree)
        pt::xml_parser::write_xml_element(os, key, child, 0, settings);
    return os.str();
}

// Attributes are written in insertion order, so the order of the put calls fixes the order of the
// attributes in the sent text.
std::string BuildConnectRequestText(const std::string& requestId) {
    pt::ptree tree;
    pt::ptree& request = tree.add("DeviceManagerEventRequest", "");
    request.put("<xmlattr>.requestId", requestId);
    request.put("<xmlattr>.version", "1.0");
    pt::ptree& connect = request.add("Connect", "");
    connect.put("<xmlattr>.apiVersion", "1.0");
    pt::ptree& vdm = connect.add("VDM", "");
    vdm.put("<xmlattr>.vendor", kVdmVendor);
    vdm.put("<xmlattr>.vdmName", kVdmName);
    vdm.put("<xmlattr>.vdmVersion", "1.0");
    return WriteCompactXml(tree);
}

// Unlike Connect, the Ping request carries no version attribute; only the requestId and the VDM
// name are sent.
std::string BuildPingRequestText(const std::string& requestId) {
    pt::ptree tree;
    pt::ptree& request = tree.add("DeviceManagerEventRequest", "");
    request.put("<xmlattr>.requestId", requestId);
    request.add("Ping", "").put("<xmlattr>.vdmName", kVdmName);
    return WriteCompactXml(tree);
}

std::string BuildRemovalRequestText(const std::string& requestId, const std::string& deviceURI) {
    pt::ptree tree;
    pt::ptree& request = tree.add("DeviceManagerEventRequest", "");
    request.put("<xmlattr>.requestId", requestId);
    request.add("Removal", "").put("<xmlattr>.deviceURI", deviceURI);
    return WriteCompactXml(tree);
}

// The device URI is the address and port joined by a colon, for example "host" and 4401 give
// "host:4401".
std::string DeviceUri(const std::string& address, uint16_t port) {
    return address + ":" + std::to_string(port);
}

namespace {

// A fixed-size text field of the SDK's record, read up to its NUL but never past the field.
template <size_t N>
std::string FieldText(const char (&field)[N]) {
    // strnlen stops at N, so a field that fills all N bytes with no NUL still yields exactly N
    // characters and is never read past.
    return std::string(field, strnlen(field, N));
}

// Any nonzero byte reads as "true", not just 1.
std::string Flag(uint8_t byte) {
    return byte != 0 ? "true" : "false";
}

// For example, 640 and 480 give "640,480"; a negative value keeps its sign.
std::string Size(int32_t width, int32_t height) {
    return std::to_string(width) + "," + std::to_string(height);
}

// For example, 500 gives "500ppi".
std::string Resolution(int32_t ppi) {
    return std::to_string(ppi) + "ppi";
}

}  // namespace

// Fills the description, capability, video-format and frame-type texts from the SDK record. It
// then nests them as Arrival > Capabilities > VideoFormats > VideoFormat > FrameType, plus
// SampleFormats, under one DeviceManagerEventRequest.
std::string BuildArrivalRequestText(const std::string& requestId, const std::string& deviceURI,
                                    const DeviceInfo& info, ArrivalTexts texts) {
    DeviceDescription& dd = texts.deviceDescription;
    dd.vdmName = kVdmName;
    dd.deviceURI = deviceURI;
    dd.modality = FieldText(info.modality);
    dd.deviceMake = FieldText(info.deviceMake);
    dd.deviceModel = FieldText(info.deviceModel);
    dd.hardwareRev = FieldText(info.hardwareRev);
    dd.firmwareRev = FieldText(info.firmwareRev);
    dd.serialNumber = FieldText(info.serialNumber);

    CapabilitiesTexts& caps = texts.capabilities;
    caps.detection = Flag(info.detection);
    caps.video = Flag(info.video);
    caps.autoCapture = Flag(info.autoCapture);
    caps.disableAutoCapture = Flag(info.disableAutoCapture);
    caps.userFeedback = Flag(info.userFeedback);
    caps.graphicalFeedback = Flag(info.graphicalFeedback);

    texts.videoFormat.videoFormatId = FieldText(info.videoFormatId);
    texts.videoFormat.modality = FieldText(info.modality);

    FrameTypeTexts& ft = texts.frameType;
    ft.size = Size(info.videoWidth, info.videoHeight);
    ft.pixelFormat = FieldText(info.pixelFormat);
    ft.pixelResolution = Resolution(info.pixelResolution);

    // The lambda reads ft's size, pixel format and resolution, so it must run after they are
    // filled above. The biometricPosition attribute is written first, and only when a position is
    // given.
    auto frameType = [&](const char* position) {
        pt::ptree frame;
        if (position != nullptr) frame.put("<xmlattr>.biometricPosition", position);
        frame.put("<xmlattr>.size", ft.size);
        frame.put("<xmlattr>.pixelFormat", ft.pixelFormat);
        frame.put("<xmlattr>.pixelResolution", ft.pixelResolution);
        return frame;
    };
    pt::ptree videoFormat;
    videoFormat.put("<xmlattr>.videoFormatId", texts.videoFormat.videoFormatId);
    videoFormat.put("<xmlattr>.modality", texts.videoFormat.modality);
    // Both eyes give two FrameType children, left then right; a single eye gives one; any other
    // value gives two FrameTypes with no position attribute.
    switch (info.biometricPosition) {
        case IRIS_POSITION_BOTH:
            // add_child, not put: the second FrameType must not replace the first.
            videoFormat.add_child("FrameType", frameType("LeftIris"));
            videoFormat.add_child("FrameType", frameType("RightIris"));
            ft.biometricPosition = "BothIris";
            break;
        case IRIS_POSITION_LEFT:
            // A single-eye device describes the one eye it has.
            ft.biometricPosition = "LeftIris";
            videoFormat.add_child("FrameType", frameType("LeftIris"));
            break;
        case IRIS_POSITION_RIGHT:
            ft.biometricPosition = "RightIris";
            videoFormat.add_child("FrameType", frameType("RightIris"));
            break;
        default:
            // Unknown positions name no eye; the position text stays as it was.
            videoFormat.add_child("FrameType", frameType(nullptr));
            videoFormat.add_child("FrameType", frameType(nullptr));
            break;
    }

    pt::ptree sampleFormats;
    // All five sample-format entries are examined. Only an entry whose formatId text is exactly
    // "0" is skipped, and its text slot is left untouched; "00" would still be written.
    for (size_t i = 0; i < 5; ++i) {
        const SampleFormatInfo& entry = info.sampleFormats[i];
        std::string formatId = FieldText(entry.formatId);
        if (formatId == "0") continue;
        SampleFormatTexts& sf = texts.sampleFormatTexts[i];
        sf.formatId = formatId;
        sf.sampleFormatId = FieldText(entry.sampleFormatId);
        sf.views = FieldText(entry.views);
        sf.size = Size(entry.width, entry.height);
        sf.pixelResolution = Resolution(entry.pixelResolution);
        pt::ptree format;
        format.put("<xmlattr>.formatId", sf.formatId);
        format.put("<xmlattr>.sampleFormatId", sf.sampleFormatId);
        format.put("<xmlattr>.views", sf.views);
        format.put("<xmlattr>.size", sf.size);
        format.put("<xmlattr>.pixelResolution", sf.pixelResolution);
        // add_child appends, so several SampleFormat siblings coexist. If every entry is skipped,
        // SampleFormats is still written, with no content.
        sampleFormats.add_child("SampleFormat", format);
    }

    pt::ptree capabilities;
    capabilities.put("<xmlattr>.detection", caps.detection);
    capabilities.put("<xmlattr>.video", caps.video);
    capabilities.put("<xmlattr>.autoCapture", caps.autoCapture);
    capabilities.put("<xmlattr>.disableAutoCapture", caps.disableAutoCapture);
    capabilities.put("<xmlattr>.userFeedback", caps.userFeedback);
    capabilities.put("<xmlattr>.graphicalFeedback", caps.graphicalFeedback);
    // The VideoFormats wrapper is created empty and holds the single VideoFormat built above.
    capabilities.add_child("VideoFormats", pt::ptree()).add_child("VideoFormat", videoFormat);
    capabilities.add_child("SampleFormats", sampleFormats);

    pt::ptree arrival;
    arrival.put("<xmlattr>.vdmName", dd.vdmName);
    arrival.put("<xmlattr>.deviceURI", dd.deviceURI);
    arrival.put("<xmlattr>.modality", dd.modality);
    arrival.put("<xmlattr>.deviceMake", dd.deviceMake);
    arrival.put("<xmlattr>.deviceModel", dd.deviceModel);
    arrival.put("<xmlattr>.hardwareRev", dd.hardwareRev);
    arrival.put("<xmlattr>.firmwareRev", dd.firmwareRev);
    arrival.put("<xmlattr>.serialNumber", dd.serialNumber);
    arrival.add_child("Capabilities", capabilities);

    pt::ptree tree;
    pt::ptree& request = tree.add("DeviceManagerEventRequest", "");
    request.put("<xmlattr>.requestId", requestId);
    request.add_child("Arrival", arrival);
    return WriteCompactXml(tree);
}

namespace {

// A decimal integer with an optional sign and nothing else, in the 16-bit range. The DM sends any
// bytes it likes, so the value is bounded digit by digit and never computed past the range.
std::optional<int16_t> DecimalInt16(std::string_view text) {
    // For example, "-32768" gives -32768; "32768" is refused at the final check; "+" alone is
    // refused as having no digits. For "99999", the fifth digit pushes the magnitude past 32768
    // and stops the loop. Since the magnitude never exceeds 32768 before the multiply, it stays
    // far inside 32 bits.
    std::size_t i = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        i = 1;
    }
    if (i == text.size()) return std::nullopt;
    constexpr int32_t kLargestMagnitude = 32768;
    int32_t magnitude = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        magnitude = magnitude * 10 + (c - '0');
        if (magnitude > kLargestMagnitude) return std::nullopt;
    }
    if (!negative && magnitude == kLargestMagnitude) return std::nullopt;
    // The value is already checked, so even -32768 fits int16 exactly.
    return static_cast<int16_t>(negative ? -magnitude : magnitude);
}

// The conversion error the reply's reader has always reported for a bad heartBeat, carrying the
// value it refused so that the log can name it.
class BadHeartBeat : public boost::bad_lexical_cast {
public:
    // The from and to types match a string-to-int16 conversion, and the refused text is kept for
    // DMReplyProblem to print.
    explicit BadHeartBeat(std::string text)
        : boost::bad_lexical_cast(typeid(std::string), typeid(int16_t)), value(std::move(text)) {}
    std::string value;
};

int16_t HeartBeatValue(const std::string& text) {
    const std::optional<int16_t> value = DecimalInt16(text);
    // DMReplyProblem catches this type before its more general handlers, so the refused value
    // reaches the log.
    if (!value) boost::throw_exception(BadHeartBeat(text));
    return *value;
}

// At most `limit` bytes of text, each outside printable ASCII (and the backslash) written as
// \xNN, so that a log line stays one line whatever the DM sent; "..." when cut.
std::string Printable(std::string_view text, std::size_t limit) {
    // For example, "a", newline, "b" becomes "a\x0Ab". The backslash is escaped too, so every
    // backslash in the output starts an escape. The limit counts input bytes, so the output can
    // reach four times the limit plus "...".
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < text.size() && i < limit; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    if (text.size() > limit) out += "...";
    return out;
}

}  // namespace

// read_xml throws xml_parser_error on malformed text. The root DeviceManagerEventResponse must be
// a top-level element. Fields the reply does not mention keep whatever out held before. A repeated
// Return or ConnectResponse overwrites the earlier values, and unknown attributes and elements are
// ignored.
void ReadDMResponse(std::string_view text, DMResponse& out) {
    pt::ptree tree;
    std::istringstream is{std::string(text)};
    pt::read_xml(is, tree);
    // get_child throws the tree library's path error when there is no such element.
    const pt::ptree& response = tree.get_child("DeviceManagerEventResponse");
    // A static empty tree is the default for get_child, so an element with no attributes
    // contributes nothing and the returned reference stays valid.
    static const pt::ptree kNoAttributes;
    // Attributes are taken in document order, so a failing heartBeat leaves exactly the fields
    // read before it filled.
    for (const auto& [name, child] : response) {
        if (name == "<xmlattr>") {
            for (const auto& [attr, value] : child)
                if (attr == "requestId") out.requestId = value.data();
        } else if (name == "Return") {
            for (const auto& [attr, value] : child.get_child("<xmlattr>", kNoAttributes)) {
                if (attr == "value")
                    out.returnValue = value.data();
                else if (attr == "failureReason")
                    out.failureReason = value.data();
            }
        } else if (name == "ConnectResponse") {
            // heartBeat goes through HeartBeatValue, which throws for anything but an in-range
            // decimal. Attributes that come before it in the document have already been stored by
            // then.
            for (const auto& [attr, value] : child.get_child("<xmlattr>", kNoAttributes)) {
                if (attr == "apiVersion")
                    out.apiVersion = value.data();
                else if (attr == "vendor")
                    out.vendor = value.data();
                else if (attr == "dmName")
                    out.dmName = value.data();
                else if (attr == "dmVersion")
                    out.dmVersion = value.data();
                else if (attr == "heartBeat")
                    out.heartBeat = HeartBeatValue(value.data());
            }
        }
    }
}

// Must be called while an exception is being handled, since the bare throw rethrows the one in
// flight; with none in flight, std::terminate is called.
std::string DMReplyProblem(std::string_view reply) {
    // Bounds that keep the whole text well inside a 512-byte log line with its prefix.
    constexpr std::size_t kValueLimit = 40;
    constexpr std::size_t kReasonLimit = 120;
    constexpr std::size_t kExcerptLimit = 64;
    std::string reason;
    try {
        // Handler order matters. BadHeartBeat, the XML parser error and the path error all derive
        // from std::exception, so they must come before that handler or lose their specific text.
        throw;
    } catch (const BadHeartBeat& e) {
        // The reader's own text, then the attribute and the value it refused.
        reason = std::string(e.what()) + " (heartBeat=\"" + Printable(e.value, kValueLimit) + "\")";
    } catch (const pt::xml_parser_error& e) {
        reason = "not well-formed XML (line " + std::to_string(e.line()) + ": " +
                 Printable(e.message(), kReasonLimit) + ")";
    } catch (const pt::ptree_bad_path&) {
        reason = "no DeviceManagerEventResponse element";
    } catch (const std::exception& e) {
        reason = Printable(e.what(), kReasonLimit);
    } catch (...) {
        reason = "Exception occurred";
    }
    // The result reads as the reason, then "; reply of N bytes: " and a quoted, escaped excerpt of
    // the start of the reply.
    return reason + "; reply of " + std::to_string(reply.size()) + " bytes: \"" +
           Printable(reply, kExcerptLimit) + "\"";
}

namespace {

// These are the four white-space characters XML allows between markup.
bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Allowed first characters are ASCII letters, underscore, colon and any byte of 0x80 or above, so
// UTF-8 names pass; digits, '-' and '.' cannot start a tag.
bool IsNameStart(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' ||
           static_cast<unsigned char>(c) >= 0x80;
}

}  // namespace

// Walks the bytes while tracking element depth. It returns Complete when the first top-level
// element closes, NotXml for text, CDATA or closing tags outside it, and Incomplete when the bytes
// end inside a construct. For example, "<a><b/></a>" reaches depth 1, stays at 1 over <b/> and
// completes at </a>; "x<a/>" is NotXml. Bytes after the completing tag are never examined.
ReplyState ScanReply(std::string_view s) {
    size_t i = 0;
    int depth = 0;
    const size_t n = s.size();
    auto skipPast = [&](std::string_view end) {
        size_t at = s.find(end, i);
        if (at == std::string_view::npos) return false;
        i = at + end.size();
        return true;
    };
    // A leading UTF-8 byte order mark is skipped.
    if (n >= 3 && s.substr(0, 3) == "\xEF\xBB\xBF") i = 3;
    while (i < n) {
        char c = s[i];
        if (c != '<') {
            // Text outside the root element may only be white space.
            if (depth == 0 && !IsSpace(c)) return ReplyState::NotXml;
            ++i;
            continue;
        }
        // A '<' as the last byte could still begin any construct.
        if (i + 1 >= n) return ReplyState::Incomplete;
        char next = s[i + 1];
        if (next == '?') {
            if (!skipPast("?>")) return ReplyState::Incomplete;
        } else if (next == '!') {
            constexpr std::string_view kComment = "<!--";
            constexpr std::string_view kCdata = "<![CDATA[";
            std::string_view rest = s.substr(i);
            if (rest.starts_with(kComment)) {
                if (!skipPast("-->")) return ReplyState::Incomplete;
            } else if (rest.starts_with(kCdata)) {
                if (depth == 0) return ReplyState::NotXml;
                if (!skipPast("]]>")) return ReplyState::Incomplete;
            } else if (kComment.starts_with(rest) || kCdata.starts_with(rest)) {
                return ReplyState::Incomplete;
            } else {
                // A declaration such as DOCTYPE, possibly with an internal subset in brackets.
                int brackets = 0;
                size_t j = i + 2;
                for (; j < n; ++j) {
                    if (s[j] == '[')
                        ++brackets;
                    else if (s[j] == ']')
                        --brackets;
                    else if (s[j] == '>' && brackets <= 0)
                        break;
                }
                if (j >= n) return ReplyState::Incomplete;
                i = j + 1;
            }
        } else if (next == '/') {
            // The closing tag's name is not matched against its opening tag; only the depth is
            // counted.
            if (depth == 0) return ReplyState::NotXml;
            if (!skipPast(">")) return ReplyState::Incomplete;
            if (--depth == 0) return ReplyState::Complete;
        } else if (IsNameStart(next)) {
            // Find the tag's end outside quoted attribute values.
            char quote = 0;
            size_t j = i + 1;
            for (; j < n; ++j) {
                char d = s[j];
                if (quote != 0) {
                    if (d == quote) quote = 0;
                } else if (d == '"' || d == '\'') {
                    quote = d;
                } else if (d == '>') {
                    break;
                }
            }
            if (j >= n) return ReplyState::Incomplete;
            i = j + 1;
            // A tag ending in "/>" is self-closing and does not deepen the nesting. A closing
            // quote before '>', as in b='/', is not mistaken for it.
            if (s[j - 1] != '/') ++depth;
            // This succeeds only when a top-level element is self-closing, such as "<a/>".
            if (depth == 0) return ReplyState::Complete;
        } else {
            // Anything else after '<', such as a digit or a space, cannot begin XML markup.
            return ReplyState::NotXml;
        }
    }
    // The bytes ran out before the root element closed, or before it even began.
    return ReplyState::Incomplete;
}
