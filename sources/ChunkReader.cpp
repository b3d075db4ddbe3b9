/*
 * Serves the range set by restart as successive reads of at most chunkBytes_, moving next_ only
 * after a read succeeds.
 */
#include "sources/ChunkReader.h"

#include <algorithm>

ChunkReader::ChunkReader(const Read& read, std::array<char*, 2> halves, size_t chunkBytes)
    : read_(read), halves_(halves), chunkBytes_(chunkBytes) {}

void ChunkReader::restart(size_t offset, size_t end) {
    free_[0] = free_[1] = true;
    next_ = offset;
    end_ = end;
    failed_ = false;
}

std::optional<ChunkReader::Chunk> ChunkReader::take() {
    if (failed_) return std::nullopt;
    if (next_ >= end_) return Chunk{-1, nullptr, 0};
    const int half = free_[0] ? 0 : free_[1] ? 1 : -1;
    if (half < 0) return std::nullopt;
    // With chunks of 4096 bytes and a range from 0 to 10000, the reads are 4096, 4096 and 1808
    // bytes.
    const size_t n = std::min(chunkBytes_, end_ - next_);
    if (!read_(next_, n, halves_[half])) {
        failed_ = true;
        return std::nullopt;
    }
    free_[half] = false;
    next_ += n;
    return Chunk{half, halves_[half], n};
}
