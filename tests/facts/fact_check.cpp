// Fails when a board model's ids or a lamp table is written by hand in the
// folders named (the simulator, the tools, the tests' shared support), which
// must read them from the library's tables, or a settings file's text, which
// sim/settings_file.cpp writes for them all. The ids come from the table as
// compiled; the lamp tables from lamps/lamp_tables.h as written, so that a
// table added there is looked for too.
//
//   kivio-fact-check SOURCE_ROOT FOLDER...
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "base/board_model.h"
#include "fact_scan.h"

namespace fs = std::filesystem;

namespace {
std::string read_file(const fs::path &path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::vector<facts::Id> board_model_ids()
{
    std::vector<facts::Id> ids;
    for (const BoardProfile &row : board_ids) {
        ids.push_back({row.vendor_id, std::string("the vendor id of \"") + row.detected_message + "\""});
        ids.push_back({row.product_id, std::string("the product id of \"") + row.detected_message + "\""});
    }
    return ids;
}
} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s SOURCE_ROOT FOLDER...\n", argv[0]);
        return 2;
    }
    const fs::path root = argv[1];
    const fs::path tables_header = root / "src/lamps/lamp_tables.h";
    const std::vector<facts::LampTable> tables = facts::lamp_tables(read_file(tables_header));
    // A table the reader no longer understands would make the check pass on
    // anything: it is an error of its own.
    if (tables.empty() ||
        std::any_of(tables.begin(), tables.end(), [](const auto &t) { return t.by_bit.size() != 8; })) {
        std::fprintf(stderr, "%s: no lamp table of eight bit values read\n", tables_header.string().c_str());
        return 2;
    }
    const std::vector<facts::Id> ids = board_model_ids();

    std::vector<fs::path> files;
    for (int i = 2; i < argc; ++i) {
        const fs::path folder = root / argv[i];
        if (!fs::is_directory(folder)) {
            std::fprintf(stderr, "%s: no such folder\n", folder.string().c_str());
            return 2;
        }
        for (const auto &entry : fs::recursive_directory_iterator(folder))
            if (entry.is_regular_file())
                files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());

    // The one place the settings file's text is written.
    const fs::path settings_place = root / "sim/settings_file.cpp";
    std::size_t copies = 0;
    for (const fs::path &path : files) {
        const std::string text = read_file(path);
        // Captures and other binary files hold bytes, not sources.
        if (text.find('\0') != std::string::npos)
            continue;
        if (path != settings_place) {
            for (std::size_t line : facts::settings_text_lines(text)) {
                std::printf("%s:%zu: a settings file's text written by hand; take it from sim::settings_text\n",
                            fs::relative(path, root).string().c_str(), line);
                ++copies;
            }
        }
        for (const facts::Finding &finding : facts::scan(text, ids, tables)) {
            std::printf("%s:%zu: %s written by hand; read it from the library's table\n",
                        fs::relative(path, root).string().c_str(), finding.line, finding.what.c_str());
            ++copies;
        }
    }
    const auto looked_for = std::count_if(ids.begin(), ids.end(), [](const facts::Id &id) { return id.value != 0; });
    std::printf("%zu files looked at for %td ids, %zu lamp tables and the settings text: %zu written by hand\n",
                files.size(), looked_for, tables.size(), copies);
    return copies == 0 ? 0 : 1;
}
