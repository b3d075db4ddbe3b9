#include "sources/TranscriptTokenCounter.h"

#include "platform/Clock.h"
#include "platform/RegularFile.h"
#include "platform/RunLoop.h"
#include "platform/SerialQueue.h"
#include "sources/ChunkReader.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>
#include <sys/mman.h>
#include <unistd.h>
#include <xxhash.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

using platform::RegularFile;

namespace {

using transcript::saturatingAdd;

// What a 64-byte block holds, one bit per byte, for a block that holds anything. `newlines`: the
// first byte of each newline character: 0x0A-0x0D, NEL (C2 85), U+2028 and U+2029 (E2 80 A8/A9).
// Working on raw bytes gives the same lines as decoding first: 0xC2 and 0xE2 are never continuation
// bytes, so a decoder always starts a character there, and a complete NEL, U+2028 or U+2029 decodes
// as itself. `interest`: the start of the quoted key "usage" (its quotes, "u" and "g" compared), or
// of an escape that may spell one of its letters: \u006 or \u007 and an odd digit (a, e, g, s, u and
// a few more). A line holding neither can carry no usage object and need not be read.
struct BlockMarks {
    std::uint32_t block;  // which block of those searched
    std::uint64_t newlines, interest;
};

// The marks of blocks that a first sieve found something in: its leads (0xC2 or 0xE2 that may begin a
// NEL, U+2028 or U+2029) become newlines and its starts (a quote or backslash before "u") interest
// only where the bytes after them say so. Reads up to 70 bytes past the block's start.
inline BlockMarks refine(const unsigned char* p, std::uint32_t block, std::uint64_t newlines, std::uint64_t leads,
                         std::uint64_t starts) {
    for (; leads; leads &= leads - 1) {
        const unsigned char* q = p + __builtin_ctzll(leads);
        if ((q[0] == 0xC2 && q[1] == 0x85) || (q[0] == 0xE2 && q[1] == 0x80 && (q[2] & 0xFE) == 0xA8))
            newlines |= leads & (0 - leads);
    }
    std::uint64_t interest = 0;
    for (; starts; starts &= starts - 1) {
        const unsigned char* q = p + __builtin_ctzll(starts);
        if (q[0] == '"' ? q[4] == 'g' && q[6] == '"'
                        : q[2] == '0' && q[3] == '0' && (q[4] & 0xFE) == '6' && (q[5] & 0xF9) == '1')
            interest |= starts & (0 - starts);
    }
    return {block, newlines, interest};
}

// Writes the marks of those of `blocks` blocks from `p` that hold any, in order, to `out`, and
// returns how many. Reads up to 70 bytes past the last block's start, which the buffers handed in
// hold or pad. Each block costs one sieve of what every byte needs (the single-byte line breaks, the
// leads, a quote or backslash followed by "u") and one test; only the few blocks it finds something
// in are looked at further. The leads are sieved with a byte after them, a NEL's second or the third of
// U+2028 and U+2029, which most text beyond ASCII lacks there: dashes and curly quotes (E2 80 ...),
// arrows, box drawing and the letters of most scripts pass unlooked at.
// A start is sieved with the byte three on from its "u" too, which only "g", 6 or 7 (and five more
// bytes) pass: JSON is full of quoted keys and values that begin with "u" ("uuid", "user") and of
// escapes such as \u001b, and a block that the test lets through at random costs a mispredicted
// branch, several times what the extra comparison does.
#if defined(__x86_64__)
__attribute__((target("avx2"))) inline std::uint64_t bitsOf(__m256i low, __m256i high) {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(low)) |
           static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(high))) << 32;
}

__attribute__((target("avx2"))) size_t findMarksAvx2(const unsigned char* p, size_t blocks, BlockMarks* out) {
    // The quote and the backslash are told by their low halves: 2 and C hold them, every other
    // place a byte that matches nothing below 0x80, and the lookup gives 0 for a byte from 0x80 up.
    const __m256i quoteOrBackslash = _mm256_setr_epi8(
        -1, -1, '"', -1, -1, -1, -1, -1, -1, -1, -1, -1, '\\', -1, -1, -1,
        -1, -1, '"', -1, -1, -1, -1, -1, -1, -1, -1, -1, '\\', -1, -1, -1);
    const __m256i u = _mm256_set1_epi8('u');
    const __m256i toBreaks = _mm256_set1_epi8(0x76), belowBreaks = _mm256_set1_epi8(-124);
    const __m256i leadBits = _mm256_set1_epi8(static_cast<char>(0xDF)), lead = _mm256_set1_epi8(static_cast<char>(0xC2));
    const __m256i nel = _mm256_set1_epi8(static_cast<char>(0x85));
    const __m256i thirdBits = _mm256_set1_epi8(static_cast<char>(0xFE)), separator = _mm256_set1_epi8(static_cast<char>(0xA8));
    // "g" (0x67), "6" and "7" with the bits of 0x51 set all read 0x77.
    const __m256i fourthBits = _mm256_set1_epi8(0x51), fourth = _mm256_set1_epi8(0x77);
    size_t found = 0;
    for (size_t b = 0; b < blocks; ++b, p += 64) {
        const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
        const __m256i after0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
        const __m256i after1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 33));
        const __m256i two0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2));
        const __m256i two1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 34));
        const __m256i fourOn0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 4));
        const __m256i fourOn1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 36));
        // 0x0A-0x0D move to -128..-125, below everything else.
        const __m256i breaks0 = _mm256_cmpgt_epi8(belowBreaks, _mm256_add_epi8(v0, toBreaks));
        const __m256i breaks1 = _mm256_cmpgt_epi8(belowBreaks, _mm256_add_epi8(v1, toBreaks));
        const __m256i leads0 = _mm256_and_si256(
            _mm256_cmpeq_epi8(_mm256_and_si256(v0, leadBits), lead),
            _mm256_or_si256(_mm256_cmpeq_epi8(after0, nel), _mm256_cmpeq_epi8(_mm256_and_si256(two0, thirdBits), separator)));
        const __m256i leads1 = _mm256_and_si256(
            _mm256_cmpeq_epi8(_mm256_and_si256(v1, leadBits), lead),
            _mm256_or_si256(_mm256_cmpeq_epi8(after1, nel), _mm256_cmpeq_epi8(_mm256_and_si256(two1, thirdBits), separator)));
        const __m256i starts0 = _mm256_and_si256(
            _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_shuffle_epi8(quoteOrBackslash, v0), v0), _mm256_cmpeq_epi8(after0, u)),
            _mm256_cmpeq_epi8(_mm256_or_si256(fourOn0, fourthBits), fourth));
        const __m256i starts1 = _mm256_and_si256(
            _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_shuffle_epi8(quoteOrBackslash, v1), v1), _mm256_cmpeq_epi8(after1, u)),
            _mm256_cmpeq_epi8(_mm256_or_si256(fourOn1, fourthBits), fourth));
        const __m256i any = _mm256_or_si256(_mm256_or_si256(_mm256_or_si256(breaks0, leads0), starts0),
                                            _mm256_or_si256(_mm256_or_si256(breaks1, leads1), starts1));
        if (_mm256_testz_si256(any, any)) continue;
        out[found++] = refine(p, static_cast<std::uint32_t>(b), bitsOf(breaks0, breaks1), bitsOf(leads0, leads1),
                              bitsOf(starts0, starts1));
    }
    return found;
}
#endif

size_t findMarksPortable(const unsigned char* p, size_t blocks, BlockMarks* out) {
    size_t found = 0;
    for (size_t b = 0; b < blocks; ++b, p += 64) {
        std::uint64_t breaks = 0, leads = 0, starts = 0;
        for (int k = 0; k < 64; ++k) {
            const unsigned char c = p[k];
            breaks |= std::uint64_t{static_cast<unsigned char>(c - 0x0A) < 4} << k;
            leads |= std::uint64_t{(c & 0xDF) == 0xC2 && (p[k + 1] == 0x85 || (p[k + 2] & 0xFE) == 0xA8)} << k;
            starts |= std::uint64_t{(c == '"' || c == '\\') && p[k + 1] == 'u' && (p[k + 4] | 0x51) == 0x77} << k;
        }
        if (breaks | leads | starts) out[found++] = refine(p, static_cast<std::uint32_t>(b), breaks, leads, starts);
    }
    return found;
}

using MarkFinder = size_t (*)(const unsigned char*, size_t, BlockMarks*);
using Search = TranscriptTokenCounter::Search;

MarkFinder markFinder(Search search) {
    switch (search) {
#if defined(__x86_64__)
    case Search::avx2: return findMarksAvx2;
#endif
    default: return findMarksPortable;
    }
}

// The length of the newline character whose first byte is `c`.
size_t newlineLength(unsigned char c) { return c < 0x80 ? 1 : c == 0xC2 ? 2 : 3; }

// The seed of every fingerprint in this process. Drawn at random, so that no one can write bytes
// that hash as those they replace; when the system has no randomness to give, the clock and the
// process id still make it differ from run to run.
std::uint64_t processSeed() {
    static const std::uint64_t seed = [] {
        std::uint64_t drawn = 0;
        if (::getentropy(&drawn, sizeof drawn) != 0)
            drawn = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                    (static_cast<std::uint64_t>(::getpid()) << 32);
        return drawn;
    }();
    return seed;
}

}  // namespace

// What a check is asked: whether the lines of `file` before `end` still total `total`.
struct TranscriptTokenCounter::CheckRequest {
    std::string path;
    std::uint64_t id = 0;
    std::shared_ptr<const RegularFile> file;
    size_t end = 0;
    long long total = 0;
};

struct TranscriptTokenCounter::CheckVerdict {
    std::string path;
    std::uint64_t id = 0;
    bool same = false;
    double paidUntil = 0;  // when the checker's last step is paid for (monotonic clock)
};

struct TranscriptTokenCounter::Known {
    std::unordered_map<std::string, Entry> entries;
    platform::SerialQueue* queue = nullptr;
    std::shared_ptr<Checker> checker;
    std::uint64_t lastCheck = 0;
    // The checks asked for and not answered, by id: the bytes each counts.
    std::unordered_map<std::uint64_t, unsigned long long> asked;
    double paidUntil = 0;  // as the last verdict said

    // Asks for a check of what `entry` believes of the file at `path`, unless one is out for it: then
    // the file is kept for the check after it. False when no descriptor is left for the check.
    bool believe(const std::string& path, Entry& entry, const RegularFile& file);
    void ask(const std::string& path, Entry& entry, std::shared_ptr<const RegularFile> file);
    void answer(const CheckVerdict& verdict);
};

// The checks, on their queue: one file at a time, in the order asked, each paced by what it read.
class TranscriptTokenCounter::Checker {
public:
    Checker(platform::SerialQueue& queue, std::weak_ptr<Known> known, Search search)
        : known_(std::move(known)), scanner_(search), timer_(std::make_unique<platform::QueueTimer>(queue)) {}
    void take(CheckRequest request);
    // No step runs after this, and no request is taken.
    void stop() {
        stopped_ = true;
        timer_.reset();
        waiting_.clear();
        scanner_.releaseBuffer();
        kept_ = {};
    }

private:
    void schedule();
    void step();
    void answer(const CheckRequest& request, bool same);

    std::weak_ptr<Known> known_;
    TranscriptTokenCounter scanner_;  // for its buffers; never given a queue
    std::unique_ptr<platform::QueueTimer> timer_;
    std::deque<CheckRequest> waiting_;  // the front one's check is under way once `started_`
    bool started_ = false;
    size_t from_ = 0;       // where its next step starts: a line's start
    long long total_ = 0;   // of the lines before from_
    std::vector<char> kept_;  // the last chunk its last step read, from keptFrom_ on
    size_t keptFrom_ = 0;
    double paidUntil_ = 0;  // no step before this: the bytes read so far are paid for then
    bool stopped_ = false;
};

void TranscriptTokenCounter::Checker::take(CheckRequest request) {
    if (stopped_) return;
    // A file already waiting is checked once, up to where it was counted last.
    for (size_t i = started_ ? 1 : 0; i < waiting_.size(); ++i)
        if (waiting_[i].path == request.path) {
            answer(waiting_[i], true);  // answers nothing for the file: only its newer request counts
            waiting_[i] = std::move(request);
            return;
        }
    waiting_.push_back(std::move(request));
    if (!timer_->isScheduled()) schedule();
}

void TranscriptTokenCounter::Checker::schedule() {
    const double wait = std::max(0.0, paidUntil_ - platform::Clock::current().now());
    // A second late costs nothing, and lets the timer share a wake-up with the queue's other work.
    timer_->schedule(wait, 0, 1.0, [this] { step(); });
}

void TranscriptTokenCounter::Checker::step() {
    if (waiting_.empty()) return;
    const CheckRequest& request = waiting_.front();
    started_ = true;
    // The bytes of the last chunk read are kept: the next step begins at the line that this one
    // left unended, which lies in them, and takes it from there rather than from the file.
    size_t fromFile = 0;
    const ChunkReader::Read read = [&](size_t offset, size_t n, char* into) {
        size_t kept = 0;
        if (offset >= keptFrom_ && offset < keptFrom_ + kept_.size()) {
            kept = std::min(n, keptFrom_ + kept_.size() - offset);
            std::memcpy(into, kept_.data() + (offset - keptFrom_), kept);
        }
        if (kept < n && !request.file->read(static_cast<off_t>(offset + kept), n - kept, into + kept)) return false;
        fromFile += n - kept;
        kept_.assign(into, into + n);
        keptFrom_ = offset;
        return true;
    };
    const auto scanned = from_ < request.end ? scanner_.scanWith(read, from_, request.end, total_, nullptr, chunkBytes)
                                             : std::optional<Scan>(Scan{total_, 0, 0, 0});
    paidUntil_ = platform::Clock::current().now() + static_cast<double>(fromFile) / checkBytesPerSecond;
    const bool ended = !scanned || from_ + scanned->taken == request.end;
    if (!ended) {
        from_ += scanned->completeEnd;
        total_ = scanned->completeTotal;
    } else {
        // The lines before the end still end there, and total what they did.
        answer(request, scanned && scanned->completeEnd == scanned->taken && scanned->completeTotal == request.total);
        waiting_.pop_front();
        started_ = false;
        from_ = 0;
        total_ = 0;
        kept_.clear();
    }
    if (!waiting_.empty()) {
        schedule();
    } else {  // the memory comes back between checks
        scanner_.releaseBuffer();
        kept_ = {};
    }
}

void TranscriptTokenCounter::Checker::answer(const CheckRequest& request, bool same) {
    platform::MainQueue::async([known = known_, verdict = CheckVerdict{request.path, request.id, same, paidUntil_}] {
        if (auto k = known.lock()) k->answer(verdict);
    });
}

bool TranscriptTokenCounter::Known::believe(const std::string& path, Entry& entry, const RegularFile& file) {
    if (!queue || entry.again) return true;
    auto own = file.duplicate();
    if (!own) return false;
    auto shared = std::make_shared<const RegularFile>(std::move(*own));
    if (entry.check) entry.again = std::move(shared);
    else ask(path, entry, std::move(shared));
    return true;
}

void TranscriptTokenCounter::Known::ask(const std::string& path, Entry& entry, std::shared_ptr<const RegularFile> file) {
    auto request = std::make_shared<CheckRequest>(
        CheckRequest{path, ++lastCheck, std::move(file), static_cast<size_t>(entry.committed), entry.committedTotal});
    entry.check = request->id;
    entry.again.reset();
    asked[request->id] = static_cast<unsigned long long>(entry.committed);
    queue->async([checker = checker, request] { checker->take(std::move(*request)); });
}

void TranscriptTokenCounter::Known::answer(const CheckVerdict& verdict) {
    if (!asked.erase(verdict.id)) return;  // asked of a queue since taken away
    paidUntil = std::max(paidUntil, verdict.paidUntil);
    const auto it = entries.find(verdict.path);
    if (it == entries.end() || it->second.check != verdict.id) return;
    Entry& entry = it->second;
    if (!verdict.same) {
        entries.erase(it);  // the next count reads the file whole
        return;
    }
    entry.check = 0;
    if (entry.again) ask(verdict.path, entry, entry.again);
}

TranscriptTokenCounter::TranscriptTokenCounter(Search search)
    : search_(transcript::resolve(search)), known_(std::make_shared<Known>()) {}

TranscriptTokenCounter::~TranscriptTokenCounter() {
    if (known_) checkOn(nullptr);
}

size_t TranscriptTokenCounter::entryCount() const { return known_->entries.size(); }

platform::SerialQueue* TranscriptTokenCounter::checkQueue() const { return known_->queue; }

void TranscriptTokenCounter::checkOn(platform::SerialQueue* queue) {
    Known& known = *known_;
    if (queue == known.queue) return;
    if (known.queue) {
        known.queue->sync([&known] { known.checker->stop(); });
        known.checker.reset();
        std::erase_if(known.entries, [](const auto& kv) { return kv.second.check != 0; });
        known.asked.clear();
    }
    known.queue = queue;
    if (queue) known.checker = std::make_shared<Checker>(*queue, known_, search_);
}

double TranscriptTokenCounter::checkBound() const {
    unsigned long long reads = 0;
    for (const auto& [id, bytes] : known_->asked) reads += bytes;
    for (const auto& [path, entry] : known_->entries)
        if (entry.again) reads += static_cast<unsigned long long>(entry.committed);
    return std::max(0.0, known_->paidUntil - platform::Clock::current().now()) +
           static_cast<double>(reads) / checkBytesPerSecond;
}

void TranscriptTokenCounter::Fingerprint::add(const char* bytes, size_t n) {
    if (length_ < fingerprintHeadBytes) {
        const size_t take = std::min(n, fingerprintHeadBytes - static_cast<size_t>(length_));
        std::memcpy(head_.data() + length_, bytes, take);
    }
    length_ += n;
    constexpr size_t window = fingerprintTailBytes;
    if (n >= window) {
        std::memcpy(tail_.data(), bytes + n - window, window);
        tailUsed_ = window;
        return;
    }
    // Twice the window's room, so the bytes kept move down only once per window's worth added.
    if (tailUsed_ + n > tail_.size()) {
        const size_t keep = window - n;
        std::memmove(tail_.data(), tail_.data() + tailUsed_ - keep, keep);
        tailUsed_ = keep;
    }
    std::memcpy(tail_.data() + tailUsed_, bytes, n);
    tailUsed_ += n;
}

void TranscriptTokenCounter::Fingerprint::skipTo(unsigned long long offset) {
    if (offset == length_) return;
    length_ = offset;
    tailUsed_ = 0;
}

TranscriptTokenCounter::Fingerprint::Digest TranscriptTokenCounter::Fingerprint::digest() const {
    const size_t headN = static_cast<size_t>(std::min<unsigned long long>(length_, fingerprintHeadBytes));
    const size_t tailN = std::min(tailUsed_, fingerprintTailBytes);
    return {length_, XXH3_64bits_withSeed(head_.data(), headN, processSeed()),
            XXH3_64bits_withSeed(tail_.data() + tailUsed_ - tailN, tailN, processSeed())};
}

TranscriptTokenCounter::Pages::Pages(Pages&& other) noexcept : data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
}

TranscriptTokenCounter::Pages& TranscriptTokenCounter::Pages::operator=(Pages&& other) noexcept {
    if (this != &other) {
        unmap();
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
    }
    return *this;
}

TranscriptTokenCounter::Pages::~Pages() { unmap(); }

bool TranscriptTokenCounter::Pages::map(size_t bytes) {
    unmap();
    // Fresh pages read as zeros, so the searches that read past the held bytes read zeros there.
    void* at = ::mmap(nullptr, bytes + kPadding, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) return false;
    data_ = static_cast<char*>(at);
    size_ = bytes;
    return true;
}

void TranscriptTokenCounter::Pages::unmap() {
    if (data_) ::munmap(data_, size_ + kPadding);
    data_ = nullptr;
    size_ = 0;
}

bool TranscriptTokenCounter::haveHalves() { return halves_.data() || halves_.map(2 * kHalfBytes); }

void TranscriptTokenCounter::releaseBuffer() {
    halves_.unmap();
    grown_.unmap();
}

// One pass over the input. Bytes go through the counter's buffer a chunk at a time: each chunk is
// searched for line ends and marks of interest while it is still in the core's cache, and the lines
// it ends are counted. The bytes before the line not yet ended are then dropped; a line that goes on
// past a chunk is read on as it comes, so the bytes held never grow with the length of a line.
class TranscriptTokenCounter::Pass final : public transcript::LineInput {
public:
    // Counts the `length` bytes that `reader` gives, adding the complete lines to `print` if given.
    Pass(TranscriptTokenCounter& counter, ChunkReader& reader, size_t length, long long total, Fingerprint* print,
         size_t stopAfter)
        : counter_(counter), reader_(reader), length_(length), print_(print), stopAfter_(stopAfter) {
        out_.completeTotal = total;
    }

    std::optional<Scan> run() {
        if (length_ == 0) return out_;
        if (!moveOn(0)) return std::nullopt;
        for (;;) {
            for (;;) {
                const bool final = done_ == length_;
                scanLines(final);
                if (final || skipping_ || filled_ - lineStart_ <= chunkBytes) break;
                streamLine();
                if (failed_) return std::nullopt;
            }
            printCompleteLines();
            out_.taken = done_;
            if (done_ == length_) return out_;
            if (done_ >= stopAfter_ && out_.completeEnd > 0 && done_ - out_.completeEnd <= chunkBytes) return out_;
            // Keep the unended line and the bytes not yet searched; the rest is done with.
            if (skipping_) lineStart_ = next_;
            const size_t drop = std::min(lineStart_, next_);
            if (drop) printDropped(drop);
            if (!moveOn(drop)) return std::nullopt;
            lineStart_ -= drop;
            next_ -= drop;
            // Only a mark inside the kept line matters; one before it means none.
            lastInterest_ = lastInterest_ >= static_cast<long long>(drop) ? lastInterest_ - static_cast<long long>(drop) : -1;
        }
    }

    // The next chunk for the line being read as it comes, once the bytes before `keep` are done with.
    const char* more(const char* keep, const char*& end, bool& last) override {
        const auto drop = static_cast<size_t>(keep - data());
        printDropped(drop);
        if (!moveOn(drop)) {
            failed_ = true;
            last = true;
            return keep;  // nothing moved
        }
        end = data() + filled_;
        last = failed_ || done_ == length_;
        return data();
    }

private:
    static constexpr int kNone = -1, kGrown = 2;  // what holds the bytes, besides the halves 0 and 1
    char* data() const {
        return (holder_ == kGrown ? counter_.grown_.data() : counter_.halves_.data() + std::max(holder_, 0) * kHalfBytes) + front_;
    }

    // Takes the next chunk, keeping the held bytes from `drop` on in front of it: in the room before
    // the half it was read into, or, when more than a chunk is kept (a counter's number), in pages of
    // their own. False when the read fails or memory is short; nothing held moves then.
    bool moveOn(size_t drop) {
        const size_t kept = filled_ - drop;
        const char* const keptAt = data() + drop;
        const auto chunk = reader_.take();
        if (!chunk || chunk->half < 0) return false;
        if (kept <= chunkBytes) {
            std::memcpy(chunk->at - kept, keptAt, kept);  // from another half or the grown pages
            releaseHolder();
            holder_ = chunk->half;
            front_ = chunkBytes - kept;
        } else {
            Pages& grown = counter_.grown_;
            if (grown.size() < kept + chunk->n) {
                Pages bigger;
                if (!bigger.map(std::max(kept + chunk->n, 2 * grown.size()))) {
                    reader_.release(chunk->half);
                    return false;
                }
                std::memcpy(bigger.data(), keptAt, kept);
                grown = std::move(bigger);
            } else {
                std::memmove(grown.data(), keptAt, kept);
            }
            std::memcpy(grown.data() + kept, chunk->at, chunk->n);
            reader_.release(chunk->half);
            releaseHolder();
            holder_ = kGrown;
            front_ = 0;
        }
        filled_ = kept + chunk->n;
        base_ += drop;
        done_ += chunk->n;
        return true;
    }

    void releaseHolder() {
        if (holder_ == 0 || holder_ == 1) reader_.release(holder_);
        holder_ = kNone;
    }

    // Before the first `bytes` bytes held are forgotten. While a line is read as it comes (see
    // streamLine), those of it go to a fingerprint of their own first: the fingerprint covers
    // complete lines only, so it takes them once the line has ended.
    void printDropped(size_t bytes) {
        if (!print_) return;
        printCompleteLines();
        const size_t upTo = base_ + bytes;
        if (printAhead_ && upTo > (ahead_ ? aheadEnd_ : printed_)) {
            if (!ahead_) {
                ahead_.emplace(*print_);
                aheadEnd_ = printed_;
            }
            ahead_->add(data() + (aheadEnd_ - base_), upTo - aheadEnd_);
            aheadEnd_ = upTo;
        }
    }

    // Brings the fingerprint up to the last complete line, once what ran ahead of it has ended.
    void printCompleteLines() {
        if (!print_ || out_.completeEnd == printed_) return;
        if (ahead_) {
            if (out_.completeEnd < aheadEnd_) return;
            ahead_->add(data() + (aheadEnd_ - base_), out_.completeEnd - aheadEnd_);
            *print_ = *ahead_;
            ahead_.reset();
        } else {
            print_->add(data() + (printed_ - base_), out_.completeEnd - printed_);
        }
        printed_ = out_.completeEnd;
    }

    // Counts the lines that end in the bytes held, from next_ on; at the end of the input (`final`)
    // also the unended last line.
    void scanLines(bool final) {
        const MarkFinder findMarks = markFinder(counter_.search_);
        const size_t length = filled_;
        const char* const text = data();
        const auto* p = reinterpret_cast<const unsigned char*>(text);
        // Before the end of the input a block is searched only once the bytes its search looks at
        // past it (a newline's trailing bytes, the rest of the quoted key or escape) are held too.
        constexpr size_t lookAhead = 8;
        const size_t end = final ? length : (length >= 64 + lookAhead ? length - 64 - lookAhead + 1 : 0);
        // Marks are found a few kilobytes at a time, so the bytes are still in the nearest cache when
        // the lines are walked.
        constexpr size_t batch = 64;
        BlockMarks marks[batch];
        while (next_ < end) {
            const size_t blocks = std::min(batch, (end - next_ + 63) / 64);
            const size_t found = findMarks(p + next_, blocks, marks);
            for (size_t f = 0; f < found; ++f) {
                BlockMarks m = marks[f];
                const size_t block = next_ + 64 * size_t{m.block};
                if (length - block < 64) {
                    const std::uint64_t held = (std::uint64_t{1} << (length - block)) - 1;
                    m.newlines &= held;
                    m.interest &= held;
                }
                while (m.newlines) {
                    const size_t i = block + static_cast<size_t>(__builtin_ctzll(m.newlines));
                    m.newlines &= m.newlines - 1;
                    const size_t nl = newlineLength(p[i]);
                    if (i + nl > length) continue;  // its trailing bytes lie past the input: no newline
                    if (skipping_) {
                        skipping_ = printAhead_ = false;  // the end of a line that counts nothing
                    } else if (i > lineStart_) {
                        const std::uint64_t before = m.interest & ((std::uint64_t{1} << (i - block)) - 1);
                        const long long last = before ? static_cast<long long>(block + 63 - static_cast<size_t>(__builtin_clzll(before)))
                                                      : lastInterest_;
                        if (last >= static_cast<long long>(lineStart_))
                            out_.completeTotal = saturatingAdd(
                                out_.completeTotal, transcript::lineUsage(text + lineStart_, i - lineStart_, counter_.search_));
                    }
                    lineStart_ = i + nl;
                    out_.completeEnd = base_ + lineStart_;
                }
                if (m.interest)
                    lastInterest_ = static_cast<long long>(block + 63 - static_cast<size_t>(__builtin_clzll(m.interest)));
            }
            next_ += 64 * blocks;
            printCompleteLines();  // while the lines just ended are still in the nearest caches
        }
        if (final && !skipping_ && length > lineStart_ && lastInterest_ >= static_cast<long long>(lineStart_))
            out_.tailTotal = transcript::lineUsage(text + lineStart_, length - lineStart_, counter_.search_);
    }

    // Reads the unended line on as it comes, parsing each chunk as it arrives rather than holding the
    // line whole (and without the search for marks, whose only use here would be its end). Afterwards
    // the search goes on where the reader stopped: after the line, or, when it proved no JSON object,
    // from there on to its end.
    //
    // The bytes of the line are not kept: the fingerprint takes them as they are dropped, in case
    // the line ends within the input (a line being written, read to the input's end, leaves the
    // fingerprint where its last complete line ended).
    void streamLine() {
        printCompleteLines();  // the line's bytes, and any before it, are about to be dropped
        printAhead_ = print_ != nullptr;
        const transcript::LineStop stop = transcript::lineUsage(data() + lineStart_, data() + filled_, *this, counter_.search_);
        if (failed_) return;
        settle(stop);
    }

    // Goes on from where reading a line as it came stopped.
    void settle(const transcript::LineStop& stop) {
        const auto at = static_cast<size_t>(stop.at - data());
        lastInterest_ = -1;
        if (!stop.ended) {
            skipping_ = true;  // no JSON object: only its end is still to be found
            lineStart_ = next_ = at;
        } else if (at == filled_) {
            out_.tailTotal = stop.total;  // the input ended first: the unended last line
            lineStart_ = next_ = at;
        } else {
            out_.completeTotal = saturatingAdd(out_.completeTotal, stop.total);
            lineStart_ = next_ = at + newlineLength(static_cast<unsigned char>(data()[at]));
            out_.completeEnd = base_ + lineStart_;
            printAhead_ = false;
        }
    }

    TranscriptTokenCounter& counter_;
    ChunkReader& reader_;
    const size_t length_;
    Fingerprint* const print_;
    const size_t stopAfter_;
    bool printAhead_ = false;           // the bytes of the line not yet ended go to ahead_ as they are dropped
    std::optional<Fingerprint> ahead_;  // the fingerprint run on into that line
    size_t aheadEnd_ = 0;               // bytes in *ahead_ (offsets here count from the pass's start)
    Scan out_;
    int holder_ = kNone;  // a half, the grown pages, or nothing yet
    size_t front_ = 0;    // where in the holder the held bytes begin
    size_t base_ = 0;    // offset of the first byte held in the input
    size_t filled_ = 0;  // bytes held
    size_t done_ = 0;    // bytes taken from the input
    size_t printed_ = 0;  // bytes added to *print_
    bool failed_ = false;
    // Where the search stands, in offsets into the buffer.
    size_t lineStart_ = 0;         // start of the line not yet ended
    size_t next_ = 0;              // the first byte not yet searched
    long long lastInterest_ = -1;  // the last byte that makes a line worth parsing; -1 for none
    bool skipping_ = false;        // the line not yet ended is no JSON object: its bytes need no holding
};

std::optional<TranscriptTokenCounter::Scan> TranscriptTokenCounter::scan(ChunkReader& reader, size_t from, size_t end,
                                                                         long long total, Fingerprint* print,
                                                                         size_t stopAfter) {
    reader.restart(from, end);
    auto out = Pass(*this, reader, end - from, total, print, stopAfter).run();
    // Only a counter's number longer than a chunk needs the grown pages; the system has them back.
    grown_.unmap();
    return out;
}

std::optional<TranscriptTokenCounter::Scan> TranscriptTokenCounter::scanWith(const ChunkReader::Read& read, size_t from,
                                                                             size_t end, long long total,
                                                                             Fingerprint* print, size_t stopAfter) {
    if (!haveHalves()) return std::nullopt;
    ChunkReader reader(read, halves(), chunkBytes);
    return scan(reader, from, end, total, print, stopAfter);
}

bool TranscriptTokenCounter::knownAgain(const Fingerprint::Digest& known, const RegularFile& file, Fingerprint& print) {
    const auto length = static_cast<size_t>(known.length);
    const size_t headN = std::min(length, fingerprintHeadBytes);
    const size_t tailAt = std::max(headN, length > fingerprintTailBytes ? length - fingerprintTailBytes : 0);
    char* const into = halfChunk(0);  // free until the count's pass reads into it
    if (headN && !file.read(0, headN, into)) return false;
    print.add(into, headN);
    if (tailAt < length) {
        if (!file.read(static_cast<off_t>(tailAt), length - tailAt, into)) return false;
        print.skipTo(tailAt);
        print.add(into, length - tailAt);
    }
    return print.digest() == known;
}

long long TranscriptTokenCounter::countBytes(std::string_view bytes) {
    if (!haveHalves()) return 0;
    const ChunkReader::Read read = [&](size_t offset, size_t n, char* into) {
        std::memcpy(into, bytes.data() + offset, n);
        return true;
    };
    ChunkReader reader(read, halves(), chunkBytes);
    auto s = scan(reader, 0, bytes.size(), 0);
    return s ? saturatingAdd(s->completeTotal, s->tailTotal) : 0;
}

std::optional<long long> TranscriptTokenCounter::count(const std::string& path, const RegularFile& file) {
    lastBytesRead_ = 0;
    auto& entries = known_->entries;
    const long long size = file.size();
    auto it = entries.find(path);
    const Entry* known = it == entries.end() ? nullptr : &it->second;
    const bool sameFile = known && known->device == file.device() && known->inode == file.inode() &&
                          known->birth == file.birthTime();
    if (sameFile && known->size == size && known->mtime == file.modificationTime()) return known->total;

    if (!haveHalves()) return std::nullopt;
    // The lines counted before are believed unchanged only while the file is the same one, larger,
    // and its bytes at the fingerprint's windows are as they were; then only the lines after the
    // last complete one are read. A file that did not grow was rewritten: it is read whole.
    Fingerprint print;
    const bool grown = sameFile && size > known->size && knownAgain(known->print, file, print);
    Entry next;
    long long from = 0;
    if (grown) {
        next = *known;
        from = known->committed;
    } else {
        print = Fingerprint();
    }
    // The lines after `from` add to the total of those before, line by line, as a full count adds
    // them: saturation makes the order matter.
    const ChunkReader::Read read = [&file](size_t offset, size_t n, char* into) {
        return file.read(static_cast<off_t>(offset), n, into);
    };
    const auto scanned = scanWith(read, static_cast<size_t>(from), static_cast<size_t>(size), next.committedTotal, &print);
    if (!scanned) return std::nullopt;
    lastBytesRead_ = static_cast<size_t>(size - from);

    next.device = file.device();
    next.inode = file.inode();
    next.birth = file.birthTime();
    next.size = size;
    next.mtime = file.modificationTime();
    next.committed = from + static_cast<long long>(scanned->completeEnd);
    next.committedTotal = scanned->completeTotal;
    next.total = saturatingAdd(next.committedTotal, scanned->tailTotal);
    next.print = print.digest();
    if (from > 0 && !known_->believe(path, next, file)) {
        entries.erase(path);  // what cannot be checked is not believed
        return count(path, file);
    }

    if (!known && entries.size() > maxEntries) entries.clear();
    const long long total = next.total;
    entries[path] = std::move(next);
    return total;
}
