#include <gtest/gtest.h>

#include "kyt-broker/broker_ops.h"
#include "kyt-broker/hosted_session.h"
#include "kyt-platform/local_socket.h"

namespace kyt::daemon {
namespace {

// A session whose program ended is gone for a new subscriber, whatever it
// asks for: it is told "no such session" and attached to nothing, as it
// would never hear the exit.
TEST(SubscribeTo, ASessionThatEndedTakesNoSubscriber) {
  HostedSession session(1, "ep", 24, 80, 4096);
  lock_output_ring(session)->ended = true;
  auto streams = platform::local_stream_pair();
  ASSERT_TRUE(streams);
  const ConnWriterPtr writer = std::make_shared<ConnWriter>(std::move(streams->first));
  for (const proto::AttachIntent intent :
       {proto::AttachIntent::Viewer, proto::AttachIntent::Control, proto::AttachIntent::Take}) {
    proto::SubscribeReq req;
    req.session_id = 1;
    req.intent = intent;
    req.by = std::string("node-b");
    const SubscribeResult result = subscribe_to(*lock_output_ring(session), writer, req);
    EXPECT_TRUE(std::holds_alternative<SubscribeEnded>(result)) << static_cast<int>(intent);
    auto state = lock_output_ring(session);
    EXPECT_TRUE(state->viewers.empty());
    EXPECT_FALSE(state->controller.has_value());
  }
  release_writer_subscriptions(*lock_output_ring(session), writer.get());
}

}  // namespace
}  // namespace kyt::daemon
