/*
 * Runs the file helpers on real files, each test in a temporary directory of its own. Sparse
 * disks, small files and symbolic links are built first, then copied or measured, and the results
 * are read back from the file system. The copies must report their progress and keep holes as
 * holes, and the measured size must follow the blocks in use. The last test places a file once
 * from a template and checks that a second attempt leaves the existing one alone.
 */
#include "core/durable_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <utility>
#include <vector>

#include "tests/core/store_fixture.h"

using namespace kestrel;
using namespace kestrel::testing;

namespace {

using Report = std::pair<std::uint64_t, std::uint64_t>;
constexpr std::uint64_t MiB = 1 << 20;

}  // namespace

TEST(DurableCopyTest, ProgressGrowsToTheTotalOfTheDataCopied) {
    TemporaryDirectory temporary;
    const fs::path source = temporary.path() / "source";
    fs::create_directories(source / "TPM");
    fs::create_directories(temporary.path() / "empty");
    // A sparse disk with two runs of data that each span more than one piece.
    const fs::path disk = source / "Disk.img";
    std::ofstream(disk).close();
    // Extending the closed, empty file gives it a length of 1 GiB without data; the two writes
    // below then fill 40 MiB of it.
    fs::resize_file(disk, 1ull << 30);
    writeAt(disk, 16 * MiB, std::string(20 * MiB, 'x'));
    writeAt(disk, 512 * MiB, std::string(20 * MiB, 'x'));
    std::ofstream(source / "machine.json") << std::string(100, 'm');
    std::ofstream(source / "TPM" / "state") << std::string(10, 't');
    // The link must add nothing to the total: the tree counts 40 MiB for the disk plus 100 and 10
    // bytes for the small files, 40 MiB + 110.
    fs::create_symlink("Disk.img", source / "link");

    struct Case {
        const char* name;
        bool tree;
        fs::path from;
        std::uint64_t total;
        std::size_t fewestReports, mostReports;  // at most one per 16 MiB piece or per file
    };
    // 40 MiB in steps of 16 MiB make 2.5, so at most three reports; the tree may add one for each
    // of its two small files. An empty tree still reports once, with 0 of 0, so a caller always
    // sees the end.
    const std::vector<Case> cases = {
        {"sparse file", false, disk, 40 * MiB, 2, 3},
        {"tree", true, source, 40 * MiB + 110, 2, 3 + 2},
        {"empty tree", true, temporary.path() / "empty", 0, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Report> reports;
        const auto progress = [&](std::uint64_t done, std::uint64_t total) { reports.emplace_back(done, total); };
        const fs::path copy = temporary.path() / (std::string("copy of ") + c.name);
        if (c.tree) {
            DurableFiles::copyTree(c.from, copy, progress);
        } else {
            DurableFiles::copyFile(c.from, copy, progress);
        }

        // Fatal, because back() below must not be called on an empty vector.
        ASSERT_FALSE(reports.empty());
        EXPECT_GE(reports.size(), c.fewestReports) << "the copy reports on its way, not only at the end";
        EXPECT_LE(reports.size(), c.mostReports);
        for (std::size_t i = 0; i < reports.size(); ++i) {
            EXPECT_EQ(reports[i].second, c.total) << i;
            EXPECT_LE(reports[i].first, c.total) << i;
        }
        // Strictly greater: a repeated value fails as well as a falling one. With a single report
        // the loop does not run.
        for (std::size_t i = 1; i < reports.size(); ++i) EXPECT_GT(reports[i].first, reports[i - 1].first) << i;
        EXPECT_EQ(reports.back(), Report(c.total, c.total));
    }
    // The data arrived, and so did the hole after it.
    EXPECT_EQ(readAt(temporary.path() / "copy of tree" / "Disk.img", 512 * MiB + 20 * MiB - 1, 2),
              std::string("x\0", 2));
}

// What a snapshot occupies: the blocks its files hold, so a large sparse disk
// counts only its data, and the size of the copy follows the data copied.
TEST(DurableCopyTest, AllocatedBytesCountTheBlocksHeldNotTheLength) {
    TemporaryDirectory temporary;
    const fs::path tree = temporary.path() / "tree";
    fs::create_directories(tree / "TPM");
    const fs::path disk = tree / "Disk.img";
    std::ofstream(disk).close();
    // The length is a thousand times the data written, so counting lengths instead of blocks would
    // miss the bounds below by far.
    fs::resize_file(disk, 8ull << 30);
    writeAt(disk, 64 * MiB, std::string(8 * MiB, 'x'));
    std::ofstream(tree / "TPM" / "state") << "t";
    fs::create_symlink("Disk.img", tree / "link");

    const std::uint64_t allocated = DurableFiles::treeAllocatedBytes(tree);
    EXPECT_GE(allocated, 8 * MiB);
    // The spare MiB leaves room for the small file and the folders. Following the link would count
    // the disk twice and give at least 16 MiB.
    EXPECT_LT(allocated, 9 * MiB) << "the hole takes no room, the link is not followed";
    // The copy is measured too, because writing the hole out as zeros would make it occupy the
    // full 8 GiB.
    DurableFiles::copyTree(tree, temporary.path() / "copy");
    const std::uint64_t copied = DurableFiles::treeAllocatedBytes(temporary.path() / "copy");
    EXPECT_GE(copied, 8 * MiB);
    EXPECT_LT(copied, 9 * MiB);
    // A missing tree is an error and not a size of 0, which would look like an empty one.
    EXPECT_THROW(DurableFiles::treeAllocatedBytes(temporary.path() / "missing"), fs::filesystem_error);
}

// A variable store starts as a copy of the firmware's read-only template: the
// copy is writable by its owner only, published whole, and an existing store
// (the guest's boot entries) is never replaced.
TEST(DurableCopyTest, AProvidedCopyIsPublishedOnceAndNeverReplaced) {
    TemporaryDirectory temporary;
    const fs::path templateFile = temporary.path() / "edk2-i386-vars.fd";
    std::ofstream(templateFile) << std::string(4096, 't');
    // The template is made read-only for everyone, so a copy that took over its mode would fail
    // the check for owner read and write below.
    fs::permissions(templateFile, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read,
                    fs::perm_options::replace);
    const fs::path bundle = temporary.path() / "bundle";
    fs::create_directories(bundle);
    const fs::path store = bundle / "WindowsEFI.fd";

    // True means that this call put the file in place; the second call returns false because the
    // store exists by then.
    EXPECT_TRUE(DurableFiles::provideCopy(templateFile, store, 0600));
    EXPECT_EQ(DurableFiles::readFile(store), std::string(4096, 't'));
    EXPECT_EQ(fs::status(store).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // Different content stands in for what a guest has saved, so a replacement by the template
    // would be noticed.
    std::ofstream(store) << "boot entries";
    EXPECT_FALSE(DurableFiles::provideCopy(templateFile, store, 0600));
    EXPECT_EQ(DurableFiles::readFile(store), "boot entries");

    const fs::path missing = bundle / "EFI.nvram";
    // A missing template throws and leaves no file at the target, so a later call does not mistake
    // an empty or partial store for a finished one.
    EXPECT_THROW(DurableFiles::provideCopy(temporary.path() / "absent.fd", missing, 0600), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(missing));
    std::vector<std::string> names;
    // The whole folder is listed, so a leftover under any name would show.
    for (const auto& entry : fs::directory_iterator(bundle)) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"WindowsEFI.fd"}) << "no staging copy is left behind";
}
