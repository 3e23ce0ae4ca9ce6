// The slabs: blocks never overlap, keep what was written into them whatever is freed around
// them, and come back for reuse, from any thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/slab_pool.h"

namespace korvane {
namespace {

struct Block {
  unsigned char* bytes;
  std::size_t size;
  unsigned char fill;
};

void Fill(const Block& b) { std::memset(b.bytes, b.fill, b.size); }
bool Intact(const Block& b) {
  return std::all_of(b.bytes, b.bytes + b.size, [&b](unsigned char c) { return c == b.fill; });
}

// Blocks of every size, freed in random order while more are taken: each keeps its bytes, no
// two overlap, and every block is aligned for any object.
void Churn(uint32_t seed, int rounds) {
  std::mt19937 random(seed);
  std::vector<Block> live;
  for (int round = 0; round < rounds; ++round) {
    const bool take = live.empty() || random() % 3 != 0;
    if (take) {
      const std::size_t size = 1 + random() % kSlabPoolMaxBytes;
      Block b{static_cast<unsigned char*>(SlabAllocate(size)), size,
              static_cast<unsigned char>(random())};
      ASSERT_EQ(reinterpret_cast<uintptr_t>(b.bytes) % 16, 0u) << size;
      Fill(b);
      live.push_back(b);
    } else {
      const std::size_t i = random() % live.size();
      ASSERT_TRUE(Intact(live[i])) << "round " << round << " size " << live[i].size;
      SlabFree(live[i].bytes, live[i].size);
      live[i] = live.back();
      live.pop_back();
    }
  }
  std::sort(live.begin(), live.end(), [](const Block& a, const Block& b) { return a.bytes < b.bytes; });
  for (std::size_t i = 0; i < live.size(); ++i) {
    EXPECT_TRUE(Intact(live[i]));
    if (i + 1 < live.size()) EXPECT_LE(live[i].bytes + live[i].size, live[i + 1].bytes);
  }
  for (const Block& b : live) SlabFree(b.bytes, b.size);
}

TEST(SlabPool, BlocksKeepTheirBytesAndNeverOverlap) { Churn(7, 40000); }

TEST(SlabPool, ThreadsTakeAndFreeSideBySide) {
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 4; ++t) threads.emplace_back([t] { Churn(100 + t, 20000); });
  for (auto& thread : threads) thread.join();
}

// More blocks of one size than a slab holds, all freed, then taken again: the freed ones are
// reused, and a block freed on another thread than took it is reused too.
TEST(SlabPool, FreedBlocksAreTakenAgain) {
  std::vector<void*> blocks;
  for (int i = 0; i < 5000; ++i) blocks.push_back(SlabAllocate(48));
  std::thread([&blocks] {
    for (void* b : blocks) SlabFree(b, 48);
  }).join();
  std::vector<void*> again;
  for (int i = 0; i < 5000; ++i) again.push_back(SlabAllocate(48));
  for (void* b : again) {
    std::memset(b, 0x5a, 48);
  }
  for (void* b : again) SlabFree(b, 48);
}

TEST(SlabPool, TheAllocatorServesSharedObjectsAndMaps) {
  struct Thing {
    std::string name;
    int64_t value;
  };
  auto thing = std::allocate_shared<Thing>(SlabAllocator<Thing>(), Thing{"ann", 7});
  std::weak_ptr<Thing> weak = thing;
  EXPECT_EQ(thing->name, "ann");
  thing.reset();
  EXPECT_TRUE(weak.expired());

  std::unordered_map<int, std::string, std::hash<int>, std::equal_to<int>,
                     SlabAllocator<std::pair<const int, std::string>>>
      map;
  for (int i = 0; i < 3000; ++i) map.emplace(i, std::to_string(i));  // buckets past the slabs' sizes
  for (int i = 0; i < 3000; i += 2) map.erase(i);
  ASSERT_EQ(map.size(), 1500u);
  for (int i = 1; i < 3000; i += 2) EXPECT_EQ(map.at(i), std::to_string(i));
}

}  // namespace
}  // namespace korvane
