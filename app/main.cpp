// Program entry of the menu-bar application.

#include <cstdio>

int main() {
    std::fprintf(stderr, "[Tovrel] The menu-bar controller is not built yet; nothing to run.\n");
    return 0;
}
