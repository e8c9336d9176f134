#pragma once
#include <cstdint>

namespace VTX_PXK {

/// What the container load needs of a signed flash-image container: the file
/// it lives in, where its payload starts and how long it is, the partition it
/// targets and its signature trailer.
class LoaderContainer {
 public:
  virtual ~LoaderContainer() {}
  /// Path of the file holding the container, or null when it has none.
  virtual const char* GetFileName() const = 0;
  virtual uint64_t GetPayloadOffset() const = 0;
  virtual uint64_t GetPayloadSize() const = 0;
  virtual uint32_t GetTargetPartition() const = 0;
  /// The trailer and its length; null and 0 when the container has none.
  virtual const uint8_t* GetSignatureTrailer(uint32_t* length) const = 0;
};

/// The view over any container class that offers these accessors (the
/// signed flash-image container's trailer length is 16-bit).
template <typename Container>
class LoaderContainerOf : public LoaderContainer {
 public:
  explicit LoaderContainerOf(const Container* container) : container_(container) {}
  const char* GetFileName() const override { return container_->GetFileName(); }
  uint64_t GetPayloadOffset() const override { return container_->GetPayloadOffset(); }
  uint64_t GetPayloadSize() const override { return container_->GetPayloadSize(); }
  uint32_t GetTargetPartition() const override { return container_->GetTargetPartition(); }
  const uint8_t* GetSignatureTrailer(uint32_t* length) const override {
    uint16_t n = 0;
    const uint8_t* trailer = container_->GetSignatureTrailer(&n);
    *length = trailer ? n : 0;
    return trailer;
  }

 private:
  const Container* container_;
};

}  // namespace VTX_PXK
