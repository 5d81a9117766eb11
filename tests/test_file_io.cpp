// The file writers: what each leaves on disk, with which permissions, when the path is free,
// taken by a longer file or a directory, when the disk refuses a write, and when another
// writer races for the same name.

#include <signal.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/foundation/errors.hpp"
#include "core/foundation/file_descriptor.hpp"
#include "core/foundation/file_io.hpp"
#include "support/support.hpp"

namespace lumitra {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;
using ::testing::HasSubstr;

// Keeps the permission, set-id and sticky bits and drops the file type. A failing stat is recorded
// as a test failure but doesn't stop the caller. Links are followed, so for a link this is the
// mode of its target.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Lists the directory itself, not its subdirectories, with a link shown under its own name. A set
// makes comparisons independent of the order in which the file system returns entries.
std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// Sets the umask for a scope.
class Umask {
 public:
  // umask() returns the previous mask while setting the new one, and that is what the destructor
  // puts back. The mask belongs to the whole process, so no other thread may create files during
  // the scope.
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Each writer as "wrote it (true) or refused because the name is taken (false)".
using Writer = std::function<bool(const fs::path&, std::string_view, FileMode)>;

struct NamedWriter {
  const char* name;
  Writer write;
};

// The order matters: the outcome columns of the test table and its checks on index 2 and 3 refer
// to positions in this list. Adding or moving a writer means changing those as well.
const std::vector<NamedWriter>& writers() {
  static const std::vector<NamedWriter> all = {
      {"write_new_file", [](const fs::path& p, std::string_view c, FileMode m) {
         return write_new_file(p, c, m);
       }},
      {"publish_new_file", [](const fs::path& p, std::string_view c, FileMode m) {
         // Called without a temporary path here; a later test passes one explicitly and gets
         // different handling of an existing file.
         return publish_new_file(p, c, m);
       }},
      {"replace_file_atomically", [](const fs::path& p, std::string_view c, FileMode m) {
         // The temporary lies beside the target, "file.tmp" for "file", so the check for leftovers
         // in the directory would see it.
         fs::path temporary = p;
         temporary += ".tmp";
         replace_file_atomically(p, c, m, temporary);
         // Replacing an existing file is this writer's purpose, so it has no "name taken" answer;
         // what goes wrong arrives as an exception.
         return true;
       }},
      {"write_file_in_place", [](const fs::path& p, std::string_view c, FileMode m) {
         write_file_in_place(p, c, m);
         return true;
       }},
  };
  return all;
}

// Written and Refused stand for the writer's true and false; Error stands for a thrown
// SystemError.
enum class Outcome { Written, Refused, Error };

// Runs each writer through each situation in a fresh directory, then checks the result, the target
// and the rest of the directory. What is checked for an Error depends on what stood at the path
// before.
TEST(FileWriters, WhatEachLeavesOnDisk) {
  enum class Before { Nothing, LongerFile, Directory, NoParent };
  struct Case {
    const char* situation;
    Before before;
    mode_t umask;
    FileMode mode;
    bool failing_disk;
    // Per writer, in the order of writers().
    Outcome outcome[4];
    unsigned expected_mode;  // for Written
  };
  constexpr Outcome W = Outcome::Written, R = Outcome::Refused, E = Outcome::Error;
  // An explicit mode must survive the umask: 0640 is expected even under 0777. The system default
  // must obey it: 0666 without the bits of 0027 gives 0640.
  const Case cases[] = {
      {"free name, strict umask, exact mode", Before::Nothing, 0777, 0640, false, {W, W, W, W},
       0640},
      {"free name, owner-only", Before::Nothing, 0022, 0600, false, {W, W, W, W}, 0600},
      {"free name, system default under umask 027", Before::Nothing, 0027,
       FileMode::system_default(), false, {W, W, W, W}, 0640},
      {"longer file in the way", Before::LongerFile, 0022, 0600, false, {R, R, W, W}, 0600},
      {"directory in the way", Before::Directory, 0022, 0600, false, {R, R, E, E}, 0},
      {"no parent directory", Before::NoParent, 0022, 0600, false, {E, E, E, E}, 0},
      {"disk refuses the write", Before::Nothing, 0022, 0600, true, {E, E, E, E}, 0},
      // The publisher writes its temporary before it finds the name taken.
      {"disk refuses over a longer file", Before::LongerFile, 0022, 0600, true, {R, E, E, E}, 0},
  };
  // The sizes are chosen together. Writing 300 bytes over 1000 without truncating would leave 700
  // old bytes behind, and a limit of 100 bytes is too small for the new content.
  const std::string content(300, 'n');
  const std::string longer(1000, 'o');
  for (const Case& c : cases) {
    for (std::size_t w = 0; w < writers().size(); ++w) {
      SCOPED_TRACE(std::string(c.situation) + " / " + writers()[w].name);
      TempDir dir;
      fs::path path = c.before == Before::NoParent ? dir / "missing" / "file" : dir / "file";
      if (c.before == Before::LongerFile) write_file(path, longer);
      if (c.before == Before::Directory) fs::create_directory(path);
      // Taken after the situation is set up and before the writer runs, as the baseline for both
      // the Refused check and the leftover check.
      const std::set<std::string> before = entries(dir.path());

      // Stays Error when the writer throws SystemError, because the assignment below is then never
      // reached. Another exception type isn't caught and fails the test.
      Outcome outcome = Outcome::Error;
      std::string message;
      {
        // The mask and the size limit end with this block, so the checks below run under normal
        // conditions. The setup above is also outside it: the old file of 1000 bytes would not fit
        // under the limit.
        Umask mask(c.umask);
        std::optional<test::FileSizeLimit> limit;
        if (c.failing_disk) limit.emplace(100);
        try {
          outcome = writers()[w].write(path, content, c.mode) ? W : R;
        } catch (const SystemError& e) {
          message = e.what();
        }
      }
      // Stops the test on a wrong outcome, since the checks below would then examine the wrong
      // case. The message shows the error text if there was one.
      ASSERT_EQ(outcome, c.outcome[w]) << message;
      switch (outcome) {
        case Outcome::Written:
          EXPECT_EQ(read_file(path), content) << "exactly the new bytes, nothing stale after them";
          EXPECT_EQ(mode_of(path), c.expected_mode);
          break;
        case Outcome::Refused:
          // This compares names only, so the content of an old file is checked separately.
          EXPECT_EQ(entries(dir.path()), before) << "what was there is untouched";
          if (c.before == Before::LongerFile) {
            EXPECT_EQ(read_file(path), longer);
          }
          break;
        case Outcome::Error:
          EXPECT_THAT(message, HasSubstr("Could not "));
          // Only the directory is required in the message, because the path that failed may be the
          // temporary instead of the target.
          EXPECT_THAT(message, HasSubstr(dir.path().string()));
          EXPECT_EQ(message.find("[Errno"), std::string::npos);
          // Reached when the disk refuses the write: a partial file must not remain under the
          // final name.
          if (c.before == Before::Nothing) {
            EXPECT_FALSE(fs::exists(path));
          }
          if (c.before == Before::Directory) {
            EXPECT_TRUE(fs::is_directory(path));
          }
          // A writer that replaces through a temporary keeps the old file; one that writes in
          // place removes its half-written file rather than leave it.
          if (c.before == Before::LongerFile && w == 2) {
            EXPECT_EQ(read_file(path), longer);
          }
          if (c.before == Before::LongerFile && w == 3) {
            EXPECT_FALSE(fs::exists(path));
          }
          break;
      }
      // No temporary or partial file outlives the call.
      std::set<std::string> after = entries(dir.path());
      // The target is dropped from both sets because its presence depends on the outcome, which is
      // checked above. Everything else must match, so a remaining "file.tmp" would show up here.
      after.erase("file");
      std::set<std::string> expected = before;
      expected.erase("file");
      EXPECT_EQ(after, expected);
    }
  }
}

// With a umask of 0777 a plain open would leave no permission bits, so a result of 0604 proves the
// mode is set regardless of the mask.
TEST(FileWriters, CreateExclusiveSetsTheExactModeAndRefusesATakenName) {
  TempDir dir;
  {
    Umask mask(0777);
    FileDescriptor fd = create_exclusive(dir / "a", 0604);
    write_all(fd.get(), std::string_view("abc"), dir / "a");
    close_file(fd, dir / "a");
  }
  EXPECT_EQ(mode_of(dir / "a"), 0604u);
  EXPECT_EQ(read_file(dir / "a"), "abc");

  // The link points to nothing, yet its name is taken. Exclusive creation must fail on the link
  // itself instead of creating the file it points to.
  fs::create_symlink(dir / "nowhere", dir / "link");
  for (const char* taken : {"a", "link"}) {
    SCOPED_TRACE(taken);
    try {
      create_exclusive(dir / taken, 0600);
      ADD_FAILURE() << "no error";
    } catch (const SystemError& e) {
      EXPECT_EQ(e.error_number(), EEXIST);
      EXPECT_EQ(std::string(e.what()), "Could not create " + (dir / taken).string() + ": File exists");
    }
  }
  EXPECT_FALSE(fs::exists(dir / "nowhere")) << "never created through a link";
}

// The first replace fails on the existing temporary but clears it away, so the same call then
// succeeds. The target keeps its old content through the failure.
TEST(FileWriters, StaleTemporaryOfAnAtomicReplaceIsRemoved) {
  TempDir dir;
  write_file(dir / "target", "old");
  write_file(dir / "target.tmp", "stale");
  EXPECT_THROW(replace_file_atomically(dir / "target", "new", 0600, dir / "target.tmp"),
               SystemError);
  EXPECT_EQ(read_file(dir / "target"), "old");
  EXPECT_FALSE(fs::exists(dir / "target.tmp"));
  replace_file_atomically(dir / "target", "new", 0600, dir / "target.tmp");
  EXPECT_EQ(read_file(dir / "target"), "new");
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"target"});
}

// The opposite of the atomic replace: a temporary named by the caller and already present is left
// alone, content included, and nothing is published.
TEST(FileWriters, GivenPublishTemporaryThatExistsIsSomeoneElses) {
  TempDir dir;
  write_file(dir / "file.partial", "interrupted");
  EXPECT_THROW(publish_new_file(dir / "file", "x", 0600, dir / "file.partial"), SystemError);
  EXPECT_EQ(read_file(dir / "file.partial"), "interrupted");
  EXPECT_FALSE(fs::exists(dir / "file"));
}

// One publisher and one exclusive writer race for the same name, many times: exactly one wins,
// the file always holds the winner's complete content, and no temporary stays behind.
TEST(FileWriters, ConcurrentPublishAndExclusiveWriteNeverReplaceEachOther) {
  TempDir dir;
  // Both contents have the same length and differ in their letter, so the file shows who wrote it,
  // and a mixture or a short file equals neither.
  const std::string published(64 * 1024, 'p');
  const std::string written(64 * 1024, 'w');
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const fs::path path = dir / ("race-" + std::to_string(round));
    // Holds both threads in a spin until they are started, so that their calls overlap as closely
    // as possible.
    std::atomic<bool> go{false};
    // Plain bools are enough: one thread writes each, and the main thread reads them only after
    // join().
    bool publisher_won = false;
    bool writer_won = false;
    std::thread publisher([&] {
      while (!go) std::this_thread::yield();
      publisher_won = publish_new_file(path, published, 0600);
    });
    std::thread writer([&] {
      while (!go) std::this_thread::yield();
      writer_won = write_new_file(path, written, 0600);
    });
    go = true;
    publisher.join();
    writer.join();
    EXPECT_NE(publisher_won, writer_won);
    const std::string content = read_file(path);
    EXPECT_TRUE(content == published || content == written) << content.size() << " bytes";
    // The return values must agree with the disk: the writer that reported success is the one
    // whose bytes are there.
    EXPECT_EQ(content == published, publisher_won);
  }
  // rfind at position 0 is a prefix test. A temporary whose name also began with "race-" would
  // pass it, but would push the count below past 40.
  for (const auto& name : entries(dir.path())) EXPECT_EQ(name.rfind("race-", 0), 0u) << name;
  EXPECT_EQ(entries(dir.path()).size(), 40u);
}

// The guard on the link deletes the link and leaves "kept" in place. The second guard is released
// before its scope ends, so "released" survives.
TEST(FileWriters, RemoveOnExitRemovesTheLinkNotItsTarget) {
  TempDir dir;
  write_file(dir / "kept", "x");
  fs::create_symlink(dir / "kept", dir / "link");
  {
    RemoveOnExit remove(dir / "link");
  }
  {
    write_file(dir / "released", "y");
    RemoveOnExit remove(dir / "released");
    remove.release();
  }
  EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"kept", "released"}));
}

// Sizes around the reading chunk (64 KiB) and around the cap, where an off-by-one would show.
TEST(FileReaders, ReadToEndReadsEverythingOrReportsTooLarge) {
  struct Case {
    std::size_t size;
    std::optional<std::size_t> limit;
    // True when size is at most limit, or there is no limit. A file of exactly 65536 bytes fits a
    // limit of 65536, one more byte doesn't, and an empty file fits a limit of 0.
    bool fits;
  };
  const Case cases[] = {
      {0, std::nullopt, true},       {0, 0, true},           {1, 0, false},
      {10, 10, true},                {11, 10, false},        {65536, 65536, true},
      {65537, 65536, false},         {65537, 65537, true},   {200000, 100, false},
      {200000, std::nullopt, true},  {131072, 131071, false},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes, limit "
                                    << (c.limit ? std::to_string(*c.limit) : "none"));
    std::string content(c.size, '\0');
    // The pattern repeats every 251 bytes, which doesn't divide 65536, so a lost, doubled or
    // swapped chunk changes the content.
    for (std::size_t i = 0; i < c.size; ++i) content[i] = static_cast<char>(i * 7 % 251);
    write_file(dir / "f", content);
    FileDescriptor fd(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(fd.get(), 0);
    std::optional<std::string> text =
        c.limit ? read_to_end(fd.get(), dir / "f", *c.limit) : read_to_end(fd.get(), dir / "f");
    // Too large is reported as an empty optional, not as an exception or a shortened text.
    ASSERT_EQ(text.has_value(), c.fits);
    if (text) {
      EXPECT_EQ(*text, content);
    }
  }
}

TEST(FileReaders, ChunksCoverTheFileAndAFailureStopsTheReading) {
  TempDir dir;
  std::string content(10000, 'a');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  write_file(dir / "f", content);
  // Covers single bytes, a size that doesn't divide the file (10000 = 1428 * 7 + 4), the exact
  // file size and one beyond it.
  for (std::size_t chunk : {1u, 7u, 4096u, 10000u, 20000u}) {
    SCOPED_TRACE(chunk);
    FileDescriptor fd(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
    std::string joined;
    read_chunks(fd.get(), chunk, dir / "f", [&](ByteView piece) {
      // The end of the file must not be reported as an empty piece.
      EXPECT_FALSE(piece.empty());
      EXPECT_LE(piece.size(), chunk);
      joined += to_string(piece);
    });
    EXPECT_EQ(joined, content);
  }
  FileDescriptor fd(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
  int calls = 0;
  EXPECT_THROW(read_chunks(fd.get(), 100, dir / "f",
                           [&](ByteView) {
                             // Pieces of at most 100 bytes mean at least 100 calls for the whole
                             // file, so a count of 3 shows that the exception ended the reading
                             // and reached the caller.
                             if (++calls == 3) throw InvalidInput("enough");
                           }),
               InvalidInput);
  EXPECT_EQ(calls, 3);
}

TEST(FileReaders, ReadFailureNamesTheFile) {
  TempDir dir;
  FileDescriptor fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0);
  try {
    // A directory can be opened for reading, but read() on it fails with EISDIR. The path passed
    // here differs from the one opened, which shows that the message uses the argument.
    read_to_end(fd.get(), dir / "named");
    FAIL() << "reading a directory succeeded";
  } catch (const SystemError& e) {
    EXPECT_EQ(e.error_number(), EISDIR);
    EXPECT_EQ(std::string(e.what()),
              "Could not read " + (dir / "named").string() + ": " + std::strerror(EISDIR));
  }
}

}  // namespace
}  // namespace lumitra
