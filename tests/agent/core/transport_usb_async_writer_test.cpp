// The asynchronous USB writer against a scripted kernel (completions in
// order, short writes, missing or forged completions, failed destroy), and
// once against the real kernel AIO on a file.
#include "core/link/transport_usb_async_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace {

// One scripted kernel at a time (the ops table has no context).
struct FakeKernel {
  // Milliseconds on a simulated clock. It moves only when a wait in f_events brings no completion,
  // so the time-out tests do not really sleep.
  int64_t now = 1000;
  int setups = 0, destroys = 0, cancels = 0;
  int destroy_errno = 0;        // non-zero: io_destroy fails with it
  long submit_limit = 8;        // blocks accepted per io_submit
  int submit_eagain = 0;        // the next n submissions fail with EAGAIN
  bool complete = true;         // false: the "host" stops reading
  long extra_events = 0;        // report more events than asked
  // Applied to the n-th completion (0-based) when set.
  long tamper_index = -1;
  int tamper_kind = 0;          // 1 short, 2 wrong data, 3 foreign block, 4 res2, 5 negative, 6 repeat
  long completions = 0;
  int stop_after_events = -1;   // stop flag set after this many waits
  int waits = 0;
  std::deque<iocb *> in_flight;
  // Contents of the completed blocks in completion order, which is also submission order because
  // in_flight is a queue.
  std::string written;
  std::vector<uint64_t> submitted_data;
  iocb foreign{};
  iocb *last_done = nullptr;
};

FakeKernel *k = nullptr;

int f_setup(unsigned nr, aio_context_t *ctx) {
  EXPECT_EQ(nr, 8u);
  // The count is also added to the context value, so each setup yields a different one.
  ++k->setups;
  *ctx = 0x1000 + static_cast<aio_context_t>(k->setups);
  return 0;
}

long f_submit(aio_context_t, long nr, iocb **blocks) {
  if (k->submit_eagain > 0) {
    --k->submit_eagain;
    errno = EAGAIN;
    return -1;
  }
  // Accepting fewer blocks than offered is a success with a smaller count, and the writer has to
  // submit the rest itself.
  const long n = std::min(nr, k->submit_limit);
  for (long i = 0; i < n; ++i) {
    k->in_flight.push_back(blocks[i]);
    k->submitted_data.push_back(blocks[i]->aio_data);
  }
  return n;
}

long f_events(aio_context_t, long min_nr, long nr, io_event *ev, timespec *ts) {
  EXPECT_GE(min_nr, 1);
  EXPECT_LE(nr, 8);
  // No single wait may exceed 50 ms, which bounds how late the writer notices the stop flag or a
  // time-out.
  EXPECT_LE(ts->tv_sec * 1000 + ts->tv_nsec / 1000000, 50);
  ++k->waits;
  if (k->stop_after_events >= 0 && k->waits > k->stop_after_events) return 0;
  if (!k->complete || k->in_flight.empty()) {
    // An empty wait costs its full time-out on the simulated clock, so a 2500 ms limit is reached
    // after about 50 waits of 50 ms.
    k->now += ts->tv_sec * 1000 + ts->tv_nsec / 1000000;
    return 0;
  }
  long n = 0;
  while (n < nr && !k->in_flight.empty()) {
    iocb *b = k->in_flight.front();
    k->in_flight.pop_front();
    io_event &e = ev[n++];
    e.data = b->aio_data;
    e.obj = reinterpret_cast<uintptr_t>(b);
    e.res = static_cast<int64_t>(b->aio_nbytes);
    e.res2 = 0;
    // The index counts completions across waits, so exactly one completion is altered, after its
    // correct result has been filled in.
    if (k->completions == k->tamper_index) {
      switch (k->tamper_kind) {
        case 1: e.res -= 1; break;
        case 2: e.data += 100; break;
        case 3: e.obj = reinterpret_cast<uintptr_t>(&k->foreign); break;
        case 4: e.res2 = 1; break;
        case 5: e.res = -EPIPE; break;
        case 6:
          // Repeating needs an earlier completion. With index 0 the event would stay unaltered, so
          // the repeated case uses index 1.
          if (k->last_done != nullptr) {
            e.obj = reinterpret_cast<uintptr_t>(k->last_done);
            e.data = k->last_done->aio_data;
            e.res = static_cast<int64_t>(k->last_done->aio_nbytes);
          }
          break;
      }
    }
    ++k->completions;
    k->written.append(reinterpret_cast<const char *>(b->aio_buf), b->aio_nbytes);
    k->last_done = b;
  }
  // Only the reported count grows; no additional entry of ev is filled in.
  return n + k->extra_events;
}

int f_cancel(aio_context_t, iocb *b, io_event *) {
  // Each call is counted, even one that finds nothing. A block that has already completed is no
  // longer in the queue and gives EINVAL, yet the writer may still try to cancel it if it did not
  // accept the completion.
  ++k->cancels;
  for (auto it = k->in_flight.begin(); it != k->in_flight.end(); ++it) {
    if (*it == b) {
      k->in_flight.erase(it);
      return 0;
    }
  }
  errno = EINVAL;
  return -1;
}

int f_destroy(aio_context_t) {
  ++k->destroys;
  // A failed destroy leaves the blocks in flight, as a kernel that could not drain the context
  // would.
  if (k->destroy_errno != 0) {
    errno = k->destroy_errno;
    return -1;
  }
  k->in_flight.clear();
  return 0;
}

int64_t f_now() { return k->now; }
// The same condition as in f_events, so the flag turns true with the first wait that is made to
// return nothing.
bool f_stopping() { return k->stop_after_events >= 0 && k->waits > k->stop_after_events; }

const usb_async_native_ops kFakeOps = {f_setup, f_submit, f_events, f_cancel,
                                       f_destroy, f_now, f_stopping};

class UsbAsyncWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    k = &kernel;
    writer = usb_async_writer_create(&kFakeOps);
    ASSERT_NE(writer, nullptr);
  }
  void TearDown() override {
    // The fakes work through k, so it is cleared only after the writer is gone.
    destroy_thread_writer(writer);
    k = nullptr;
  }
  // One frame as two pieces.
  int write_frame(const std::string &header, const std::string &payload, uint32_t timeout = 2500) {
    wire_iov pieces[2] = {{header.data(), header.size()}, {payload.data(), payload.size()}};
    // Descriptor 3 is just a number here: the scripted kernel never touches it.
    return usb_async_write_batch(writer, 3, pieces, 2, timeout);
  }
  FakeKernel kernel;
  usb_async_writer *writer = nullptr;
};

TEST_F(UsbAsyncWriter, BatchOfOneFrameCompletesAndKeepsItsContext) {
  ASSERT_EQ(write_frame("HEADER", "payload"), 0);
  EXPECT_EQ(kernel.written, "HEADERpayload");
  EXPECT_EQ(kernel.completions, 2);
  // Each piece becomes one block, and the blocks are tagged from 0 in submission order.
  EXPECT_EQ(kernel.submitted_data, (std::vector<uint64_t>{0, 1}));
  ASSERT_EQ(write_frame("H2", "p2"), 0);
  // The second frame reuses the context of the first. Only close gives it back, and closing again
  // does nothing.
  EXPECT_EQ(kernel.setups, 1);
  EXPECT_EQ(kernel.destroys, 0);
  EXPECT_EQ(usb_async_writer_close(writer), 0);
  EXPECT_EQ(kernel.destroys, 1);
  EXPECT_EQ(usb_async_writer_close(writer), 0);
  EXPECT_EQ(kernel.destroys, 1);
}

TEST_F(UsbAsyncWriter, PartialAndRefusedSubmissionsAreContinuedInOrder) {
  // With one block per call and two refusals first, eight pieces take at least ten submissions.
  // The text shows whether one was lost, repeated or moved.
  kernel.submit_limit = 1;
  kernel.submit_eagain = 2;
  std::string pieces_text[8];
  wire_iov pieces[8];
  for (int i = 0; i < 8; ++i) {
    pieces_text[i] = std::string(1, static_cast<char>('a' + i));
    pieces[i] = {pieces_text[i].data(), 1};
  }
  ASSERT_EQ(usb_async_write_batch(writer, 3, pieces, 8, 2500), 0);
  EXPECT_EQ(kernel.written, "abcdefgh");
}

// Completions delivered one per wait, so that the rest is still in flight
// when a bad one arrives.
long one_event(aio_context_t ctx, long min_nr, long, io_event *ev, timespec *ts) {
  // The requested maximum is replaced by 1, whatever the writer asked for.
  return f_events(ctx, min_nr, 1, ev, ts);
}

TEST_F(UsbAsyncWriter, BadCompletionsFailTheBatchAndDropTheContext) {
  struct Case {
    const char *name;
    int kind;
    long index;
    int err;
    int cancels;  // the blocks still submitted when the bad completion came
  } cases[] = {
      {"short write", 1, 0, EIO, 3},   {"wrong data", 2, 1, EIO, 3}, {"foreign block", 3, 0, EIO, 4},
      {"second result", 4, 0, EIO, 3}, {"negative", 5, 1, EPIPE, 2}, {"repeated", 6, 1, EIO, 3},
  };
  usb_async_native_ops ops = kFakeOps;
  ops.native_events = one_event;
  usb_async_writer *w = usb_async_writer_create(&ops);
  ASSERT_NE(w, nullptr);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Closes the context left by the previous case before the counters are reset. Otherwise the
    // failing batch would reuse it, and the setup count below would be 1 and not 2.
    usb_async_writer_close(w);
    // Assigned in place, so k still points to it.
    kernel = FakeKernel{};
    kernel.tamper_kind = c.kind;
    kernel.tamper_index = c.index;
    std::string h = "H", p = "P", h2 = "h", p2 = "p";
    wire_iov pieces[4] = {{h.data(), 1}, {p.data(), 1}, {h2.data(), 1}, {p2.data(), 1}};
    ASSERT_EQ(usb_async_write_batch(w, 3, pieces, 4, 2500), -1);
    EXPECT_EQ(errno, c.err);
    EXPECT_EQ(kernel.cancels, c.cancels);
    EXPECT_EQ(kernel.destroys, 1);
    // The next write starts a fresh context.
    kernel.tamper_index = -1;
    wire_iov frame[2] = {{h.data(), 1}, {p.data(), 1}};
    ASSERT_EQ(usb_async_write_batch(w, 3, frame, 2, 2500), 0);
    EXPECT_EQ(kernel.setups, 2);
  }
  destroy_thread_writer(w);
}

TEST_F(UsbAsyncWriter, ShortWriteCancelsWhatIsStillInFlight) {
  // The first two-byte piece is reported as one byte written. The other three are still queued,
  // hence three cancels.
  kernel.tamper_kind = 1;
  kernel.tamper_index = 0;
  std::string a = "aa", b = "bb", c = "cc", d = "dd";
  wire_iov pieces[4] = {{a.data(), 2}, {b.data(), 2}, {c.data(), 2}, {d.data(), 2}};
  // Deliver only the first completion: turn further completions off after it.
  struct Once {
    static long events(aio_context_t ctx, long min_nr, long, io_event *ev, timespec *ts) {
      return f_events(ctx, min_nr, 1, ev, ts);
    }
  };
  usb_async_native_ops ops = kFakeOps;
  ops.native_events = Once::events;
  usb_async_writer *w = usb_async_writer_create(&ops);
  ASSERT_EQ(usb_async_write_batch(w, 3, pieces, 4, 2500), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(kernel.cancels, 3);
  EXPECT_EQ(kernel.destroys, 1);
  destroy_thread_writer(w);
}

TEST_F(UsbAsyncWriter, HostThatStopsReadingTimesOutFromTheLastProgress) {
  kernel.complete = false;
  const int64_t start = kernel.now;
  ASSERT_EQ(write_frame("H", "P", 2500), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_GE(kernel.now - start, 2500);
  // The limit can be overshot by at most one wait, which is 50 ms.
  EXPECT_LE(kernel.now - start, 2550);
  EXPECT_EQ(kernel.cancels, 2);
  EXPECT_EQ(kernel.destroys, 1);
  kernel.complete = true;
  ASSERT_EQ(write_frame("H", "P"), 0);
  EXPECT_EQ(kernel.setups, 2);
}

TEST_F(UsbAsyncWriter, MoreEventsThanAskedIsInconsistent) {
  // The two blocks complete properly, but the kernel claims one event more than it filled in. The
  // count alone must fail the batch.
  kernel.extra_events = 1;
  ASSERT_EQ(write_frame("H", "P"), -1);
  EXPECT_EQ(errno, EIO);
}

TEST_F(UsbAsyncWriter, BadArgumentsAreRefusedBeforeAnything) {
  std::string h = "H";
  std::string big(USB_ASYNC_PIECE_MAX + 1, 'x');
  wire_iov ok[1] = {{h.data(), 1}};
  wire_iov null_piece[1] = {{nullptr, 1}};
  wire_iov empty[1] = {{h.data(), 0}};
  wire_iov too_long[1] = {{big.data(), big.size()}};
  wire_iov nine[9];
  for (auto &p : nine) p = {h.data(), 1};
  EXPECT_EQ(usb_async_write_batch(nullptr, 3, ok, 1, 100), -1);
  EXPECT_EQ(usb_async_write_batch(writer, -1, ok, 1, 100), -1);
  EXPECT_EQ(usb_async_write_batch(writer, 3, ok, 0, 100), -1);
  // Nine pieces exceed the eight events a context is set up for.
  EXPECT_EQ(usb_async_write_batch(writer, 3, nine, 9, 100), -1);
  EXPECT_EQ(usb_async_write_batch(writer, 3, ok, 1, 0), -1);
  EXPECT_EQ(usb_async_write_batch(writer, 3, null_piece, 1, 100), -1);
  EXPECT_EQ(usb_async_write_batch(writer, 3, empty, 1, 100), -1);
  EXPECT_EQ(usb_async_write_batch(writer, 3, too_long, 1, 100), -1);
  // Checks the errno of the call just above; the earlier calls are checked by their return value
  // only.
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(usb_async_write_stream(writer, 3, nullptr, nullptr, 100), -1);
  EXPECT_EQ(errno, EINVAL);
  // No context was set up, so the arguments are checked before the first use of the kernel.
  EXPECT_EQ(kernel.setups, 0);
}

// A producer of `frames` frames "F<n>" / "payload<n>".
struct Producer {
  int frames = 0;
  int produced = 0;
  int fail_at = -1;
  int fail_errno = 0;
  bool bad_piece = false;
  std::string headers[4], payloads[4];
  std::vector<unsigned> slots;
  // Returns 1 with a header and a payload piece, 0 at the end, or -1 with errno set. The pieces
  // point into the strings of the given slot, so a slot must not be handed out again while its
  // blocks are in flight. The fake kernel reads the buffers at completion, so early reuse would
  // show up as wrong text.
  static int produce(void *ctx, unsigned slot, wire_iov out[2]) {
    auto *p = static_cast<Producer *>(ctx);
    if (p->produced == p->fail_at) {
      errno = p->fail_errno;
      return -1;
    }
    if (p->produced == p->frames) return 0;
    p->slots.push_back(slot);
    p->headers[slot] = "F" + std::to_string(p->produced);
    p->payloads[slot] = "payload" + std::to_string(p->produced);
    ++p->produced;
    out[0] = {p->headers[slot].data(), p->headers[slot].size()};
    // A length of zero makes the piece invalid while its pointer stays good.
    out[1] = {p->payloads[slot].data(), p->bad_piece ? 0 : p->payloads[slot].size()};
    return 1;
  }
};

TEST_F(UsbAsyncWriter, StreamWritesFramesInProductionOrderThroughTheRing) {
  Producer p;
  p.frames = 10;
  // Three is odd while a frame has two pieces, so a submission can end between a header and its
  // payload.
  kernel.submit_limit = 3;  // partial submissions
  ASSERT_EQ(usb_async_write_stream(writer, 3, Producer::produce, &p, 2500), 0);
  std::string expected;
  // Appended piece by piece: GCC 12 at -O3 reports a false -Wrestrict on
  // "literal" + std::string.
  for (int i = 0; i < 10; ++i)
    expected.append("F").append(std::to_string(i)).append("payload").append(std::to_string(i));
  EXPECT_EQ(kernel.written, expected);
  // Four slots are used in turn: the tenth frame, number 9, gets slot 9 % 4 = 1.
  EXPECT_EQ(p.slots, (std::vector<unsigned>{0, 1, 2, 3, 0, 1, 2, 3, 0, 1}));
  // The tags run on through the stream, from 0 to 19 for ten frames, and do not start again with
  // each slot.
  for (size_t i = 0; i < kernel.submitted_data.size(); ++i) EXPECT_EQ(kernel.submitted_data[i], i);
}

TEST_F(UsbAsyncWriter, StreamEndsAtOnceWithoutFramesAndReportsProducerFailures) {
  Producer none;
  ASSERT_EQ(usb_async_write_stream(writer, 3, Producer::produce, &none, 2500), 0);
  EXPECT_TRUE(kernel.submitted_data.empty());

  Producer failing;
  failing.frames = 5;
  // The failure comes at the third call, after frames 0 and 1 have been produced.
  failing.fail_at = 2;
  failing.fail_errno = ENOBUFS;
  ASSERT_EQ(usb_async_write_stream(writer, 3, Producer::produce, &failing, 2500), -1);
  EXPECT_EQ(errno, ENOBUFS);

  Producer silent;
  silent.frames = 5;
  silent.fail_at = 0;
  // The producer fails with errno left at 0, and the writer must still report an error, EIO.
  silent.fail_errno = 0;
  ASSERT_EQ(usb_async_write_stream(writer, 3, Producer::produce, &silent, 2500), -1);
  EXPECT_EQ(errno, EIO);

  Producer bad;
  bad.frames = 1;
  bad.bad_piece = true;
  ASSERT_EQ(usb_async_write_stream(writer, 3, Producer::produce, &bad, 2500), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(UsbAsyncWriter, StopFlagEndsALongStreamWithinOneWait) {
  Producer p;
  p.frames = 1000000;
  // Five waits deliver completions and the sixth returns nothing with the stop flag set. The
  // million frames ensure that the stream cannot finish before that.
  kernel.stop_after_events = 5;
  ASSERT_EQ(usb_async_write_stream(writer, 3, Producer::produce, &p, 2500), -1);
  EXPECT_EQ(errno, EINTR);
  EXPECT_LE(kernel.waits, 7);
  EXPECT_EQ(kernel.destroys, 1);
}

TEST_F(UsbAsyncWriter, StreamTimesOutWhenCompletionsStop) {
  Producer p;
  p.frames = 100;
  kernel.complete = false;
  ASSERT_EQ(usb_async_write_stream(writer, 3, Producer::produce, &p, 300), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  // Four slots with two pieces each fill the eight blocks, so the producer is not asked for a
  // fifth frame, and the time-out cancels all eight.
  EXPECT_EQ(p.produced, 4);  // four frames in flight, no more
  EXPECT_EQ(kernel.cancels, 8);
}

// A write that fails on a context whose destroy fails too.
void write_with_undrainable_context() {
  FakeKernel fk;
  k = &fk;
  fk.complete = false;
  // With no completion and no successful destroy, the kernel might still use the buffer, so
  // returning to the caller would not be acceptable. The call is expected not to return, which is
  // why w is not released.
  fk.destroy_errno = EFAULT;
  usb_async_writer *w = usb_async_writer_create(&kFakeOps);
  std::string h = "H";
  wire_iov piece{h.data(), 1};
  usb_async_write_batch(w, 3, &piece, 1, 100);
}

TEST(UsbAsyncWriterDeath, ContextThatCannotBeDrainedAbortsTheProcess) {
  // In this style the child process starts the test binary afresh and runs only this test, so it
  // does not depend on threads left in the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(write_with_undrainable_context(),
               "USB AIO: cannot drain context; refusing buffer reuse");
}

TEST(UsbAsyncWriterKernel, ThreadWriterWritesAFileThroughKernelAio) {
  char path[] = "/tmp/orvex-aio-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The name goes at once, while the file itself lives until the descriptor is closed, so nothing
  // is left behind if an assertion fails.
  unlink(path);
  std::string header = "ZELTAN-HEADER", payload(200000, 'q');
  // A thread of its own gets its own writer. Asking twice must return the same one, and the join
  // also covers whatever the thread's end does with it.
  std::thread t([&] {
    usb_async_writer *w = usb_async_thread_writer();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(usb_async_thread_writer(), w);
    wire_iov pieces[2] = {{header.data(), header.size()}, {payload.data(), payload.size()}};
    // Both pieces at offset 0 of a regular file: the payload lands last.
    EXPECT_EQ(usb_async_write_batch(w, fd, pieces, 2, 2500), 0) << std::strerror(errno);
  });
  t.join();
  // The file is as long as the payload, not both pieces together, because both start at offset 0.
  // The first ten bytes are where the header would show if it had landed last.
  std::string back(payload.size(), '\0');
  ASSERT_EQ(pread(fd, back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
  EXPECT_EQ(back.substr(0, 10), std::string(10, 'q'));
  close(fd);
}

}  // namespace
