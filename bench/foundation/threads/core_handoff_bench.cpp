// What it costs to hand one cache line from a thread on one processor to a thread on
// another, for every pair of the processors this process may run on: the floor under any
// pass of a parallel step that reads what another thread has just written. Two threads,
// each pinned to its processor, take turns writing one line; the time of a round trip, over
// two, is one handoff. Prints the table, then times the nearest and the farthest pair as
// benchmarks against the same writes made by one thread alone (no handoff), with the
// ratios.
//
// On a virtual machine the host may move its processors about, so the table holds for the
// minutes it was taken in: take it beside the runs it explains.
#include "bench/support/bench_support.h"

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

using namespace tallow;

bool pin_to(int processor)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(processor, &set);
    return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

struct alignas(64) Line {
    std::atomic<long> turn{0};
};

/// `rounds` round trips of one line between a thread on `a` (this one, pinned for the
/// call) and one on `b`; nanoseconds a handoff.
double handoff_ns(int a, int b, long rounds)
{
    cpu_set_t before;
    pthread_getaffinity_np(pthread_self(), sizeof before, &before);
    Line line;
    std::thread partner([&] {
        pin_to(b);
        for (long i = 0; i < rounds; ++i) {
            while (line.turn.load(std::memory_order_acquire) != 2 * i + 1) {
            }
            line.turn.store(2 * i + 2, std::memory_order_release);
        }
    });
    pin_to(a);
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < rounds; ++i) {
        line.turn.store(2 * i + 1, std::memory_order_release);
        while (line.turn.load(std::memory_order_acquire) != 2 * i + 2) {
        }
    }
    const auto end = std::chrono::steady_clock::now();
    partner.join();
    pthread_setaffinity_np(pthread_self(), sizeof before, &before);
    return std::chrono::duration<double, std::nano>(end - start).count() / double(2 * rounds);
}

std::vector<int> usable_processors()
{
    cpu_set_t set;
    std::vector<int> out;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return out;
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &set))
            out.push_back(i);
    return out;
}

constexpr long table_rounds = 5000;
constexpr int table_tries = 4;
constexpr long bench_rounds = 10000;

void BM_Handoff(benchmark::State &state, int a, int b)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(handoff_ns(a, b, bench_rounds));
}

// The same writes and reads on one thread: what the two threads' turns cost besides the
// handoff. A thread is started and joined as in BM_Handoff.
void BM_OneThread(benchmark::State &state)
{
    for (auto _ : state) {
        Line line;
        std::thread other([] {});
        for (long i = 0; i < bench_rounds; ++i) {
            line.turn.store(2 * i + 1, std::memory_order_release);
            while (line.turn.load(std::memory_order_acquire) != 2 * i + 1) {
            }
            line.turn.store(2 * i + 2, std::memory_order_release);
        }
        other.join();
        benchmark::DoNotOptimize(line.turn.load(std::memory_order_relaxed));
    }
}

} // namespace

int main(int argc, char **argv)
{
    bench::BenchProgram program(argc, argv);
    const std::vector<int> processors = usable_processors();
    if (processors.size() < 2) {
        std::printf("one processor: no pair to hand a line between\n");
        return 0;
    }
    std::printf("ns to hand one cache line from the row's processor to the column's\n     ");
    for (int b : processors)
        std::printf("%6d", b);
    std::printf("\n");
    double nearest = 1e30, farthest = 0;
    int near_a = -1, near_b = -1, far_a = -1, far_b = -1;
    for (int a : processors) {
        std::printf("%5d", a);
        for (int b : processors) {
            if (a == b) {
                std::printf("%6s", "-");
                continue;
            }
            // The least of a few tries: a try that was put off its processor says nothing of the pair.
            double ns = 1e30;
            for (int t = 0; t < table_tries; ++t)
                ns = std::min(ns, handoff_ns(a, b, table_rounds));
            std::printf("%6.0f", ns);
            if (ns < nearest)
                nearest = ns, near_a = a, near_b = b;
            if (ns > farthest)
                farthest = ns, far_a = a, far_b = b;
        }
        std::printf("\n");
    }
    std::printf("nearest pair %d-%d, farthest %d-%d\n\n", near_a, near_b, far_a, far_b);
    benchmark::RegisterBenchmark("BM_Handoff/near", BM_Handoff, near_a, near_b)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_Handoff/far", BM_Handoff, far_a, far_b)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("BM_OneThread", BM_OneThread)->Unit(benchmark::kMillisecond)->UseRealTime();
    const bench::RatioReporter &runs = program.run();
    const bench::TimeRatio ratios[] = {
        {"farthest pair / nearest pair", "BM_Handoff/far", "BM_Handoff/near"},
        {"nearest pair / one thread", "BM_Handoff/near", "BM_OneThread"},
    };
    bench::print_time_ratios(runs, "10,000 round trips of one line", ratios);
    return 0;
}
