// The in-memory copy of $MFT's $BITMAP (which records are in use), read on
// first need.
//
// While a savepoint records, every change of the copy (a stored byte, a load,
// an unload) is kept so that `undo_to` can put the copy back as it was.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "format/runlist.h"

namespace ntfs_core::volume {

struct MftBitmap {
  std::mutex lock;  // guards everything below
  std::optional<std::vector<uint8_t>> bits;
  // The runs of the stream the copy was read from, as record 0 named them
  // then; null when not kept. Record 0 changes them only when $MFT grows,
  // which unloads the copy, so they hold while the copy does.
  std::shared_ptr<const std::vector<runlist::Run>> runs;
  // Records handed out for the change under way whose bits are not set yet:
  // the search for a free record passes over them.
  std::vector<uint64_t> reserved;
  // Bytes [0, full_bytes) of the copy are all set: the search for a free
  // record starts past them. Lowered when a byte below it changes, reset
  // whenever the copy is replaced.
  uint64_t full_bytes = 0;

  // The methods below are called with the lock held.

  // Forgets the copy; the next use reads it again.
  void unload() {
    if (recording) undo.push_back({0, 0, std::move(bits), std::move(runs)});
    bits.reset();
    runs.reset();
    full_bytes = 0;
  }
  // `stream_runs`: those of the stream `bytes` were read from, when known.
  void load(std::vector<uint8_t> bytes,
            std::shared_ptr<const std::vector<runlist::Run>> stream_runs = nullptr) {
    if (recording) undo.push_back({0, 0, std::move(bits), std::move(runs)});
    bits = std::move(bytes);
    runs = std::move(stream_runs);
    full_bytes = 0;
  }
  // Stores byte `index` of a present copy that is long enough.
  void store(uint64_t index, uint8_t byte) {
    if (!bits || index >= bits->size()) return;
    if (recording) undo.push_back({index, (*bits)[size_t(index)], std::nullopt, nullptr, true});
    (*bits)[size_t(index)] = byte;
    if (byte != 0xFF && index < full_bytes) full_bytes = index;
  }

  void record_undo(bool on) {
    recording = on;
    undo.clear();
  }
  size_t undo_mark() const { return undo.size(); }
  void undo_to(size_t mark) {
    if (undo.size() > mark) full_bytes = 0;
    while (undo.size() > mark) {
      auto& u = undo.back();
      if (u.is_byte) {
        if (bits && u.index < bits->size()) (*bits)[size_t(u.index)] = u.byte;
      } else {
        bits = std::move(u.copy);
        runs = std::move(u.runs);
      }
      undo.pop_back();
    }
  }

 private:
  // A byte's old value, or the copy (or its absence) and its runs before a
  // load or unload.
  struct Undo {
    uint64_t index = 0;
    uint8_t byte = 0;
    std::optional<std::vector<uint8_t>> copy;
    std::shared_ptr<const std::vector<runlist::Run>> runs;
    bool is_byte = false;
  };
  bool recording = false;
  std::vector<Undo> undo;
};

}  // namespace ntfs_core::volume
