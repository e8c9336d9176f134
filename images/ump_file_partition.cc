/*
 * Keeps packages in a linked list sorted by the 32-byte name field of their headers and lays their
 * bytes end to end into an image, a buffer or a file. AddPart sets the order by where it inserts,
 * and the output methods walk the list in that order. Nodes and parts are separate heap objects,
 * so RemovePart and Clear delete both. WriteToImage and CopyToBuffer measure the whole with
 * GetTotalSize before copying a byte, and WriteHashFile reuses WriteToImage to build what it
 * hashes.
 */
#include "images/ump_file_partition.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/output_file.h"
#include "images/signed_ump_file_image.h"

namespace VTX_PXK {
namespace {

constexpr size_t kNameSize = 32;

// The comparison ends at a NUL or after 32 bytes, so a longer search name matches on its first 32
// characters.
int CompareNames(const UMPFileImage& part, const char* name) {
  return std::strncmp(part.GetHeader().GetNameField(), name, kNameSize);
}

// A part whose bytes can be laid into the partition.
bool IsWritable(UMPFileImage* part) {
  return part != nullptr && part->IsValid() && part->GetData() != nullptr && part->GetSize() % 4 == 0;
}

}  // namespace

ListNode* UMPFilePartition::FindNode(const char* name) const {
  if (name == nullptr) return nullptr;
  for (ListNode* n = ListFirst(&list_); n != nullptr; n = ListNodeNext(n))
    if (CompareNames(*PartOf(n), name) == 0) return n;
  return nullptr;
}

ResultCode UMPFilePartition::AddPart(UMPFileImage* part, bool replace) {
  if (part == nullptr) return Result::kInternalError;
  // The name field need not be terminated: compare it as a 32-byte field.
  char name[kNameSize + 1] = {};
  std::memcpy(name, part->GetHeader().GetNameField(), kNameSize);
  ListNode* found = nullptr;
  ListNode* before = nullptr;
  // The list is ascending, so the first larger name ends the search and marks the insertion point:
  // adding B to A, C stops at C, while adding D runs off the end and leaves before null, which
  // means append.
  for (ListNode* n = ListFirst(&list_); n != nullptr; n = ListNodeNext(n)) {
    int c = CompareNames(*PartOf(n), name);
    if (c == 0) {
      found = n;
      break;
    }
    if (c > 0) {
      before = n;
      break;
    }
  }
  if (found != nullptr && !replace) return Result::kFileExists;

  const uint8_t* bytes = part->GetData();
  const uint64_t size = part->GetSize();
  std::unique_ptr<UMPFileImage> copy(new (std::nothrow) SignedUMPFileImage());
  if (!copy) return Result::kOutOfMemory;
  // Any failure of the signed load, whatever its code, leads to the plain attempt.
  if (copy->LoadImageBuffer(bytes, size) != kSuccess) {
    copy.reset(new (std::nothrow) UMPFileImage());
    if (!copy) return Result::kOutOfMemory;
    // A part that does not even load as a plain package is not stored.
    ResultCode rc = copy->LoadImageBuffer(bytes, size);
    if (rc != kSuccess) return rc;
  }
  if (found != nullptr) {
    // The new copy has loaded by now, so a failed load leaves the old part in place. The names are
    // equal, so reusing the node keeps the order. Pointers to the old part from FindPart or
    // GetPart dangle after this.
    delete PartOf(found);
    ListNodeSetData(found, copy.release());
    return kSuccess;
  }
  ListNode* node = new (std::nothrow) ListNode;
  // The copy is released only once the node exists; on this return the unique_ptr still frees it.
  if (node == nullptr) return Result::kOutOfMemory;
  ListNodeInit(node, copy.release());
  if (before != nullptr)
    ListInsertBefore(&list_, node, before);
  else
    ListPushBack(&list_, node);
  return kSuccess;
}

ResultCode UMPFilePartition::RemovePart(const char* name) {
  ListNode* node = FindNode(name);
  if (node == nullptr) return kSuccess;
  ListUnlink(&list_, node);
  delete PartOf(node);
  delete node;
  return kSuccess;
}

UMPFileImage* UMPFilePartition::FindPart(const char* name) const {
  ListNode* node = FindNode(name);
  return node != nullptr ? PartOf(node) : nullptr;
}

UMPFileImage* UMPFilePartition::GetPart(uint32_t i) const {
  ListNode* node = ListGetAt(&list_, i);
  return node != nullptr ? PartOf(node) : nullptr;
}

void UMPFilePartition::Clear() {
  ListNode* node = nullptr;
  // Each pop has to overwrite node, also on an empty list, because node still holds the address
  // just deleted and its null value ends the loop.
  for (ListPopFront(&list_, &node); node != nullptr; ListPopFront(&list_, &node)) {
    delete PartOf(node);
    delete node;
  }
}

uint64_t UMPFilePartition::GetTotalSize() const {
  uint64_t total = 0;
  for (ListNode* n = ListFirst(&list_); n != nullptr; n = ListNodeNext(n))
    if (PartOf(n) != nullptr) total += PartOf(n)->GetSize();
  return total;
}

ResultCode UMPFilePartition::WriteToImage(FileImage* image, uint64_t offset, bool grow) const {
  if (image == nullptr) return Result::kBadParameters;
  const uint64_t total = GetTotalSize();
  const uint64_t size = image->GetSize();
  // Testing offset against size first keeps size - offset from wrapping. With size 100, offset 80
  // and total 24, only 20 bytes remain, so the image must grow to 104.
  if (offset > size || size - offset < total) {
    if (!grow) return Result::kBadParameters;
    // Resizing re-makes the storage: keep what lay before the offset.
    std::vector<uint8_t> kept;
    // Bytes past offset need no saving: the resized image ends at offset + total, and the parts
    // cover that whole range.
    uint64_t keep = offset < size ? offset : size;
    if (keep != 0 && image->GetData() != nullptr) {
      try {
        kept.assign(image->GetData(), image->GetData() + keep);
      } catch (const std::bad_alloc&) {
        return Result::kOutOfMemory;
      }
    }
    ResultCode rc = image->SetSize(offset + total, DataStorage::kAllocate);
    if (rc != kSuccess) return rc;
    if (!image->IsValid()) return Result::kOutOfMemory;
    if (!kept.empty()) {
      rc = image->WriteData(0, kept.size(), kept.data());
      if (rc != kSuccess) return rc;
    }
  }
  for (ListNode* n = ListFirst(&list_); n != nullptr; n = ListNodeNext(n)) {
    UMPFileImage* part = PartOf(n);
    if (part == nullptr || !part->IsValid()) return Result::kInvalidObject;
    const uint64_t room = image->GetSize() - offset;
    if (part->GetSize() > room) return Result::kBadParameters;
    if (!IsWritable(part)) return Result::kInvalidObject;
    ResultCode rc = image->WriteData(offset, part->GetSize(), part->GetData());
    if (rc != kSuccess) return rc;
    offset += part->GetSize();
  }
  return kSuccess;
}

ResultCode UMPFilePartition::CopyToBuffer(uint8_t* buffer, uint64_t length) const {
  const uint64_t total = GetTotalSize();
  // This one check bounds the copies below; a null buffer is accepted only when there is nothing
  // to copy.
  if (total > length || (buffer == nullptr && total != 0)) return Result::kBadParameters;
  uint64_t offset = 0;
  for (ListNode* n = ListFirst(&list_); n != nullptr; n = ListNodeNext(n)) {
    UMPFileImage* part = PartOf(n);
    if (!IsWritable(part)) return Result::kInvalidObject;
    std::memcpy(buffer + offset, part->GetData(), static_cast<size_t>(part->GetSize()));
    offset += part->GetSize();
  }
  return kSuccess;
}

ResultCode UMPFilePartition::AppendPartsToFile(const char* path) const {
  if (path == nullptr) return Result::kBadParameters;
  // Checking the parts first reports a bad one before the file is opened.
  for (ListNode* n = ListFirst(&list_); n != nullptr; n = ListNodeNext(n)) {
    UMPFileImage* part = PartOf(n);
    if (part == nullptr || !part->IsValid() || part->GetSize() % 4 != 0) return Result::kInvalidObject;
  }
  // One append for all parts, so that a failure leaves the file as it was.
  OutputFile out;
  if (!out.Open(path, true)) return Result::kOpenFailed;
  for (ListNode* n = ListFirst(&list_); n != nullptr; n = ListNodeNext(n)) {
    ResultCode rc = PartOf(n)->WriteStream(out.Stream());
    if (rc != kSuccess) {
      out.Abandon();
      return rc;
    }
  }
  return out.Commit() ? kSuccess : Result::kWriteFailed;
}

ResultCode UMPFilePartition::WriteHashFile(const char* path) const {
  FileImage laid;
  // With no parts the total is 0, so no resize takes place and laid is hashed as constructed.
  ResultCode rc = WriteToImage(&laid, 0, true);
  if (rc != kSuccess) return rc;
  return laid.WriteHashFile(path);
}

void UMPFilePartition::Print(Notifier* notifier, int32_t level) const {
  for (ListNode* n = ListFirst(&list_); n != nullptr; n = ListNodeNext(n))
    if (PartOf(n) != nullptr) PartOf(n)->Print(notifier, level);
}

}  // namespace VTX_PXK
