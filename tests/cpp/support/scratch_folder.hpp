#pragma once

// A folder of the test's own under the system's temporary folder, named for
// the suite, the process and the test (so that runs in several processes or
// checkouts side by side never share one), made empty before the test and
// removed with everything in it after it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace phonalis::test {

class ScratchFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string("phonalis-") + info->test_suite_name() + "-" + std::to_string(getpid()) +
                           "-" + info->name();
        std::replace(name.begin(), name.end(), '/', '-');
        folder_ = std::filesystem::temp_directory_path() / name;
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    std::string path(const std::string& name) const { return (folder_ / name).string(); }
    // A file of `contents` in the folder; its path.
    std::string file(const std::string& name, const std::string& contents) const {
        const std::string p = path(name);
        std::ofstream(p, std::ios::binary) << contents;
        return p;
    }
    static std::string contents(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // How many entries the folder holds (temporaries left behind count).
    std::size_t entries() const {
        return static_cast<std::size_t>(
            std::distance(std::filesystem::directory_iterator(folder_), std::filesystem::directory_iterator()));
    }

    std::filesystem::path folder_;
};

}  // namespace phonalis::test
