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

}  // namespace
}  // namespace vistrel::core
