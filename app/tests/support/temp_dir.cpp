#include "support/temp_dir.h"

#include <cstdlib>
#include <string>
#include <system_error>

namespace ledora::test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ledora-test-XXXXXX").string();
    char* made = mkdtemp(pattern.data());
    if (!made) std::abort();
    path_ = made;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path source_dir() { return LEDORA_SOURCE_DIR; }

// Beside the checkout, or where LEDORA_SHARED_DIR names (a worktree kept
// elsewhere than the checkout).
std::filesystem::path shared_testdata_dir() {
    const char* shared = std::getenv("LEDORA_SHARED_DIR");
    if (shared && *shared) return std::filesystem::path(shared) / "testdata";
    return source_dir() / ".." / "shared" / "testdata";
}

}  // namespace ledora::test
