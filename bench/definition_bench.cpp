// Reading and writing a large definition.
//   definition_bench make PATH N        writes a definition of N resources to PATH (already
//                                       read back and written once, so it is in its settled
//                                       form)
//   definition_bench roundtrip IN OUT   Load(IN) then SaveDefinition(OUT), the work GEN does
//                                       around its walk; the times go to stderr
//   definition_bench verifyload IN      LoadForVerify(IN), the load of VERIFY; the time goes to
//                                       stderr
//   definition_bench [benchmark flags]  in-memory encode, decode and decode of the checked
//                                       fields only, of 10,000 resources
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vendrel/formats/definition_file.h"
#include "vendrel/formats/json.h"
#include "vendrel/formats/threads.h"
#include "vendrel/base/uuid.h"
#include "vendrel/formats/vendrel.h"

namespace {

using vendrel::Resource;
using vendrel::Vendrel;

// A definition like the ones GEN writes: every resource described with its digest and its
// record count, under a tree of a hundred directories.
Vendrel MakeDefinition(int n) {
  Vendrel v = vendrel::NewVendrel();
  v.Publisher = "Example Publisher";
  v.ContactPoint = "data@publisher.example";
  v.AccessLevel = "Confidential";
  v.Rights = "Restricted";
  v.License = "CC-BY-4.0";
  v.Theme = "Statistics";
  v.Tags = std::vector<std::string>{"finance", "daily", "reference"};
  v.Batch = 0.042;
  v.Resources.emplace();
  v.Resources->reserve(static_cast<size_t>(n));
  const int64_t base = 1700000000;
  static constexpr char kHex[] = "0123456789abcdef";
  uint64_t seed = 0x9e3779b97f4a7c15ull;
  for (int i = 0; i < n; ++i) {
    Resource r;
    char name[64];
    std::snprintf(name, sizeof name, "records_%06d.csv", i);
    char url[128];
    std::snprintf(url, sizeof url, "/srv/data/region_%02d/year_20%02d/%s", i % 100,
                  i % 24, name);
    r.Title = name;
    r.Uid = vendrel::NewUid();
    r.DocumentName = name;
    r.IssueDate = vendrel::Timestamp{base + i, 123456789 + i, 3600};
    r.Modified = vendrel::Timestamp{base - 86400 * (i % 700), 500000000, 3600};
    r.Expires = vendrel::Timestamp{base + 7 * 86400, 0, 3600};
    r.State = "active";
    r.Author = "Data Services Team";
    r.Length = 1000 + static_cast<int64_t>(i) * 37;
    r.Hash.Algo = "SHA256";
    r.Hash.Value.resize(64);
    for (char& c : r.Hash.Value) {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      c = kHex[seed >> 60];
    }
    r.Url = url;
    r.Encoding = "UTF-8";
    r.Attributes = std::vector<vendrel::Attribute>{
        {"dataset", "records", "count", "EQ", std::to_string(10 + i % 5000)}};
    v.Resources->push_back(std::move(r));
  }
  return v;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

int Make(const std::string& path, int n) {
  const size_t threads = vendrel::ThreadCount();
  if (!vendrel::SaveDefinition(MakeDefinition(n), path, threads)) return 1;
  // Once read and written again the extension objects list their members by key, as every
  // later run writes them.
  auto [v, err] = vendrel::Load(vendrel::configuration{}, path, threads);
  if (!err.empty() || !vendrel::SaveDefinition(v, path, threads)) return 1;
  return 0;
}

int RoundTrip(const std::string& in, const std::string& out) {
  const size_t threads = vendrel::ThreadCount();
  auto start = std::chrono::steady_clock::now();
  auto [v, err] = vendrel::Load(vendrel::configuration{}, in, threads);
  if (!err.empty()) return 1;
  const double load = Seconds(start);
  start = std::chrono::steady_clock::now();
  if (!vendrel::SaveDefinition(v, out, threads)) return 1;
  const double save = Seconds(start);
  std::fprintf(stderr, "load %.3f save %.3f resources %zu\n", load, save,
               v.Resources ? v.Resources->size() : 0);
  return 0;
}

int VerifyLoad(const std::string& in) {
  auto start = std::chrono::steady_clock::now();
  auto [resources, err] = vendrel::LoadForVerify(in, vendrel::ThreadCount());
  if (!err.empty()) return 1;
  const double load = Seconds(start);
  std::fprintf(stderr, "load %.3f resources %zu\n", load, resources ? resources->size() : 0);
  return 0;
}

void BM_Encode(benchmark::State& state) {
  const Vendrel v = MakeDefinition(10000);
  std::string text, err;
  for (auto _ : state) {
    vendrel::EncodeDefinition(v, &text, &err);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond);

void BM_Decode(benchmark::State& state) {
  std::string text, err;
  vendrel::EncodeDefinition(MakeDefinition(10000), &text, &err);
  for (auto _ : state) {
    Vendrel v;
    vendrel::DecodeDefinition(text, &v, &err);
    benchmark::DoNotOptimize(v.Resources->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);

void BM_DecodeChecked(benchmark::State& state) {
  std::string text, err;
  vendrel::EncodeDefinition(MakeDefinition(10000), &text, &err);
  for (auto _ : state) {
    vendrel::List<vendrel::CheckedResource> resources;
    vendrel::DecodeCheckedResources(text, &resources, &err);
    benchmark::DoNotOptimize(resources->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeChecked)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "make") == 0) return Make(argv[2], std::atoi(argv[3]));
  if (argc == 4 && std::strcmp(argv[1], "roundtrip") == 0) return RoundTrip(argv[2], argv[3]);
  if (argc == 3 && std::strcmp(argv[1], "verifyload") == 0) return VerifyLoad(argv[2]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
