// Work queued by preferred thread: each item is taken exactly once however many threads take
// and while the producer still pushes, a thread gets its own slot's items before another's,
// and a slot no thread serves is emptied by the others.
#include "platform/physics/physics_bullet_slot_queues.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tallow::px::bullet {
namespace {

std::vector<int> take_all(SlotQueues &queues, u32 slot, int most)
{
    std::vector<int> got;
    const int *items = nullptr;
    while (int n = queues.take(slot, most, items))
        got.insert(got.end(), items, items + n);
    return got;
}

TEST(SlotQueues, AThreadTakesItsOwnSlotsItemsFirstThenTheNextSlots)
{
    SlotQueues queues;
    queues.reset(3, 8);
    queues.push(0, 10);
    queues.push(1, 20);
    queues.push(1, 21);
    queues.push(2, 30);
    queues.push(4, 11); // slots wrap: slot 1
    EXPECT_EQ(queues.size(), 5);
    EXPECT_EQ(take_all(queues, 1, 1), (std::vector<int>{20, 21, 11, 30, 10}));
    EXPECT_TRUE(take_all(queues, 0, 4).empty());

    queues.reset(2, 4); // reused: empty again
    EXPECT_EQ(queues.size(), 0);
    int *room = queues.reserve(1, 2);
    ASSERT_NE(room, nullptr);
    room[0] = 7;
    room[1] = 8;
    EXPECT_EQ(queues.reserve(1, 3), nullptr); // a queue holds at most 4
    EXPECT_EQ(take_all(queues, 0, 16), (std::vector<int>{7, 8}));
}

TEST(SlotQueues, EveryItemIsTakenOnceWhileThreadsTakeAndOneSlotHasNoThread)
{
    constexpr u32 slots = 5; // slot 4 has no thread of its own
    constexpr int per_slot = 4000;
    SlotQueues queues;
    queues.reset(slots, per_slot);
    std::vector<std::atomic<int>> taken(slots * per_slot);
    std::atomic<bool> pushing{true};
    std::vector<std::thread> takers;
    for (u32 slot = 0; slot < slots - 1; ++slot) {
        takers.emplace_back([&, slot] {
            const int *items = nullptr;
            for (;;) {
                const bool last_look = !pushing.load(std::memory_order_acquire);
                const int n = queues.take(slot, 1 + int(slot), items);
                for (int i = 0; i < n; ++i)
                    taken[size_t(items[i])].fetch_add(1, std::memory_order_relaxed);
                if (n == 0 && last_look)
                    return;
            }
        });
    }
    for (int i = 0; i < int(slots) * per_slot; ++i)
        queues.push(u32(i) % slots, i);
    pushing.store(false, std::memory_order_release);
    for (std::thread &t : takers)
        t.join();
    int missed = 0, twice = 0;
    for (std::atomic<int> &count : taken) {
        missed += count.load() == 0;
        twice += count.load() > 1;
    }
    EXPECT_EQ(missed, 0);
    EXPECT_EQ(twice, 0);
}

TEST(SlotQueues, ThreadNumbersAreFixedPerThreadAndDistinct)
{
    const u32 mine = thread_number();
    EXPECT_EQ(thread_number(), mine);
    u32 other = mine;
    std::thread([&] { other = thread_number(); }).join();
    EXPECT_NE(other, mine);
}

} // namespace
} // namespace tallow::px::bullet
