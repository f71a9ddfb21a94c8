#include "core/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vistrel::core {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelFlowsDownNotUp) {
  auto [root, cancelRoot] = NewCancelable();
  auto [mid, cancelMid] = Context::WithCancel(root);
  auto [leaf, cancelLeaf] = Context::WithCancel(mid);
  std::atomic<int> calls{0};
  leaf->OnDone([&] { ++calls; });
  cancelLeaf();
  EXPECT_TRUE(leaf->Done());
  EXPECT_FALSE(mid->Done());
  EXPECT_EQ(calls, 1);
  auto [leaf2, c2] = Context::WithCancel(mid);
  cancelRoot();
  EXPECT_TRUE(mid->Done());
  EXPECT_TRUE(leaf2->Done());
  ASSERT_TRUE(leaf2->Err());
  EXPECT_TRUE(leaf2->Err()->Is(ErrCanceled));
  EXPECT_EQ(leaf2->Err()->Text(), "context canceled");
  cancelRoot();  // twice is harmless
  // Registering on an ended context runs at once.
  int now = 0;
  EXPECT_EQ(mid->OnDone([&] { ++now; }), 0u);
  EXPECT_EQ(now, 1);
  EXPECT_EQ(calls, 1);
}

TEST(Context, DeadlineEndsContextAndChildren) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 50ms);
  auto [child, cc] = Context::WithCancel(ctx);
  EXPECT_FALSE(child->Done());
  EXPECT_TRUE(child->WaitFor(5s));
  EXPECT_EQ(ctx->Err()->Text(), "context deadline exceeded");
  EXPECT_TRUE(child->Err()->Is(ErrDeadlineExceeded));
  ASSERT_TRUE(child->Deadline());
  auto [past, pc] = Context::WithTimeout(Context::Background(), -1s);
  EXPECT_TRUE(past->Done());
}

TEST(Context, RemovedCallbackNeverRuns) {
  auto [ctx, cancel] = NewCancelable();
  bool ran = false;
  auto id = ctx->OnDone([&] { ran = true; });
  ctx->RemoveCallback(id);
  std::thread t([c = cancel] { c(); });
  ctx->Wait();
  t.join();
  EXPECT_FALSE(ran);
}

// The ending thread runs callbacks one by one: one removed while an earlier
// one runs never runs, and RemoveCallbackAndWait returns only once the
// running one has returned and let go of what it held.
TEST(Context, RemovingWhileEndingOnAnotherThread) {
  auto [ctx, cancel] = NewCancelable();
  std::atomic<bool> entered{false}, release{false}, secondRan{false};
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  auto first = ctx->OnDone([&entered, &release, held = std::move(held)] {
    entered = true;
    while (!release) std::this_thread::sleep_for(1ms);
  });
  auto second = ctx->OnDone([&] { secondRan = true; });
  std::thread ender([c = cancel] { c(); });
  while (!entered) std::this_thread::sleep_for(1ms);
  ctx->RemoveCallback(second);
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    release = true;
  });
  ctx->RemoveCallbackAndWait(first);
  EXPECT_TRUE(release);
  EXPECT_TRUE(watch.expired());
  releaser.join();
  ender.join();
  EXPECT_FALSE(secondRan);
  // On the ending thread itself it does not wait for itself.
  auto [ctx2, cancel2] = NewCancelable();
  Context::CallbackId self = 0;
  self = ctx2->OnDone([&] { ctx2->RemoveCallbackAndWait(self); });
  cancel2();
  EXPECT_TRUE(ctx2->Done());
}

}  // namespace
}  // namespace vistrel::core
