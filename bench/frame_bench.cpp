// Hot helpers of the frame: JSON writing, the display order and ISO time parsing.
#include "base/json.hpp"
#include "frame/util.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

// Builds {"tasks": [...]} with n objects that together cover every value kind the writers handle:
// strings that need escaping (a non-ASCII letter and embedded quotes), a float, integers, a
// three-string array and a bool. For n = 3 the ids are T-000, T-001 and T-002.
json::Value sample_document(int n) {
  json::Value arr = json::Value::array();
  for (int i = 0; i < n; ++i) {
    json::Value o;
    o["id"] = fmt::format("T-{:03}", i);
    o["title"] = fmt::format("Task number {} with a few words \u00e9 and \"quotes\"", i);
    o["status"] = "in_progress";
    o["cost"] = 0.0123 * i;
    o["turns"] = i * 7;
    o["tags"] = json::Value::array({"a", "b", "c"});
    o["done"] = (i % 2) == 0;
    arr.push_back(std::move(o));
  }
  return json::Value{{"tasks", std::move(arr)}};
}

void BM_JsonCompact(benchmark::State& state) {
  auto doc = sample_document(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto s = json::compact(doc);
    // Output sizes add up over all iterations, so SetBytesProcessed below reports the total
    // written and the framework turns it into a rate.
    bytes += s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_JsonCompact)->Arg(1000);

void BM_JsonPretty(benchmark::State& state) {
  auto doc = sample_document(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto s = json::pretty(doc, 2);
    bytes += s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_JsonPretty)->Arg(1000);

void BM_LocaleSort(benchmark::State& state) {
  // A fixed seed gives every run the same 1000 names, so results from one run can be compared with
  // the next.
  std::mt19937 rng(7);
  std::vector<std::string> names;
  // Each name starts with "Report " or "report " at random and holds two random numbers, so the
  // comparison sees names that differ only in case and digit runs of different lengths.
  for (int i = 0; i < state.range(0); ++i)
    names.push_back(fmt::format("{}file-{}-{}", (rng() % 2) ? "Report " : "report ", rng() % 500, rng() % 13));
  for (auto _ : state) {
    // The sort works on a fresh copy each round. Sorting in place would leave later iterations
    // timing an already sorted list.
    auto copy = names;
    std::sort(copy.begin(), copy.end(), [](const auto& a, const auto& b) { return util::locale_cmp(a, b, true) < 0; });
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LocaleSort)->Arg(1000);

void BM_ParseIso(benchmark::State& state) {
  const std::vector<std::string> texts{"2025-01-02T03:04:05.678Z", "2026-12-12T23:59:59.999+07:00", "2025-03-07",
                                       "2025-03-07T09:05:03Z"};
  // The index cycles through the four texts: fractional seconds with Z, a numeric offset, a date
  // alone, and whole seconds with Z.
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(util::parse_iso_ms(texts[i++ % texts.size()]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseIso);

void BM_IsoFromMs(benchmark::State& state) {
  std::int64_t ms = 1765000000000;
  // Adding 7919 ms before each call means no two calls format the same instant.
  for (auto _ : state) benchmark::DoNotOptimize(util::iso_from_ms(ms += 7919));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IsoFromMs);

}  // namespace
