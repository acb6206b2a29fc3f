// What interrupted work leaves: the staging folders and partial memory files
// in a storage root, measured as they sit on disk and moved to the Trash
// under their machines' leases; and runtime folders that no process serves.
#include "library/leftovers.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "core/machine_lease.h"
#include "tests/fakes/unix_socket.h"
#include "tests/library/library_fixture.h"

namespace kestrel::testing {
namespace {

namespace fs = std::filesystem;

class LeftoversTest : public LibraryFixture {
public:
    TemporaryDirectory dataHome;
    QByteArray previousDataHome = qgetenv("XDG_DATA_HOME");

    void SetUp() override {
        qputenv("XDG_DATA_HOME", QByteArray::fromStdString(dataHome.path().string()));
        LibraryFixture::SetUp();
    }
    void TearDown() override {
        if (previousDataHome.isEmpty())
            qunsetenv("XDG_DATA_HOME");
        else
            qputenv("XDG_DATA_HOME", previousDataHome);
    }

    // A file of apparent size bytes of which written bytes are data.
    static void sparseFile(const fs::path& path, std::uintmax_t apparent, std::size_t written) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << std::string(written, 'k');
        fs::resize_file(path, apparent);
    }
    // A copy of a machine's manifest, as a staged bundle holds it.
    void stagedBundle(const fs::path& folder, const Machine& machine) {
        fs::create_directories(folder);
        fs::copy_file(file(machine, BundleFiles::manifest), folder / BundleFiles::manifest);
        sparseFile(folder / BundleFiles::disk, 8ULL << 30, 4096);
    }
    std::size_t trashed() const {
        const fs::path files = dataHome.path() / "Trash" / "files";
        if (!fs::exists(files)) return 0;
        return std::distance(fs::directory_iterator(files), fs::directory_iterator());
    }
};

TEST_F(LeftoversTest, EachKindIsFoundWithItsMachineAndItsSizeOnDisk) {
    const Machine alpha = addLinux("Alpha");
    const Machine beta = addLinux("Beta");
    const UUID snapshotID = UUID::random();
    sparseFile(root / ".create-1" / BundleFiles::disk, 8ULL << 30, 1 << 20);
    stagedBundle(root / ".restore-2", alpha);
    stagedBundle(root / ".rollback-3", beta);
    sparseFile(root / "Snapshots" / alpha.id.text() / (".pending-" + snapshotID.text()) / "Machine.kestrelvm" /
                   BundleFiles::disk,
               8ULL << 30, 1 << 16);
    sparseFile(file(beta, BundleFiles::sessionPending), 4ULL << 30, 1 << 20);
    // Not leftovers: published work, and names that only look alike.
    fs::create_directories(root / "Snapshots" / alpha.id.text() / (snapshotID.text() + ".snapshot"));
    sparseFile(file(alpha, BundleFiles::sessionState), 4ULL << 30, 4096);
    std::ofstream(root / ".create-file").close();
    fs::create_directory_symlink(root / ".create-1", root / ".restore-link");

    const auto found = findLeftovers(root);
    struct Expected {
        LeftoverKind kind;
        fs::path path;
        std::optional<UUID> machine;
        std::uintmax_t atLeast;
    };
    std::vector<Expected> expected{
        {LeftoverKind::creation, root / ".create-1", std::nullopt, 1 << 20},
        {LeftoverKind::restore, root / ".restore-2", alpha.id, 4096},
        {LeftoverKind::rollback, root / ".rollback-3", beta.id, 4096},
        {LeftoverKind::memory, file(beta, BundleFiles::sessionPending), beta.id, 1 << 20},
        {LeftoverKind::snapshot, root / "Snapshots" / alpha.id.text() / (".pending-" + snapshotID.text()), alpha.id,
         1 << 16},
    };
    std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    ASSERT_EQ(found.size(), expected.size());
    for (std::size_t index = 0; index < found.size(); ++index) {
        SCOPED_TRACE(found[index].path.string());
        EXPECT_EQ(found[index].kind, expected[index].kind);
        EXPECT_EQ(found[index].path, expected[index].path);
        EXPECT_EQ(found[index].machine, expected[index].machine);
        EXPECT_GE(found[index].bytes, expected[index].atLeast);
        EXPECT_LT(found[index].bytes, 64u << 20) << "holes take no space";
    }
    EXPECT_LT(totalBytes(found), leftoverNoticeBytes);
}

// A staged copy may come from anywhere: a manifest that is a named pipe, or a
// link to one, never stops the search, which would wait for a writer forever.
TEST_F(LeftoversTest, AStagedManifestThatIsNoRegularFileNamesNoMachine) {
    fs::create_directories(root / ".restore-1");
    ASSERT_EQ(::mkfifo((root / ".restore-1" / BundleFiles::manifest).c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((directory.path() / "pipe").c_str(), 0600), 0);
    fs::create_directories(root / ".rollback-2");
    fs::create_symlink(directory.path() / "pipe", root / ".rollback-2" / BundleFiles::manifest);

    const auto found = findLeftovers(root);
    ASSERT_EQ(found.size(), 2u);
    for (const Leftover& leftover : found) EXPECT_FALSE(leftover.machine) << leftover.path;
}

TEST_F(LeftoversTest, CleaningMovesThemToTheTrashButNotThoseOfAMachineAtWork) {
    const Machine alpha = addLinux("Alpha");
    const Machine beta = addLinux("Beta");
    sparseFile(root / ".create-1" / BundleFiles::disk, 1 << 20, 4096);
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
    fs::last_write_time(root / ".create-1" / BundleFiles::disk, old);
    fs::last_write_time(root / ".create-1", old);
    // A creation that holds no lease and changed a moment ago may be at work.
    fs::create_directories(root / ".create-now");
    stagedBundle(root / ".rollback-2", alpha);
    sparseFile(file(beta, BundleFiles::sessionPending), 1 << 20, 1 << 20);

    std::optional<MachineLease> atWork;
    atWork.emplace(root, alpha.id);
    const CleanOutcome first = moveLeftoversToTrash(root, findLeftovers(root));
    EXPECT_EQ(first.moved.size(), 2u);
    ASSERT_EQ(first.kept.size(), 2u);
    EXPECT_EQ(first.kept[0].first.path, root / ".create-now");
    EXPECT_EQ(first.kept[0].second, "It may be a machine being created right now. Try again in a few minutes.");
    EXPECT_EQ(first.kept[1].first.path, root / ".rollback-2");
    EXPECT_FALSE(first.kept[1].second.empty());
    EXPECT_TRUE(fs::exists(root / ".rollback-2")) << "a machine at work keeps its leftovers";
    EXPECT_FALSE(fs::exists(root / ".create-1"));
    EXPECT_FALSE(fs::exists(file(beta, BundleFiles::sessionPending)));
    EXPECT_TRUE(exists(beta, BundleFiles::manifest)) << "only the leftover goes";
    EXPECT_EQ(trashed(), 2u);

    atWork.reset();
    fs::last_write_time(root / ".create-now", old);
    const CleanOutcome second = moveLeftoversToTrash(root, findLeftovers(root));
    EXPECT_EQ(second.moved.size(), 2u);
    EXPECT_TRUE(second.kept.empty());
    EXPECT_TRUE(findLeftovers(root).empty());
    EXPECT_EQ(trashed(), 4u);
    EXPECT_TRUE(leaseFree(alpha));

    // A rollback whose machine has no bundle left may be its only copy.
    stagedBundle(root / ".rollback-4", alpha);
    fs::remove_all(library->store().bundle(alpha.id));
    const CleanOutcome third = moveLeftoversToTrash(root, findLeftovers(root));
    EXPECT_TRUE(third.moved.empty());
    ASSERT_EQ(third.kept.size(), 1u);
    EXPECT_EQ(third.kept[0].second, "It may be the only copy of its machine, whose bundle is missing.");
    EXPECT_TRUE(fs::exists(root / ".rollback-4" / BundleFiles::manifest));
}

// Work in progress is named after its machine from its first byte: a restore
// copies the disk before the manifest, a creation writes the disk first. While
// the machine's lease is held (the operation holds it), none of it is a
// leftover to clean. A Snapshots folder that is a link is never walked.
TEST_F(LeftoversTest, WorkInProgressIsKeptFromItsFirstByteAndLinksAreNeverWalked) {
    const Machine alpha = addLinux("Alpha");
    const UUID created = UUID::random();
    struct Case {
        fs::path folder;
        UUID machine;
    };
    const Case cases[] = {
        {root / (".restore-" + alpha.id.text() + "-0A1B2C3D"), alpha.id},
        {root / (".rollback-" + alpha.id.text() + "-0A1B2C3D"), alpha.id},
        {root / (".create-" + created.text() + "-0A1B2C3D"), created},
    };
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const Case& example : cases) {
        sparseFile(example.folder / BundleFiles::disk, 8ULL << 30, 4096);  // no manifest yet
        fs::last_write_time(example.folder, old);
    }
    // Outside the library, reached only through a link.
    const fs::path outside = directory.path() / "outside";
    sparseFile(outside / alpha.id.text() / ".pending-1" / BundleFiles::disk, 1 << 20, 4096);
    fs::remove_all(root / "Snapshots");
    fs::create_directory_symlink(outside, root / "Snapshots");

    const auto found = findLeftovers(root);
    ASSERT_EQ(found.size(), std::size(cases));
    for (const Case& example : cases) {
        SCOPED_TRACE(example.folder.string());
        const auto leftover =
            std::find_if(found.begin(), found.end(), [&](const Leftover& one) { return one.path == example.folder; });
        ASSERT_NE(leftover, found.end());
        EXPECT_EQ(leftover->machine, example.machine) << "its machine is known before its manifest exists";
    }
    {
        MachineLease restoring(root, alpha.id);
        MachineLease creating(root, created);
        const CleanOutcome cleaned = moveLeftoversToTrash(root, found);
        EXPECT_TRUE(cleaned.moved.empty());
        EXPECT_EQ(cleaned.kept.size(), std::size(cases));
        for (const Case& example : cases) EXPECT_TRUE(fs::exists(example.folder / BundleFiles::disk));
    }
    EXPECT_TRUE(fs::exists(outside / alpha.id.text() / ".pending-1" / BundleFiles::disk));
    EXPECT_EQ(trashed(), 0u);
}

TEST_F(LeftoversTest, OnlyRuntimeFoldersThatNoProcessServesAreStale) {
    const fs::path parent = directory.path() / "tmp";
    for (const char* name : {"krl-live", "krl-dead", "krl-young", "krl-empty", "other"})
        fs::create_directories(parent / name);
    fakes::Listener live((parent / "krl-live" / RuntimeFiles::qmpSocket).string());
    ASSERT_GE(live.fd, 0);
    { fakes::Listener gone((parent / "krl-dead" / RuntimeFiles::qmpSocket).string()); }
    ASSERT_TRUE(fs::exists(parent / "krl-dead" / RuntimeFiles::qmpSocket)) << "its file stays behind";
    fs::create_directory_symlink(parent / "krl-dead", parent / "krl-link");
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const char* name : {"krl-live", "krl-dead", "krl-empty", "other"}) fs::last_write_time(parent / name, old);

    const auto stale = staleRuntimeDirectories(::getuid(), parent, std::chrono::minutes(10));
    EXPECT_EQ(stale, (std::vector<fs::path>{parent / "krl-dead", parent / "krl-empty"}));
    EXPECT_TRUE(staleRuntimeDirectories(::getuid() + 1, parent, std::chrono::minutes(10)).empty())
        << "another user's folders are not ours to judge";
}

}  // namespace
}  // namespace kestrel::testing
