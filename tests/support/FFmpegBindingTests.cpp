// Run-time binding: the table mechanism against stand-in libraries that this build makes,
// and the real FFmpeg tables against the system's FFmpeg.
#include "StandinApi.h"
#include "common/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace {

namespace fs = std::filesystem;
using testing_support::ScratchDir;

// The file each process-wide test table is bound from; a test changes it between requests.
std::string rebindPath;
// Both paths are read when a table is built, not where its type is declared, so a test must assign
// its path before it asks for the table.
std::string missingPath;

// Each type has its own process-wide table, so a table that one test has bound cannot satisfy the
// request of another. LocalApi has no default library: it is constructed directly, with the path
// as argument.
VANDREL_DECLARE_API_TABLE(EarlierApi, STANDIN_FUNCTIONS, STANDIN_FULL_PATH)
VANDREL_DECLARE_API_TABLE(RebindApi, STANDIN_FUNCTIONS, rebindPath.c_str())
VANDREL_DECLARE_API_TABLE(MissingApi, STANDIN_FUNCTIONS, missingPath.c_str())
VANDREL_DECLARE_API_TABLE(PartialByNameApi, STANDIN_FUNCTIONS, "libstandin_partial.so")
VANDREL_DECLARE_API_TABLE(LocalApi, STANDIN_FUNCTIONS, nullptr)

// Runs `request`, which must throw an AVException pointer, and hands over the exception.
template <class Request>
std::unique_ptr<AVException> Failure(Request request) {
  // The exception is thrown as a pointer, so whoever catches it owns it; the unique_ptr deletes it
  // when the test is done. If nothing is thrown the result is null, which is why callers assert on
  // it before they read the record. Exceptions of other types pass through.
  try {
    request();
  } catch (AVException* failure) {
    return std::unique_ptr<AVException>(failure);
  }
  return nullptr;
}

// A private copy of a stand-in, so that no other test holds it loaded.
std::string CopyOf(const char* library, const ScratchDir& dir, const std::string& name) {
  // copy_file throws when the target exists, so each name can be used once per scratch directory.
  const std::string target = dir.File(name);
  fs::copy_file(library, target);
  return target;
}

TEST(FFmpegBindingTest, MissingExportNamesTheExportAndTheLibraryItWasSearchedIn) {
  // Loaded by bare file name through the search path, as the FFmpeg tables are.
  auto failure = Failure([] { ProcessWideTable<PartialByNameApi>(); });
  ASSERT_NE(failure, nullptr);
  EXPECT_STREQ(failure->functionName, "standin_f2");
  // The path is empty when no library could be loaded, and fs::equivalent throws for a path that
  // does not exist, so the test stops here first. Equivalence is asked, not equal text, because
  // the request gave only a bare name and the loader may spell the path it found differently.
  ASSERT_NE(failure->modulePath[0], '\0');
  EXPECT_TRUE(fs::equivalent(failure->modulePath, STANDIN_PARTIAL_PATH)) << failure->modulePath;
  // The two entries bound before the failure and the failing one gave their references back.
  EXPECT_FALSE(standin::IsLoaded(STANDIN_PARTIAL_PATH));
}

TEST(FFmpegBindingTest, FailedTableIsBoundAgainFromItsFirstEntryAndEarlierTablesStay) {
  ScratchDir dir;
  const std::string partial = CopyOf(STANDIN_PARTIAL_PATH, dir, "libpartial.so");
  const std::string full = CopyOf(STANDIN_FULL_PATH, dir, "libfull.so");
  // Bound before any failure, so that its address and results can be compared after the failed
  // builds below.
  const EarlierApi& earlier = ProcessWideTable<EarlierApi>();

  rebindPath = partial;
  // The second attempt shows that a failure is not remembered: the build starts over, fails at the
  // same entry and again leaves the library unloaded.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto failure = Failure([] { ProcessWideTable<RebindApi>(); });
    ASSERT_NE(failure, nullptr);
    EXPECT_STREQ(failure->functionName, "standin_f2");
    EXPECT_EQ(fs::path(failure->modulePath), fs::path(partial));
    EXPECT_FALSE(standin::IsLoaded(partial)) << "a failed build kept a library reference";
  }

  // The library has become complete: every entry comes from it, the first ones included.
  rebindPath = full;
  const RebindApi& rebound = ProcessWideTable<RebindApi>();
  EXPECT_EQ(rebound.standin_f0(1), 1 + standin::kFullOffset);
  EXPECT_EQ(rebound.standin_f1(1), 1 + standin::kFullOffset + 1);
  EXPECT_EQ(rebound.standin_f2(1), 1 + standin::kFullOffset + 2);

  EXPECT_EQ(&ProcessWideTable<EarlierApi>(), &earlier);
  EXPECT_EQ(earlier.standin_f2(0), standin::kFullOffset + 2);

  // A later request reuses the table: with nothing loadable behind the name it still works.
  rebindPath = dir.File("gone.so");
  // The same address proves that no second table was built; a new build would have thrown, since
  // no file was created under this name.
  EXPECT_EQ(&ProcessWideTable<RebindApi>(), &rebound);
  EXPECT_EQ(rebound.standin_f0(2), 2 + standin::kFullOffset);
}

// With no library loaded, the first entry of STANDIN_FUNCTIONS already fails, and there is no
// module whose path could be reported. The second round checks that the failed request can be
// repeated with the same result.
TEST(FFmpegBindingTest, MissingLibraryNamesTheFirstEntry) {
  ScratchDir dir;
  missingPath = dir.File("libabsent.so");
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto failure = Failure([] { ProcessWideTable<MissingApi>(); });
    ASSERT_NE(failure, nullptr);
    EXPECT_STREQ(failure->functionName, "standin_f0");
    EXPECT_STREQ(failure->modulePath, "");
  }
}

TEST(FFmpegBindingTest, EveryEntryHoldsOneReferenceOfItsOwn) {
  ScratchDir dir;
  const std::string path = CopyOf(STANDIN_FULL_PATH, dir, "libown.so");
  // The optionals let the test end each entry at a moment of its choosing. After the first reset
  // only the second entry's reference can keep the copy loaded, so a reference shared by both
  // would show up here.
  std::optional<DynamicFunction<decltype(&standin_f0)>> first;
  std::optional<DynamicFunction<decltype(&standin_f1)>> second;
  first.emplace(path.c_str(), "standin_f0");
  second.emplace(path.c_str(), "standin_f1");
  EXPECT_EQ((*first)(5), 5 + standin::kFullOffset);
  EXPECT_EQ((*second)(-5), -5 + standin::kFullOffset + 1);
  first.reset();
  EXPECT_TRUE(standin::IsLoaded(path)) << "the second entry's reference was given back";
  second.reset();
  EXPECT_FALSE(standin::IsLoaded(path));
}

TEST(FFmpegBindingTest, DestroyedTableGivesEveryReferenceBack) {
  ScratchDir dir;
  // The private copy matters: EarlierApi may hold the file at STANDIN_FULL_PATH for the rest of
  // the process, and then the last check could not succeed.
  const std::string path = CopyOf(STANDIN_FULL_PATH, dir, "liblocal.so");
  {
    const LocalApi table(path.c_str());
    EXPECT_TRUE(standin::IsLoaded(path));
    EXPECT_EQ(table.standin_f2(0), standin::kFullOffset + 2);
  }
  EXPECT_FALSE(standin::IsLoaded(path));
}

TEST(FFmpegBindingTest, ExportNameIsCutToFitTheRecord) {
  // The name has to be longer than the functionName array. A length of exactly sizeof - 1 then
  // shows that the array was filled and still ends in a null, and the comparison shows that the
  // beginning of the name was kept. The library itself loads, so its path is reported.
  const std::string name(300, 'x');
  auto failure = Failure([&] { DynamicFunction<int (*)(int)> entry(STANDIN_FULL_PATH, name.c_str()); });
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(std::strlen(failure->functionName), sizeof failure->functionName - 1);
  EXPECT_EQ(name.compare(0, std::strlen(failure->functionName), failure->functionName), 0);
  EXPECT_TRUE(fs::equivalent(failure->modulePath, STANDIN_FULL_PATH));
}

TEST(FFmpegBindingTest, RealFFmpegTablesBindAndCallThrough) {
  EXPECT_NO_THROW(EnsureFFmpegRegistered());
  // Registering again must do no harm, as any number of callers may ask for it.
  EXPECT_NO_THROW(EnsureFFmpegRegistered());
  const AVFormatApi& format = GetAVFormatApi();
  EXPECT_EQ(&GetAVFormatApi(), &format);
  const AVCodecApi& codec = GetAVCodecApi();
  const AVUtilApi& util = GetAVUtilApi();
  const SwScaleApi& scale = GetSwScaleApi();

  // 1000 ticks of 1/1000 s are one second, which is 90000 ticks of 1/90000 s.
  EXPECT_EQ(util.av_rescale_q(1000, AVRational{1, 1000}, AVRational{1, 90000}), 90000);
  EXPECT_NE(codec.avcodec_find_decoder(AV_CODEC_ID_H264), nullptr);
  // With a null context to reuse, the call allocates a new one, which the test has to free.
  SwsContext* context = scale.sws_getCachedContext(nullptr, 32, 32, AV_PIX_FMT_YUV420P, 16, 16,
                                                   AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr,
                                                   nullptr, nullptr);
  EXPECT_NE(context, nullptr);
  scale.sws_freeContext(context);

  const AVFilterApi& filter = GetAVFilterApi();
  AVFilterGraph* graph = filter.avfilter_graph_alloc();
  ASSERT_NE(graph, nullptr);
  AVFilterContext* source = nullptr;
  // The source needs its audio format here, because configuring the graph negotiates formats from
  // it along the link to the sink.
  EXPECT_EQ(filter.avfilter_graph_create_filter(
                &source, filter.avfilter_get_by_name("abuffer"), "in",
                "time_base=1/44100:sample_rate=44100:sample_fmt=s16:channel_layout=stereo",
                nullptr, graph),
            0);
  AVFilterContext* sink = nullptr;
  EXPECT_EQ(filter.avfilter_graph_create_filter(&sink, filter.avfilter_get_by_name("abuffersink"),
                                                "out", nullptr, nullptr, graph),
            0);
  EXPECT_EQ(filter.avfilter_link(source, 0, sink, 0), 0);
  // Configuring comes after linking, since it fails for a graph with unconnected pads.
  EXPECT_EQ(filter.avfilter_graph_config(graph, nullptr), 0);
  // Freeing the graph also frees the source and sink in it and sets the pointer to null, so
  // neither filter is freed separately.
  filter.avfilter_graph_free(&graph);
  EXPECT_EQ(graph, nullptr);
}

// Turns a function list into quoted names with commas, ready as an array initializer; element 0 is
// then the entry that its table binds first.
#define STANDIN_NAME_OF(name) #name,

// What a process without FFmpeg sees: each real table, asked to bind from a file that is
// not there, names its own first entry.
TEST(FFmpegBindingTest, RealTableWithoutItsLibraryNamesItsFirstEntry) {
  ScratchDir dir;
  const char* formatNames[] = {VANDREL_AVFORMAT_FUNCTIONS(STANDIN_NAME_OF)};
  const char* codecNames[] = {VANDREL_AVCODEC_FUNCTIONS(STANDIN_NAME_OF)};
  const char* utilNames[] = {VANDREL_AVUTIL_FUNCTIONS(STANDIN_NAME_OF)};
  const char* scaleNames[] = {VANDREL_SWSCALE_FUNCTIONS(STANDIN_NAME_OF)};
  const char* filterNames[] = {VANDREL_AVFILTER_FUNCTIONS(STANDIN_NAME_OF)};
  // One absent file serves all five tables, as nothing is loaded and its name plays no part in the
  // result.
  const std::string absent = dir.File(kAVFormatLibrary);
  // The tables are constructed directly with a path, so the process-wide ones that other tests may
  // have bound are not involved.
  const std::pair<std::unique_ptr<AVException>, const char*> results[] = {
      {Failure([&] { AVFormatApi table(absent.c_str()); }), formatNames[0]},
      {Failure([&] { AVCodecApi table(absent.c_str()); }), codecNames[0]},
      {Failure([&] { AVUtilApi table(absent.c_str()); }), utilNames[0]},
      {Failure([&] { SwScaleApi table(absent.c_str()); }), scaleNames[0]},
      {Failure([&] { AVFilterApi table(absent.c_str()); }), filterNames[0]},
  };
  for (const auto& [failure, first] : results) {
    ASSERT_NE(failure, nullptr) << first;
    EXPECT_STREQ(failure->functionName, first);
    EXPECT_STREQ(failure->modulePath, "");
  }
}

TEST(FFmpegBindingTest, RealLibraryLackingAnExportNamesItsPath) {
  // Gone from FFmpeg 5: the library loads, the export is missing.
  auto failure = Failure([] { DynamicFunction<int (*)()> entry(kAVCodecLibrary, "avpicture_layout"); });
  ASSERT_NE(failure, nullptr);
  EXPECT_STREQ(failure->functionName, "avpicture_layout");
  // Only a bare name was asked for, so an absolute path in the record must come from the library
  // that was really loaded.
  EXPECT_EQ(fs::path(failure->modulePath).filename(), kAVCodecLibrary);
  EXPECT_TRUE(fs::path(failure->modulePath).is_absolute()) << failure->modulePath;
}

}  // namespace
