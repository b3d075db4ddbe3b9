#pragma once
// The tool-path map: the system runs system tools by their macOS paths; here each of them is
// replaced by the simulated Mac's stand-in, or by this machine's own tool.
//
//   /usr/bin/caffeinate, /usr/sbin/ioreg, /usr/bin/pmset, /bin/launchctl, /usr/bin/open
//       -> <bin>/<name>, the stand-ins built into build/bin
//   /bin/ps -> /bin/ps;  /usr/sbin/lsof -> /usr/bin/lsof
//   /Applications/Tovrel.app/Contents/Resources/tovrel.sh
//       -> <installed bin>/Resources/tovrel.sh, the installed application's copy of its live tester
//
// <bin> is $TOVREL_BIN_DIR when set, else the folder of the running executable when it holds the
// stand-ins, else the build's own bin folder. An installed start of the application never has the
// variable (StartAsBuilt.h keeps no path to code in its environment): it runs the tools beside its
// executable, or the build's. <installed bin> is always the build's own bin folder:
// the install path names the installed application, not whichever copy is running. Any other path
// maps to itself.
// Thread safety: any thread.

#include <string>

namespace platform::ToolPaths {

std::string resolve(const std::string& macPath);
// The folder of the build's executables (see above).
std::string binDir();

}  // namespace platform::ToolPaths
