/*
 * Exercises the file helpers on real files in temporary folders, comparing failures with the
 * operating system's own error text. The failure helper turns a result into text, so one
 * comparison covers both an unexpected success and a wrong error. Some tests change state shared
 * by the whole process, the umask and the installed FileOperations, and must put it back before
 * they end.
 */
#include "support/files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "support/os_error.h"
#include "tests/support/temp_dir.h"

namespace orv {
namespace {

using testing::TempDir;

// The failure text, or a marker when the call succeeded.
template <typename R>
std::string failure(R const& result) {
  // The marker keeps error() from being called on a result that succeeded.
  return result ? std::string("<succeeded>") : result.error();
}

// lstat describes a link itself, not its target. The mask removes the file type, so a regular
// file's 0100600 becomes 0600. If lstat fails, the zeroed struct makes this return 0.
unsigned mode_of(fs::path const& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// Sets a known umask for the test's lifetime.
class UmaskScope {
 public:
  // umask sets the new mask and returns the old one, so one call does both. The mask belongs to
  // the process, not to this thread.
  explicit UmaskScope(mode_t mask) : previous_(::umask(mask)) {}
  ~UmaskScope() { ::umask(previous_); }

 private:
  mode_t previous_;
};

TEST(CanonicalPath, ResolvesLinksAndDotsAndReportsTheOsError) {
  TempDir dir;
  auto const file = dir.write("real/file.txt", "x");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  // The temporary folder may itself lie behind a link, so expectations are built on its canonical
  // form.
  auto const root = canonical_path(dir.path());
  ASSERT_TRUE(root) << root.error();

  // Each link is resolved before the dots: link leads to real, the dots lead back to the folder,
  // and link leads to real again.
  auto const resolved = canonical_path(dir.path() / "link" / ".." / "link" / "file.txt");
  ASSERT_TRUE(resolved) << resolved.error();
  EXPECT_EQ(*resolved, *root / "real" / "file.txt");

  auto const missing = canonical_path(dir.path() / "nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

// A plain text prefix is not enough: "/a/bc" starts with "/a/b" but its second component differs.
// A trailing slash on the root makes no difference, letter case does, and an empty root contains
// nothing.
TEST(PathInside, ComparesWholeComponents) {
  struct Case {
    char const* child;
    char const* root;
    bool inside;
  };
  Case const cases[] = {
      {"/a/b", "/a/b", true},      {"/a/b/c", "/a/b", true},   {"/a/b/c/d", "/a/b/", true},
      {"/a/bc", "/a/b", false},    {"/a/b", "/a/bc", false},   {"/a", "/a/b", false},
      {"/a/b", "/", true},         {"/", "/", true},           {"a/b", "/a", false},
      {"/A/b", "/a", false},       {"/a/b", "", false},        {"/x/a/b", "/a", false},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(path_inside(c.child, c.root), c.inside) << c.child << " in " << c.root;
  }
}

TEST(SymlinkCheck, LooksAtTheEntryItself) {
  TempDir dir;
  auto const file = dir.write("file", "x");
  fs::create_symlink(file, dir.path() / "link");
  fs::create_symlink(dir.path() / "missing", dir.path() / "dangling");
  EXPECT_FALSE(is_symlink_no_follow(file));
  EXPECT_TRUE(is_symlink_no_follow(dir.path() / "link"));
  // A check that followed the link would find no file here and miss it. A missing entry, by
  // contrast, gives false and not an error.
  EXPECT_TRUE(is_symlink_no_follow(dir.path() / "dangling"));
  EXPECT_FALSE(is_symlink_no_follow(dir.path() / "missing"));
}

// The limit is inclusive: ten bytes pass at 10 and fail at 9. A limit of 0 still accepts an empty
// file.
TEST(ReadFileCapped, AcceptsExactlyTheLimitAndRefusesOneMore) {
  TempDir dir;
  auto const file = dir.write("ten", "0123456789");
  auto const empty = dir.write("empty", "");

  EXPECT_EQ(read_file_capped(file, 10).value_or("<failed>"), "0123456789");
  EXPECT_EQ(read_file_capped(file, 11).value_or("<failed>"), "0123456789");
  EXPECT_EQ(failure(read_file_capped(file, 9)), kFileTooLargeText);
  EXPECT_EQ(read_file_capped(empty, 0).value_or("<failed>"), "");
  EXPECT_EQ(failure(read_file_capped(file, 0)), kFileTooLargeText);
  EXPECT_EQ(failure(read_file_capped(dir.path() / "missing", 10)), os_error_text(ENOENT));
  EXPECT_EQ(read_file_text(file).value_or("<failed>"), "0123456789");
}

// The device reports no useful size and has no end, so the cap must count the bytes read, here
// 1048576.
TEST(ReadFileCapped, StopsReadingAnEndlessFile) {
  auto const endless = read_file_capped("/dev/zero", 1 << 20);
  EXPECT_EQ(failure(endless), kFileTooLargeText);
}

TEST(WriteFile, RefusesToWriteThroughASymlink) {
  TempDir dir;
  auto const target = dir.write("target", "original");
  fs::create_symlink(target, dir.path() / "link");

  auto const written = write_file(dir.path() / "link", "replaced");
  // ELOOP is what open gives for a link when told not to follow it. Following has to be asked for
  // through no_follow = false.
  EXPECT_EQ(failure(written), os_error_text(ELOOP));
  EXPECT_EQ(read_file_text(target).value_or(""), "original");

  EXPECT_TRUE(write_file(dir.path() / "link", "followed", {.no_follow = false}));
  EXPECT_EQ(read_file_text(target).value_or(""), "followed");
}

TEST(WriteFile, ExclusiveCreateKeepsAnExistingFile) {
  TempDir dir;
  auto const path = dir.path() / "file";
  ASSERT_TRUE(write_file(path, "first", {.exclusive = true}));
  EXPECT_EQ(failure(write_file(path, "second", {.exclusive = true})), os_error_text(EEXIST));
  EXPECT_EQ(read_file_text(path).value_or(""), "first");

  // Writing "x" over "first" without truncation would leave "xirst".
  ASSERT_TRUE(write_file(path, "x"));
  EXPECT_EQ(read_file_text(path).value_or(""), "x");  // truncated, not overlaid
}

TEST(WriteFile, AppliesTheModeAtCreationOnly) {
  // A fixed mask makes the modes predictable: 022 takes nothing from 0600 or 0640, and the default
  // ends at 0644.
  UmaskScope umask_scope(022);
  TempDir dir;
  ASSERT_TRUE(write_file(dir.path() / "secret", "s", {.mode = 0600}));
  ASSERT_TRUE(write_file(dir.path() / "shared", "s", {.mode = 0640, .sync = false}));
  ASSERT_TRUE(write_file(dir.path() / "default", "s"));
  EXPECT_EQ(mode_of(dir.path() / "secret"), 0600U);
  EXPECT_EQ(mode_of(dir.path() / "shared"), 0640U);
  EXPECT_EQ(mode_of(dir.path() / "default"), 0644U);

  // The file exists already, so the wider mode has no effect and it stays at 0600.
  ASSERT_TRUE(write_file(dir.path() / "secret", "t", {.mode = 0644}));
  EXPECT_EQ(mode_of(dir.path() / "secret"), 0600U);
}

TEST(WriteFile, ReportsAMissingFolder) {
  TempDir dir;
  EXPECT_EQ(failure(write_file(dir.path() / "no" / "file", "x")), os_error_text(ENOENT));
  EXPECT_EQ(failure(fsync_directory(dir.path() / "no")), os_error_text(ENOENT));
  EXPECT_TRUE(fsync_directory(dir.path()));
}

TEST(CreateDirectoriesWithMode, CreatesOnlyMissingFoldersWithTheMode) {
  UmaskScope umask_scope(022);
  TempDir dir;
  fs::create_directory(dir.path() / "existing");
  // Differs from the 0700 requested below, so a change to the existing folder would show.
  fs::permissions(dir.path() / "existing", fs::perms(0755));

  ASSERT_TRUE(create_directories_with_mode(dir.path() / "existing" / "a" / "b", 0700));
  EXPECT_EQ(mode_of(dir.path() / "existing"), 0755U);
  EXPECT_EQ(mode_of(dir.path() / "existing" / "a"), 0700U);
  EXPECT_EQ(mode_of(dir.path() / "existing" / "a" / "b"), 0700U);
  // Repeating the call succeeds, so callers need not check for the folder first.
  EXPECT_TRUE(create_directories_with_mode(dir.path() / "existing" / "a" / "b", 0700));

  auto const file = dir.write("file", "x");
  EXPECT_EQ(failure(create_directories_with_mode(file / "sub", 0700)), os_error_text(ENOTDIR));
}

// Overrides rename alone; the other operations are inherited from FileOperations.
class FailingRename : public FileOperations {
 public:
  Status rename(fs::path const&, fs::path const&) override { return fail("rename refused"); }
};

TEST(FileOperationsSeam, ATestCanMakeRenameFailAndRestoreTheRealOne) {
  TempDir dir;
  auto const from = dir.write("from", "content");
  auto const to = dir.path() / "to";

  FailingRename failing;
  // The pointer refers to a local object. Only EXPECT is used until it is reset, since a failing
  // ASSERT would return early and leave the pointer dangling.
  set_file_operations_for_testing(&failing);
  EXPECT_EQ(failure(file_operations().rename(from, to)), "rename refused");
  // Operations it does not override stay real.
  EXPECT_TRUE(file_operations().copy_file(from, dir.path() / "copy"));
  set_file_operations_for_testing(nullptr);

  // The refused rename left the source in place, so the real one can now move it.
  EXPECT_TRUE(fs::exists(from));
  ASSERT_TRUE(file_operations().rename(from, to));
  EXPECT_EQ(read_file_text(to).value_or(""), "content");
  EXPECT_EQ(read_file_text(dir.path() / "copy").value_or(""), "content");

  // copy_file replaces an existing destination.
  dir.write("other", "other content");
  ASSERT_TRUE(file_operations().copy_file(dir.path() / "other", to));
  EXPECT_EQ(read_file_text(to).value_or(""), "other content");

  ASSERT_TRUE(file_operations().remove_file(to));
  EXPECT_EQ(failure(file_operations().remove_file(to)), os_error_text(ENOENT));
  EXPECT_EQ(failure(file_operations().rename(from, to)), os_error_text(ENOENT));
}

TEST(WriteFileAtomic, ReplacesWholeAndTidiesOnlyOldTemporaries) {
  TempDir dir;
  auto const target = dir.path() / "settings.json";
  ASSERT_TRUE(write_file_atomic(target, "first", 0600));
  ASSERT_TRUE(write_file_atomic(target, "second"));
  EXPECT_EQ(read_file_text(target).value_or(""), "second");
  // One entry, the target, means that neither write left its temporary behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  // A folder that is missing is the OS error; nothing is left behind.
  EXPECT_EQ(failure(write_file_atomic(dir.path() / "missing" / "x", "x")), os_error_text(ENOENT));

  // Temporary names end in an identifier of this UUID form; a name ending in "short" is made below
  // for contrast.
  std::string const id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  auto const stale = dir.write(".settings.json.tmp-" + id, "half");
  // Dated an hour back, well past the one-minute cutoff used below. The fresh file keeps its
  // present time and so survives.
  fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(1));
  auto const fresh = dir.write(".other.tmp-" + id, "in progress");
  auto const unrelated = dir.write(".settings.json.tmp-short", "keep");
  // The one naming of temporaries, and the names earlier versions left.
  auto const staged = temporary_sibling_path(target, kStagedSiblingKind).value().filename().string();
  EXPECT_TRUE(staged.starts_with(".settings.json.orvendale-staged-")) << staged;
  auto const legacy_state = dir.write(".workspace-state-" + id + ".tmp", "half");
  fs::last_write_time(legacy_state, fs::file_time_type::clock::now() - std::chrono::hours(1));
  // Recognition needs the leading dot and a target name before the marker: "..tmp-" and
  // ".orvendale-staged-" have no name between, so they do not count.
  for (auto const& [name, temporary] : std::vector<std::pair<std::string, bool>>{
           {staged, true},
           {".settings.json.tmp-" + id, true},
           {".workspace-state-" + id + ".tmp", true},
           {".settings.json.orvendale-backup-" + id, false},  // may be the only copy: recovery's business
           {"settings.json.tmp-" + id, false},
           {"..tmp-" + id, false},
           {".orvendale-staged-" + id, false},
       }) {
    EXPECT_EQ(is_atomic_write_temporary(name), temporary) << name;
  }
  remove_stale_temporaries(dir.path(), fs::file_time_type::clock::now() - std::chrono::minutes(1));
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(legacy_state));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(unrelated));
  EXPECT_TRUE(fs::exists(target));
}

TEST(UniqueFd, ClosesOnResetMoveAndDestruction) {
  // F_GETFD fails on a closed descriptor. Numbers are reused by later opens, so each check comes
  // before another open.
  auto is_open = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
  int const first = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int const second = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  {
    UniqueFd a(first);
    UniqueFd b(second);
    // The assignment closes the first descriptor, takes over the second and empties b, so the
    // second is closed once when the block ends.
    a = std::move(b);
    EXPECT_FALSE(is_open(first));
    EXPECT_EQ(a.get(), second);
    EXPECT_FALSE(b.valid());
  }
  EXPECT_FALSE(is_open(second));

  UniqueFd kept(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // After release the object no longer closes the descriptor, so the test has to.
  int const raw = kept.release();
  EXPECT_TRUE(is_open(raw));
  ::close(raw);
}

}  // namespace
}  // namespace orv
