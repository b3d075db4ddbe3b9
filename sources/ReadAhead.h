#pragma once
// Reads an input a chunk at a time one chunk ahead of its caller: while the caller works on one
// chunk, a reader thread of its own reads the next into the other half of a double buffer, so a pass
// over a file costs the larger of reading and working, not their sum.
//
// The caller takes chunks in order (take) and hands each half back once it is done with it
// (release); the next read goes into the half handed back. At most one read is under way. An input
// of no more than one chunk past where reading starts is read on the caller's thread, as is every
// input when no thread can be started: the chunks are the same either way.
//
// The thread is started by the first take that has more than one chunk to read and is stopped and
// joined by the destructor (after the read under way, if any, has ended): it never outlives the
// object, which its owner keeps on its own stack. `read` is called from that thread, one call at a
// time and never while the caller calls it itself. A read that fails ends the input: take gives
// nullopt then and from then on, until restart.
//
// Thread safety: one caller thread; the object itself synchronizes with its reader.

#include <array>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

class ReadAhead {
public:
    // Reads `n` bytes at `offset` into `into`; false when it cannot.
    using Read = std::function<bool(size_t offset, size_t n, char* into)>;
    struct Chunk {
        int half;  // where it lies: 0 or 1
        char* at;
        size_t n;  // 0 once the input has ended
    };

    // `halves` are two places of `chunkBytes` each. Nothing is read before restart.
    ReadAhead(const Read& read, std::array<char*, 2> halves, size_t chunkBytes);
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Reads from `offset` to `end`, forgetting what was read ahead; every half is free again. Unless
    // `ahead`, each chunk is read when it is taken, on the caller's thread: for a pass whose work on
    // a chunk is so little that handing the bytes from one core to another would cost more.
    void restart(size_t offset, size_t end, bool ahead = true);
    // The chunk after the last one taken, waiting for it; nullopt when its read failed. Needs a free
    // half (one never taken, or released).
    std::optional<Chunk> take();
    // The caller is done with the half of a chunk it took.
    void release(int half);

private:
    void startReadLocked();  // the next read into a free half, if there is a next one
    void run();              // the reader thread
    bool readNow(int half, size_t offset, size_t n);

    const Read& read_;
    const std::array<char*, 2> halves_;
    const size_t chunkBytes_;

    std::mutex mutex_;
    std::condition_variable changed_;
    bool free_[2] = {true, true};
    size_t next_ = 0;       // where the next read begins
    size_t end_ = 0;
    bool asked_ = false;    // a read is asked for or under way: `askedHalf_`, `askedAt_`, `askedN_`
    bool arrived_ = false;  // it has ended; `arrivedOk_` says how
    bool arrivedOk_ = false;
    int askedHalf_ = 0;
    size_t askedAt_ = 0, askedN_ = 0;
    bool failed_ = false;
    bool stopping_ = false;
    bool threaded_ = false;  // the thread runs
    bool noThread_ = false;  // it could not be started: read on the caller's thread
    bool ahead_ = true;      // as restart was asked
    std::thread thread_;
};
