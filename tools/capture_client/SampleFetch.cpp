/*
 * Fetches a captured iris sample over a second, BER-encoded TCP port and writes it to disk.
 * FetchAfterCapture takes the port from CaptureComplete's sampleURI; FetchSample connects, sends
 * the SEQUENCE built by BuildSampleRequest, and reads whole BER messages until one carries its
 * requestId, then checks status, reason and format name. ParseIsoRecord splits the record into one
 * or two images of one byte per pixel, saved as PNG files beside the raw record. Every socket step
 * runs under one deadline fixed when FetchSample starts, and each failure returns false with a
 * message in `error`.
 */
#include "SampleFetch.h"

#include <png.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "Ber.h"

namespace captureclient {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Fixed sizes ParseIsoRecord relies on: 45 bytes of record header, then 14 bytes heading each eye
// block.
constexpr std::size_t kIsoHeaderLength = 45;
constexpr std::size_t kEyeHeaderLength = 14;
// Far above a two-eye reply; anything longer is not a reply of this service.
constexpr std::size_t kMaxReplyLength = 16u << 20;

// Big-endian reads; the caller must make sure `at` holds 2 or 4 bytes.
unsigned Be16(std::span<const std::uint8_t> at) {
    return (at[0] << 8) | at[1];
}
std::uint32_t Be32(std::span<const std::uint8_t> at) {
    return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) |
           (std::uint32_t{at[2]} << 8) | at[3];
}

// A view of the string's bytes without copying; valid only while the string lives unchanged.
std::span<const std::uint8_t> Span(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Synchronous steps on a socket, each bounded by one overall deadline.
class Connection {
public:
    // The deadline is absolute and shared by all steps, so each later step gets only what is left.
    explicit Connection(Clock::time_point deadline) : socket(io), deadline(deadline) {}

    bool Connect(const std::string& host, std::uint16_t port, std::string& error) {
        // ec starts as would_block and keeps it until the handler runs; that is how Run detects a
        // step still pending at the deadline.
        boost::system::error_code ec = asio::error::would_block;
        tcp::endpoint endpoint;
        try {
            // make_address takes only numeric IPv4 or IPv6 text and throws otherwise, since no
            // name lookup is done.
            endpoint = tcp::endpoint(asio::ip::make_address(host), port);
        } catch (const std::exception&) {
            error = "not an IP address: " + host;
            return false;
        }
        socket.async_connect(endpoint,
                             [&ec](const boost::system::error_code& result) { ec = result; });
        return Run(ec, "connect", error);
    }

    bool Write(std::span<const std::uint8_t> bytes, std::string& error) {
        boost::system::error_code ec = asio::error::would_block;
        asio::async_write(
            socket, asio::buffer(bytes.data(), bytes.size()),
            [&ec](const boost::system::error_code& result, std::size_t) { ec = result; });
        return Run(ec, "send", error);
    }

    bool Read(std::uint8_t* into, std::size_t length, std::string& error) {
        boost::system::error_code ec = asio::error::would_block;
        // async_read completes only when all `length` bytes have arrived or an error occurs, so a
        // peer closing early reports end of file.
        asio::async_read(
            socket, asio::buffer(into, length),
            [&ec](const boost::system::error_code& result, std::size_t) { ec = result; });
        return Run(ec, "receive", error);
    }

private:
    bool Run(boost::system::error_code& ec, const char* step, std::string& error) {
        // restart is needed because the previous run stopped the context on running out of work.
        io.restart();
        io.run_until(deadline);
        if (ec == asio::error::would_block) {
            // Out of time: close, then let the cancelled operation finish before `ec` goes away.
            boost::system::error_code ignored;
            // Closing cancels the pending operation; run() then drains its handler, which writes
            // to `ec` in the caller's frame and must not run after Run returns.
            socket.close(ignored);
            io.restart();
            io.run();
            error = std::string(step) + " timed out";
            return false;
        }
        if (ec) {
            error = std::string(step) + " failed: " + ec.message();
            return false;
        }
        return true;
    }

    asio::io_context io;
    tcp::socket socket;
    Clock::time_point deadline;
};

// One whole BER message: identifier, length field, then exactly the declared content.
bool ReadBerMessage(Connection& connection, std::vector<std::uint8_t>& message,
                    std::string& error) {
    // Reads the identifier and the first length octet; a short-form length below 0x80 is head[1]
    // itself.
    std::uint8_t head[2];
    if (!connection.Read(head, 2, error)) return false;
    if (head[0] != vdm::ber::kSequence) {
        error = "reply does not start with a SEQUENCE";
        return false;
    }
    message.assign(head, head + 2);
    std::uint64_t length = head[1];
    // Long form: the low seven bits count the length octets, where 0 means indefinite and more
    // than 8 cannot fit 64 bits; 0x82 0x01 0x2C gives 300 content bytes.
    if (head[1] & 0x80) {
        const std::size_t octets = head[1] & 0x7F;
        if (octets == 0 || octets > 8) {
            error = "reply has no definite length";
            return false;
        }
        std::uint8_t field[8];
        if (!connection.Read(field, octets, error)) return false;
        message.insert(message.end(), field, field + octets);
        length = 0;
        for (std::size_t i = 0; i < octets; ++i) length = (length << 8) | field[i];
    }
    // Checked before resize, so a declared length cannot force a huge allocation.
    if (length > kMaxReplyLength) {
        error = "reply too long: " + std::to_string(length) + " bytes";
        return false;
    }
    const std::size_t headLength = message.size();
    message.resize(headLength + static_cast<std::size_t>(length));
    // The returned message keeps its header bytes, so ParseSampleReply sees one complete element.
    return connection.Read(message.data() + headLength, static_cast<std::size_t>(length), error);
}

bool WriteFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
               std::string& error) {
    // trunc replaces an existing file; the stream is checked after close, so a failed flush also
    // reports an error.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        error = "cannot write " + path.string();
        return false;
    }
    return true;
}

}  // namespace

// Sizes are summed first so the buffer is exact: three elements (INTEGER 0, INTEGER requestCode,
// OCTET STRING requestId) inside one SEQUENCE header.
std::vector<std::uint8_t> BuildSampleRequest(int requestCode, const std::string& requestId) {
    using vdm::ber::ElementSize;
    using vdm::ber::IntegerContentSize;
    const std::size_t content = ElementSize(IntegerContentSize(0)) +
                                ElementSize(IntegerContentSize(requestCode)) +
                                ElementSize(requestId.size());
    std::vector<std::uint8_t> out(ElementSize(content));
    vdm::ber::Writer writer{std::span<std::uint8_t>(out)};
    writer.Header(vdm::ber::kSequence, content);
    writer.Integer(0);
    writer.Integer(requestCode);
    writer.OctetString(Span(requestId));
    return out;
}

bool ParseSampleReply(std::span<const std::uint8_t> bytes, SampleReply& reply, std::string& error) {
    vdm::ber::Reader reader(bytes);
    // Empty readers, filled in by ReadSequence below.
    vdm::ber::Reader message({}), result({}), sample({});
    std::span<const std::uint8_t> id, name, record;
    // Exactly one SEQUENCE, with nothing after it.
    if (!reader.ReadSequence(message) || !reader.Remaining().empty()) {
        error = "reply is not one BER SEQUENCE";
        return false;
    }
    // Expected order: messageType, requestId, a SEQUENCE of status and reason, then a SEQUENCE of
    // format name and record; elements after these inside a sequence are not rejected. On failure,
    // reply may be partly filled.
    if (!message.ReadInteger(reply.messageType) || !message.ReadOctetString(id) ||
        !message.ReadSequence(result) || !result.ReadInteger(reply.status) ||
        !result.ReadInteger(reply.reason) || !message.ReadSequence(sample) ||
        !sample.ReadOctetString(name) || !sample.ReadOctetString(record)) {
        error = "reply is not a ResponseMessage";
        return false;
    }
    // Copied out because the spans point into the caller's buffer.
    reply.requestId.assign(id.begin(), id.end());
    reply.formatName.assign(name.begin(), name.end());
    reply.record.assign(record.begin(), record.end());
    return true;
}

bool ParseIsoRecord(std::span<const std::uint8_t> record, std::vector<EyeImage>& eyes,
                    std::string& error) {
    eyes.clear();
    static constexpr std::uint8_t kMagic[8] = {'I', 'I', 'R', 0, '0', '1', '0', 0};
    // The whole 45-byte header must be present before any field is read, and it must open with the
    // eight bytes of kMagic.
    if (record.size() < kIsoHeaderLength || !std::equal(kMagic, kMagic + 8, record.begin())) {
        error = "not an IIR 010 record";
        return false;
    }
    // The 32-bit field at offset 8 must equal the full record size.
    if (Be32(record.subspan(8)) != record.size()) {
        error = "record length field " + std::to_string(Be32(record.subspan(8))) + " but " +
                std::to_string(record.size()) + " bytes";
        return false;
    }
    // The check below requires one or two eye blocks, a header length of 45, format 2, depth 8 and
    // a non-zero size.
    const unsigned subtypes = record[14];
    const unsigned headerLength = Be16(record.subspan(15));
    const unsigned format = Be16(record.subspan(21));
    const int width = static_cast<int>(Be16(record.subspan(23)));
    const int height = static_cast<int>(Be16(record.subspan(25)));
    const unsigned depth = record[27];
    if (subtypes < 1 || subtypes > 2 || headerLength != kIsoHeaderLength || format != 2 ||
        depth != 8 || width <= 0 || height <= 0) {
        error = "unexpected record header";
        return false;
    }
    // One image is width times height bytes, so 640x480 gives 307200.
    const std::size_t imageLength = static_cast<std::size_t>(width) * height;
    std::size_t at = kIsoHeaderLength;
    for (unsigned i = 0; i < subtypes; ++i) {
        // at never passes the size, so the subtraction cannot wrap.
        if (record.size() - at < kEyeHeaderLength) {
            error = "eye block header cut";
            return false;
        }
        const auto block = record.subspan(at);
        EyeImage eye;
        eye.subtype = block[0];
        eye.quality = block[5];
        eye.width = width;
        eye.height = height;
        // One eye alone is either; two are left (2), then right (1).
        const bool subtypeOk = subtypes == 1 ? (eye.subtype == 1 || eye.subtype == 2)
                                             : eye.subtype == (i == 0 ? 2 : 1);
        // Bytes 1..2 of the block must read 1, and bytes 10..13 must equal the image length.
        if (!subtypeOk || Be16(block.subspan(1)) != 1 || Be32(block.subspan(10)) != imageLength) {
            error = "unexpected eye block header";
            return false;
        }
        at += kEyeHeaderLength;
        if (record.size() - at < imageLength) {
            error = "eye image cut";
            return false;
        }
        // Two 640x480 eyes need 45 + 2 x (14 + 307200) = 614473 bytes, and the check after the
        // loop requires exactly that many.
        eye.pixels.assign(record.begin() + at, record.begin() + at + imageLength);
        at += imageLength;
        eyes.push_back(std::move(eye));
    }
    if (at != record.size()) {
        error = "bytes after the last eye block";
        return false;
    }
    return true;
}

// Each row is written as `width` bytes, so the pixel count must match the dimensions exactly.
bool WriteGreyPng(const std::string& path, const EyeImage& eye, std::string& error) {
    if (eye.width <= 0 || eye.height <= 0 ||
        eye.pixels.size() != static_cast<std::size_t>(eye.width) * eye.height) {
        error = "no image to write to " + path;
        return false;
    }
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        error = "cannot create " + path;
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // volatile keeps the value written before a longjmp readable after setjmp returns again.
    volatile bool ok = false;  // read after a longjmp
    if (png != nullptr && info != nullptr) {
        // libpng reports its errors by longjmp; nothing with a destructor lives in this frame.
        if (setjmp(png_jmpbuf(png)) == 0) {
            png_init_io(png, file);
            png_set_IHDR(png, info, static_cast<png_uint_32>(eye.width),
                         static_cast<png_uint_32>(eye.height), 8, PNG_COLOR_TYPE_GRAY,
                         PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
            png_write_info(png, info);
            for (int row = 0; row < eye.height; ++row)
                png_write_row(png, eye.pixels.data() + static_cast<std::size_t>(row) * eye.width);
            png_write_end(png, nullptr);
            ok = true;
        }
    }
    // Runs on both the normal and the longjmp path, and before fclose, so libpng has finished with
    // the file.
    png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);
    // fclose can fail flushing buffered data, and that counts as a write failure.
    const bool closed = std::fclose(file) == 0;
    if (!ok || !closed) {
        error = "cannot write PNG " + path;
        return false;
    }
    return true;
}

bool FetchSample(const SampleFetchOptions& options, std::vector<std::string>& written,
                 std::string& error) {
    written.clear();
    // The same deadline bounds connect, send and every reply read, including replies skipped for
    // other clients.
    Connection connection(Clock::now() + options.timeout);
    if (!connection.Connect(options.host, options.port, error)) return false;
    if (!connection.Write(BuildSampleRequest(options.requestCode, options.requestId), error))
        return false;

    SampleReply reply;
    // Each message is read and parsed in full; a malformed reply meant for any client ends the
    // fetch.
    for (;;) {
        std::vector<std::uint8_t> message;
        if (!ReadBerMessage(connection, message, error)) return false;
        if (!ParseSampleReply(message, reply, error)) return false;
        // Every client of the port gets every reply; ours carries our requestId.
        if (reply.requestId == options.requestId) break;
    }
    // Only status 1 with reason 0 counts as success.
    if (reply.status != 1 || reply.reason != 0) {
        error = "sample request failed: status " + std::to_string(reply.status) + ", reason " +
                std::to_string(reply.reason);
        return false;
    }
    if (reply.formatName != kSampleFormatName) {
        error = "unexpected format name \"" + reply.formatName + "\"";
        return false;
    }
    std::vector<EyeImage> eyes;
    if (!ParseIsoRecord(reply.record, eyes, error)) return false;

    const std::filesystem::path folder(options.folder);
    std::error_code ec;
    // create_directories reports no error if the folder already exists.
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        error = "cannot create " + folder.string() + ": " + ec.message();
        return false;
    }
    // The record goes first; `written` lists only finished files, so on a later failure it shows
    // what was saved.
    const auto recordPath = folder / kRecordFileName;
    if (!WriteFile(recordPath, reply.record, error)) return false;
    written.push_back(recordPath.string());
    for (const auto& eye : eyes) {
        // Subtype 2 goes to the left image and any other to the right; a single-eye record writes
        // one PNG.
        const auto path = folder / (eye.subtype == 2 ? kLeftPngName : kRightPngName);
        if (!WriteGreyPng(path.string(), eye, error)) return false;
        written.push_back(path.string());
    }
    return true;
}

// Removes --out and --sample with their values and leaves the rest for ParseArguments; on error
// `arguments` is left untouched, since it is only replaced at the end. Later repeats override
// earlier ones.
bool TakeSampleArguments(std::vector<std::string>& arguments, SampleArguments& sample,
                         std::string& error) {
    std::vector<std::string> rest;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& name = arguments[i];
        if (name != "--out" && name != "--sample") {
            rest.push_back(name);
            continue;
        }
        if (i + 1 >= arguments.size()) {
            error = "Missing value for " + name;
            return false;
        }
        const std::string& value = arguments[++i];
        if (name == "--out") {
            sample.folder = value;
        } else if (value == "final" || value == "preview") {
            // Without --sample, requestCode keeps the SampleArguments default.
            sample.requestCode = value == "final" ? kRequestFinal : kRequestPreview;
        } else {
            error = "Bad value for --sample: " + value;
            return false;
        }
    }
    arguments = std::move(rest);
    return true;
}

std::string SampleUsage() {
    return "  --out DIR             after CaptureComplete, fetch the iris record from the sample\n"
           "                        port and write record.iso, left.png and right.png into DIR\n"
           "  --sample final|preview  the images to fetch (default final)\n";
}

int FetchAfterCapture(const SampleArguments& sample, const std::string& host,
                      const std::string& sampleUri, const std::string& requestId,
                      std::chrono::milliseconds timeout) {
    // Without --out there is nothing to fetch, and that counts as success.
    if (sample.folder.empty()) return 0;
    SampleFetchOptions options;
    options.host = host;
    options.requestCode = sample.requestCode;
    // An empty requestId is replaced by a fixed one, because the reply is matched on it.
    options.requestId = requestId.empty() ? "capture_client" : requestId;
    options.folder = sample.folder;
    options.timeout = timeout;
    // The service always names 127.0.0.1 in its URIs; the port is what counts, and the sample port
    // is on the host we are already talking to.
    const auto colon = sampleUri.rfind(':');
    char* end = nullptr;
    const long port =
        colon == std::string::npos ? 0 : std::strtol(sampleUri.c_str() + colon + 1, &end, 10);
    if (port <= 0 || port > 65535 || end == nullptr || *end != '\0') {
        std::fprintf(stderr, "no sample port in sampleURI \"%s\"\n", sampleUri.c_str());
        return kExitSampleFailed;
    }
    options.port = static_cast<std::uint16_t>(port);
    std::vector<std::string> written;
    std::string error;
    if (!FetchSample(options, written, error)) {
        std::fprintf(stderr, "sample request failed: %s\n", error.c_str());
        return kExitSampleFailed;
    }
    // File paths go to stdout on success; failures are reported on stderr.
    std::printf("Record and eye images in %s:\n", sample.folder.c_str());
    for (const auto& path : written) std::printf("  %s\n", path.c_str());
    return 0;
}

}  // namespace captureclient
