// Intrusive doubly linked list. A vel_list_node is embedded in the record it
// keeps on a list; `owner` points back at that record and is never touched by
// the list operations. Not thread-safe: the caller protects a list.
#pragma once

#include <cstdint>

struct vel_list;

struct vel_list_node {
    void* owner;
    vel_list* list;  // null when on no list
    vel_list_node* next;
    vel_list_node* previous;
};

struct vel_list {
    uint32_t count;
    vel_list_node* head;
    vel_list_node* tail;
};

// Each insertion first takes the node off any list it is on.
void vel_list_insert_head(vel_list* list, vel_list_node* node);
void vel_list_insert_tail(vel_list* list, vel_list_node* node);
void vel_list_insert_before(vel_list_node* at, vel_list_node* node);
void vel_list_insert_after(vel_list_node* at, vel_list_node* node);

// Unlinks the node; returns the list it was on, null when it was on none.
vel_list* vel_list_remove(vel_list_node* node);

// Consistency checks for diagnostics; their own codes, not vel_error_t.
enum vel_list_validation : int {
    VEL_LIST_OK = 0,
    VEL_LIST_NULL = 1,
    VEL_LIST_HEAD_TAIL_DISAGREE = 2,
    VEL_LIST_NODE_NO_LIST = 3,
    VEL_LIST_PREVIOUS_OTHER_LIST = 4,
    VEL_LIST_HEAD_MISMATCH = 5,
    VEL_LIST_TAIL_MISMATCH = 6,
    VEL_LIST_PREVIOUS_NEXT_MISMATCH = 7,
    VEL_LIST_NEXT_PREVIOUS_MISMATCH = 8,
    VEL_LIST_COUNT_MISMATCH = 9,
};

int vel_list_validate(const vel_list* list, const vel_list_node** offending);
int vel_list_node_validate(const vel_list_node* node);
