/*
 * Exercises an intrusive doubly linked list, whose nodes sit inside the caller's items: owner
 * leads from a node back to its item, and list names the list it is on. The fixture supplies four
 * items and two empty lists. Tests link and unlink nodes, then compare the values met from the
 * head, the count and the validators' verdict. The last test damages one field at a time by hand
 * to see which fault is named.
 */
#include <gtest/gtest.h>

#include "platform/vel_list.h"

namespace {

struct Item {
    int value;
    vel_list_node node;
};

class ListTest : public ::testing::Test {
  protected:
    Item items[4]{};
    vel_list a{}, b{};
    void SetUp() override {
        for (int i = 0; i < 4; ++i) {
            items[i].value = i;
            items[i].node.owner = &items[i];
        }
    }
    // Follows only the next pointers; the backward links are left to vel_list_validate.
    static std::vector<int> values(const vel_list& l) {
        std::vector<int> v;
        for (vel_list_node* n = l.head; n != nullptr; n = n->next) {
            v.push_back(static_cast<Item*>(n->owner)->value);
        }
        return v;
    }
};

TEST_F(ListTest, InsertionsKeepOrderAndCount) {
    vel_list_insert_tail(&a, &items[1].node);
    vel_list_insert_head(&a, &items[0].node);
    // Takes no list argument: the list has to be found through the neighbour's node. The order is
    // 0, 1, 3 here, until the next call puts 2 before 3.
    vel_list_insert_after(&items[1].node, &items[3].node);
    vel_list_insert_before(&items[3].node, &items[2].node);
    EXPECT_EQ(values(a), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(a.count, 4u);
    EXPECT_EQ(a.tail, &items[3].node);
    EXPECT_EQ(vel_list_validate(&a, nullptr), VEL_LIST_OK);
}

TEST_F(ListTest, InsertingOntoAnotherListMovesTheNode) {
    vel_list_insert_tail(&a, &items[0].node);
    vel_list_insert_tail(&a, &items[1].node);
    // Item 1 is still on a, so this insertion must unlink it there first, and a's count falls from
    // 2 to 1.
    vel_list_insert_tail(&b, &items[1].node);
    EXPECT_EQ(a.count, 1u);
    EXPECT_EQ(b.count, 1u);
    EXPECT_EQ(items[1].node.list, &b);
    EXPECT_EQ(vel_list_validate(&a, nullptr), VEL_LIST_OK);
    EXPECT_EQ(vel_list_validate(&b, nullptr), VEL_LIST_OK);
}

TEST_F(ListTest, RemoveClearsTheNodeAndReportsItsList) {
    // Null reports that the node was on no list.
    EXPECT_EQ(vel_list_remove(&items[0].node), nullptr);
    vel_list_insert_tail(&a, &items[0].node);
    vel_list_insert_tail(&a, &items[1].node);
    EXPECT_EQ(vel_list_remove(&items[0].node), &a);
    EXPECT_EQ(items[0].node.list, nullptr);
    EXPECT_EQ(items[0].node.next, nullptr);
    EXPECT_EQ(a.head, &items[1].node);
    EXPECT_EQ(a.count, 1u);
}

TEST_F(ListTest, ValidationNamesTheFault) {
    EXPECT_EQ(vel_list_validate(nullptr, nullptr), VEL_LIST_NULL);
    vel_list_insert_tail(&a, &items[0].node);
    vel_list_insert_tail(&a, &items[1].node);
    vel_list_insert_tail(&a, &items[2].node);

    const vel_list_node* bad = nullptr;
    a.count = 5;
    EXPECT_EQ(vel_list_validate(&a, &bad), VEL_LIST_COUNT_MISMATCH);
    a.count = 3;

    // Node 0 is walked first and sees that its next does not point back.
    items[1].node.previous = &items[2].node;
    EXPECT_EQ(vel_list_validate(&a, &bad), VEL_LIST_NEXT_PREVIOUS_MISMATCH);
    EXPECT_EQ(bad, &items[0].node);
    items[1].node.previous = &items[0].node;

    EXPECT_EQ(vel_list_node_validate(&items[2].node), VEL_LIST_OK);
    // Item 2's previous is item 1, whose next now leads to item 0, so the check backwards from
    // item 2 fails.
    items[1].node.next = &items[0].node;
    EXPECT_EQ(vel_list_node_validate(&items[2].node), VEL_LIST_PREVIOUS_NEXT_MISMATCH);
    items[1].node.next = &items[2].node;

    items[2].node.list = nullptr;
    EXPECT_EQ(vel_list_validate(&a, &bad), VEL_LIST_NODE_NO_LIST);
    items[2].node.list = &a;

    a.tail = &items[1].node;
    EXPECT_EQ(vel_list_validate(&a, &bad), VEL_LIST_TAIL_MISMATCH);
    // Head and tail must be null together or not at all.
    a.tail = nullptr;
    EXPECT_EQ(vel_list_validate(&a, &bad), VEL_LIST_HEAD_TAIL_DISAGREE);
}

}  // namespace
