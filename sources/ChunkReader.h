#pragma once
// Reads an input a chunk at a time into the two halves of a double buffer, on the caller's thread:
// while the caller still holds bytes of one chunk (the start of a line that goes on past it), the
// next is read into the other half.
//
// The caller takes chunks in order (take) and hands each half back once it is done with it
// (release); the next read goes into a half handed back. A read that fails ends the input: take
// gives nullopt then and from then on, until restart.
//
// No thread reads ahead: handing each chunk to another core (a wake-up, a switch of threads and the
// chunk's trip between two cores' caches) was measured to cost more than the read it hid, which is a
// small part of what a count does with a chunk.
//
// Thread safety: one caller thread.

#include <array>
#include <cstddef>
#include <functional>
#include <optional>

class ChunkReader {
public:
    // Reads `n` bytes at `offset` into `into`; false when it cannot.
    using Read = std::function<bool(size_t offset, size_t n, char* into)>;
    struct Chunk {
        int half;  // where it lies: 0 or 1; -1 once the input has ended
        char* at;
        size_t n;  // 0 once the input has ended
    };

    // `halves` are two places of `chunkBytes` each. Nothing is read before restart.
    ChunkReader(const Read& read, std::array<char*, 2> halves, size_t chunkBytes);

    // Reads from `offset` to `end`; every half is free again.
    void restart(size_t offset, size_t end);
    // The chunk after the last one taken; nullopt when its read failed, or when no half is free
    // (the caller broke the contract).
    std::optional<Chunk> take();
    // The caller is done with the half of a chunk it took.
    void release(int half) { free_[half] = true; }

private:
    const Read& read_;
    const std::array<char*, 2> halves_;
    const size_t chunkBytes_;
    bool free_[2] = {true, true};
    size_t next_ = 0;  // where the next read begins
    size_t end_ = 0;
    bool failed_ = false;
};
