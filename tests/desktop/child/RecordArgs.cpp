// Stands in for an app that a desktop launches: writes its arguments (after the first, which
// names the record file), one per line, to that file, whole or not at all.
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc < 2) {
        return 2;
    }
    const std::string record = argv[1];
    const std::string partial = record + ".partial";
    std::FILE* out = std::fopen(partial.c_str(), "w");
    if (out == nullptr) {
        return 1;
    }
    for (int i = 2; i < argc; ++i) {
        std::fprintf(out, "%s\n", argv[i]);
    }
    std::fclose(out);
    return std::rename(partial.c_str(), record.c_str()) == 0 ? 0 : 1;
}
