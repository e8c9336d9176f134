// Moving large images through a backing data file: throughput against a plain
// stdio copy of the same file, and the process's peak resident memory, which
// must stay far below the image size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/file_image.h"
#include "platform/temp_file.h"

namespace {

using VTX_PXK::FileImage;
using VTX_PXK::ImageSize;
using VTX_PXK::OutputFileMode;

/// A scratch directory with a sparse input file of the given length.
struct SparseInput {
  explicit SparseInput(uint64_t length) {
    std::string pattern = VTX_PXK::GetTempDirectory() + "/pxk-bench.XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) return;
    dir = name.data();
    in = dir + "/in.bin";
    out = dir + "/out.bin";
    int fd = open(in.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    if (fd < 0) return;
    ok = ftruncate(fd, static_cast<off_t>(length)) == 0;
    for (uint64_t at = 0; ok && at < length; at += 256ull << 20) {
      const char mark[] = "pxk";
      ok = pwrite(fd, mark, sizeof(mark), static_cast<off_t>(at)) == sizeof(mark);
    }
    close(fd);
  }
  ~SparseInput() {
    unlink(in.c_str());
    unlink(out.c_str());
    rmdir(dir.c_str());
  }
  std::string dir, in, out;
  bool ok = false;
};

double PlainCopySeconds(const std::string& from, const std::string& to) {
  auto start = std::chrono::steady_clock::now();
  FILE* a = fopen(from.c_str(), "rb");
  FILE* b = fopen(to.c_str(), "wb");
  if (a != nullptr && b != nullptr) {
    std::vector<char> buffer(1 << 20);
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), a)) > 0) fwrite(buffer.data(), 1, n, b);
  }
  if (a != nullptr) fclose(a);
  if (b != nullptr) fclose(b);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double PeakRssMiB() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024.0;  // ru_maxrss is in KiB
}

// Load a sparse file into a data-file image and save it again. The reference
// is a plain stdio copy of the file done twice (read in + written out), run
// before every image run so that both see the same cache and machine load;
// the benchmark's time is that of the image runs alone.
void DataFileRoundTrip(benchmark::State& state, uint64_t length) {
  SparseInput input(length);
  if (!input.ok) {
    state.SkipWithError("cannot create the sparse input file");
    return;
  }
  PlainCopySeconds(input.in, input.out);  // warm-up: the first pass over new files is slower
  double imageSeconds = 0, referenceSeconds = 0;
  for (auto _ : state) {
    referenceSeconds += 2 * PlainCopySeconds(input.in, input.out);
    auto start = std::chrono::steady_clock::now();
    FileImage image;
    (void)image.EnableDataFile();  // a fresh image has no data file yet
    if (image.LoadFileQuiet(input.in.c_str(), ImageSize::kFitFile, 0, 0) != 0 ||
        image.SaveFile(input.out.c_str(), OutputFileMode::kReplace) != 0) {
      state.SkipWithError("load or save failed");
      return;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    imageSeconds += seconds;
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length * 2));
  state.counters["peak_rss_MiB"] = PeakRssMiB();
  state.counters["time_vs_plain_copy"] = referenceSeconds > 0 ? imageSeconds / referenceSeconds : 0;
}

void BM_FileImageDataFileRoundTrip_64MiB(benchmark::State& state) { DataFileRoundTrip(state, 64ull << 20); }
BENCHMARK(BM_FileImageDataFileRoundTrip_64MiB)->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime();

// 2 GiB moves 6 GiB through the disk: it runs only when the filter names it,
// e.g. --benchmark_filter=FileImageDataFileRoundTrip_2GiB.
void BM_FileImageDataFileRoundTrip_2GiB(benchmark::State& state) {
  if (benchmark::GetBenchmarkFilter().find("2GiB") == std::string::npos) {
    state.SkipWithError("opt-in: run with --benchmark_filter=FileImageDataFileRoundTrip_2GiB");
    for (auto _ : state) {
    }
    return;
  }
  DataFileRoundTrip(state, 2ull << 30);
}
BENCHMARK(BM_FileImageDataFileRoundTrip_2GiB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
