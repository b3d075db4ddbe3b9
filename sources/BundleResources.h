#pragma once
// The application's bundled resources (scripts and property lists copied beside the executables,
// in the folder "Resources" of the build's bin folder, as an application bundle keeps them).
//
// resourcePath() answers only for a regular file that exists now; nothing else is searched.
// Thread safety: any thread. Never fails: a missing resource is nullopt.

#include <optional>
#include <string>

namespace BundleResources {

std::string resourcesFolder();
// "<resourcesFolder>/<name>.<extension>" when such a file exists.
std::optional<std::string> resourcePath(const std::string& name, const std::string& extension);

}  // namespace BundleResources
