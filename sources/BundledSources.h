#pragma once
// The table of the nine sources the system knows without configuration: seven AI tools that report
// through hooks, then two local model servers that are observed from outside.
//
// The lists are built once, on first use (thread-safe static initialisation), and never change, so
// any thread may read them. The lookups never fail; they return nullptr when no row matches.

#include "sources/BundledSource.h"

#include <string_view>
#include <vector>

namespace BundledSources {

const std::vector<BundledSource>& all();       // the nine rows, in table order
const std::vector<BundledSource>& reported();  // rows of kind reported, in table order
const std::vector<BundledSource>& observed();  // rows of kind observed, in table order

// The row whose key equals the text once that is trimmed of white space and line breaks and both are
// lower-cased; only keys are compared, never slugs or display names. The pointer stays valid for the
// life of the process.
const BundledSource* sourceForKey(std::string_view key);
// The same lookup under the name the installer and the listings use.
const BundledSource* sourceNamed(std::string_view name);

}  // namespace BundledSources
