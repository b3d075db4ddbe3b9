#pragma once
// The code identity of an executable on this platform, standing in for a code signature.
//
// An executable carries an identity record built into it: the section ".tovrel.identity" of its ELF
// file, holding "identifier=<id>\nteam=<team>\n" (TOVREL_CODE_IDENTITY below puts it there). Its
// identity is valid only when, besides carrying exactly one well-formed record, the executable is a
// regular file owned by root and writable by nobody else (neither group nor others), so that no
// unprivileged user can have written or replaced its contents. Whether a running process still has
// the identity of its executable is judged in ProcessCodePolicy.h; how a program starts so that it
// does, in StartAsBuilt.h.
//
// Header-only on purpose: the helper daemon links nothing but the C and C++ runtimes, yet must read
// the very same record as the platform layer's CodeIdentity.
//
// Failure: every reader answers nullopt for anything it cannot read or that is malformed, so a
// caller that requires an identity fails closed. The file contents are untrusted: every offset and
// size is checked against the file before it is used. Thread safety: pure, any thread.

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Builds the identity record into the executable that links this translation unit. Use it once per
// executable, in a file of the executable itself (a static library's unreferenced object would be
// dropped by the linker). A second use in one executable fails at link time.
#define TOVREL_CODE_IDENTITY(identifier, team)                                                   \
    extern "C" __attribute__((used, section(".tovrel.identity"))) const char tovrelCodeIdentity[] = \
        "identifier=" identifier "\nteam=" team "\n"

namespace platform::CodeIdentityRecord {

inline constexpr const char* sectionName = ".tovrel.identity";
// Bounds for untrusted files: no record, section table or name table is larger than these.
inline constexpr std::size_t maxRecordBytes = 4096;
inline constexpr std::size_t maxSectionTableBytes = 1 << 22;
inline constexpr std::size_t maxNameTableBytes = 1 << 20;

struct Identity {
    std::string identifier;
    std::string team;  // may be empty: a build without a team
};

namespace detail {

inline bool readExactly(int fd, void* buf, std::size_t size, std::uint64_t offset) {
    auto* p = static_cast<char*>(buf);
    while (size > 0) {
        ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

// "identifier=...\nteam=...\n" followed only by zero padding; each key exactly once.
inline std::optional<Identity> parseRecord(std::string_view text) {
    const std::size_t end = text.find('\0');
    if (end != std::string_view::npos) {
        if (text.find_first_not_of('\0', end) != std::string_view::npos) return std::nullopt;
        text = text.substr(0, end);
    }
    std::optional<std::string> identifier, team;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        if (nl == std::string_view::npos) return std::nullopt;
        const std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl + 1);
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
        std::optional<std::string>* slot = key == "identifier" ? &identifier : key == "team" ? &team : nullptr;
        if (!slot || slot->has_value()) return std::nullopt;  // unknown key, or a second record
        *slot = std::string(value);
    }
    if (!identifier || !team || identifier->empty()) return std::nullopt;
    return Identity{*identifier, *team};
}

}  // namespace detail

// The record of the ELF file open at `fd`, without judging the file itself.
inline std::optional<Identity> readRecord(int fd) {
    Elf64_Ehdr eh;
    if (!detail::readExactly(fd, &eh, sizeof eh, 0)) return std::nullopt;
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0 ||
        eh.e_shstrndx == SHN_UNDEF || eh.e_shstrndx >= eh.e_shnum)
        return std::nullopt;
    const std::size_t tableBytes = std::size_t{eh.e_shnum} * sizeof(Elf64_Shdr);
    if (tableBytes > maxSectionTableBytes) return std::nullopt;
    std::vector<Elf64_Shdr> sections(eh.e_shnum);
    if (!detail::readExactly(fd, sections.data(), tableBytes, eh.e_shoff)) return std::nullopt;

    const Elf64_Shdr& names = sections[eh.e_shstrndx];
    if (names.sh_type != SHT_STRTAB || names.sh_size == 0 || names.sh_size > maxNameTableBytes)
        return std::nullopt;
    std::string nameTable(names.sh_size, '\0');
    if (!detail::readExactly(fd, nameTable.data(), nameTable.size(), names.sh_offset)) return std::nullopt;

    const Elf64_Shdr* found = nullptr;
    for (const auto& sh : sections) {
        if (sh.sh_name >= nameTable.size()) continue;
        // c_str() ends in a zero byte, so a name running off the table's end stops there.
        if (std::string_view(nameTable.c_str() + sh.sh_name) != sectionName) continue;
        if (found) return std::nullopt;  // two record sections: ambiguous, so none
        found = &sh;
    }
    if (!found || found->sh_type != SHT_PROGBITS || found->sh_size == 0 || found->sh_size > maxRecordBytes)
        return std::nullopt;
    std::string record(found->sh_size, '\0');
    if (!detail::readExactly(fd, record.data(), record.size(), found->sh_offset)) return std::nullopt;
    return detail::parseRecord(record);
}

// Whether the file open at `fd` is one no unprivileged user can have written: a regular file owned
// by root, writable by nobody else.
inline bool isProtectedFile(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The identity of the executable open at `fd` when it is valid (see the top of this file).
inline std::optional<Identity> validIdentity(int fd) {
    if (!isProtectedFile(fd)) return std::nullopt;
    return readRecord(fd);
}

inline std::optional<Identity> validIdentityOfFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    auto identity = validIdentity(fd);
    ::close(fd);
    return identity;
}

// The record of the calling process's own executable (its own team, for a daemon that compares).
inline std::optional<Identity> ownRecord() {
    const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    auto identity = readRecord(fd);
    ::close(fd);
    return identity;
}

}  // namespace platform::CodeIdentityRecord
