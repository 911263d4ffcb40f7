// A folder of the test's own, removed when the test ends.
#pragma once

#include <filesystem>

namespace ledora::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

private:
    std::filesystem::path path_;
};

// The project's source folder and the outside test data folder beside it.
std::filesystem::path source_dir();
std::filesystem::path shared_testdata_dir();

}  // namespace ledora::test
