// Until the desktop shell exists, the program loads the configuration of a project folder
// and prints it as JSON.
#include <cstdio>
#include <filesystem>
#include <string_view>

#include "config.hpp"

int main(int argc, char** argv) {
    std::filesystem::path root = std::filesystem::current_path();
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string_view(argv[i]) == "--project-root") root = argv[i + 1];
    auto config = halyard::load_app_config(root);
    if (!config) {
        std::fprintf(stderr, "Halyard failed: %s\n", config.error().full().c_str());
        return 1;
    }
    std::printf("%s\n", halyard::dump_json_pretty(halyard::app_config_json(*config)).c_str());
    return 0;
}
