// The JSON heap: blocks carved from the static store, what outgrows it, and
// the store taken up again once every block is back.
#include "json_heap.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

namespace {

bool aligned(const void *block) {
    return reinterpret_cast<uintptr_t>(block) % alignof(std::max_align_t) == 0;
}

TEST(JsonHeap, HandsOutAlignedBlocksThatDoNotOverlap) {
    ASSERT_EQ(json_heap_blocks_in_use(), 0u);
    const size_t sizes[] = {1, 7, 0, 16, 17, 40, 100};
    std::vector<unsigned char *> blocks;
    for (const size_t size : sizes) {
        auto *block = static_cast<unsigned char *>(json_heap_allocate(size));
        ASSERT_NE(block, nullptr);
        EXPECT_TRUE(aligned(block));
        std::memset(block, static_cast<int>(blocks.size()), size);
        blocks.push_back(block);
    }
    EXPECT_EQ(json_heap_blocks_in_use(), blocks.size());
    EXPECT_EQ(std::set<unsigned char *>(blocks.begin(), blocks.end()).size(), blocks.size());
    // Each block still holds what was written to it: no neighbour wrote over it.
    for (size_t i = 0; i < blocks.size(); ++i) {
        for (size_t j = 0; j < sizes[i]; ++j) {
            ASSERT_EQ(blocks[i][j], i) << "block " << i << " byte " << j;
        }
    }
    for (unsigned char *block : blocks) {
        json_heap_release(block);
    }
    EXPECT_EQ(json_heap_blocks_in_use(), 0u);
}

TEST(JsonHeap, StartsAgainFromTheBeginningOnceEveryBlockIsBack) {
    void *first = json_heap_allocate(24);
    void *second = json_heap_allocate(24);
    json_heap_release(first);
    // One block still out: its space and what came before stay taken.
    void *third = json_heap_allocate(24);
    EXPECT_NE(third, first);
    json_heap_release(second);
    json_heap_release(third);
    EXPECT_EQ(json_heap_allocate(24), first);
    json_heap_release(first);
}

TEST(JsonHeap, WhatOutgrowsTheStoreComesFromMallocAndGoesBackToFree) {
    void *small = json_heap_allocate(32);
    // Larger than the whole store, then many blocks until it is full.
    void *large = json_heap_allocate(64 * 1024);
    ASSERT_NE(large, nullptr);
    std::memset(large, 'x', 64 * 1024);
    EXPECT_EQ(json_heap_blocks_in_use(), 1u);
    std::vector<void *> blocks;
    while (json_heap_blocks_in_use() == blocks.size() + 1) {
        blocks.push_back(json_heap_allocate(512));
        ASSERT_NE(blocks.back(), nullptr);
        ASSERT_LT(blocks.size(), 1000u) << "the store never filled up";
    }
    // The last block came from malloc and is not counted.
    EXPECT_EQ(json_heap_blocks_in_use(), blocks.size());
    for (void *block : blocks) {
        std::memset(block, 'y', 512);
        json_heap_release(block);
    }
    json_heap_release(large);
    json_heap_release(nullptr);
    json_heap_release(small);
    EXPECT_EQ(json_heap_blocks_in_use(), 0u);
}

}  // namespace
