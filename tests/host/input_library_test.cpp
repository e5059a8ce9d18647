// Where the library finds the host's input library: the copy the process has
// loaded, else the one the dynamic linker's search finds, else none, which
// one log line reports and whose calls are skipped. This program links no
// input library; each case runs with the search path its CTest entry gives
// (KIVIO_TEST_SEARCHED names the stand-in on LD_LIBRARY_PATH, and
// KIVIO_TEST_HOST_COPY a copy of it elsewhere, which a host loaded itself).
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cabinet_test.h"
#include "kivio.h"

namespace {

struct Call {
    std::string name;
    void *a, *b, *c;
    std::string text;
};

// What one copy of the stand-in was asked, by its own record.
std::vector<Call> calls_of(void *module)
{
    using Recorded = int (*)(int, const char **, void **, void **, void **, const char **);
    auto recorded = reinterpret_cast<Recorded>(dlsym(module, "velmora_recorded"));
    if (recorded == nullptr)
        return {};
    std::vector<Call> calls;
    const char *name = nullptr, *text = nullptr;
    void *a = nullptr, *b = nullptr, *c = nullptr;
    const int count = recorded(-1, &name, &a, &b, &c, &text);
    for (int i = 0; i < count; ++i) {
        recorded(i, &name, &a, &b, &c, &text);
        calls.push_back({name, a, b, c, text});
    }
    return calls;
}

std::string environment(const char *name)
{
    const char *value = std::getenv(name);
    return value ? value : "";
}

void *loaded(const std::string &file) { return dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD); }

class InputLibrary : public CabinetTest {
protected:
    // init and fini with three values the input library must get unchanged.
    void init_and_fini()
    {
        cabinet.plug(sim::Model::P2IO);
        EXPECT_TRUE(kiv_io_init(&a, &b, &c));
        kiv_io_fini();
    }
    void expect_the_three_calls(void *module)
    {
        const std::vector<Call> calls = calls_of(module);
        ASSERT_EQ(calls.size(), 3u);
        EXPECT_EQ(calls[0].name, "input_init");
        EXPECT_EQ(calls[0].a, &a);
        EXPECT_EQ(calls[0].b, &b);
        EXPECT_EQ(calls[0].c, &c);
        EXPECT_EQ(calls[1].name, "mapper_config_load");
        EXPECT_EQ(calls[1].text, "kiv");
        EXPECT_EQ(calls[2].name, "input_fini");
    }
    void expect_no_missing_line()
    {
        for (const LogLine &line : logged())
            EXPECT_NE(line, no_input_library_line("libvelmora.so"));
    }
    int a = 0, b = 0, c = 0;
};

TEST_F(InputLibrary, NoneFoundOneLineAndTheBoardStillFound)
{
    ASSERT_EQ(environment("KIVIO_TEST_SEARCHED"), "") << "this case wants no input library on the search path";
    init_and_fini();
    const std::vector<LogLine> lines = logged();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], no_input_library_line("libvelmora.so"));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), no_input_library_line("libvelmora.so")), 1);
    EXPECT_NE(std::find(lines.begin(), lines.end(), detected_p2io_line()), lines.end());
    EXPECT_EQ(loaded("libvelmora.so"), nullptr);
}

TEST_F(InputLibrary, FoundOnTheSearchPath)
{
    const std::string searched = environment("KIVIO_TEST_SEARCHED");
    ASSERT_NE(searched, "");
    ASSERT_EQ(loaded(searched), nullptr);
    init_and_fini();
    void *module = loaded(searched);
    ASSERT_NE(module, nullptr) << "the library did not load " << searched;
    expect_the_three_calls(module);
    expect_no_missing_line();
}

TEST_F(InputLibrary, TheHostsLoadedCopyBeforeTheSearchPath)
{
    const std::string searched = environment("KIVIO_TEST_SEARCHED");
    const std::string copy = environment("KIVIO_TEST_HOST_COPY");
    ASSERT_NE(searched, "");
    ASSERT_NE(copy, "");
    // The host loaded its own from a folder the search does not look in.
    void *host_copy = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(host_copy, nullptr) << dlerror();
    init_and_fini();
    expect_the_three_calls(host_copy);
    EXPECT_EQ(loaded(searched), nullptr) << "the search path's copy was loaded too";
    expect_no_missing_line();
}

} // namespace
