// Benchmarks of describing a file's contents: the line-feed count and SHA-256 over one
// buffer, and the whole content pass over a warm file. With "--describe PATH" it instead
// describes PATH once, as generation does, and prints the digest, the size and the count
// (the process that bench/describe.sh times against other digest programs).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "vendrel/base/contentfile.h"
#include "vendrel/base/hash.h"
#include "vendrel/tree/resource.h"

namespace {

// CSV-like bytes: a line feed every 40 bytes or so.
std::vector<unsigned char> SampleData(size_t n) {
  static const std::string kLine = "north,2026-03-01,12345.67,description\n";
  std::vector<unsigned char> data(n);
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<unsigned char>(kLine[i % kLine.size()]);
  return data;
}

void BM_CountByte(benchmark::State& state) {
  const auto data = SampleData(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(vendrel::CountByte(data.data(), data.size(), '\n'));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CountByte)->Arg(16 << 10)->Arg(256 << 10);

void BM_Sha256(benchmark::State& state) {
  const auto data = SampleData(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    vendrel::Sha256 sha;
    sha.Update(data.data(), data.size());
    benchmark::DoNotOptimize(sha.HexDigest());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha256)->Arg(256 << 10);

// The content pass over a file in the page cache: digest and count, count alone, digest alone.
void BM_MeasureFile(benchmark::State& state) {
  const size_t size = 64 << 20;
  char path[] = "/tmp/vendrel-bench-XXXXXX";
  const int fd = ::mkstemp(path);
  const auto data = SampleData(size);
  if (fd < 0 || ::write(fd, data.data(), size) != static_cast<ssize_t>(size)) {
    state.SkipWithError("cannot write the sample file");
    return;
  }
  ::close(fd);
  const bool digest = state.range(0) & 1, count = state.range(0) & 2;
  vendrel::ContentBuffer buffer;
  for (auto _ : state) {
    benchmark::DoNotOptimize(vendrel::MeasureFile(path, digest, count, buffer));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  ::unlink(path);
}
BENCHMARK(BM_MeasureFile)->Arg(3)->Arg(2)->Arg(1)->Unit(benchmark::kMillisecond);

int DescribeOnce(const std::string& path) {
  vendrel::configuration config;
  config.title = "documentName";
  config.state = "active";
  config.expires = "7:0:0";
  config.encoding = "UTF-8";
  config.hashAlgorithm = "SHA256";
  const auto [r, failure] = vendrel::NewVendrelResource(config, path, path, false, true);
  if (!failure.empty()) return 1;
  std::printf("%s  %s  length %lld  records %s\n", r.Hash.Value.c_str(), r.DocumentName.c_str(),
              static_cast<long long>(r.Length), r.Attributes->front().Value.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--describe") return DescribeOnce(argv[2]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
