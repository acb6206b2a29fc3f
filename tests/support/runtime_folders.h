#pragma once
// The runtime folders (/tmp/krl-*) a test binary's guests leave behind. Each
// guest's folder holds its record (guest.json) naming the storage root it
// belongs to; a test's storage root lies in a temporary folder of its own
// (kestrel-test-*) that goes with the test. A folder that appeared while the
// binary ran and whose record names such a root, gone now, was left by one
// of its tests: every test that starts a guest must see it removed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "engine/runtime_directory.h"

namespace kestrel::testing {

inline std::set<std::filesystem::path> runtimeFolders() {
    std::set<std::filesystem::path> folders;
    std::error_code error;
    std::filesystem::directory_iterator entry(runtimeParent(), error);
    const std::filesystem::directory_iterator end;
    for (; !error && entry != end; entry.increment(error))
        if (entry->path().filename().string().starts_with(runtimePrefix)) folders.insert(entry->path());
    return folders;
}

// The storage root a runtime folder's record names; empty without a readable
// record.
inline std::filesystem::path recordedRoot(const std::filesystem::path& folder) {
    std::ifstream file(folder / "guest.json");
    if (!file) return {};
    const auto record = nlohmann::json::parse(file, nullptr, false);
    if (!record.is_object() || !record.contains("root") || !record["root"].is_string()) return {};
    return record["root"].get<std::string>();
}

// Checks at the end of the binary that its tests left no runtime folder.
class NoRuntimeFoldersLeft : public ::testing::Environment {
public:
    void SetUp() override { before_ = runtimeFolders(); }
    void TearDown() override {
        std::vector<std::string> left;
        const std::string tests = (std::filesystem::temp_directory_path() / "kestrel-test-").string();
        for (const auto& folder : runtimeFolders()) {
            if (before_.contains(folder)) continue;
            const std::filesystem::path root = recordedRoot(folder);
            std::error_code error;
            if (root.string().starts_with(tests) && !std::filesystem::exists(root, error))
                left.push_back(folder.string() + " (" + root.string() + ")");
        }
        EXPECT_TRUE(left.empty()) << "runtime folders left by finished tests: " << ::testing::PrintToString(left);
    }

private:
    std::set<std::filesystem::path> before_;
};

}  // namespace kestrel::testing
