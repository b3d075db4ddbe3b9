# Sourced by build.sh, test.sh, run.sh and install.sh: sets `dir`, the build tree for their arguments:
# build/, or build-asan/ with --sanitize. Root in a checkout that belongs to another user (sudo
# scripts/test.sh or sudo scripts/install.sh after an ordinary user's run) builds a tree of its own
# outside the checkout, /var/lib/tovrel/<checkout>/build or build-asan: the user's tree gets no file of
# root's, nothing the user could not remove, and the executables root tests and installs are root's,
# as the helper daemon's peer check requires of the application. That tree's simulated Mac is the
# user's own, `machine` (the user's build/simmac-root), so that the user's Tovrel run from root's
# tree, root's launchd and the user's simmac all work on one Mac. `installed` is root's tree of this
# checkout, whoever sources this.
dir=build
for arg in "$@"; do
  if [ "$arg" = "--sanitize" ]; then dir=build-asan; fi
done
installed=$dir
machine=
if [ "$(stat -c %u .)" -ne 0 ]; then
  installed=/var/lib/tovrel/$(pwd -P | sha256sum | cut -c1-16)/$dir
  if [ "$(id -u)" -eq 0 ]; then
    machine=$(pwd -P)/$dir/simmac-root
    dir=$installed
  fi
fi
