// The direct-I/O writer on a file system that takes O_DIRECT: what it writes,
// what it refuses at construction, and each failure path through its system
// call table, down to the quarantine of a writer whose context cannot be
// released (in a child process: the quarantine lasts the process's life).
#include "recording/direct_chunks.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/direct_fs.hpp"

namespace {

using orvexk7m::DirectChunks;
using orvexk7m::DirectSystemCalls;
// Each test opens fresh files through the fixture, passes their descriptors to a DirectChunks
// writer, and judges it by its stream state, counters, error text and the bytes read back. To make
// a system call misbehave, a test replaces one entry in a copy of the call table and leaves the
// others real. A writer's life runs from construction through appends to finish or abort; once
// finish has run or a call has failed, appends are refused. Quarantine is state of the whole
// process, so the tests that share this process also check that they left it unset.
constexpr uint64_t MiB = 1ull << 20;

// Turns a throw into its text, so a test can compare the exact message; "no error" makes a missing
// throw show up as a readable mismatch. An exception that is not a runtime_error passes through
// and fails the test.
std::string error(const std::function<void()> &f) {
  try {
    f();
  } catch (const std::runtime_error &e) {
    return e.what();
  }
  return "no error";
}

// The bytes repeat every 256 within a 4096-byte page, so the page number is added to tell
// neighbouring pages apart. With seed 1, byte 0 is 7 and byte 4096 is 8 (4096 * 131 adds nothing
// modulo 256). A page written at its neighbour's offset therefore shows in the comparison.
std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 12)) & 0xFF);
  return s;
}

class DirectChunksTest : public ::testing::Test {
 protected:
  // Room for two preallocation steps of 64 MiB, but not for a third. The two-stream test uses
  // both, and the running-out test relies on the third failing.
  orvex::test::DirectFs fs{160 * MiB};
  std::vector<int> fds;
  // Starts as the real calls. The fixture is built anew for each test, so an entry replaced in one
  // test does not reach the next.
  DirectSystemCalls sys = DirectSystemCalls::system();

  void SetUp() override {
    // A skip here keeps the test body from running, while TearDown still runs over an empty
    // descriptor list.
    if (!fs.ok()) GTEST_SKIP() << fs.reason();
    RecordProperty("direct_fs", fs.kind());
  }
  void TearDown() override {
    for (const int fd : fds) ::close(fd);
  }
  // O_EXCL means a name can be used once per test. A failed open is recorded as a test failure but
  // does not stop the test; the -1 it leaves in the list is harmless to close. `extra` adds a flag
  // for the targets that should be refused.
  int open(const std::string &name, int extra = 0) {
    const int fd = ::open((fs.path() / name).c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_DIRECT | extra, 0600);
    EXPECT_GE(fd, 0) << name << ": " << std::strerror(errno);
    fds.push_back(fd);
    return fd;
  }
  // Reads to the end of the file through an ordinary stream, so padding or preallocated space left
  // after the data would show as extra bytes.
  std::string read(const std::string &name) {
    std::ifstream in(fs.path() / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

TEST_F(DirectChunksTest, ItemsLandExactlyAfterPaddingAndTrim) {
  const int a = open("camera0.ovg-stream"), b = open("camera1.ovg-stream");
  DirectChunks writer({a, b}, 0, MiB, 4, sys);
  std::string expectA, expectB;
  for (unsigned i = 0; i < 7; ++i) {
    // The odd lengths make items straddle chunk and page boundaries. Stream 0 gets items 0, 2, 4
    // and 6, which is 10 MiB + 11724 bytes; stream 1 gets items 1, 3 and 5, which is 7.5 MiB +
    // 8793 bytes.
    const std::string item = pattern(MiB * 5 / 2 + i * 977, i);  // 2.5 chunks and a bit
    writer.append(i % 2, item.data(), item.size());
    (i % 2 ? expectB : expectA) += item;
  }
  EXPECT_EQ(writer.stream(0).logical, expectA.size());
  // Before finish, the part that does not fill a chunk is still held back: 11724 bytes for stream
  // 0. What has been submitted is therefore whole chunks only, as the check on `submitted` below
  // states.
  EXPECT_EQ(writer.stream(0).fill, expectA.size() % MiB);
  EXPECT_EQ(writer.stream(0).extent, 64 * MiB);
  EXPECT_EQ(writer.stream(0).submitted % MiB, 0u);
  writer.finish();
  EXPECT_TRUE(writer.released());
  const auto c = writer.counters();
  EXPECT_EQ(c.inflight, 0u);
  // The watermark counts writes in flight at once, so it cannot exceed the depth of 4 given to the
  // constructor.
  EXPECT_LE(c.highWatermark, 4u);
  EXPECT_GE(c.highWatermark, 1u);
  EXPECT_EQ(c.submittedBytes, c.completedBytes);
  // Each stream's padded tail was written, then trimmed away.
  EXPECT_EQ(c.submittedBytes, (expectA.size() + 4095) / 4096 * 4096 + (expectB.size() + 4095) / 4096 * 4096);
  EXPECT_EQ(read("camera0.ovg-stream"), expectA);
  EXPECT_EQ(read("camera1.ovg-stream"), expectB);
  // Finish works once. Afterwards the writer answers an append with the same text as after a
  // failure.
  EXPECT_EQ(error([&] { writer.finish(); }), "Failed/repeated direct completion");
  EXPECT_EQ(error([&] { writer.append(0, "x", 1); }), "Invalid direct append or prior failure");
}

TEST_F(DirectChunksTest, ConstructionRefusesBadShapesAndTargets) {
  // A target that is acceptable on its own, so each refusal in the next block comes from the shape
  // and not from the file.
  const int good = open("good");
  const std::string invalid = "Invalid/quarantined direct writer";
  // Chunk sizes that are unaligned, zero or too large, then depths of zero and too many. Other
  // tests here show 64 KiB and 1 MiB chunks and depths 2, 4 and 8 being accepted.
  for (const auto &[chunk, depth] : std::vector<std::pair<uint64_t, uint64_t>>{
           {4097, 4}, {0, 4}, {8 * MiB, 4}, {MiB, 0}, {MiB, 33}}) {
    EXPECT_EQ(error([&] { DirectChunks w({good}, 0, chunk, depth, sys); }), invalid) << chunk << " " << depth;
  }
  EXPECT_EQ(error([&] { DirectChunks w({}, 0, MiB, 4, sys); }), invalid);
  // The five entries are the same file, yet the shape error is the one expected, so the number of
  // streams must be checked before duplicates are looked for.
  EXPECT_EQ(error([&] { DirectChunks w({good, good, good, good, good}, 0, MiB, 4, sys); }), invalid);
  // An absurd reserve is refused at construction with the shape error, not later with the reserve
  // error that an append gives.
  EXPECT_EQ(error([&] { DirectChunks w({good}, 1ull << 63, MiB, 4, sys); }), invalid);

  const std::string notNew = "Direct target is not a new owned regular file";
  // The targets from here on each break one condition: no O_DIRECT, O_APPEND set, a size other
  // than zero, a second link, another owner, no write access.
  const int buffered = ::open((fs.path() / "buffered").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  fds.push_back(buffered);
  const int appending = open("appending", O_APPEND);
  const int nonEmpty = open("non-empty");
  ASSERT_EQ(::ftruncate(nonEmpty, 4096), 0);
  const int linked = open("linked");
  ASSERT_EQ(::link((fs.path() / "linked").c_str(), (fs.path() / "linked2").c_str()), 0);
  const int foreign = open("foreign");
  // Giving a file to another owner needs privilege, so the ownership case runs only where fchown
  // succeeded.
  const bool canChown = ::fchown(foreign, 12345, 12345) == 0;
  // This is also a second descriptor for the inode of `good`. The expected text is still the one
  // for an unsuitable target, so each target is judged before duplicates are.
  const int readOnly = ::open((fs.path() / "good").c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
  fds.push_back(readOnly);
  for (const int fd : {buffered, appending, nonEmpty, linked, readOnly}) {
    // The acceptable file comes first, so a writer that looked only at its first target would not
    // pass.
    EXPECT_EQ(error([&] { DirectChunks w({good, fd}, 0, MiB, 4, sys); }), notNew) << fd;
  }
  if (canChown) {
    EXPECT_EQ(error([&] { DirectChunks w({foreign}, 0, MiB, 4, sys); }), notNew);
  }
  // Nothing is wrong with this descriptor by itself. Its number differs from `good` but the inode
  // is the same, so duplicates have to be found by inode.
  const int again = ::open((fs.path() / "good").c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC);
  fds.push_back(again);
  EXPECT_EQ(error([&] { DirectChunks w({good, again}, 0, MiB, 4, sys); }), "Duplicate direct output inode");
  EXPECT_EQ(error([&] { DirectChunks w({good, good}, 0, MiB, 4, sys); }), "Duplicate direct output inode");
  // A refused construction must not quarantine the process, although the shape error's text
  // mentions it.
  EXPECT_FALSE(DirectChunks::quarantined());
}

// Preallocation grows in 64 MiB steps, each checked against the reserve; the
// free space comes through the table's fstatvfs, so a test can make it fall.
TEST_F(DirectChunksTest, PreallocationStepsAndStorageReserve) {
  std::vector<std::pair<off_t, off_t>> grown;
  uint64_t freeBytes = 1ull << 40;
  // Records each growth and then really performs it. The lambdas refer to locals declared before
  // the writers, which therefore outlive them.
  sys.fallocate = [&](int fd, int mode, off_t offset, off_t length) {
    grown.emplace_back(offset, length);
    return DirectSystemCalls::system().fallocate(fd, mode, offset, length);
  };
  sys.fstatvfs = [&](int fd, struct statvfs *st) {
    const int rc = DirectSystemCalls::system().fstatvfs(fd, st);
    // The real call fills the structure, then these two fields are replaced so that their product
    // is `freeBytes`. The values used are multiples of 4096, so the division loses nothing.
    st->f_frsize = 4096;
    st->f_bavail = freeBytes / 4096;
    return rc;
  };
  const uint64_t reserve = 1ull << 30;
  const int fd = open("stream");
  DirectChunks writer({fd}, reserve, MiB, 8, sys);
  const std::string chunk = pattern(MiB, 1);
  writer.append(0, chunk.data(), chunk.size());
  ASSERT_EQ(grown.size(), 1u);
  EXPECT_EQ(grown[0], std::make_pair(off_t{0}, off_t(64 * MiB)));
  // These appends bring the stream to exactly 64 MiB, which still fits the first step; growth is
  // due only with the next byte.
  for (int i = 1; i < 64; ++i) writer.append(0, chunk.data(), chunk.size());
  EXPECT_EQ(grown.size(), 1u);
  // The next 64 MiB needs more than reserve + growth + 64 KiB free.
  freeBytes = reserve + 64 * MiB + 65536;
  // Free space exactly equal to the limit, 1140916224 bytes, is already a refusal: more than that
  // is required, not as much.
  EXPECT_EQ(error([&] { writer.append(0, chunk.data(), chunk.size()); }),
            "Direct preallocation reached storage reserve");
  EXPECT_TRUE(writer.failed());
  EXPECT_TRUE(writer.abort());

  grown.clear();
  const int fd2 = open("stream2");
  // The first writer stays failed, so a new one is needed. It is built while the table still
  // reports the refused amount, which shows that construction does not apply the growth check.
  DirectChunks second({fd2}, reserve, MiB, 8, sys);
  // One 4096-byte block above the limit is enough for the same append to pass.
  freeBytes = reserve + 64 * MiB + 65536 + 4096;
  second.append(0, chunk.data(), chunk.size());
  EXPECT_EQ(grown.size(), 1u);
  EXPECT_EQ(second.stream(0).extent, 64 * MiB);
}

TEST_F(DirectChunksTest, RealFileSystemRunningOutRefusesAtTheReserve) {
  if (fs.kind() == "tempdir") GTEST_SKIP() << "the temporary directory has the host's free space";
  const int fd = open("stream");
  DirectChunks writer({fd}, 0, MiB, 4, sys);  // 160 MiB file system: the third step cannot fit
  const std::string chunk = pattern(MiB, 2);
  std::string text;
  // 200 appends of 1 MiB exceed the file system, so the loop ends even if no error comes; it stops
  // at the first one.
  for (int i = 0; i < 200 && text == ""; ++i) {
    try {
      writer.append(0, chunk.data(), chunk.size());
    } catch (const std::runtime_error &e) {
      text = e.what();
    }
  }
  // The refusal must come from the free-space check; had fallocate itself run out of space, the
  // text would be "Direct preallocation failed".
  EXPECT_EQ(text, "Direct preallocation reached storage reserve");
  EXPECT_EQ(writer.stream(0).extent, 128 * MiB);
  EXPECT_TRUE(writer.abort());
}

// Every failure of a system call becomes the writer's error, leaves it failed
// and refusing appends, and its release still succeeds after the kernel has
// finished with every write in flight.
TEST_F(DirectChunksTest, EachSystemCallFailureIsTheWritersError) {
  using Fake = std::function<void(DirectSystemCalls &, std::chrono::steady_clock::time_point &)>;
  // The real call is kept apart so that the fakes can collect a genuine completion first and only
  // then alter what the writer sees.
  const auto realGetevents = DirectSystemCalls::system().io_getevents;
  const struct Row {
    const char *name;
    Fake fake;
    const char *text;
    // False means the error must have come by the last append. True only allows it to wait for
    // finish; it may come earlier, because appends also collect completions.
    bool atFinish;
  } rows[] = {
      {"io_setup", [](auto &s, auto &) { s.io_setup = [](unsigned, aio_context_t *) { errno = EAGAIN; return -1L; }; },
       "Direct AIO setup failed", false},
      {"io_submit 0",
       [](auto &s, auto &) { s.io_submit = [](aio_context_t, long, struct iocb **) { return 0L; }; },
       "Direct submission failed", false},
      {"io_submit interrupted past its deadline",
       [](auto &s, auto &clock) {
         // The test clock moves three seconds with each interrupted call, so the deadline passes
         // without any real waiting.
         s.io_submit = [&clock](aio_context_t, long, struct iocb **) {
           clock += std::chrono::seconds(3);
           errno = EINTR;
           return -1L;
         };
       },
       "Direct submission deadline expired", false},
      {"short write",
       [realGetevents](auto &s, auto &) {
         s.io_getevents = [realGetevents](aio_context_t c, long mn, long mx, struct io_event *ev, struct timespec *t) {
           const long n = realGetevents(c, mn, mx, ev, t);
           // The write did complete in full; only its reported length shrinks, so that a
           // 65536-byte chunk reads as 61440.
           if (n > 0) ev[0].res -= 4096;
           return n;
         };
       },
       "Short/failed direct write", true},
      {"res2",
       [realGetevents](auto &s, auto &) {
         s.io_getevents = [realGetevents](aio_context_t c, long mn, long mx, struct io_event *ev, struct timespec *t) {
           const long n = realGetevents(c, mn, mx, ev, t);
           // The byte count stays right, so only a writer that also looks at the second result
           // notices.
           if (n > 0) ev[0].res2 = -EIO;
           return n;
         };
       },
       "Short/failed direct write", true},
      {"failed write",
       [realGetevents](auto &s, auto &) {
         s.io_getevents = [realGetevents](aio_context_t c, long mn, long mx, struct io_event *ev, struct timespec *t) {
           const long n = realGetevents(c, mn, mx, ev, t);
           if (n > 0) ev[0].res = -EIO;
           return n;
         };
       },
       "Short/failed direct write", true},
      {"slot",
       [realGetevents](auto &s, auto &) {
         s.io_getevents = [realGetevents](aio_context_t c, long mn, long mx, struct io_event *ev, struct timespec *t) {
           const long n = realGetevents(c, mn, mx, ev, t);
           // The event's data names the slot that has completed, and a writer of depth 2 has no
           // slot 99.
           if (n > 0) ev[0].data = 99;
           return n;
         };
       },
       "Invalid direct completion slot", true},
      {"getevents error",
       [](auto &s, auto &) {
         // No completion is ever delivered in this row, so the abort below has to release the
         // context without having read one.
         s.io_getevents = [](aio_context_t, long, long, struct io_event *, struct timespec *) {
           errno = EIO;
           return -1L;
         };
       },
       "Direct completion timeout/failure", true},
      {"getevents too many",
       [realGetevents](auto &s, auto &) {
         s.io_getevents = [realGetevents](aio_context_t c, long mn, long mx, struct io_event *ev, struct timespec *t) {
           const long n = realGetevents(c, mn, mx, ev, t);
           // One more than was asked for. A writer that believed the count would read an event
           // beyond those it had requested.
           return n > 0 ? mx + 1 : n;
         };
       },
       "Direct completion timeout/failure", true},
      {"getevents interrupted past its deadline",
       [](auto &s, auto &clock) {
         s.io_getevents = [&clock](aio_context_t, long, long, struct io_event *, struct timespec *) {
           clock += std::chrono::seconds(4);
           errno = EINTR;
           return -1L;
         };
       },
       "Direct completion deadline expired", true},
      {"fstatvfs", [](auto &s, auto &) { s.fstatvfs = [](int, struct statvfs *) { errno = EIO; return -1; }; },
       "Cannot read direct storage reserve", false},
      {"fragment size 0",
       [](auto &s, auto &) {
         s.fstatvfs = [](int fd, struct statvfs *st) {
           const int rc = ::fstatvfs(fd, st);
           // A zero fragment size would make the free space come out as zero; the writer must
           // report it as unreadable and not as a reserve reached.
           st->f_frsize = 0;
           return rc;
         };
       },
       "Cannot read direct storage reserve", false},
      {"fallocate", [](auto &s, auto &) { s.fallocate = [](int, int, off_t, off_t) { errno = ENOSPC; return -1; }; },
       "Direct preallocation failed", false},
      {"ftruncate", [](auto &s, auto &) { s.ftruncate = [](int, off_t) { errno = EIO; return -1; }; },
       "Direct trim failed", true},
      {"fdatasync", [](auto &s, auto &) { s.fdatasync = [](int) { errno = EIO; return -1; }; },
       "Direct data sync failed", true},
  };
  const std::string chunk = pattern(MiB, 3);
  int n = 0;
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    auto clock = std::chrono::steady_clock::now();
    DirectSystemCalls calls = DirectSystemCalls::system();
    // The clock stands still unless a row's fake moves it, so a slow machine cannot cause a
    // deadline error in another row.
    calls.now = [&clock] { return clock; };
    row.fake(calls, clock);
    const int fd = open("stream" + std::to_string(n++));
    std::string text;
    // Stays null when the constructor itself throws, and then there is no writer to examine below.
    std::unique_ptr<DirectChunks> writer;
    try {
      writer = std::make_unique<DirectChunks>(std::vector<int>{fd}, 0, 64 * 1024, 2, calls);
      // The four appends make 786832 bytes: twelve 64 KiB chunks and 400 bytes over. Twelve writes
      // through two slots force the appends to collect completions, and the 400 bytes leave finish
      // a tail to pad and trim.
      for (int i = 0; i < 4; ++i) writer->append(0, chunk.data(), 3 * 64 * 1024 + 100);
      EXPECT_TRUE(row.atFinish) << "failed only at finish";
      writer->finish();
    } catch (const std::runtime_error &e) {
      text = e.what();
    }
    EXPECT_EQ(text, row.text);
    if (writer) {
      EXPECT_TRUE(writer->failed());
      EXPECT_EQ(error([&] { writer->append(0, "x", 1); }), "Invalid direct append or prior failure");
      EXPECT_TRUE(writer->abort());
      // A second abort on a released writer has to succeed as well.
      EXPECT_TRUE(writer->abort());
    }
    // Give the row's preallocation back to the small file system.
    ::close(fd);
    // The descriptor is closed already. If it stayed in the list, TearDown would close its number
    // again, which may by then belong to another file.
    fds.pop_back();
    ::unlink((fs.path() / ("stream" + std::to_string(n - 1))).c_str());
  }
  EXPECT_FALSE(DirectChunks::quarantined());
}

// A context the kernel will not give back may still own the slots' buffers:
// the writer keeps them, fails its finish and quarantines the process, so
// every later direct writer is refused. Run in a child: it lasts the process.
TEST_F(DirectChunksTest, UnreleasedContextQuarantinesTheProcess) {
  // Both files are opened before the fork, so the child inherits them and the parent can still use
  // `later` afterwards.
  const int fd = open("stream"), later = open("later");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child reports through bits of its exit status, since its test failures would not reach
    // the parent, and leaves by _exit so that the fixture's cleanup is not run twice.
    int code = 0;
    DirectSystemCalls calls = DirectSystemCalls::system();
    calls.io_destroy = [](aio_context_t) {
      errno = EINVAL;
      return -1L;
    };
    {
      DirectChunks writer({fd}, 0, MiB, 4, calls);
      // One whole chunk and five bytes, so there is a write made during append and a tail left for
      // finish.
      const std::string item = pattern(MiB + 5, 4);
      writer.append(0, item.data(), item.size());
      if (error([&] { writer.finish(); }) != "Direct context relinquishment failed") code |= 1;
      if (!DirectChunks::quarantined() || !writer.failed() || writer.released()) code |= 2;
      if (writer.abort()) code |= 4;  // still quarantined, still nothing freed
    }
    // The first writer is out of scope and this one does not get the faulty table, so the refusal
    // can come only from the state of the process.
    if (error([&] { DirectChunks w({later}, 0, MiB, 4); }) != "Invalid/quarantined direct writer") code |= 8;
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit status to read, so this is checked first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "bit 1: finish, 2: state, 4: abort, 8: later writer";
  // The fork gave the child its own copy of memory, so the quarantine ended with it. The refused
  // writer left `later` untouched, and it still counts as new here.
  EXPECT_FALSE(DirectChunks::quarantined());
  DirectChunks fresh({later}, 0, MiB, 4, sys);
  fresh.finish();
}

}  // namespace
