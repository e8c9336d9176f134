#pragma once
#include <cstdint>

namespace VTX_PXK {

/// A node of a `List`: links and an opaque data pointer. Owned by the caller.
struct ListNode {
  ListNode* next;
  ListNode* prev;
  void* data;
};

/// A plain doubly-linked list of caller-owned nodes holding opaque pointers.
/// The list owns neither its nodes nor their data.
struct List {
  ListNode* first;
  ListNode* last;
  uint32_t count;
};

void ListInit(List* list);
void ListNodeInit(ListNode* node, void* data);
void ListPushFront(List* list, ListNode* node);
void ListPushBack(List* list, ListNode* node);
/// `*out` becomes the first node (null when empty), which is removed.
void ListPopFront(List* list, ListNode** out);
/// `*out` becomes the last node (null when empty), which is removed.
void ListPopBack(List* list, ListNode** out);
/// Removes a node of the list. A node that is neither first nor last but
/// lacks a link (so cannot be in the list) is left alone.
void ListUnlink(List* list, ListNode* node);
/// Links `node` in front of `reference`; nothing when the reference is not
/// first and has no previous node.
void ListInsertBefore(List* list, ListNode* node, ListNode* reference);
/// Links `node` after `reference`; nothing when the reference is not last
/// and has no next node.
void ListInsertAfter(List* list, ListNode* node, ListNode* reference);
/// Position from the first node, or -1 (also for a null list).
int32_t ListIndexOf(const List* list, const ListNode* node);
/// Node at `index`, or null (also for a null list).
ListNode* ListGetAt(const List* list, uint32_t index);

inline ListNode* ListFirst(const List* list) { return list ? list->first : nullptr; }
inline ListNode* ListLast(const List* list) { return list ? list->last : nullptr; }
inline uint32_t ListCount(const List* list) { return list ? list->count : 0; }
inline ListNode* ListNodeNext(const ListNode* node) { return node ? node->next : nullptr; }
inline ListNode* ListNodePrev(const ListNode* node) { return node ? node->prev : nullptr; }
inline void* ListNodeData(const ListNode* node) { return node ? node->data : nullptr; }
inline void ListNodeSetData(ListNode* node, void* data) {
  if (node) node->data = data;
}

}  // namespace VTX_PXK
