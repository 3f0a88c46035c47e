#include "notify/telegram.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "notify/notify.h"
#include "notify/support/bot_api_stand_in.h"
#include "notify/support/bot_api_test_kit.h"
#include "notify/support/test_ca.h"

namespace quorvel::notify {
namespace {

using test_support::BotApiStandIn;
using test_support::StandInOptions;
using test_support::StderrCapture;
using test_support::TempDir;
using test_support::TestCa;

constexpr char kKey[] = "123456:SECRET-bot-key";

TEST(SendMessage, Smoke) {
  TempDir dir;
  TestCa ca(dir.path());
  auto leaf = ca.issue("server", {{"localhost", "api.telegram.org"}, {"127.0.0.1"}});
  setenv("SSL_CERT_FILE", ca.cert_path().c_str(), 1);
  StandInOptions options;
  options.cert_path = leaf.cert_path;
  options.key_path = leaf.key_path;
  BotApiStandIn stand_in(options);
  StderrCapture capture;
  send_message_to("https://127.0.0.1:" + std::to_string(stand_in.port()),
                  settings::Telegram{kKey, 42}, "hi");
  const std::string err = capture.text();
  EXPECT_EQ(err, "");
  const auto requests = stand_in.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], "");
}

}  // namespace
}  // namespace quorvel::notify
