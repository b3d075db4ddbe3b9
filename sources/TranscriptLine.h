#pragma once
// What one line of a transcript adds to its token total: the line read as one JSON value, which
// counts only when it is an object. Its usage object is the value of "usage" inside the object under
// "message" when both are objects, else the top-level "usage" when that is an object; it adds its
// "input_tokens", "output_tokens", "cache_creation_input_tokens" and "cache_read_input_tokens" that
// are whole numbers, in that order, saturating at the range of a signed 64-bit integer.
//
// The line is not built into values. It is checked to its end as it is read: a line that is no JSON
// object counts nothing however early its usage object stands (the half-written last line of a live
// transcript is such a line), and a later repeated key would replace what came before. But only the
// objects on the way to the usage object are looked into; every other value is only stepped over, a
// string 64 bytes at a time, its escapes found from the positions of its backslashes and checked a
// block at a time.
//
// A line can also be read as it comes, a piece at a time, so that one of any length needs only a
// piece held: the reader then finds the line's end itself, at the first newline character, and keeps
// back only the bytes of a key or of a counter's number that a piece cut.
//
// Where JSON parsers differ, the line is read as JSON.parse reads it (what the tools that write
// transcripts and the users' usage reporters read), but with integers kept exact:
//   - a key that appears twice in an object counts with its last value;
//   - a number of any length or size is a number: an integer beyond the 64-bit range counts as the
//     range's end; a number beyond the double range (1e400) is an infinity and counts as the 64-bit
//     range's end too; one too small for a double (1e-400) is zero;
//   - a \u escape of a surrogate without its other half is a character (U+FFFD);
//   - bytes that are not UTF-8 count as if each bad sequence were replaced by U+FFFD: outside a
//     string either is an error, inside one neither changes a key or a number, so they are read as
//     they stand.
// Two rules are ours, where JSON.parse differs: a byte-order mark at the start of the line is
// skipped, and containers nest at most 1024 deep (a line nested deeper counts nothing), so that
// stepping over a value takes a fixed amount of memory however deep the line goes.
//
// Thread safety: none needed; nothing is kept between calls.

#include <cstddef>

namespace transcript {

// How bytes are searched many at a time. Every way gives the same results; `fastest` is the best
// this processor runs.
enum class Search { fastest, avx2, portable };
bool runs(Search search);
// `search` itself when it is a way this processor runs and not `fastest`; else the fastest way.
Search resolve(Search search);

// What the `length` bytes at `line` (no newline character among them) add to the total. The 64
// bytes after them must be readable; they are never taken as part of the line.
long long lineUsage(const char* line, size_t length, Search search);

// The rest of a line that is read as it comes.
class LineInput {
public:
    // More bytes, once those before `keep` are no longer needed: the held bytes from `keep` on stay,
    // and now begin where the result points; `end` is set past all that is held now (64 readable
    // bytes after it), and `last` once nothing more will come.
    virtual const char* more(const char* keep, const char*& end, bool& last) = 0;

protected:
    ~LineInput() = default;
};

// Where reading a line as it comes stopped. No newline character begins before `at`.
struct LineStop {
    bool ended;       // `at` is the line's end: a newline character, or the end of the input
    long long total;  // what the line adds (nothing when it did not end: it is no JSON object)
    const char* at;
};

// Reads the line that begins at `begin`; the bytes up to `end` are held, `input` gives the rest (64
// readable bytes after each end). The line is read to its end, or up to the first byte that makes
// it no JSON object; what is left of it then still has to be stepped over to its newline character.
LineStop lineUsage(const char* begin, const char* end, LineInput& input, Search search);

// a + b, held at the range of a signed 64-bit integer.
long long saturatingAdd(long long a, long long b);

}  // namespace transcript
