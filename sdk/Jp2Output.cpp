// JPEG 2000 output: OpenJPEG's JP2 compressor writes into a stream without a file, and the chunks
// it flushes are sorted into the process-wide record by their length.

#include <chrono>
#include <cstring>
#include <mutex>
#include <new>

#include "ImageOutput.h"
#include "OpenJpegHandles.h"

namespace quorvel {

namespace {

// Encode's results, passed on unchanged by EncodeRawImageToJp2; ImageOutput's Jp2Output turns -1
// and -5 into its own codes and returns -4 as it is.
constexpr int kImageNotBuilt = -1;
constexpr int kOutOfMemory = -4;
constexpr int kEncodeFailed = -5;

// WriteChunk gets no user data from its stream, so it reaches the record through this
// function-local static, made on first use and kept for the process.
Jp2ImageRecord& Capture() {
    static Jp2ImageRecord record;
    return record;
}

// The record is shared by every encoding; this keeps two callers from mixing their chunks.
std::mutex& EncodeLock() {
    static std::mutex lock;
    return lock;
}

// With OpenJPEG's JP2 writer the chunks arrive as: the header boxes (flushed when the codestream
// box header is skipped), the codestream (flushed when the writer seeks back to that header),
// the box header (at the end).
OPJ_SIZE_T WriteChunk(void* buffer, OPJ_SIZE_T length, void*) {
    // Chunks are told apart only by their length: 8 bytes is the box header, 77 the header boxes,
    // and any other non-empty chunk is appended to the codestream.
    Jp2ImageRecord& record = Capture();
    if (length == kJp2BoxHeaderLength) {
        std::memcpy(record.boxHeader.data(), buffer, length);
    } else if (length == kJp2HeaderBoxesLength) {
        std::memcpy(record.header.data(), buffer, length);
    } else if (length > 0) {
        // A codestream larger than the capture buffer fails the encoding instead of overrunning.
        if (length > record.codestream.size() - record.codestreamLength) {
            return static_cast<OPJ_SIZE_T>(-1);
        }
        std::memcpy(record.codestream.data() + record.codestreamLength, buffer, length);
        record.codestreamLength += length;
    }
    return length;
}

// Skips and seeks succeed without moving anything: the record is sorted by chunk length, not
// position, so the box header written after the seek back still lands in boxHeader.
OPJ_OFF_T SkipNothing(OPJ_OFF_T count, void*) {
    return count;
}

OPJ_BOOL SeekNothing(OPJ_OFF_T, void*) {
    return OPJ_TRUE;
}

// The stream is only written; any read reports failure.
OPJ_SIZE_T ReadNothing(void*, OPJ_SIZE_T, void*) {
    return static_cast<OPJ_SIZE_T>(-1);
}

// OpenJPEG's defaults, then one rate-allocated layer at ratio 10, no component transform, JP2.
void SetEncoderParameters(opj_cparameters_t& encoder) {
    opj_set_default_encoder_parameters(&encoder);
    encoder.tcp_numlayers = 1;
    encoder.cp_disto_alloc = 1;
    encoder.tcp_rates[0] = 10.0f;
    // One grey component has no colour transform to apply.
    encoder.tcp_mct = 0;
    encoder.cod_format = 1;  // JP2
}

int Encode(const uint8_t* image, int width, int height, uint8_t* out, int* outLength,
           int* encodeTimeMs) {
    // Timing starts before the checks, so the reported time covers allocation and setup as well as
    // the encoding.
    const auto start = std::chrono::steady_clock::now();
    if (image == nullptr || out == nullptr || outLength == nullptr || width <= 0 || height <= 0) {
        return kImageNotBuilt;
    }
    // Both the capacity of the codestream capture and the size the caller's out buffer is assumed
    // to have.
    const size_t imageBytes = static_cast<size_t>(width) * static_cast<size_t>(height);

    Jp2ImageRecord& record = Capture();
    // Each encoding starts with an empty header, box header and codestream length, so nothing from
    // an earlier call is copied out.
    record = Jp2ImageRecord{};
    std::unique_ptr<Jp2EncodeParameters> parameters;
    try {
        record.codestream = PageBlock(imageBytes);
        // PageBlock reports failure by testing false; throwing sends it down the same -4 path as
        // the other allocations.
        if (!record.codestream) throw std::bad_alloc();
        parameters = std::make_unique<Jp2EncodeParameters>();
        parameters->raw.componentParameters.assign(1, RawComponentParameters{});
    } catch (const std::bad_alloc&) {
        // Nothing partial is left in the shared record after a failed allocation.
        record = Jp2ImageRecord{};
        return kOutOfMemory;
    }
    SetEncoderParameters(parameters->encoder);
    parameters->raw.width = width;
    parameters->raw.height = height;

    int result = 0;
    {
        // The block bounds the image, codec and stream handles, so they end on every branch before
        // the record is read.
        const iir::ImageHandle jp2Image(RawBufferToImage(image, *parameters));
        if (!jp2Image) {
            result = kImageNotBuilt;
        } else {
            const iir::CodecHandle codec = iir::QuietCompressor(OPJ_CODEC_JP2);
            if (!codec || !opj_setup_encoder(codec.get(), &parameters->encoder, jp2Image.get())) {
                result = kEncodeFailed;
            } else {
                const iir::StreamHandle stream(CreateMemoryOutputStream(kJp2StreamBufferSize));
                // Stops at the first failing step. The box header only arrives from the end of the
                // writer's work, after the codestream.
                if (!stream || !opj_start_compress(codec.get(), jp2Image.get(), stream.get()) ||
                    !opj_encode(codec.get(), stream.get()) ||
                    !opj_end_compress(codec.get(), stream.get())) {
                    result = kEncodeFailed;
                }
            }
        }
    }

    if (encodeTimeMs != nullptr) {
        *encodeTimeMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - start)
                                             .count());
    }
    // "width x height bytes are enough" for the caller's buffer: a longer file is a failure.
    if (result == 0 &&
        (record.codestreamLength == 0 || record.codestreamLength + kJp2FileOverhead > imageBytes)) {
        // Example: for 320 x 240, a codestream of 76716 bytes plus the 85-byte overhead gives
        // 76801 > 76800, which is -5. An empty codestream also fails.
        result = kEncodeFailed;
    }
    if (result == 0) {
        // The file is bytes 0-76 header boxes, 77-84 box header, then the codestream from byte 85.
        std::memcpy(out, record.header.data(), kJp2HeaderBoxesLength);
        std::memcpy(out + kJp2HeaderBoxesLength, record.boxHeader.data(), kJp2BoxHeaderLength);
        std::memcpy(out + kJp2FileOverhead, record.codestream.data(), record.codestreamLength);
        *outLength = static_cast<int>(record.codestreamLength + kJp2FileOverhead);
    }
    // The capture buffer is dropped on success and on failure alike, so it is not kept between
    // encodings.
    record.codestream = PageBlock();
    return result;
}

}  // namespace

opj_image_t* RawBufferToImage(const uint8_t* image, const Jp2EncodeParameters& parameters) {
    const RawImageParameters& raw = parameters.raw;
    if (image == nullptr || raw.width <= 0 || raw.height <= 0 || raw.components != 1 ||
        raw.componentParameters.empty()) {
        return nullptr;
    }
    const RawComponentParameters& sampling = raw.componentParameters[0];
    opj_image_cmptparm_t component{};
    component.dx = static_cast<OPJ_UINT32>(sampling.dx);
    component.dy = static_cast<OPJ_UINT32>(sampling.dy);
    component.w = static_cast<OPJ_UINT32>(raw.width);
    component.h = static_cast<OPJ_UINT32>(raw.height);
    component.x0 = static_cast<OPJ_UINT32>(parameters.encoder.image_offset_x0);
    component.y0 = static_cast<OPJ_UINT32>(parameters.encoder.image_offset_y0);
    component.prec = static_cast<OPJ_UINT32>(raw.precision);
    component.sgnd = raw.isSigned ? 1 : 0;
    opj_image_t* out = opj_image_create(1, &component, OPJ_CLRSPC_GRAY);
    if (out == nullptr) return nullptr;
    out->x0 = static_cast<OPJ_UINT32>(parameters.encoder.image_offset_x0);
    out->y0 = static_cast<OPJ_UINT32>(parameters.encoder.image_offset_y0);
    // The extent is x0 + (width - 1) * dx + 1. Example: width 640, dx 1 and offset 0 give x1 =
    // 640.
    out->x1 = out->x0 + static_cast<OPJ_UINT32>((raw.width - 1) * sampling.dx + 1);
    out->y1 = out->y0 + static_cast<OPJ_UINT32>((raw.height - 1) * sampling.dy + 1);
    const size_t count = static_cast<size_t>(raw.width) * static_cast<size_t>(raw.height);
    OPJ_INT32* samples = out->comps[0].data;
    // Each byte becomes one 32-bit sample, in row order.
    for (size_t i = 0; i < count; ++i) samples[i] = image[i];
    return out;
}

opj_stream_t* CreateMemoryOutputStream(size_t bufferSize) {
    // OPJ_FALSE makes an output stream. bufferSize sets how much OpenJPEG gathers before calling
    // WriteChunk, so a larger codestream arrives in several chunks, which WriteChunk appends.
    opj_stream_t* stream = opj_stream_create(bufferSize, OPJ_FALSE);
    if (stream == nullptr) return nullptr;
    opj_stream_set_write_function(stream, WriteChunk);
    opj_stream_set_skip_function(stream, SkipNothing);
    opj_stream_set_seek_function(stream, SeekNothing);
    opj_stream_set_read_function(stream, ReadNothing);
    return stream;
}

int EncodeRawImageToJp2(const uint8_t* image, int width, int height, uint8_t* out, int* outLength,
                        int* encodeTimeMs) {
    // The lock covers the whole of Encode: the reset, the compression and the copy out of the
    // shared record.
    std::lock_guard guard(EncodeLock());
    return Encode(image, width, height, out, outLength, encodeTimeMs);
}

}  // namespace quorvel
