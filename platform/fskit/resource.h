// Resources FSKit offers a file system. The block device is the one a disk
// gives: a block size, writable or not, synchronous reads and writes at a
// byte offset that return how many bytes moved (fewer at the device's end) or
// fail with an error, and a flush that returns once every write made before
// it is on the medium.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/error.h"

namespace fskit {

class Resource {
 public:
  virtual ~Resource() = default;
};

class BlockDeviceResource : public Resource {
 public:
  virtual const std::string& bsdName() const = 0;
  virtual uint64_t blockSize() const = 0;
  virtual uint64_t blockCount() const = 0;
  virtual bool isWritable() const = 0;

  virtual foundation::Result<size_t> read(void* into, uint64_t startingAt, size_t length) = 0;
  // A device that is not writable fails with EROFS.
  virtual foundation::Result<size_t> write(const void* from, uint64_t startingAt, size_t length) = 0;
  // Every write that returned before the call is durable when it succeeds:
  // through the host's caches and the disk's own volatile cache.
  virtual foundation::Status flush() = 0;
};

}  // namespace fskit
