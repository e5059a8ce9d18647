#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

// Runs the test in a fresh directory of its own, where it may write the
// settings file. Each test case is its own process, so the chdir is safe.
class SettingsDirectory {
public:
    SettingsDirectory()
    {
        std::random_device random;
        for (;;) {
            path_ = std::filesystem::temp_directory_path() / ("kivio-settings-" + std::to_string(random()));
            if (std::filesystem::create_directory(path_))
                break;
        }
        std::filesystem::current_path(path_);
    }
    ~SettingsDirectory()
    {
        std::error_code ignored;
        std::filesystem::current_path(path_.parent_path(), ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    SettingsDirectory(const SettingsDirectory &) = delete;
    SettingsDirectory &operator=(const SettingsDirectory &) = delete;

    // Writes "zorvane.ini" byte for byte (no line-ending translation).
    void write(const std::string &contents) const
    {
        std::ofstream file(path_ / "zorvane.ini", std::ios::binary | std::ios::trunc);
        file << contents;
    }
    void remove() const { std::filesystem::remove(path_ / "zorvane.ini"); }

private:
    std::filesystem::path path_;
};
