/*
 * Links caller-owned nodes into a doubly-linked list and keeps first, last and count in step with
 * the links. An empty list has both ends null and a list of one has both ends on the same node, so
 * pushes and removals also update the opposite end when they cross between these states. Nodes
 * taken out get null links but keep their data pointer. Membership is not tracked: a caller must
 * not insert a node that is already linked, nor pass a node of another list.
 */
#include "images/list.h"

namespace VTX_PXK {

void ListInit(List* list) {
  if (list == nullptr) return;
  list->first = nullptr;
  list->last = nullptr;
  list->count = 0;
}

void ListNodeInit(ListNode* node, void* data) {
  if (node == nullptr) return;
  node->next = nullptr;
  node->prev = nullptr;
  node->data = data;
}

void ListPushFront(List* list, ListNode* node) {
  if (list == nullptr || node == nullptr) return;
  node->prev = nullptr;
  node->next = list->first;
  // In an empty list the new node becomes the last one too.
  if (list->first != nullptr)
    list->first->prev = node;
  else
    list->last = node;
  list->first = node;
  ++list->count;
}

void ListPushBack(List* list, ListNode* node) {
  if (list == nullptr || node == nullptr) return;
  node->next = nullptr;
  node->prev = list->last;
  if (list->last != nullptr)
    list->last->next = node;
  else
    list->first = node;
  list->last = node;
  ++list->count;
}

void ListPopFront(List* list, ListNode** out) {
  if (out == nullptr) return;
  *out = list != nullptr ? list->first : nullptr;
  if (*out == nullptr) return;
  ListNode* node = *out;
  list->first = node->next;
  // Popping the sole node must also clear last, or it would still point at the removed node.
  if (list->first != nullptr)
    list->first->prev = nullptr;
  else
    list->last = nullptr;
  node->next = nullptr;
  node->prev = nullptr;
  --list->count;
}

void ListPopBack(List* list, ListNode** out) {
  if (out == nullptr) return;
  *out = list != nullptr ? list->last : nullptr;
  if (*out == nullptr) return;
  ListNode* node = *out;
  list->last = node->prev;
  if (list->last != nullptr)
    list->last->next = nullptr;
  else
    list->first = nullptr;
  node->next = nullptr;
  node->prev = nullptr;
  --list->count;
}

void ListUnlink(List* list, ListNode* node) {
  if (list == nullptr || node == nullptr) return;
  // The sole node is both ends, so both are cleared together.
  if (node == list->first && node == list->last) {
    list->first = nullptr;
    list->last = nullptr;
  } else if (node == list->first) {
    list->first = node->next;
    if (list->first != nullptr) list->first->prev = nullptr;
  } else if (node == list->last) {
    list->last = node->prev;
    if (list->last != nullptr) list->last->next = nullptr;
  } else {
    // Returning here leaves the count unchanged as well.
    if (node->prev == nullptr || node->next == nullptr) return;
    node->prev->next = node->next;
    node->next->prev = node->prev;
  }
  node->next = nullptr;
  node->prev = nullptr;
  --list->count;
}

void ListInsertBefore(List* list, ListNode* node, ListNode* reference) {
  if (list == nullptr || node == nullptr || reference == nullptr) return;
  if (reference == list->first) {
    node->prev = nullptr;
    list->first = node;
  } else {
    if (reference->prev == nullptr) return;
    // The old neighbour is taken before reference->prev is overwritten below: inserting N before B
    // in A-B gives A-N-B.
    node->prev = reference->prev;
    reference->prev->next = node;
  }
  node->next = reference;
  reference->prev = node;
  ++list->count;
}

void ListInsertAfter(List* list, ListNode* node, ListNode* reference) {
  if (list == nullptr || node == nullptr || reference == nullptr) return;
  if (reference == list->last) {
    node->next = nullptr;
    list->last = node;
  } else {
    if (reference->next == nullptr) return;
    node->next = reference->next;
    reference->next->prev = node;
  }
  node->prev = reference;
  reference->next = node;
  ++list->count;
}

int32_t ListIndexOf(const List* list, const ListNode* node) {
  if (list == nullptr) return -1;
  int32_t i = 0;
  // Compares node addresses, not data pointers, so two nodes with the same data stay distinct.
  for (const ListNode* n = list->first; n != nullptr; n = n->next, ++i)
    if (n == node) return i;
  return -1;
}

ListNode* ListGetAt(const List* list, uint32_t index) {
  if (list == nullptr) return nullptr;
  ListNode* n = list->first;
  // An index at or past the count runs off the end and gives null: index 2 in a list of two
  // follows both next links.
  for (uint32_t i = 0; n != nullptr && i < index; ++i) n = n->next;
  return n;
}

}  // namespace VTX_PXK
