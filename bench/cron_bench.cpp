// The cron search in New York: an expression that never fires ("0 0 30 2 *")
// walks all 1,830 days; common ones ("*/5 * * * *", "0 9 * * 1-5") stop at
// the next run; the slowest start there is, the evening before the clocks go
// back, tries every minute of its own day. Each should take well under a
// millisecond, since the scheduler asks for a next run after every run and
// every save. Medians of five repetitions.

#include "zavd/cron/cron.hpp"
#include "zavd/cron/local_time.hpp"

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>

namespace {

namespace cron = zavd::cron;

// Before main, so no thread runs yet when TZ changes.
const bool k_zone_set = [] {
  setenv("TZ", "America/New_York", 1);
  tzset();
  return true;
}();

cron::CronSpec spec_of(const char* text) {
  auto parsed = cron::parse(text);
  if (!parsed.ok()) {
    std::fprintf(stderr, "%s: %s\n", text, parsed.error().message().c_str());
    std::abort();
  }
  return *parsed;
}

// Monday 3 May 2027, 12:02:30 EDT.
constexpr int64_t k_monday_noon_ms = 1809360150000;
// Saturday 6 November 2027, 23:59:30 EDT; the clocks go back at 02:00 next.
constexpr int64_t k_before_fold_ms = 1825559970000;

void next_after(benchmark::State& state, const char* text, int64_t start_ms, bool expect_run) {
  cron::CronSpec spec = spec_of(text);
  auto start = cron::local_date_time(start_ms);
  if (!start || cron::next_after(spec, *start).has_value() != expect_run) {
    state.SkipWithError("unexpected result");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(cron::next_after(spec, *start));
  }
}

void BM_NextAfter_NeverFires(benchmark::State& state) {
  next_after(state, "0 0 30 2 *", k_monday_noon_ms, false);
}
void BM_NextAfter_EveryFiveMinutes(benchmark::State& state) {
  next_after(state, "*/5 * * * *", k_monday_noon_ms, true);
}
void BM_NextAfter_WeekdayMornings(benchmark::State& state) {
  next_after(state, "0 9 * * 1-5", k_monday_noon_ms, true);
}
void BM_NextAfter_EveryMinuteBeforeAFold(benchmark::State& state) {
  next_after(state, "* * * * *", k_before_fold_ms, true);
}

void BM_ParseAndDescribe(benchmark::State& state) {
  for (auto _ : state) {
    auto parsed = cron::parse("30 9 * * MON-FRI");
    benchmark::DoNotOptimize(cron::describe(*parsed));
  }
}

}  // namespace

BENCHMARK(BM_NextAfter_NeverFires)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_NextAfter_EveryFiveMinutes)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_NextAfter_WeekdayMornings)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_NextAfter_EveryMinuteBeforeAFold)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ParseAndDescribe)->Repetitions(5)->ReportAggregatesOnly(true);
