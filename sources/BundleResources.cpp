/*
 * Joins folder, name and extension into one path and looks that up at each call, so a folder with
 * that name gives nullopt just as a missing file does.
 */
#include "sources/BundleResources.h"

#include "platform/Files.h"
#include "platform/ToolPaths.h"

namespace BundleResources {

std::string resourcesFolder() { return platform::Files::join(platform::ToolPaths::binDir(), "Resources"); }

std::optional<std::string> resourcePath(const std::string& name, const std::string& extension) {
    std::string path = platform::Files::join(resourcesFolder(), name + "." + extension);
    auto attrs = platform::Files::attributes(path);
    if (!attrs || attrs->type != platform::FileType::Regular) return std::nullopt;
    return path;
}

}  // namespace BundleResources
