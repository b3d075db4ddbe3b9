// The simulated Mac's launchd, as far as the helper daemon needs it: started as root by the first
// root caller that enables the daemon's registration (sim/Launchd.h), it runs the daemon's job while
// the registration is enabled, restarts it per its property list, and ends with its machine.

#include "sim/Launchd.h"

int main() { return sim::Launchd::run(); }
