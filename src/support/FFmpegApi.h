// Run-time binding of the FFmpeg libraries. The library does not link FFmpeg: every
// function it calls is resolved by name into one of five process-wide tables, built on
// first use. A library or export that cannot be bound throws an AVException pointer,
// which the catcher owns (and deletes).
//
// The entries of each table are listed once, in the X-macros below: adding a function is
// a one-line change.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
#include <libavutil/samplefmt.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libswscale/swscale.h>
}

#include "binding/DynamicLibrary.h"
#include "vandrel/AVException.h"

#define VANDREL_AVFORMAT_FUNCTIONS(X) \
  X(avformat_open_input)              \
  X(avformat_find_stream_info)        \
  X(av_dump_format)                   \
  X(av_read_frame)                    \
  X(avformat_seek_file)               \
  X(avformat_close_input)             \
  X(avformat_alloc_output_context2)   \
  X(avformat_new_stream)              \
  X(av_codec_get_tag)                 \
  X(avformat_write_header)            \
  X(av_write_frame)                   \
  X(av_interleaved_write_frame)       \
  X(avformat_query_codec)             \
  X(av_guess_format)                  \
  X(av_write_trailer)                 \
  X(avformat_free_context)            \
  X(avformat_alloc_context)           \
  X(avio_flush)                       \
  X(avio_open2)                       \
  X(avio_alloc_context)               \
  X(avio_context_free)                \
  X(avio_closep)                      \
  X(avio_seek)                        \
  X(avio_size)                        \
  X(av_find_best_stream)              \
  X(av_stream_get_side_data)          \
  X(av_stream_new_side_data)

#define VANDREL_AVCODEC_FUNCTIONS(X)  \
  X(avcodec_find_decoder)             \
  X(avcodec_alloc_context3)           \
  X(avcodec_free_context)             \
  X(avcodec_parameters_to_context)    \
  X(avcodec_parameters_from_context)  \
  X(avcodec_open2)                    \
  X(avcodec_send_packet)              \
  X(avcodec_receive_frame)            \
  X(avcodec_flush_buffers)            \
  X(av_packet_alloc)                  \
  X(av_packet_free)                   \
  X(av_packet_unref)                  \
  X(av_packet_ref)                    \
  X(av_packet_get_side_data)          \
  X(av_grow_packet)                   \
  X(av_packet_rescale_ts)             \
  X(avcodec_parameters_copy)          \
  X(avcodec_find_encoder)             \
  X(avcodec_send_frame)               \
  X(avcodec_receive_packet)           \
  X(avcodec_get_name)                 \
  X(avcodec_descriptor_get_by_name)  \
  X(avcodec_get_class)

#define VANDREL_AVUTIL_FUNCTIONS(X)   \
  X(av_rescale_q)                     \
  X(av_malloc)                        \
  X(av_mallocz)                       \
  X(av_free)                          \
  X(av_strdup)                        \
  X(av_frame_alloc)                   \
  X(av_frame_free)                    \
  X(av_frame_unref)                   \
  X(av_frame_move_ref)                \
  X(av_image_get_buffer_size)         \
  X(av_image_fill_arrays)             \
  X(av_image_copy_plane)              \
  X(av_pix_fmt_desc_get)              \
  X(av_strerror)                      \
  X(av_log_set_callback)              \
  X(av_log_default_callback)          \
  X(av_dict_get)                      \
  X(av_dict_set)                      \
  X(av_dict_copy)                     \
  X(av_dict_free)                     \
  X(av_frame_get_buffer)              \
  X(av_channel_layout_copy)           \
  X(av_channel_layout_default)        \
  X(av_channel_layout_compare)        \
  X(av_channel_layout_uninit)         \
  X(av_audio_fifo_alloc)              \
  X(av_audio_fifo_free)               \
  X(av_audio_fifo_write)              \
  X(av_audio_fifo_read)               \
  X(av_audio_fifo_drain)              \
  X(av_audio_fifo_size)               \
  X(av_channel_layout_describe)       \
  X(av_get_sample_fmt_name)           \
  X(av_samples_set_silence)

#define VANDREL_SWSCALE_FUNCTIONS(X)  \
  X(sws_getCachedContext)             \
  X(sws_freeContext)                  \
  X(sws_isSupportedInput)             \
  X(sws_scale)

#define VANDREL_AVFILTER_FUNCTIONS(X)  \
  X(avfilter_get_by_name)             \
  X(avfilter_graph_alloc)             \
  X(avfilter_graph_create_filter)     \
  X(avfilter_link)                    \
  X(avfilter_graph_config)            \
  X(avfilter_graph_free)              \
  X(av_buffersrc_add_frame_flags)     \
  X(av_buffersink_get_frame)          \
  X(av_buffersink_set_frame_size)

#define VANDREL_STRINGIFY_(x) #x
#define VANDREL_STRINGIFY(x) VANDREL_STRINGIFY_(x)

inline constexpr const char kAVFormatLibrary[] =
    "libavformat.so." VANDREL_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR);
inline constexpr const char kAVCodecLibrary[] =
    "libavcodec.so." VANDREL_STRINGIFY(LIBAVCODEC_VERSION_MAJOR);
inline constexpr const char kAVUtilLibrary[] =
    "libavutil.so." VANDREL_STRINGIFY(LIBAVUTIL_VERSION_MAJOR);
inline constexpr const char kSwScaleLibrary[] =
    "libswscale.so." VANDREL_STRINGIFY(LIBSWSCALE_VERSION_MAJOR);
inline constexpr const char kAVFilterLibrary[] =
    "libavfilter.so." VANDREL_STRINGIFY(LIBAVFILTER_VERSION_MAJOR);

// The untyped part of a bound entry: its own reference on the library and the address.
class DynamicFunctionBase {
 public:
  DynamicFunctionBase(const DynamicFunctionBase&) = delete;
  DynamicFunctionBase& operator=(const DynamicFunctionBase&) = delete;

 protected:
  // Loads `library` and resolves `name` in it, or throws an AVException pointer.
  DynamicFunctionBase(const char* library, const char* name);
  void* address_ = nullptr;

 private:
  DynamicLibrary module_;
};

template <class Function>
class DynamicFunction;

// One bound export, callable with FFmpeg's own prototype.
template <class Result, class... Args>
class DynamicFunction<Result (*)(Args...)> : public DynamicFunctionBase {
 public:
  DynamicFunction(const char* library, const char* name) : DynamicFunctionBase(library, name) {}
  Result operator()(Args... args) const {
    return reinterpret_cast<Result (*)(Args...)>(address_)(args...);
  }
};

#define VANDREL_TABLE_ENTRY(name) DynamicFunction<decltype(&::name)> name;
#define VANDREL_TABLE_INIT(name) , name(library, #name)

// Declares a table type whose members bind the functions of LIST from LIBRARY, in order.
// If one entry fails, the ones already bound are destroyed in reverse order, each giving
// its library reference back, and the exception passes on.
#define VANDREL_DECLARE_API_TABLE(Type, LIST, LIBRARY)                         \
  struct Type {                                                                \
    explicit Type(const char* library = LIBRARY)                               \
        : libraryFile(library) LIST(VANDREL_TABLE_INIT) {}                     \
    Type(const Type&) = delete;                                                \
    Type& operator=(const Type&) = delete;                                     \
    const char* libraryFile;                                                   \
    LIST(VANDREL_TABLE_ENTRY)                                                  \
  };

// FFmpeg marks some functions warn_unused_result or malloc; those attributes do not travel
// with the pointer type, which is what the entries keep.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
VANDREL_DECLARE_API_TABLE(AVFormatApi, VANDREL_AVFORMAT_FUNCTIONS, kAVFormatLibrary)
VANDREL_DECLARE_API_TABLE(AVCodecApi, VANDREL_AVCODEC_FUNCTIONS, kAVCodecLibrary)
VANDREL_DECLARE_API_TABLE(AVUtilApi, VANDREL_AVUTIL_FUNCTIONS, kAVUtilLibrary)
VANDREL_DECLARE_API_TABLE(SwScaleApi, VANDREL_SWSCALE_FUNCTIONS, kSwScaleLibrary)
VANDREL_DECLARE_API_TABLE(AVFilterApi, VANDREL_AVFILTER_FUNCTIONS, kAVFilterLibrary)
#pragma GCC diagnostic pop

// The process-wide table of type Table, built on the first call. Concurrent first calls
// build it once; a build that throws leaves it unbuilt, and the next call starts again
// from the first entry. Built tables live until the library is unloaded.
template <class Table>
const Table& ProcessWideTable() {
  static const Table table;
  return table;
}

const AVFormatApi& GetAVFormatApi();
const AVCodecApi& GetAVCodecApi();
const AVUtilApi& GetAVUtilApi();
const SwScaleApi& GetSwScaleApi();
// Bound only by jobs that encode audio.
const AVFilterApi& GetAVFilterApi();

// Makes sure the formats are ready to use, once per process. FFmpeg registers its formats
// itself; this builds the format table exactly once, so that a process without FFmpeg
// fails here, at the first object that needs it.
void EnsureFFmpegRegistered();
