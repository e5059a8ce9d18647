// Where kivio.dll finds the host's velmora.dll: the copy the process has
// loaded, else the one the DLL search finds, else none, which one log line
// reports and whose calls are skipped. This program and its kivio.dll sit in
// a folder without velmora.dll (or libusb0.dll); copies of the stand-in lie
// in its subfolders host\ and search\.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expected_log.h"
#include "kivio_dll.h"

namespace {

struct Call {
    std::string name;
    void *a, *b, *c;
    std::string text;
};

std::vector<Call> calls_of(HMODULE module)
{
    using Recorded = int (*)(int, const char **, void **, void **, void **, const char **);
    auto recorded = reinterpret_cast<Recorded>(reinterpret_cast<void *>(GetProcAddress(module, "velmora_recorded")));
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

std::string full_path(const char *relative)
{
    char path[MAX_PATH];
    const DWORD size = GetFullPathNameA(relative, MAX_PATH, path, nullptr);
    return std::string(path, size);
}

class InputLibrary : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(GetModuleHandleA("velmora.dll"), nullptr);
        ASSERT_TRUE(dll.loaded());
        capture_log(dll.set_loggers);
    }
    void init_and_fini()
    {
        dll.init(&a, &b, &c);
        dll.fini();
    }
    void expect_the_three_calls(HMODULE module)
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

    KivioDll dll;
    int a = 0, b = 0, c = 0;
};

TEST_F(InputLibrary, NoneFoundOneLineAndTheCallsSkipped)
{
    init_and_fini();
    EXPECT_EQ(logged(), (std::vector<LogLine>{no_input_library_line("velmora.dll"), libusb_not_loaded_line()}));
    EXPECT_EQ(GetModuleHandleA("velmora.dll"), nullptr);
}

TEST_F(InputLibrary, FoundOnTheSearchPath)
{
    ASSERT_TRUE(SetDllDirectoryA(full_path("search").c_str()));
    init_and_fini();
    const HMODULE module = GetModuleHandleA(full_path("search\\velmora.dll").c_str());
    ASSERT_NE(module, nullptr) << "kivio.dll did not load search\\velmora.dll";
    expect_the_three_calls(module);
    EXPECT_EQ(logged(), std::vector<LogLine>{libusb_not_loaded_line()});
}

TEST_F(InputLibrary, TheHostsLoadedCopyBeforeTheSearchPath)
{
    // The host loaded its own from a folder the search does not look in.
    const HMODULE host_copy = LoadLibraryA(full_path("host\\velmora.dll").c_str());
    ASSERT_NE(host_copy, nullptr);
    ASSERT_TRUE(SetDllDirectoryA(full_path("search").c_str()));
    init_and_fini();
    expect_the_three_calls(host_copy);
    EXPECT_EQ(GetModuleHandleA(full_path("search\\velmora.dll").c_str()), nullptr)
        << "the search path's copy was loaded too";
    EXPECT_EQ(logged(), std::vector<LogLine>{libusb_not_loaded_line()});
}

} // namespace
