#pragma once
// Finds and parses source recipes under the sources folder (~/.tovrel/sources): one folder per
// source, named by its slug, holding "source.json" and the receipts folder "active/".
//
// Every call looks at the disk again, so a recipe the user adds, edits or removes is seen at the next
// call. What a recipe parsed to is reused only while its file keeps the version it was read at
// (identity, size, modification and change times) and only when the file had settled before that
// read (FileVersion::settledBefore); otherwise the file is read again. Nothing here throws, logs or
// reports: a folder whose recipe is missing, unreadable, not a JSON object or without a usable
// "name" simply yields no record.
//
// Thread safety: any thread; record() runs on the receipt monitor's queue as well as the main
// thread, and each thread keeps the parses it made.

#include "sources/SourceRecord.h"

#include <optional>
#include <string>
#include <vector>

namespace SourceCatalog {

// The format identifier the system writes into every recipe.
inline constexpr const char* schemaIdentifier = "app.gettovrel.activity-source.v1";
// The recipe's file name inside a source folder.
inline constexpr const char* recipeFileName = "source.json";

// $HOME/.tovrel/sources, computed at each call.
std::string defaultDirectory();

// One record per non-hidden entry of `dir` that yields a recipe, in the order the folder lists.
// Duplicate names are kept: which one wins is the caller's rule. A missing folder gives none.
std::vector<SourceRecord> records(const std::string& dir);
std::vector<SourceRecord> records();  // of defaultDirectory()

// The parsed "source.json" directly inside `sourceDir`; nullopt when there is no valid recipe. The
// recipe is read as the receipts are: a regular file only, never through a link and never blocking
// (a FIFO named "source.json" cannot hang the monitor's queue). A source folder that is itself a
// link has no recipe.
std::optional<SourceRecord> record(const std::string& sourceDir);

// True unless the source folder or its "active" folder is a symbolic link (a missing one is no
// link). A link there could lead our listing, heartbeats and deletions into an unrelated folder of
// the user's, so every reader and writer below a source's own folder skips such a source. The
// shared folders above it (~/.tovrel, ~/.tovrel/sources) may be links.
bool isOwnSourceFolder(const std::string& sourceDir);

// A source counts as reported when either word is exactly "reported".
bool isReported(const std::string& method, const std::string& type);

}  // namespace SourceCatalog
