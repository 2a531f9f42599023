/*
 * Decodes a JP2 file held in memory through OpenJPEG callbacks over a Source and returns the
 * image's properties with its first component clamped to bytes, or nullopt when any step fails.
 * Read, Skip and Seek share the Source's position, which they keep within [0, size]. The stream is
 * an input stream whose total length is given up front, and all of the library's messages are
 * dropped.
 */
#pragma once
// Test support: decodes a JP2 file held in memory with OpenJPEG's decoder, so tests can check what
// any JP2 reader would make of the bytes.

#include <openjpeg.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace jp2test {

struct DecodedImage {
    int components = 0;
    int width = 0;
    int height = 0;
    int precision = 0;
    bool sgnd = false;
    OPJ_COLOR_SPACE colourSpace = OPJ_CLRSPC_UNKNOWN;
    std::vector<uint8_t> pixels;  // first component, clamped to 0..255
};

namespace detail {

// position never exceeds size: Skip clamps it and Seek refuses offsets beyond it.
struct Source {
    const uint8_t* data;
    size_t size;
    size_t position;
};

inline OPJ_SIZE_T Read(void* buffer, OPJ_SIZE_T count, void* user) {
    auto* s = static_cast<Source*>(user);
    // (OPJ_SIZE_T)-1 marks the end of the data; a read near the end returns only the bytes left.
    if (s->position >= s->size) return static_cast<OPJ_SIZE_T>(-1);
    const size_t n = std::min<size_t>(count, s->size - s->position);
    std::memcpy(buffer, s->data + s->position, n);
    s->position += n;
    return n;
}

inline OPJ_OFF_T Skip(OPJ_OFF_T count, void* user) {
    auto* s = static_cast<Source*>(user);
    const OPJ_OFF_T target = static_cast<OPJ_OFF_T>(s->position) + count;
    if (target < 0) return -1;
    // A skip beyond the end stops at size but still reports the full count.
    s->position = std::min(static_cast<size_t>(target), s->size);
    return count;
}

inline OPJ_BOOL Seek(OPJ_OFF_T offset, void* user) {
    auto* s = static_cast<Source*>(user);
    // Seeking to exactly size is allowed; that is the end of the data.
    if (offset < 0 || static_cast<size_t>(offset) > s->size) return OPJ_FALSE;
    s->position = static_cast<size_t>(offset);
    return OPJ_TRUE;
}

inline void Quiet(const char*, void*) {}

}  // namespace detail

inline std::optional<DecodedImage> DecodeJp2(const uint8_t* data, size_t size) {
    detail::Source source{data, size, 0};
    std::unique_ptr<opj_stream_t, void (*)(opj_stream_t*)> stream(
        opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_TRUE), opj_stream_destroy);
    std::unique_ptr<opj_codec_t, void (*)(opj_codec_t*)> codec(opj_create_decompress(OPJ_CODEC_JP2),
                                                               opj_destroy_codec);
    if (!stream || !codec) return std::nullopt;
    opj_stream_set_read_function(stream.get(), detail::Read);
    opj_stream_set_skip_function(stream.get(), detail::Skip);
    opj_stream_set_seek_function(stream.get(), detail::Seek);
    opj_stream_set_user_data(stream.get(), &source, nullptr);
    // Gives the decoder the total file length.
    opj_stream_set_user_data_length(stream.get(), size);
    opj_set_info_handler(codec.get(), detail::Quiet, nullptr);
    opj_set_warning_handler(codec.get(), detail::Quiet, nullptr);
    opj_set_error_handler(codec.get(), detail::Quiet, nullptr);

    opj_dparameters_t parameters;
    opj_set_default_decoder_parameters(&parameters);
    if (!opj_setup_decoder(codec.get(), &parameters)) return std::nullopt;
    opj_image_t* raw = nullptr;
    if (!opj_read_header(stream.get(), codec.get(), &raw)) return std::nullopt;
    // The image is owned here only after the header read has succeeded.
    std::unique_ptr<opj_image_t, void (*)(opj_image_t*)> image(raw, opj_image_destroy);
    if (!opj_decode(codec.get(), stream.get(), image.get()) ||
        !opj_end_decompress(codec.get(), stream.get())) {
        return std::nullopt;
    }
    DecodedImage out;
    out.components = static_cast<int>(image->numcomps);
    out.colourSpace = image->color_space;
    // With no components, the result keeps zero sizes and no pixels.
    if (image->numcomps == 0) return out;
    const opj_image_comp_t& c = image->comps[0];
    out.width = static_cast<int>(c.w);
    out.height = static_cast<int>(c.h);
    out.precision = static_cast<int>(c.prec);
    out.sgnd = c.sgnd != 0;
    out.pixels.resize(static_cast<size_t>(c.w) * c.h);
    for (size_t i = 0; i < out.pixels.size(); ++i) {
        // Samples outside 0..255 are clamped; for example, -3 becomes 0 and 260 becomes 255.
        out.pixels[i] = static_cast<uint8_t>(std::clamp<OPJ_INT32>(c.data[i], 0, 255));
    }
    return out;
}

}  // namespace jp2test
