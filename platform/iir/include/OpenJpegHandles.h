#pragma once
// Ownership of OpenJPEG's handles, and a message handler that drops the library's messages, for
// every place that encodes JPEG 2000 in memory.

#include <openjpeg.h>

#include <memory>

namespace iir {

struct ImageDeleter {
    void operator()(opj_image_t* image) const { opj_image_destroy(image); }
};
struct CodecDeleter {
    void operator()(opj_codec_t* codec) const { opj_destroy_codec(codec); }
};
struct StreamDeleter {
    void operator()(opj_stream_t* stream) const { opj_stream_destroy(stream); }
};

using ImageHandle = std::unique_ptr<opj_image_t, ImageDeleter>;
using CodecHandle = std::unique_ptr<opj_codec_t, CodecDeleter>;
using StreamHandle = std::unique_ptr<opj_stream_t, StreamDeleter>;

inline void Quiet(const char*, void*) {}

// A compressor whose information, warning and error messages go nowhere; null when OpenJPEG
// cannot make one.
inline CodecHandle QuietCompressor(OPJ_CODEC_FORMAT format) {
    CodecHandle codec(opj_create_compress(format));
    if (codec) {
        opj_set_info_handler(codec.get(), Quiet, nullptr);
        opj_set_warning_handler(codec.get(), Quiet, nullptr);
        opj_set_error_handler(codec.get(), Quiet, nullptr);
    }
    return codec;
}

}  // namespace iir
