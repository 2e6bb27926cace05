#include "wireguard/packet.h"

#include <gtest/gtest.h>

#include <cstring>

namespace holvane::wireguard {
namespace {

// A steady load keeps what it uses; what a burst left unused through a
// whole interval goes, down to the reserve.
TEST(Pool, TrimGivesBackWhatLayUnusedThroughAnInterval) {
  Pool<Batch> pool;
  std::vector<Batch*> out;
  for (int i = 0; i < 10; i++) out.push_back(pool.Get());
  for (Batch* b : out) pool.Put(b);
  out.clear();
  EXPECT_EQ(pool.Trim(2), 0u) << "the burst was under way during this interval";
  // Three in use at once during the next interval: seven lay unused.
  for (int round = 0; round < 5; round++) {
    for (int i = 0; i < 3; i++) out.push_back(pool.Get());
    for (Batch* b : out) pool.Put(b);
    out.clear();
  }
  EXPECT_EQ(pool.Trim(2), 5u) << "seven unused, two kept in reserve";
  EXPECT_EQ(pool.Allocated(), 5u);
  EXPECT_EQ(pool.Trim(2), 3u);
  EXPECT_EQ(pool.Trim(2), 0u);
  EXPECT_EQ(pool.Allocated(), 2u);
}

// Elements are mappings of their own; one that carried a large datagram
// is usable again after Reset, with its buffer intact where it is written.
TEST(Element, LargeDatagramsAndReset) {
  Pool<Element> pool;
  Element* e = pool.Get();
  std::memset(e->data, 0xab, kMaxMessageSize);
  e->size = kMaxMessageSize;
  e->Reset();
  EXPECT_EQ(e->size, 0u);
  e->data[0] = 1;
  e->data[kMaxMessageSize - 1] = 2;
  EXPECT_EQ(e->data[0], 1);
  EXPECT_EQ(e->data[kMaxMessageSize - 1], 2);
  pool.Put(e);
}

}  // namespace
}  // namespace holvane::wireguard
