#pragma once

// Figures derived from a task's file list, kept chunk by chunk of the list, so that a reader asking again
// after a few files changed walks only the chunks that hold them, not 100,000 files.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "app/models/transfer_task.hpp"

namespace marrobel::models {

// Change stamps, by chunk of a task's file list, of values that an owner keeps beside the list (offsets
// confirmed by the peer, say): the owner marks a file when its value changes, and a reader that derived
// something from a chunk derives it again once the chunk's stamp differs from the one it saw.
class FileChunkStamps {
 public:
  // The value of the file at `index` changed.
  void mark(std::size_t index) {
    const std::size_t chunk = index / TransferFiles::kChunkFiles;
    if (chunk >= stamps_.size()) stamps_.resize(chunk + 1, 0);
    stamps_[chunk] = ++counter_;
  }
  // The values of every file changed (they were let go, or another task began).
  void markAll() {
    stamps_.clear();
    epoch_ = ++counter_;
  }
  std::uint64_t stamp(std::size_t chunk) const {
    return chunk < stamps_.size() ? std::max(epoch_, stamps_[chunk]) : epoch_;
  }

 private:
  std::vector<std::uint64_t> stamps_;
  std::uint64_t epoch_ = 0;
  std::uint64_t counter_ = 0;
};

// One value per chunk of a file list, derived again only for the chunks that changed since the last refresh:
// a chunk the list holds in place of the one seen before (TransferFileEdit copies the chunks it changes), or
// whose stamp changed. The cache holds the list it last saw, so a chunk it compares with cannot be freed and
// its memory reused by another.
template <typename Value>
class FileChunkCache {
 public:
  // Brings the values up to date with `files` (and `stamps`, if any): `derive(chunk, begin, end)` gives the
  // value of the chunk that holds the files [begin, end). Every chunk is derived after clear() and when the
  // list's length changed.
  template <typename Derive>
  void refresh(const TransferFileList& files, const FileChunkStamps* stamps, Derive&& derive) {
    const TransferFiles& list = *files;
    const std::size_t chunks = list.chunkCount();
    const bool all = from_ == nullptr || from_->size() != list.size();
    values_.resize(chunks);
    seen_.resize(chunks, 0);
    for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
      const std::uint64_t stamp = stamps != nullptr ? stamps->stamp(chunk) : 0;
      if (!all && seen_[chunk] == stamp && list.sharesChunk(*from_, chunk)) continue;
      const std::size_t begin = chunk * TransferFiles::kChunkFiles;
      values_[chunk] = derive(chunk, begin, std::min(begin + TransferFiles::kChunkFiles, list.size()));
      seen_[chunk] = stamp;
    }
    from_ = files;
  }
  const std::vector<Value>& values() const { return values_; }
  void clear() {
    from_ = nullptr;
    values_.clear();
    seen_.clear();
  }

 private:
  TransferFileList from_;
  std::vector<Value> values_;
  std::vector<std::uint64_t> seen_;
};

}  // namespace marrobel::models
