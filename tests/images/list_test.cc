/*
 * Exercises a doubly linked list whose nodes belong to the caller and are linked in place. The
 * fixture initialises the list and five loose nodes before each test, since the tests link them
 * without any setup of their own. The tests then push, pop, insert, unlink and look up nodes by
 * address. ExpectOrder follows the edits by walking the links in both directions, so damage to
 * either chain shows.
 */
#include "images/list.h"

#include <gtest/gtest.h>

#include <vector>

namespace VTX_PXK {
namespace {

// Walks the list both ways and checks that the links agree with `expected`.
void ExpectOrder(const List& list, const std::vector<ListNode*>& expected) {
  // A fatal failure here leaves only this helper; the test that called it goes on with its next
  // step.
  ASSERT_EQ(ListCount(&list), expected.size());
  std::vector<ListNode*> forward, backward;
  for (ListNode* n = ListFirst(&list); n; n = ListNodeNext(n)) forward.push_back(n);
  // Inserting at the front puts the backward walk into forward order, so both vectors compare with
  // the same sequence. A wrong prev link shows only in this one.
  for (ListNode* n = ListLast(&list); n; n = ListNodePrev(n)) backward.insert(backward.begin(), n);
  EXPECT_EQ(forward, expected);
  EXPECT_EQ(backward, expected);
  if (expected.empty()) {
    EXPECT_EQ(ListFirst(&list), nullptr);
    EXPECT_EQ(ListLast(&list), nullptr);
  }
}

struct ListTest : ::testing::Test {
  void SetUp() override {
    ListInit(&list);
    // Each node points at its own value, so nodes[2] carries 12.
    for (int i = 0; i < 5; ++i) ListNodeInit(&nodes[i], &values[i]);
  }
  List list;
  ListNode nodes[5];
  int values[5] = {10, 11, 12, 13, 14};
};

TEST_F(ListTest, PushAndPopFromBothEnds) {
  ListPushBack(&list, &nodes[1]);
  ListPushFront(&list, &nodes[0]);
  ListPushBack(&list, &nodes[2]);
  ExpectOrder(list, {&nodes[0], &nodes[1], &nodes[2]});
  ListNode* out = nullptr;
  ListPopFront(&list, &out);
  EXPECT_EQ(out, &nodes[0]);
  EXPECT_EQ(out->next, nullptr);
  ListPopBack(&list, &out);
  EXPECT_EQ(out, &nodes[2]);
  EXPECT_EQ(out->prev, nullptr);
  ExpectOrder(list, {&nodes[1]});
  ListPopBack(&list, &out);
  ExpectOrder(list, {});
  // Popping the empty list must overwrite out with null, not leave the node from an earlier pop in
  // it.
  ListPopFront(&list, &out);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(ListCount(&list), 0u);
}

TEST_F(ListTest, UnlinkFirstMiddleLastAndOnly) {
  for (int i = 0; i < 4; ++i) ListPushBack(&list, &nodes[i]);
  // With four nodes linked, nodes[2] has neighbours on both sides. After it goes, 0 is the first,
  // 3 the last and 1 the only node left.
  ListUnlink(&list, &nodes[2]);
  ExpectOrder(list, {&nodes[0], &nodes[1], &nodes[3]});
  ListUnlink(&list, &nodes[0]);
  ExpectOrder(list, {&nodes[1], &nodes[3]});
  ListUnlink(&list, &nodes[3]);
  ExpectOrder(list, {&nodes[1]});
  ListUnlink(&list, &nodes[1]);
  ExpectOrder(list, {});
  EXPECT_EQ(nodes[1].next, nullptr);
  EXPECT_EQ(nodes[1].prev, nullptr);
}

TEST_F(ListTest, UnlinkOfANodeOutsideTheListChangesNothing) {
  ListPushBack(&list, &nodes[0]);
  ListPushBack(&list, &nodes[1]);
  ListUnlink(&list, &nodes[4]);  // no links, neither first nor last
  ExpectOrder(list, {&nodes[0], &nodes[1]});
}

TEST_F(ListTest, InsertBeforeAndAfter) {
  ListPushBack(&list, &nodes[1]);
  ListInsertBefore(&list, &nodes[0], &nodes[1]);  // new first
  ListInsertAfter(&list, &nodes[3], &nodes[1]);   // in the middle
  ListInsertBefore(&list, &nodes[2], &nodes[3]);  // in the middle
  ListInsertAfter(&list, &nodes[4], &nodes[3]);   // new last
  ExpectOrder(list, {&nodes[0], &nodes[1], &nodes[2], &nodes[3], &nodes[4]});
}

TEST_F(ListTest, InsertNextToAnUnlinkedReferenceDoesNothing) {
  ListPushBack(&list, &nodes[0]);
  ListPushBack(&list, &nodes[1]);
  // nodes[4] was initialised but never linked, so neither new node may enter the list; the count
  // in ExpectOrder would reveal one that did.
  ListInsertBefore(&list, &nodes[2], &nodes[4]);
  ListInsertAfter(&list, &nodes[3], &nodes[4]);
  ExpectOrder(list, {&nodes[0], &nodes[1]});
}

TEST_F(ListTest, IndexAndPositionLookups) {
  for (int i = 0; i < 3; ++i) ListPushBack(&list, &nodes[i]);
  EXPECT_EQ(ListIndexOf(&list, &nodes[2]), 2);
  EXPECT_EQ(ListIndexOf(&list, &nodes[4]), -1);
  EXPECT_EQ(ListIndexOf(nullptr, &nodes[0]), -1);
  EXPECT_EQ(ListGetAt(&list, 1), &nodes[1]);
  EXPECT_EQ(ListGetAt(&list, 3), nullptr);  // index equal to the count
  EXPECT_EQ(ListGetAt(nullptr, 0), nullptr);
  EXPECT_EQ(*static_cast<int*>(ListNodeData(ListGetAt(&list, 2))), 12);
  ListNodeSetData(&nodes[2], &values[4]);
  EXPECT_EQ(ListNodeData(&nodes[2]), &values[4]);
}

}  // namespace
}  // namespace VTX_PXK
