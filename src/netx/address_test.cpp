#include "netx/address.h"

#include <gtest/gtest.h>

namespace qv::netx {
namespace {

TEST(SplitTest, AddressesAndPins) {
  const std::string hex = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
  struct Case {
    std::string in;
    bool ok;
    std::string address;
    bool pinned;
  };
  std::vector<Case> cases = {
      {"  https://qv.example.org/  ", true, "https://qv.example.org", false},
      {"https://qv.example.org//#pin=" + hex, true, "https://qv.example.org", true},
      {"https://qv.example.org#pin=" + hex.substr(1), false, "", false},
      {"https://qv.example.org#pin=" + hex.substr(0, 63) + "g", false, "", false},
      {"https://qv.example.org#pin=", false, "", false},
  };
  for (const Case& c : cases) {
    auto s = Split(c.in);
    ASSERT_EQ(bool(s), c.ok) << c.in;
    if (!s) {
      EXPECT_EQ(s.error().message, "bad certificate pin");
      continue;
    }
    EXPECT_EQ(s->address, c.address) << c.in;
    EXPECT_EQ(s->pin.has_value(), c.pinned) << c.in;
    if (s->pin) {
      EXPECT_EQ(s->pin->size(), 32u);
      EXPECT_EQ(static_cast<unsigned char>((*s->pin)[31]), 0xff);
    }
  }
}

TEST(MakeClientTest, OnlyHttpsOrTheLoopbackAddress) {
  struct Case {
    const char* in;
    const char* error;  // empty: accepted
    const char* address;
  };
  for (const Case& c : std::vector<Case>{
           {"https://qv.example.org/", "", "https://qv.example.org"},
           {"http://127.0.0.1:8080/", "", "http://127.0.0.1:8080"},
           {"http://localhost:8080", "server address must be https", ""},
           {"http://qv.example.org", "server address must be https", ""},
           {"ftp://qv.example.org", "server address must be https", ""},
           {"https://x#pin=zz", "bad certificate pin", ""},
       }) {
    auto r = MakeClient(c.in, std::chrono::seconds(4));
    if (*c.error) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message, c.error) << c.in;
    } else {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(r->second, c.address);
    }
  }
}

}  // namespace
}  // namespace qv::netx
