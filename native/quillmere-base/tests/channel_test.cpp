/*
 * Tests the channel pair: bounded capacity and FIFO order, closing when the last Sender or the
 * Receiver goes, waking a blocked send, timed receives, and a receiver-side close that still
 * drains the queue.
 */
#include "quillmere_base/channel.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace quillmere_base;
using namespace std::chrono_literals;

TEST(Channel, BoundedChannelRefusesWhenFullAndDeliversInOrder) {
  auto [tx, rx] = bounded_channel<int>(2);
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx.try_send(2));
  // At capacity 2 the third value is refused at once rather than queued; freeing one slot lets it
  // in.
  EXPECT_EQ(tx.try_send(3), std::unexpected(SendError::Full));
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_TRUE(tx.try_send(3));
  EXPECT_EQ(rx.try_recv().value(), 2);
  EXPECT_EQ(rx.try_recv().value(), 3);
  EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError::Empty));
}

TEST(Channel, ClosesForTheReceiverOnlyWhenTheLastSenderGoesAndTheQueueIsDrained) {
  auto [tx, rx] = unbounded_channel<int>();
  {
    // Copies of a Sender share the channel, so this copy ending alone does not close it.
    auto second = tx;
    ASSERT_TRUE(second.try_send(7));
  }
  EXPECT_FALSE(rx.senders_gone());
  { auto gone = std::move(tx); }
  EXPECT_TRUE(rx.senders_gone());
  EXPECT_EQ(rx.recv().value(), 7);  // queued value survives its senders
  // Closed comes only once the queue is empty and no Sender is left.
  EXPECT_EQ(rx.recv(), std::unexpected(RecvError::Closed));
  EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError::Closed));
}

TEST(Channel, SendersSeeTheReceiverGone) {
  auto [tx, rx] = bounded_channel<int>(1);
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.try_send(1), std::unexpected(SendError::Closed));
}

TEST(Channel, BlockedSenderWakesWhenTheReceiverGoes) {
  auto [tx, rx] = bounded_channel<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  std::optional<Receiver<int>> holder(std::move(rx));
  std::thread dropper([&] {
    // The delay lets send block on the full channel first, so dropping the Receiver must wake it.
    std::this_thread::sleep_for(20ms);
    holder.reset();
  });
  EXPECT_EQ(tx.send(2), std::unexpected(SendError::Closed));
  dropper.join();
}

TEST(Channel, RecvForTimesOutThenReceivesAValueSentFromAnotherThread) {
  auto [tx, rx] = bounded_channel<std::string>(4);
  EXPECT_EQ(rx.recv_for(1ms), std::unexpected(RecvError::Timeout));
  std::thread sender([tx = std::move(tx)]() mutable { ASSERT_TRUE(tx.send("frame")); });
  EXPECT_EQ(rx.recv_for(5s).value(), "frame");
  sender.join();
  // The thread owned the only Sender, so once its value is taken the queue is empty and no Sender
  // is left: Closed, not Timeout.
  EXPECT_EQ(rx.recv_for(1ms), std::unexpected(RecvError::Closed));
}

TEST(Channel, CloseStopsSendsButKeepsQueuedValues) {
  auto [tx, rx] = unbounded_channel<int>();
  ASSERT_TRUE(tx.try_send(1));
  // Closing from the receiving side refuses new values but keeps the queued ones.
  rx.close();
  EXPECT_EQ(tx.try_send(2), std::unexpected(SendError::Closed));
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError::Closed));
}
