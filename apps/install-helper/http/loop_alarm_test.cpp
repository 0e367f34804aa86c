#include "http/loop_alarm.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumora {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// An alarm rings once at its time; called off it never rings; set again it
// rings only for its last setting, also when that time has passed already.
TEST(LoopAlarm, RingsOnceForItsLastSettingAndNeverWhenCalledOff) {
  boost::asio::io_context io;
  loopAlarm alarm(io);
  std::vector<std::string> rang;
  alarm.set(steady::now() + 10ms, [&] { rang.push_back("called off"); });
  alarm.cancel();
  EXPECT_FALSE(alarm.armed());
  alarm.set(steady::now() + 20ms, [&] { rang.push_back("replaced"); });
  alarm.set(steady::now() - 1s, [&] {
    rang.push_back("past");
    alarm.set(steady::now() + 30ms, [&] {
      rang.push_back("again");
      io.stop();
    });
  });
  io.run_for(10s);
  EXPECT_EQ(rang, (std::vector<std::string>{"past", "again"}));
  EXPECT_FALSE(alarm.armed());
  alarm.close();
}

}  // namespace
}  // namespace lumora
