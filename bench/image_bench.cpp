// The image stage on large inputs: a 4000x3000 screenshot (text, flat colours) and a
// 4000x3000 photo, scaled to 1024 px against the same work without scaling (the full
// decode and encode a naive resize pays), the cached second turn, and peak memory of one
// image (run with --peak-memory). Needs the fixture support of the tests (ImageMagick).

#include <sys/resource.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "image/image.hpp"
#include "image/prepare.hpp"
#include "outbound/digest.hpp"
#include "support/image_fixtures.hpp"

namespace {

namespace ts = quellmir::testing_support;
using quellmir::image::Settings;

const std::string& screenshot() {
  static const std::string s = ts::screenshot_png(4000, 3000);
  return s;
}

const std::string& photo() {
  static const std::string s = ts::photo_jpeg(4000, 3000);
  return s;
}

const std::string& input(int which) { return which == 0 ? screenshot() : photo(); }

void set_bytes(benchmark::State& state, std::size_t in, std::size_t out) {
  state.counters["bytes_in"] = static_cast<double>(in);
  state.counters["bytes_out"] = static_cast<double>(out);
  state.counters["out_pct"] = 100.0 * static_cast<double>(out) / static_cast<double>(in);
}

// range(0): 0 screenshot, 1 photo; range(1): max-dimension (0 for no scaling).
void BM_Shrink(benchmark::State& state) {
  const std::string& in = input(static_cast<int>(state.range(0)));
  Settings settings;
  settings.max_dimension = static_cast<std::uint32_t>(state.range(1));
  std::size_t out = 0;
  for (auto _ : state) {
    auto shrunk = quellmir::image::shrink(in, settings);
    if (shrunk.status == quellmir::image::Shrunk::Status::Failed) state.SkipWithError(shrunk.reason.c_str());
    out = shrunk.status == quellmir::image::Shrunk::Status::Smaller ? shrunk.bytes.size() : in.size();
    benchmark::DoNotOptimize(shrunk);
  }
  set_bytes(state, in.size(), out);
}
BENCHMARK(BM_Shrink)
    ->ArgNames({"photo", "max"})
    ->Args({0, 1024})
    ->Args({0, 0})
    ->Args({1, 1024})
    ->Args({1, 0})
    ->Iterations(4)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

// The second turn: the same data: URL again, answered from the cache (hash of the base64
// text, a copy of the stored result).
void BM_CachedSecondTurn(benchmark::State& state) {
  const std::string url = ts::data_url(state.range(0) == 0 ? "image/png" : "image/jpeg",
                                       input(static_cast<int>(state.range(0))));
  quellmir::image::ImageCache cache(256, 64u << 20, [](std::string_view a, std::string_view b) {
    quellmir::http::Sha256 sum;
    sum.update(a);
    sum.update(b);
    return sum.finish();
  });
  const quellmir::image::Options options;
  auto first = quellmir::image::prepare_data_url(url, options, &cache);
  for (auto _ : state) {
    auto again = quellmir::image::prepare_data_url(url, options, &cache);
    if (!again.from_cache) state.SkipWithError("not from the cache");
    benchmark::DoNotOptimize(again);
  }
  state.counters["url_bytes"] = static_cast<double>(url.size());
}
BENCHMARK(BM_CachedSecondTurn)->ArgName("photo")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

}  // namespace

// `image_bench --peak-memory N` (N: 0 screenshot, 1 photo) prints the growth of the peak
// resident set while one image is scaled to 1024 px, next to the image's decoded size at
// that limit. A smaller image of the same kind goes through first, so that what the
// libraries set up once per process is not counted.
static int peak_memory(int which) {
  const std::string& in = input(which);
  quellmir::image::start_library();
  const auto info = quellmir::image::inspect(in);
  if (!info) return 1;
  {
    const std::string warm = which == 0 ? ts::screenshot_png(1600, 1200) : ts::photo_jpeg(1600, 1200);
    auto warmed = quellmir::image::shrink(warm, Settings{});
    benchmark::DoNotOptimize(warmed);
  }
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  Settings settings;
  auto out = quellmir::image::shrink(in, settings);
  benchmark::DoNotOptimize(out);
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  const double scale = std::min(1.0, 1024.0 / std::max(info->width, info->height));
  const double decoded_at_limit = info->width * scale * info->height * scale * info->bands;
  const double extra = static_cast<double>(after.ru_maxrss - before.ru_maxrss) * 1024.0;
  std::printf("%s %ux%u: peak grew %.2f MiB; decoded at the limit %.2f MiB; ratio %.2f\n",
              which == 0 ? "screenshot" : "photo", info->width, info->height, extra / 1048576.0,
              decoded_at_limit / 1048576.0, extra / decoded_at_limit);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--peak-memory") return peak_memory(std::atoi(argv[2]));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

