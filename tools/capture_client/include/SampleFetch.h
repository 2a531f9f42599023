#pragma once
// The capture client's sample half: after CaptureComplete it asks the sample port for the record
// with a BER RequestMessage, checks the reply, and writes the ISO/IEC 19794-6:2005 record and one
// PNG per eye into a folder.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace captureclient {

inline constexpr const char* kSampleFormatName = "ISO_IEC_19794_6_2005";
inline constexpr const char* kRecordFileName = "record.iso";
inline constexpr const char* kLeftPngName = "left.png";
inline constexpr const char* kRightPngName = "right.png";
inline constexpr int kRequestFinal = 0;
inline constexpr int kRequestPreview = 1;

// One eye of a record: subtype 2 left, 1 right; 8-bit grey pixels, top row first.
struct EyeImage {
    int subtype = 0;
    int quality = 0;
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
};

struct SampleReply {
    std::int64_t messageType = 0;
    std::string requestId;
    std::int64_t status = 0;
    std::int64_t reason = 0;
    std::string formatName;
    std::vector<std::uint8_t> record;
};

// RequestMessage {messageType 0, requestCode, requestId}.
std::vector<std::uint8_t> BuildSampleRequest(int requestCode, const std::string& requestId);

// The whole reply, strictly: a ResponseMessage and nothing after it.
bool ParseSampleReply(std::span<const std::uint8_t> bytes, SampleReply& reply, std::string& error);

// A record of one or two raw 8-bit eye images; the eyes in record order.
bool ParseIsoRecord(std::span<const std::uint8_t> record, std::vector<EyeImage>& eyes,
                    std::string& error);

// An 8-bit grey PNG of one eye.
bool WriteGreyPng(const std::string& path, const EyeImage& eye, std::string& error);

struct SampleFetchOptions {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    int requestCode = kRequestFinal;
    std::string requestId = "capture_client";
    std::string folder;  // created if missing
    std::chrono::milliseconds timeout{15000};
};

// Connects, requests, checks status 1 / reason 0 / the format name, parses the record and writes
// record.iso plus left.png and/or right.png. Replies to other clients' requests (the port
// broadcasts) are skipped by requestId. On success `written` lists the files' paths.
bool FetchSample(const SampleFetchOptions& options, std::vector<std::string>& written,
                 std::string& error);

// ---- Command line -------------------------------------------------------------------------------
// The sample options of the capture client; they are taken out of the argument list before the
// XML half parses the rest:
//   --out DIR            after CaptureComplete, fetch the record and write it and the eyes to DIR
//   --sample final|preview   which images to ask for (default final)
struct SampleArguments {
    std::string folder;  // empty: no sample request
    int requestCode = kRequestFinal;
};
// False (with `error`) for a missing or bad value.
bool TakeSampleArguments(std::vector<std::string>& arguments, SampleArguments& sample,
                         std::string& error);
std::string SampleUsage();

// Exit code of the program when the sample step fails.
inline constexpr int kExitSampleFailed = 5;
// After a capture that ended with CaptureComplete: fetches from `host` at the port of the event's
// sampleURI ("host:port"), prints the files written; 0, or kExitSampleFailed with a message on
// standard error.
int FetchAfterCapture(const SampleArguments& sample, const std::string& host,
                      const std::string& sampleUri, const std::string& requestId,
                      std::chrono::milliseconds timeout);

}  // namespace captureclient
