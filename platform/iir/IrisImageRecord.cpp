/*
 * Packs an 8-bit grey image and a 140-byte little-endian input header into a big-endian record
 * whose image is a lossy JP2 file, keeping the whole record within the caller's target length.
 * iirPack only turns exceptions into codes. Pack first validates through CheckArguments and sets
 * aside the header overhead. It then calls EncodeJp2 again and again, raising the compression
 * ratio until the JP2 fits the rest of the budget. EncodeJp2 writes through OpenJPEG stream
 * callbacks into a MemoryFile, which those callbacks grow and reposition. Nothing reaches out
 * until an encoding fits; then WriteHeaders fills the headers and the file is copied in behind
 * them.
 */
#include "IrisImageRecord.h"

#include <openjpeg.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "OpenJpegHandles.h"

namespace {

// Below this a JP2 file of any useful image cannot be made (boxes, main header, packets).
constexpr size_t kSmallestImageBudget = 256;
// The encoder's rate control aims near its target but may overshoot; each retry asks for less.
constexpr int kEncodeAttempts = 8;

// Reads the input header's little-endian fields; the caller keeps p and p + 1 inside the 140
// bytes.
uint16_t ReadLe16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// Keeps only the low 16 bits of value, high byte first: 0x4321 becomes 0x43, 0x21.
void PutBe16(uint8_t* p, uint32_t value) {
    p[0] = static_cast<uint8_t>(value >> 8);
    p[1] = static_cast<uint8_t>(value);
}

void PutBe32(uint8_t* p, uint32_t value) {
    p[0] = static_cast<uint8_t>(value >> 24);
    p[1] = static_cast<uint8_t>(value >> 16);
    p[2] = static_cast<uint8_t>(value >> 8);
    p[3] = static_cast<uint8_t>(value);
}

// A JP2 file growing in memory. The JP2 writer skips the codestream box header and seeks back to
// fill it in, so the stream keeps a position of its own.
struct MemoryFile {
    // Can be shorter than bytes after a seek back; a write there overwrites in place.
    std::vector<uint8_t> bytes;
    size_t position = 0;
};

// A write past the end grows the vector first. The allocation failure is caught here so that no
// exception passes through OpenJPEG's C code, and (OPJ_SIZE_T)-1 is the stream's failure value.
OPJ_SIZE_T WriteToMemory(void* buffer, OPJ_SIZE_T count, void* user) {
    auto* file = static_cast<MemoryFile*>(user);
    try {
        if (file->position + count > file->bytes.size()) file->bytes.resize(file->position + count);
    } catch (...) {
        return static_cast<OPJ_SIZE_T>(-1);
    }
    std::memcpy(file->bytes.data() + file->position, buffer, count);
    file->position += count;
    return count;
}

// A skip past the end does not grow the vector; the next write resizes it, zero-filling the gap.
// For example, position 10 and a skip of 8 give 18, and bytes 10..17 stay zero until a seek back
// fills them.
OPJ_OFF_T SkipInMemory(OPJ_OFF_T count, void* user) {
    auto* file = static_cast<MemoryFile*>(user);
    const OPJ_OFF_T target = static_cast<OPJ_OFF_T>(file->position) + count;
    if (target < 0) return -1;
    file->position = static_cast<size_t>(target);
    return count;
}

// Only the position moves, with no check against the size, because a later write resizes the
// vector as needed.
OPJ_BOOL SeekInMemory(OPJ_OFF_T offset, void* user) {
    if (offset < 0) return OPJ_FALSE;
    static_cast<MemoryFile*>(user)->position = static_cast<size_t>(offset);
    return OPJ_TRUE;
}

// One lossy JP2 encoding of a grey image at the given compression ratio into file.
int EncodeJp2(const uint8_t* pixels, int width, int height, float ratio, MemoryFile& file) {
    // One quality layer whose tcp_rates entry is the compression ratio under distortion
    // allocation, the irreversible (lossy) wavelet, and no component transform for the single grey
    // component.
    opj_cparameters_t parameters;
    opj_set_default_encoder_parameters(&parameters);
    parameters.tcp_numlayers = 1;
    parameters.tcp_rates[0] = ratio;
    parameters.cp_disto_alloc = 1;
    parameters.irreversible = 1;
    parameters.tcp_mct = 0;

    // One unsigned 8-bit component at full resolution in both directions.
    opj_image_cmptparm_t component{};
    component.dx = 1;
    component.dy = 1;
    component.w = static_cast<OPJ_UINT32>(width);
    component.h = static_cast<OPJ_UINT32>(height);
    component.prec = 8;
    component.sgnd = 0;
    // The handle destroys the image on every return below.
    iir::ImageHandle image(opj_image_create(1, &component, OPJ_CLRSPC_GRAY));
    if (!image) return IIR_ERR_MEMORY;
    image->x0 = 0;
    image->y0 = 0;
    image->x1 = static_cast<OPJ_UINT32>(width);
    image->y1 = static_cast<OPJ_UINT32>(height);
    // Cannot overflow: CheckArguments keeps both sides at or below 0xFFFF.
    const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
    OPJ_INT32* samples = image->comps[0].data;
    // Widens each byte to a 32-bit sample in row order.
    for (size_t i = 0; i < count; ++i) samples[i] = pixels[i];

    // The stream, codec and image handles are destroyed in reverse order when the function
    // returns, whatever the path.
    const iir::CodecHandle codec = iir::QuietCompressor(OPJ_CODEC_JP2);
    if (!codec) return IIR_ERR_ENCODE;
    if (!opj_setup_encoder(codec.get(), &parameters, image.get())) return IIR_ERR_ENCODE;

    // OPJ_FALSE makes this an output stream.
    iir::StreamHandle stream(opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_FALSE));
    if (!stream) return IIR_ERR_MEMORY;
    opj_stream_set_write_function(stream.get(), WriteToMemory);
    opj_stream_set_skip_function(stream.get(), SkipInMemory);
    opj_stream_set_seek_function(stream.get(), SeekInMemory);
    // Registers no free function, because the caller owns file and it outlives the stream.
    opj_stream_set_user_data(stream.get(), &file, nullptr);

    // Clears the previous attempt's bytes so that a retry measures only its own output.
    file.bytes.clear();
    file.position = 0;
    if (!opj_start_compress(codec.get(), image.get(), stream.get()) ||
        !opj_encode(codec.get(), stream.get()) || !opj_end_compress(codec.get(), stream.get())) {
        return IIR_ERR_ENCODE;
    }
    // An encoding that produced no bytes counts as an encoder failure.
    return file.bytes.empty() ? IIR_ERR_ENCODE : IIR_SUCCESS;
}

// Types 1, 2, 3 and 7 are accepted; any other value, such as 5, is refused.
bool KnownImageType(uint8_t type) {
    return type == 1 || type == 2 || type == 3 || type == 7;
}

// The order of the checks fixes which code comes back: argument errors first, then header errors,
// then compression errors. A null pointer is therefore reported before any header byte is read.
int CheckArguments(const uint8_t* eyeImage, int32_t width, int32_t height, int32_t bitDepth,
                   int32_t imageSize, const uint8_t* header, const char* compression,
                   int32_t targetLength, const uint8_t* out) {
    if (eyeImage == nullptr || header == nullptr || compression == nullptr || out == nullptr) {
        return IIR_ERR_ARGUMENT;
    }
    // 16-bit sizes in the record.
    if (width <= 0 || height <= 0 || width > 0xFFFF || height > 0xFFFF || bitDepth != 8 ||
        targetLength <= 0) {
        return IIR_ERR_ARGUMENT;
    }
    // The multiplication is done in 64 bits, because 65535 * 65535 overflows int32_t.
    if (static_cast<int64_t>(width) * height != imageSize) return IIR_ERR_ARGUMENT;
    // Compares four bytes, so the NUL after "IIR" is required. header[33] above 1 means more
    // quality blocks than the record layout allows.
    if (std::memcmp(header, "IIR", 4) != 0 || !KnownImageType(header[43]) || header[33] > 1 ||
        ReadLe16(header + 48) != width || ReadLe16(header + 50) != height ||
        header[52] != bitDepth) {
        return IIR_ERR_HEADER;
    }
    // The format is checked as a 16-bit little-endian value at bytes 44..45, not just byte 44.
    if (std::strcmp(compression, "jp2") != 0 ||
        ReadLe16(header + 44) != IIR_IMAGE_FORMAT_JPEG2000) {
        return IIR_ERR_COMPRESSION;
    }
    return IIR_SUCCESS;
}

// Gives 16 + 52 + 5 = 73 bytes with a quality block, or 68 without one.
size_t RecordOverhead(const uint8_t* header) {
    return IIR_GENERAL_HEADER_LENGTH + IIR_REPRESENTATION_HEADER_LENGTH +
           IIR_QUALITY_BLOCK_LENGTH * static_cast<size_t>(header[33]);
}

// The two headers of the record, for an image of imageLength bytes.
void WriteHeaders(const uint8_t* in, uint32_t imageLength, uint8_t* out) {
    // The representation length covers its header, the quality block and the image. With one block
    // and a 3000-byte image it is 57 + 3000 = 3057, and the record length is 3073.
    const size_t qualityBlocks = in[33];
    const uint32_t representationLength =
        static_cast<uint32_t>(RecordOverhead(in) - IIR_GENERAL_HEADER_LENGTH + imageLength);
    // Two literals, so that the NUL after "IIR" ends neither; the eight bytes are "IIR", NUL,
    // "020", NUL.
    std::memcpy(out,
                "IIR\0"
                "020\0",
                8);
    PutBe32(out + 8, IIR_GENERAL_HEADER_LENGTH + representationLength);
    PutBe16(out + 12, 1);  // one representation
    // Certification flag and number of eyes represented, copied from bytes 16 and 17.
    out[14] = in[16];
    out[15] = in[17];

    uint8_t* r = out + IIR_GENERAL_HEADER_LENGTH;
    PutBe32(r, representationLength);
    PutBe16(r + 4, ReadLe16(in + 24));   // year
    std::memcpy(r + 6, in + 26, 5);      // month, day, hour, minute, second
    PutBe16(r + 11, ReadLe16(in + 31));  // millisecond
    // Device technology, then vendor ID and device type ID converted to big-endian.
    r[13] = in[18];
    PutBe16(r + 14, ReadLe16(in + 12));
    PutBe16(r + 16, ReadLe16(in + 14));
    r[18] = static_cast<uint8_t>(qualityBlocks);
    // The quality block is copied only when present; with none, o starts right after the block
    // count.
    if (qualityBlocks == 1) {
        r[19] = in[34];
        PutBe16(r + 20, ReadLe16(in + 35));
        PutBe16(r + 22, ReadLe16(in + 37));
    }
    // o points at the fields that follow the quality block, so every offset below shifts by 5 when
    // there is one block.
    uint8_t* o = r + 19 + IIR_QUALITY_BLOCK_LENGTH * qualityBlocks;
    PutBe16(o, ReadLe16(in + 40));
    o[2] = in[42];
    o[3] = in[43];
    // Narrowed to one byte; format 10 fits.
    o[4] = static_cast<uint8_t>(ReadLe16(in + 44));
    o[5] = in[46];
    PutBe16(o + 6, ReadLe16(in + 48));
    PutBe16(o + 8, ReadLe16(in + 50));
    o[10] = in[52];
    PutBe16(o + 11, ReadLe16(in + 54));
    // The eight little-endian 16-bit fields at input bytes 56..71, in their input order.
    for (int field = 0; field < 8; ++field) {  // roll angle and uncertainty, centre, diameters
        PutBe16(o + 13 + 2 * field, ReadLe16(in + 56 + 2 * field));
    }
    // Image length in the last four bytes of the 52-byte representation header (19 + 29 + 4 = 52).
    PutBe32(o + 29, imageLength);
}

int Pack(const uint8_t* eyeImage, int32_t width, int32_t height, int32_t bitDepth,
         int32_t imageSize, const uint8_t* header, const char* compression, int32_t targetLength,
         uint8_t* out, int32_t* packedLength) {
    // Zeroed first so that every later failure leaves *packedLength at 0.
    if (packedLength == nullptr) return IIR_ERR_ARGUMENT;
    *packedLength = 0;
    const int checked = CheckArguments(eyeImage, width, height, bitDepth, imageSize, header,
                                       compression, targetLength, out);
    if (checked != IIR_SUCCESS) return checked;

    const size_t target = static_cast<size_t>(targetLength);
    const size_t overhead = RecordOverhead(header);
    // With one quality block the target must be at least 73 + 256 = 329; anything smaller is
    // refused before encoding.
    if (target < overhead + kSmallestImageBudget) return IIR_ERR_TOO_LARGE;
    const size_t budget = target - overhead;

    MemoryFile file;
    // Starts from the ratio that would fill the budget exactly, never below 1. For a 76800-byte
    // image and a target of 3500: 76800 / 3427 ≈ 22.41.
    float ratio = std::max(1.0f, static_cast<float>(imageSize) / static_cast<float>(budget));
    bool fits = false;
    for (int attempt = 0; attempt < kEncodeAttempts && !fits; ++attempt) {
        const int encoded = EncodeJp2(eyeImage, width, height, ratio, file);
        if (encoded != IIR_SUCCESS) return encoded;
        fits = file.bytes.size() <= budget;
        if (!fits) {
            // Scales the ratio by the overshoot plus 5%. A 3600-byte file against 3427 gives about
            // 1.05 * 1.0505 ≈ 1.103, so 22.41 becomes about 24.72.
            ratio *= 1.05f * static_cast<float>(file.bytes.size()) / static_cast<float>(budget);
        }
    }
    // After kEncodeAttempts encodings with none fitting, out has not been written at all.
    if (!fits) return IIR_ERR_TOO_LARGE;

    // Reached only when overhead plus file fits in target, so no byte lands at or past
    // targetLength.
    WriteHeaders(header, static_cast<uint32_t>(file.bytes.size()), out);
    std::memcpy(out + overhead, file.bytes.data(), file.bytes.size());
    *packedLength = static_cast<int32_t>(overhead + file.bytes.size());
    return IIR_SUCCESS;
}

}  // namespace

// C entry point. bad_alloc becomes IIR_ERR_MEMORY and any other exception IIR_ERR_ENCODE, so none
// crosses the C interface.
extern "C" int32_t iirPack(const uint8_t* eyeImage, int32_t width, int32_t height, int32_t bitDepth,
                           int32_t imageSize, const uint8_t* header, const char* compression,
                           int32_t targetLength, uint8_t* out, int32_t* packedLength) {
    try {
        return Pack(eyeImage, width, height, bitDepth, imageSize, header, compression, targetLength,
                    out, packedLength);
    } catch (const std::bad_alloc&) {
        return IIR_ERR_MEMORY;
    } catch (...) {
        return IIR_ERR_ENCODE;
    }
}
