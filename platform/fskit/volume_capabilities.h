// What a volume tells FSKit it supports.
#pragma once

namespace fskit {

enum class CaseFormat { sensitive = 0, insensitive = 1, insensitiveCasePreserving = 2 };

struct SupportedCapabilities {
  bool supportsPersistentObjectIDs = false;
  bool supports64BitObjectIDs = false;
  bool supports2TBFiles = false;
  bool supportsFastStatFS = false;
  bool supportsHardLinks = false;
  bool supportsSymbolicLinks = false;
  bool supportsSparseFiles = false;
  bool supportsHiddenFiles = false;
  // This flag is a negative, unlike the others: its default of false says that permissions can be
  // set.
  bool doesNotSupportSettingFilePermissions = false;
  CaseFormat caseFormat = CaseFormat::sensitive;

  // Compares member by member, caseFormat included, so one differing flag makes two values
  // unequal.
  friend bool operator==(const SupportedCapabilities&, const SupportedCapabilities&) = default;
};

}  // namespace fskit
