#include <benchmark/benchmark.h>

#include "identifiers/nrb.hpp"
#include "util/text.hpp"

static void BM_NormalizeNrb(benchmark::State& state) {
    for (auto _ : state) {
        auto nrb = app_lib::identifiers::normalize_nrb("PL61 1090 1014 0000 0712 1981 2874");
        benchmark::DoNotOptimize(nrb);
        benchmark::DoNotOptimize(app_lib::identifiers::is_valid_nrb(*nrb));
    }
}
BENCHMARK(BM_NormalizeNrb);

static void BM_TrimUnicode(benchmark::State& state) {
    const std::string text = "\u00a0  Przedsiębiorstwo Handlowe Zażółć  \u3000";
    for (auto _ : state) benchmark::DoNotOptimize(app_lib::util::trim(text));
}
BENCHMARK(BM_TrimUnicode);
