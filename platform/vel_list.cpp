/*
 * Links and unlinks the nodes of an intrusive list and checks a list for damage. Each insertion
 * takes the node off its present list with vel_list_remove and then calls link_between, which
 * updates the neighbours, the head or tail and the count together. A node must start with a null
 * list pointer, since removal reads it to learn whether there is anything to unlink.
 */
#include "platform/vel_list.h"

namespace {

// A null prev makes the node the head and a null next makes it the tail; for an empty list both
// are null and the node becomes both.
void link_between(vel_list* list, vel_list_node* prev, vel_list_node* next, vel_list_node* node) {
    node->list = list;
    node->previous = prev;
    node->next = next;
    if (prev != nullptr) {
        prev->next = node;
    } else {
        list->head = node;
    }
    if (next != nullptr) {
        next->previous = node;
    } else {
        list->tail = node;
    }
    ++list->count;
}

}  // namespace

vel_list* vel_list_remove(vel_list_node* node) {
    vel_list* list = node->list;
    if (list == nullptr) {
        return nullptr;
    }
    if (node->previous != nullptr) {
        node->previous->next = node->next;
    } else {
        list->head = node->next;
    }
    if (node->next != nullptr) {
        node->next->previous = node->previous;
    } else {
        list->tail = node->previous;
    }
    --list->count;
    node->list = nullptr;
    node->next = nullptr;
    node->previous = nullptr;
    return list;
}

void vel_list_insert_head(vel_list* list, vel_list_node* node) {
    vel_list_remove(node);
    // list->head is read only after the removal. If node was the head already, this is now its old
    // successor.
    link_between(list, nullptr, list->head, node);
}

void vel_list_insert_tail(vel_list* list, vel_list_node* node) {
    vel_list_remove(node);
    link_between(list, list->tail, nullptr, node);
}

void vel_list_insert_before(vel_list_node* at, vel_list_node* node) {
    // Removing the node would clear at->list and leave no position to insert at.
    if (at == node) {
        return;
    }
    // Must come before at->previous is read. When A is moved before B in the list A, B, the
    // removal sets B's previous to null, so A becomes the head again instead of linking to itself.
    vel_list_remove(node);
    link_between(at->list, at->previous, at, node);
}

void vel_list_insert_after(vel_list_node* at, vel_list_node* node) {
    if (at == node) {
        return;
    }
    vel_list_remove(node);
    link_between(at->list, at, at->next, node);
}

int vel_list_node_validate(const vel_list_node* node) {
    if (node == nullptr) {
        return VEL_LIST_NULL;
    }
    const vel_list* list = node->list;
    if (list == nullptr) {
        return VEL_LIST_NODE_NO_LIST;
    }
    if (node->previous != nullptr) {
        if (node->previous->list != list) {
            return VEL_LIST_PREVIOUS_OTHER_LIST;
        }
        if (node->previous->next != node) {
            return VEL_LIST_PREVIOUS_NEXT_MISMATCH;
        }
        if (list->head == node) {
            return VEL_LIST_HEAD_MISMATCH;
        }
    } else if (list->head != node) {
        return VEL_LIST_HEAD_MISMATCH;
    }
    if (node->next != nullptr) {
        if (node->next->previous != node) {
            return VEL_LIST_NEXT_PREVIOUS_MISMATCH;
        }
        if (list->tail == node) {
            return VEL_LIST_TAIL_MISMATCH;
        }
    } else if (list->tail != node) {
        return VEL_LIST_TAIL_MISMATCH;
    }
    return VEL_LIST_OK;
}

int vel_list_validate(const vel_list* list, const vel_list_node** offending) {
    if (offending != nullptr) {
        *offending = nullptr;
    }
    if (list == nullptr) {
        return VEL_LIST_NULL;
    }
    if ((list->head == nullptr) != (list->tail == nullptr)) {
        return VEL_LIST_HEAD_TAIL_DISAGREE;
    }
    uint32_t walked = 0;
    for (const vel_list_node* n = list->head; n != nullptr; n = n->next) {
        int r = vel_list_node_validate(n);
        if (r != VEL_LIST_OK) {
            if (offending != nullptr) {
                *offending = n;
            }
            return r;
        }
        // A cycle would otherwise walk for ever.
        if (++walked > list->count) {
            // Reached at the third node when count is 2, for example; offending stays null.
            return VEL_LIST_COUNT_MISMATCH;
        }
    }
    return walked == list->count ? VEL_LIST_OK : VEL_LIST_COUNT_MISMATCH;
}
