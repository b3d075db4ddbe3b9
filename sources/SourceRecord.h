#pragma once
// One parsed recipe (the "source.json" of a source folder), made only by SourceCatalog::record().
// A plain value: copy it freely, read it on any thread.

#include "platform/Json.h"

#include <optional>
#include <string>

struct SourceRecord {
    std::string name;                        // "name" exactly as written (never trimmed)
    std::optional<std::string> displayName;  // "displayName" when it is a string (may be empty)
    std::string type;                        // "type", or "" when absent or not a string
    std::string method;                      // "method", or `type` when absent or not a string
    std::string folderSlug;                  // the source folder's own name
    platform::Json raw;                      // the whole top-level object, every key included

    bool isReported() const;
};
