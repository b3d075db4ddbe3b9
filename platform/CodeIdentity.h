#pragma once
// The code identity of a running process: its code signature's identifier and team, when valid.
//
// On this platform an identity is valid when the process's executable is a regular file owned by
// root and not writable by group or others and carries exactly one identity record built into it,
// and the process runs as it was built (CodeIdentityRecord.h describes the record and how an
// executable gets one, ProcessCodePolicy.h what running as built takes). Judging the code a process runs reads its files in
// /proc: a caller that may not read another user's (anyone but root) finds no valid signature.
//
// Failure: anything that cannot be read, or a process that exits while it is looked at, gives
// nullopt, so callers fail closed. Thread safety: any thread.

#include <optional>
#include <string>
#include <sys/types.h>

namespace platform {

struct CodeSignature {
    std::string identifier;  // e.g. "app.gettovrel"
    std::string team;        // empty when the build has no team
};

class CodeIdentity {
public:
    virtual ~CodeIdentity() = default;
    // The valid signature of the process `pid`.
    virtual std::optional<CodeSignature> validSignature(pid_t pid) const = 0;
    // The signature record of the calling process's own executable.
    virtual std::optional<CodeSignature> ownSignature() const = 0;
};

}  // namespace platform
