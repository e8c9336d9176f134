#pragma once
// The engine's view of a part of a plant image laid onto the connected
// device: an image of the part's own class that shares the wrapped image's
// bytes and carries its own regions, so placing it never changes the part.
#include <type_traits>

#include "images/dsp_os_file_image.h"
#include "images/file_system_image.h"
#include "images/os_ext_file_image.h"
#include "images/os_file_image.h"

namespace VTX_PXK {

/// An image of class T presenting the bytes of another T (not owned, which
/// must outlive the proxy) with regions of its own; the fields T's region
/// rule needs are copied at construction.
template <typename T>
class FileImageProxy : public T {
 public:
  explicit FileImageProxy(T* wrapped) : wrapped_(wrapped) { CopyFields(); }
  ~FileImageProxy() override {}
  FileImageProxy(const FileImageProxy&) = delete;
  FileImageProxy& operator=(const FileImageProxy&) = delete;

  uint64_t GetSize() const override { return wrapped_->GetSize(); }
  uint8_t* GetData() override { return wrapped_->GetData(); }
  /// T's own rule, the regions stored in the proxy.
  [[nodiscard]] ResultCode SetRegionsFromMap(const FlashRegionMap* map) override { return T::SetRegionsFromMap(map); }
  T* GetWrapped() const { return wrapped_; }

 private:
  void CopyFields() {
    // The proxy's own storage is the wrapped bytes, lent (never freed here),
    // so every base operation that reads the data sees them.
    if (wrapped_->IsFileRegion())
      (void)this->ShareFileRegion(*wrapped_);  // the wrapped image has a region, which lies inside its file
    else if (this->FileImage::SetSize(wrapped_->GetSize(), DataStorage::kRelease) == 0 &&
             wrapped_->GetData() != nullptr)
      (void)this->SetExternalBuffer(
          wrapped_->GetData());  // the buffer is not null and the image owns no storage of its own
    if constexpr (std::is_same<T, FileSystemImage>::value) {
      if (wrapped_->HasSectorSize()) {
        this->sectorSize_ = wrapped_->GetSectorSize();
        this->sectorSizeSet_ = true;
        this->sectorCount_ = wrapped_->GetSectorCount();
      }
    } else if constexpr (std::is_same<T, OSFileImage>::value) {
      this->CopyMetricsFrom(*wrapped_);
    }
    this->SetValid(wrapped_->IsValid());
  }

  T* wrapped_;
};

}  // namespace VTX_PXK
