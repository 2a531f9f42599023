// The client's sample half against a one-shot sample port that answers with the service's own
// codec and record builder: files written, pixels intact, failures reported, other clients'
// replies skipped, silence timed out.

#include "SampleFetch.h"

#include <gtest/gtest.h>
#include <png.h>

#include <array>
#include <boost/asio.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "IsoRecord.h"
#include "SampleCodec.h"
#include "vdmtest/TempFiles.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using namespace captureclient;

Bytes MakeBmp(int seed) {
    Bytes bmp(1078 + 640 * 480);
    for (int row = 0; row < 480; ++row)
        for (int col = 0; col < 640; ++col)
            bmp[1078 + (479 - row) * 640 + col] =
                static_cast<std::uint8_t>((row * 3 + col * 5 + seed) & 0xFF);
    return bmp;
}

// Accepts one client, reads one request and answers with what `answer` returns for it.
class OneShotSamplePort {
public:
    using Answer = std::function<std::vector<Bytes>(const Bytes& request)>;

    // Binding to port 0 on the loopback address lets the system pick a free port. The thread is
    // declared after `io` and `acceptor`, so both exist before the lambda runs.
    explicit OneShotSamplePort(Answer answer)
        : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          thread([this, answer] {
              tcp::socket socket(io);
              boost::system::error_code ec;
              // Blocks until the client connects. On an error the thread ends without reading or
              // answering.
              acceptor.accept(socket, ec);
              if (ec) return;
              Bytes request(4096);
              // A single read of up to 4096 bytes is taken as the whole request, so the client's
              // request must arrive in one piece.
              const std::size_t n = socket.read_some(asio::buffer(request), ec);
              if (ec) return;
              request.resize(n);
              // Each reply goes out in its own write, in the order `answer` returns them. The
              // error code of a write is not looked at.
              for (const Bytes& reply : answer(request))
                  asio::write(socket, asio::buffer(reply), ec);
              // Keep the connection open until the client is done, as the service does.
              Bytes sink(16);
              // Returns only when the client sends more or closes its end, so the thread lives as
              // long as the client's connection.
              socket.read_some(asio::buffer(sink), ec);
          }) {}
    // Joining waits for the serving thread, which ends after the client has closed its end or the
    // accept failed.
    ~OneShotSamplePort() {
        boost::system::error_code ec;
        acceptor.close(ec);
        thread.join();
    }
    // The port the system picked at bind, which is what the tests pass to the client.
    std::uint16_t Port() const { return acceptor.local_endpoint().port(); }

private:
    asio::io_context io;
    tcp::acceptor acceptor;
    std::thread thread;
};

// Service-side capture data: two images with different seeds so left and right pixels differ, and
// the eye info whose qualities (90 and 70) come back in the parsed eyes. A nonzero `builderResult`
// makes the record builder fail with that code.
struct Capture {
    Bytes left = MakeBmp(1);
    Bytes right = MakeBmp(2);
    std::array<std::int32_t, 8> eyeInfo = {90, 0, 0, 0, 70, 0, 0, 0};
    int position = 0;
    int builderResult = 0;

    // Hands the raw request to the service's decoder, which calls back to fill the record buffer.
    // The callback's first argument is ignored.
    Bytes Answer(const Bytes& request) const {
        return DecodeRequestMessage(
            request.data(), request.size(), [this](int, unsigned char* buffer, int* length) {
                if (builderResult != 0) return builderResult;
                IsoRecordSource source{position,
                                       left.data(),
                                       static_cast<int>(left.size()),
                                       right.data(),
                                       static_cast<int>(right.size()),
                                       eyeInfo.data()};
                // The buffer capacity of 614473 is also the size of a two-eye record, as checked
                // in WritesRecordAndOnePngPerEye.
                return BuildIsoRecord(source, {buffer, std::size_t{614473}}, length);
            });
    }
};

// A folder that does not exist yet (the fetch makes it), in a directory of this process's own.
std::filesystem::path TempFolder(const std::string& name) {
    // Static, so one base directory serves every call for the life of the process. Removing `path`
    // makes each call return a folder that FetchSample must create.
    static const vdmtest::TempDir base("sample_fetch");
    auto path = base.Path() / name;
    std::filesystem::remove_all(path);
    return path;
}

// Reads an 8-bit grey PNG back.
bool ReadGreyPng(const std::string& path, int& width, int& height, Bytes& pixels) {
    // The libpng simplified API needs a zeroed struct with `version` set before begin_read.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
    // Asks libpng to deliver 8-bit grey, so PNG_IMAGE_SIZE is width*height bytes.
    image.format = PNG_FORMAT_GRAY;
    pixels.resize(PNG_IMAGE_SIZE(image));
    // A row stride of 0 lets libpng compute it from the width. No colormap is needed for grey.
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return false;
    width = static_cast<int>(image.width);
    height = static_cast<int>(image.height);
    return true;
}

// Turns the bottom-up storage of MakeBmp into top-row-first pixels, the order the written PNGs
// must have. Raw row 0 is copied from storage row 479.
Bytes RawOf(const Bytes& bmp) {
    Bytes raw(640 * 480);
    for (int row = 0; row < 480; ++row)
        std::copy_n(bmp.begin() + 1078 + (479 - row) * 640, 640, raw.begin() + row * 640);
    return raw;
}

// Position 0 yields both eyes, 1 only left.png and 2 only right.png. record.iso always comes first
// in `written`.
TEST(SampleFetch, WritesRecordAndOnePngPerEye) {
    struct Case {
        int position;
        std::vector<std::string> files;
    };
    const Case cases[] = {
        {0, {"record.iso", "left.png", "right.png"}},
        {1, {"record.iso", "left.png"}},
        {2, {"record.iso", "right.png"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.position);
        Capture capture;
        capture.position = c.position;
        Bytes seenRequest;
        OneShotSamplePort port([&](const Bytes& request) {
            seenRequest = request;
            return std::vector<Bytes>{capture.Answer(request)};
        });
        SampleFetchOptions options;
        options.port = port.Port();
        options.requestId = "demo-1";
        options.folder = TempFolder("ok" + std::to_string(c.position)).string();
        std::vector<std::string> written;
        std::string error;
        ASSERT_TRUE(FetchSample(options, written, error)) << error;
        EXPECT_EQ(seenRequest, (Bytes{0x30, 0x0E, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 0x04, 0x06,
                                      'd', 'e', 'm', 'o', '-', '1'}));
        ASSERT_EQ(written.size(), c.files.size());
        for (std::size_t i = 0; i < written.size(); ++i)
            EXPECT_EQ(std::filesystem::path(written[i]).filename(), c.files[i]);

        std::ifstream in(written[0], std::ios::binary);
        const Bytes record((std::istreambuf_iterator<char>(in)), {});
        // The one-eye record is 614473 - 307259 = 307214 bytes shorter than the two-eye record.
        EXPECT_EQ(record.size(), c.position == 0 ? 614473u : 307259u);
        for (std::size_t i = 1; i < written.size(); ++i) {
            int width = 0, height = 0;
            Bytes pixels;
            ASSERT_TRUE(ReadGreyPng(written[i], width, height, pixels));
            EXPECT_EQ(width, 640);
            EXPECT_EQ(height, 480);
            // The file name decides which captured image the PNG must reproduce.
            const bool left = c.files[i] == "left.png";
            EXPECT_EQ(pixels, RawOf(left ? capture.left : capture.right));
        }
        std::filesystem::remove_all(options.folder);
    }
}

// In every case FetchSample must fail with the named text in its error and leave no files behind.
TEST(SampleFetch, ReportsRefusalsAndBadReplies) {
    struct Case {
        const char* name;
        std::function<std::vector<Bytes>(const Bytes&)> answer;
        std::string errorPart;
    };
    // Builds a ResponseMessage with the service's own encoder, so only the listed fields differ
    // from a real reply.
    const auto reply = [](const std::string& id, int16_t status, int16_t reason,
                          const std::string& format, const Bytes& record) {
        Bytes out;
        EncodeBerResponse({id, status, reason, format}, record.data(), record.size(), out);
        return out;
    };
    Capture capture;
    const Case cases[] = {
        {"nothing captured",
         [&](const Bytes&) { return std::vector<Bytes>{reply("c", 2, 7, kSampleFormatName, {})}; },
         "status 2, reason 7"},
        {"other format",
         [&](const Bytes&) {
             // A format name other than kSampleFormatName must be refused even with status 1 and
             // reason 0.
             return std::vector<Bytes>{reply("c", 1, 0, "ISO_IEC_19794_4_2005", {})};
         },
         "unexpected format name"},
        {"record not IIR",
         [&](const Bytes&) {
             // A well-formed reply whose record bytes do not parse as a record.
             return std::vector<Bytes>{reply("c", 1, 0, kSampleFormatName, Bytes(100, 1))};
         },
         "not an IIR 010 record"},
        {"not BER",
         [](const Bytes&) {
             // Bytes that do not start a BER SEQUENCE, so the error names SEQUENCE.
             return std::vector<Bytes>{Bytes{'<', 'x', '/', '>'}};
         },
         "SEQUENCE"},
        {"silence", [](const Bytes&) { return std::vector<Bytes>{}; }, "timed out"},
        {"cut reply",
         [&](const Bytes& request) {
             Bytes whole = capture.Answer(request);
             // Dropping the last byte leaves the client waiting for the rest of the reply, so this
             // case ends by timeout.
             whole.resize(whole.size() - 1);
             return std::vector<Bytes>{whole};
         },
         "timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OneShotSamplePort port(c.answer);
        SampleFetchOptions options;
        options.port = port.Port();
        options.requestId = "c";
        // Kept short so the silence and cut-reply cases fail quickly.
        options.timeout = std::chrono::milliseconds(500);
        // Every case reuses the same folder name, and TempFolder removes it before each case.
        options.folder = TempFolder("bad").string();
        std::vector<std::string> written;
        std::string error;
        EXPECT_FALSE(FetchSample(options, written, error));
        EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
        EXPECT_TRUE(written.empty());
        // A failed fetch must not write the record either, not just report no files.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(options.folder) / "record.iso"));
        std::filesystem::remove_all(options.folder);
    }
}

TEST(SampleFetch, SkipsRepliesToOtherClients) {
    Capture capture;
    capture.position = 1;
    OneShotSamplePort port([&](const Bytes& request) {
        // A reply built for another request id is sent first. The client must skip it and take the
        // second, so with position 1 it writes record.iso and left.png.
        const Bytes other = BuildSampleRequest(kRequestPreview, "someone-else");
        return std::vector<Bytes>{capture.Answer(other), capture.Answer(request)};
    });
    SampleFetchOptions options;
    options.port = port.Port();
    options.requestId = "mine";
    options.folder = TempFolder("skip").string();
    std::vector<std::string> written;
    std::string error;
    ASSERT_TRUE(FetchSample(options, written, error)) << error;
    EXPECT_EQ(written.size(), 2u);
    std::filesystem::remove_all(options.folder);
}

TEST(SampleFetch, RecordParserRejectsInconsistentRecords) {
    Capture capture;
    Bytes good(614473);
    int length = 0;
    IsoRecordSource source{0,
                           capture.left.data(),
                           static_cast<int>(capture.left.size()),
                           capture.right.data(),
                           static_cast<int>(capture.right.size()),
                           capture.eyeInfo.data()};
    // The buffer is exactly the two-eye record size, so the span passed to ParseIsoRecord holds
    // the record and nothing more.
    ASSERT_EQ(BuildIsoRecord(source, good, &length), 0);
    std::vector<EyeImage> eyes;
    std::string error;
    ASSERT_TRUE(ParseIsoRecord(good, eyes, error)) << error;
    ASSERT_EQ(eyes.size(), 2u);
    // Eyes come back in record order, with the left eye (subtype 2) first.
    EXPECT_EQ(eyes[0].subtype, 2);
    EXPECT_EQ(eyes[0].quality, 90);
    EXPECT_EQ(eyes[1].subtype, 1);
    EXPECT_EQ(eyes[1].quality, 70);

    struct Case {
        const char* name;
        std::function<void(Bytes&)> damage;
    };
    // Each case breaks one property of the valid record, at fixed byte offsets. "header only" cuts
    // the record to 45 bytes and rewrites bytes 9 to 11 so the length field still agrees with the
    // size.
    const Case cases[] = {
        {"cut", [](Bytes& r) { r.resize(r.size() - 1); }},
        {"longer than its length field", [](Bytes& r) { r.push_back(0); }},
        {"bad magic", [](Bytes& r) { r[0] = 'X'; }},
        {"three subtypes", [](Bytes& r) { r[14] = 3; }},
        {"right first", [](Bytes& r) { r[45] = 1; }},
        {"image length", [](Bytes& r) { r[45 + 13] = 1; }},
        {"header only",
         [](Bytes& r) {
             r.resize(45);
             r[11] = 45;
             r[10] = 0;
             r[9] = 0;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case damages a fresh copy of the valid record.
        Bytes damaged = good;
        c.damage(damaged);
        EXPECT_FALSE(ParseIsoRecord(damaged, eyes, error));
    }
}

TEST(SampleFetch, CommandLineOptionsAreTakenOut) {
    struct Case {
        std::vector<std::string> arguments;
        bool ok;
        std::vector<std::string> rest;
        std::string folder;
        int requestCode;
    };
    // Sample options are removed from the argument list and the rest is left for the XML half.
    // "latest" is not a valid --sample value, and --out needs a value.
    const Case cases[] = {
        {{"--port", "1501"}, true, {"--port", "1501"}, "", kRequestFinal},
        {{"--out", "/tmp/x", "--position", "LeftIris"},
         true,
         {"--position", "LeftIris"},
         "/tmp/x",
         kRequestFinal},
        {{"--sample", "preview", "--out", "d"}, true, {}, "d", kRequestPreview},
        {{"--sample", "latest"}, false, {}, "", kRequestFinal},
        {{"--out"}, false, {}, "", kRequestFinal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        std::vector<std::string> arguments = c.arguments;
        SampleArguments sample;
        std::string error;
        ASSERT_EQ(TakeSampleArguments(arguments, sample, error), c.ok);
        if (!c.ok) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(arguments, c.rest);
        EXPECT_EQ(sample.folder, c.folder);
        EXPECT_EQ(sample.requestCode, c.requestCode);
    }
    // Without --out nothing is fetched; a sampleURI without a usable port is a failure.
    EXPECT_EQ(FetchAfterCapture({}, "127.0.0.1", "", "id", std::chrono::milliseconds(100)), 0);
    for (const char* uri :
         {"", "127.0.0.1", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:70000", "127.0.0.1:15x"}) {
        SCOPED_TRACE(uri);
        EXPECT_EQ(FetchAfterCapture({"/tmp/unused", kRequestFinal}, "127.0.0.1", uri, "id",
                                    std::chrono::milliseconds(100)),
                  kExitSampleFailed);
    }
}

}  // namespace
