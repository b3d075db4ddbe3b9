#include "sources/ReadAhead.h"

#include <algorithm>
#include <system_error>

ReadAhead::ReadAhead(const Read& read, std::array<char*, 2> halves, size_t chunkBytes)
    : read_(read), halves_(halves), chunkBytes_(chunkBytes) {}

ReadAhead::~ReadAhead() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void ReadAhead::restart(size_t offset, size_t end, bool ahead) {
    std::unique_lock lock(mutex_);
    // The read under way writes into a half that is about to be handed out again.
    changed_.wait(lock, [&] { return !asked_ || arrived_; });
    asked_ = arrived_ = failed_ = false;
    free_[0] = free_[1] = true;
    next_ = offset;
    end_ = end;
    ahead_ = ahead;
}

std::optional<ReadAhead::Chunk> ReadAhead::take() {
    std::unique_lock lock(mutex_);
    if (failed_) return std::nullopt;
    if (!asked_) {
        if (next_ >= end_) return Chunk{-1, nullptr, 0};
        startReadLocked();
        if (!asked_) return std::nullopt;  // both halves still held: the caller broke the contract
    }
    if (threaded_ && ahead_) {
        changed_.wait(lock, [&] { return arrived_; });
    } else {
        arrivedOk_ = readNow(askedHalf_, askedAt_, askedN_);
        arrived_ = true;
    }
    const Chunk chunk{askedHalf_, halves_[askedHalf_], askedN_};
    const bool ok = arrivedOk_;
    asked_ = arrived_ = false;
    if (!ok) {
        failed_ = true;
        return std::nullopt;
    }
    // The thread is worth starting only once there is more than this chunk to read; the first is
    // read here, while it would be starting.
    if (ahead_ && !threaded_ && !noThread_ && next_ < end_) {
        try {
            thread_ = std::thread(&ReadAhead::run, this);
            threaded_ = true;
        } catch (const std::system_error&) {
            noThread_ = true;  // no thread to be had: every read on this one
        }
    }
    if (threaded_ && ahead_) startReadLocked();
    return chunk;
}

void ReadAhead::release(int half) {
    std::lock_guard lock(mutex_);
    free_[half] = true;
    if (threaded_ && ahead_ && !asked_ && !failed_) startReadLocked();
}

void ReadAhead::startReadLocked() {
    if (next_ >= end_) return;
    const int half = free_[0] ? 0 : free_[1] ? 1 : -1;
    if (half < 0) return;
    free_[half] = false;
    asked_ = true;
    arrived_ = false;
    askedHalf_ = half;
    askedAt_ = next_;
    askedN_ = std::min(chunkBytes_, end_ - next_);
    next_ += askedN_;
    if (threaded_ && ahead_) changed_.notify_all();
}

void ReadAhead::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || (asked_ && !arrived_); });
        if (stopping_) return;
        const int half = askedHalf_;
        const size_t at = askedAt_, n = askedN_;
        lock.unlock();
        const bool ok = readNow(half, at, n);
        lock.lock();
        arrived_ = true;
        arrivedOk_ = ok;
        changed_.notify_all();
    }
}

bool ReadAhead::readNow(int half, size_t offset, size_t n) {
    // Nothing may unwind out of the reader thread: a read that throws is a read that failed.
    try {
        return n == 0 || read_(offset, n, halves_[half]);
    } catch (...) {
        return false;
    }
}
