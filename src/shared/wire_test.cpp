#include "shared/wire.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qv::shared {
namespace {

TEST(WireEncode, KeysInOrderWithOmissions) {
  struct Case {
    std::string name, got, want;
  };
  Pos pos{.Map = "customs", .X = 1.5, .Y = 2, .Z = -3, .Yaw = 90, .TS = 1700000000000, .Raid = true};
  std::vector<Case> cases = {
      {"no payload", Encode("squad_create"), R"({"t":"squad_create"})"},
      {"hello, empty fields left out", Encode("hello", Hello{.Pub = "cA==", .Sig = "cw==", .Name = "Player"}),
       R"({"t":"hello","d":{"v":1,"pub":"cA==","sig":"cw==","name":"Player"}})"},
      {"hello, all fields",
       Encode(
           "hello",
           Hello{.Pub = "p", .Sig = "s", .Name = "N", .NameHash = "h", .Color = "#ff0000", .App = "1.0.3"}),
       R"({"t":"hello","d":{"v":1,"pub":"p","sig":"s","name":"N","nameHash":"h","color":"#ff0000","app":"1.0.3"}})"},
      {"pos without floor", Encode("pos", pos),
       R"({"t":"pos","d":{"map":"customs","x":1.5,"y":2.0,"z":-3.0,"yaw":90.0,"ts":1700000000000,"raid":true}})"},
      {"friend",
       Encode("friend", Friend{.ID = "d1",
                               .Name = "Ann",
                               .Fingerprint = "fp",
                               .Map = "woods",
                               .Raid = true,
                               .Pos = Pos{.Map = "woods", .Floor = "2"},
                               .Since = 5,
                               .Tags = {"a"}}),
       R"({"t":"friend","d":{"id":"d1","name":"Ann","fp":"fp","map":"woods","raid":true,"pos":{"map":"woods","x":0.0,"y":0.0,"z":0.0,"yaw":0.0,"floor":"2","ts":0,"raid":false},"since":5,"tags":["a"]}})"},
      {"friend, bare", Encode("friend", Friend{.ID = "d1", .Name = "Ann"}),
       R"({"t":"friend","d":{"id":"d1","name":"Ann","map":"","raid":false}})"},
      {"empty group is null", Encode("group", Group{.Self = "k"}),
       R"({"t":"group","d":{"self":"k","members":null}})"},
      {"group", Encode("group", Group{.Self = "k", .Members = {"a", "b"}}),
       R"({"t":"group","d":{"self":"k","members":["a","b"]}})"},
      {"welcome",
       Encode("welcome",
              Welcome{.ID = "x", .Squads = {{.Code = "AB12", .Members = {{.ID = "x", .Name = "N"}}}}}),
       R"({"t":"welcome","d":{"id":"x","squads":[{"code":"AB12","members":[{"id":"x","name":"N"}]}]}})"},
      {"challenge", Encode("challenge", Challenge{.Nonce = "bg==", .Server = "quarryvane"}),
       R"({"t":"challenge","d":{"nonce":"bg==","server":"quarryvane"}})"},
      {"status", Encode("status", Status{.Map = "labs"}),
       R"({"t":"status","d":{"map":"labs","raid":false}})"},
      {"peer_accept", Encode("peer_accept", PeerRef{"d2"}), R"({"t":"peer_accept","d":{"id":"d2"}})"},
      {"squad_join", Encode("squad_join", SquadJoin{"AB12"}), R"({"t":"squad_join","d":{"code":"AB12"}})"},
      {"error", Encode("error", Error{"full", "That squad is full."}),
       R"({"t":"error","d":{"code":"full","msg":"That squad is full."}})"},
      {"peer", Encode("peer_on", Peer{.ID = "d", .Name = "", .Color = "#00ff00", .Via = "group"}),
       R"({"t":"peer_on","d":{"id":"d","name":"","color":"#00ff00","via":"group"}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Every record survives its own encoding.
template <class T>
void ExpectRoundTrip(const std::string& type, const T& value) {
  auto m = DecodeMsg(Encode(type, value));
  ASSERT_TRUE(m) << type;
  EXPECT_EQ(m->T, type);
  auto back = DecodeData<T>(*m);
  ASSERT_TRUE(back) << type << ": " << back.error().message;
  EXPECT_EQ(*back, value) << type;
}

TEST(WireDecode, RoundTrips) {
  ExpectRoundTrip("hello",
                  Hello{.Pub = "p", .Sig = "s", .Name = "N", .NameHash = "h", .Color = "c", .App = "a"});
  ExpectRoundTrip("friend", Friend{.ID = "d",
                                   .Name = "N",
                                   .Color = "c",
                                   .Fingerprint = "f",
                                   .Via = "v",
                                   .Map = "m",
                                   .Raid = true,
                                   .Pos = Pos{.Map = "m", .X = 1.25, .TS = 7, .Raid = true},
                                   .Since = 3,
                                   .Tags = {"t"}});
  ExpectRoundTrip("group", Group{.Self = "s", .Members = {"a"}});
  ExpectRoundTrip("group", Group{.Self = "s"});
  ExpectRoundTrip("welcome",
                  Welcome{.ID = "i", .Squads = {{.Code = "C", .Members = {{.ID = "i", .Name = "N"}}}}});
  ExpectRoundTrip("error", Error{"c", "m"});
  ExpectRoundTrip("status", Status{"m", true});
  ExpectRoundTrip("squad", SquadInfo{.Code = "C"});
}

TEST(WireDecode, RejectsWrongTypesWithoutThrowing) {
  struct Case {
    std::string text;
    bool envelope_ok, data_ok;
  };
  std::vector<Case> cases = {
      {"not json", false, false},
      {R"([1,2])", false, false},
      {R"({"d":{}})", false, false},
      {R"({"t":5})", false, false},
      {R"({"t":"pos","d":"text"})", true, false},
      {R"({"t":"pos","d":[1]})", true, false},
      {R"({"t":"pos","d":{"map":1}})", true, false},
      {R"({"t":"pos","d":{"map":"m","x":"1"}})", true, false},
      {R"({"t":"pos","d":{"map":"m","ts":1.5}})", true, false},
      {R"({"t":"pos","d":{"map":"m","ts":1e300}})", true, false},
      {R"({"t":"pos","d":{"map":"m","raid":1}})", true, false},
      {R"({"t":"pos","d":{"map":"m","x":1,"ts":12,"extra":{"a":[]}}})", true, true},
      {R"({"t":"pos"})", true, true},
      {R"({"t":"pos","d":null})", true, true},
      {"{\"t\":\"pos\",\"d\":" + std::string(100, '[') + std::string(100, ']') + "}", false, false},
      {"{\"t\":\"p\xff\"}", false, false},
  };
  for (const Case& c : cases) {
    auto m = DecodeMsg(c.text);
    EXPECT_EQ(bool(m), c.envelope_ok) << c.text;
    if (m) {
      EXPECT_EQ(bool(DecodeData<Pos>(*m)), c.data_ok) << c.text;
    }
  }
  auto m = DecodeMsg(R"({"t":"group","d":{"self":"s","members":["a",2]}})");
  ASSERT_TRUE(m);
  EXPECT_FALSE(DecodeData<Group>(*m));
  m = DecodeMsg(R"({"t":"welcome","d":{"id":"s","squads":[{"code":1}]}})");
  ASSERT_TRUE(m);
  EXPECT_FALSE(DecodeData<Welcome>(*m));
  m = DecodeMsg(R"({"t":"hello","d":{"pub":"p"}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(DecodeData<Hello>(*m)->V, 0) << "a hello without a version is not version 1";
}

}  // namespace
}  // namespace qv::shared
