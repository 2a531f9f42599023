#pragma once
// The DM link's messages: the compact XML form every request is written in, the builders of the
// Connect, Ping, Arrival and Removal requests, the reader of a DM reply, and the test that tells
// when a reply has arrived whole.

#include <array>
#include <boost/property_tree/ptree.hpp>
#include <string>
#include <string_view>

#include "Quorvel_Enroll_Core.h"
#include "VDMConnector.h"

inline constexpr const char* kVdmName = "Torvan KALDRO VDM";
inline constexpr const char* kVdmVendor = "Torvan Quelmix";
inline constexpr size_t kDmReplyLimit = 1024;

// Each top-level element of tree in compact form: no declaration, no white space, attributes in
// the order added, "/>" for an element without content.
std::string WriteCompactXml(const boost::property_tree::ptree& tree);

std::string BuildConnectRequestText(const std::string& requestId);
std::string BuildPingRequestText(const std::string& requestId);
std::string BuildRemovalRequestText(const std::string& requestId, const std::string& deviceURI);

// The texts of one Arrival, kept by the connector after each Arrival it builds.
struct ArrivalTexts {
    DeviceDescription& deviceDescription;
    CapabilitiesTexts& capabilities;
    VideoFormatTexts& videoFormat;
    FrameTypeTexts& frameType;
    std::array<SampleFormatTexts, 5>& sampleFormatTexts;
};
// Writes the Arrival for info and fills texts. An entry of info.sampleFormats whose formatId is
// "0" is skipped and its texts keep their earlier values.
std::string BuildArrivalRequestText(const std::string& requestId, const std::string& deviceURI,
                                    const DeviceInfo& info, ArrivalTexts texts);

// "VDMIPAddress:port".
std::string DeviceUri(const std::string& address, uint16_t port);

// Reads a DM reply into out. Throws (Boost's parse, path and conversion errors) when the text is
// not well-formed XML, holds no top-level DeviceManagerEventResponse, or carries a heartBeat that
// is not a 16-bit decimal integer; fields read before the failure keep their new values.
void ReadDMResponse(std::string_view text, DMResponse& out);

// Why ReadDMResponse refused `reply`, in one line for a log: the reason first (the conversion
// error with the heartBeat attribute and its value, the XML reader's complaint with its line, or
// the missing element), then the reply's length and its first bytes, anything unprintable escaped;
// under 300 bytes. Call only inside a catch block around ReadDMResponse.
std::string DMReplyProblem(std::string_view reply);

// Where a reply being received stands: one complete top-level element is in, more is needed, or
// the bytes can never become XML (the reader will refuse them, so waiting longer is pointless).
enum class ReplyState { Incomplete, Complete, NotXml };
ReplyState ScanReply(std::string_view text);
