#include "platform/host.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

namespace korvane {
namespace {

// On Linux the host name is the node name of the system's UTS namespace.
TEST(HostName, MatchesTheSystemNodeName) {
  struct utsname names {};
  ASSERT_EQ(::uname(&names), 0);
  auto name = host_name();
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(*name, names.nodename);
  EXPECT_EQ(name->find('\0'), std::string::npos);
}

}  // namespace
}  // namespace korvane
