# Sourced by build.sh and test.sh: sets `dir`, the build tree for their arguments: build/, or
# build-asan/ with --sanitize. Root in a checkout that belongs to another user (sudo scripts/test.sh
# after an ordinary user's run) builds a tree of its own, build-root/ or build-asan-root/: the user's
# tree gets no file of root's, and the executables root tests are root's, as the helper daemon's peer
# check requires of the application.
dir=build
if [ "${1:-}" = "--sanitize" ]; then dir=build-asan; fi
if [ "$(id -u)" -eq 0 ] && [ "$(stat -c %u .)" -ne 0 ]; then dir=$dir-root; fi
