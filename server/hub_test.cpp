/*
 * Runs the hub's rules against a local presence in one process, with in-memory inboxes in place of
 * network links. A test joins players through SignIn, feeds JSON text to Handle and then takes
 * messages of one type out of an inbox, so a later Take shows only what has arrived since. Nothing
 * waits: expectations follow a call directly, which needs delivery to finish before that call
 * returns. The last two tests leave the hub aside and check how a hello is cleaned and how its
 * signature is verified.
 */
#include "hub.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "routes.h"
#include "shared/auth.h"
#include "shared/namehash.h"

namespace qv::qvs {
namespace {

using nlohmann::json;

// A link that keeps what it was sent.
struct Inbox : Link {
  // Parsed messages in order of arrival. There is no lock, because the tests call the hub from one
  // thread.
  std::vector<json> got;
  bool closed = false;
  void Send(std::shared_ptr<const std::string> m) override { got.push_back(json::parse(*m)); }
  void Close() override { closed = true; }
  // Messages of one type, taken out of the inbox.
  std::vector<json> Take(const std::string& type) {
    // Both branches of the conditional are vectors of the same type, so push_back fills the chosen
    // one itself and not a copy. What does not match is put back in its old order for a later
    // Take.
    std::vector<json> out, rest;
    for (auto& m : got) (m["t"] == type ? out : rest).push_back(m);
    got = rest;
    return out;
  }
};

class HubTest : public ::testing::Test {
 protected:
  // The inbox is shared with the hub, so a test can still read it after the hub has let go of the
  // link.
  struct Player {
    Device device;
    std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
  };
  // The device id and the game account are separate: joining again with the same id plays a
  // reconnect or a second sign-in. The name and fp follow from the id, so "a" gives "name-a" and
  // "fp-a", which the expectations compare.
  Player Join(const std::string& id, const std::string& account) {
    Player p{
        .device = {.id = id, .name = "name-" + id, .fp = "fp-" + id, .key = shared::ProfileKey(account)}};
    hub_.SignIn(p.device, p.inbox);
    return p;
  }
  // Accounts become keys the same way as in Join, so naming "2" here means the device that joined
  // with account "2".
  void Group(const Player& p, const std::vector<std::string>& accounts) {
    shared::Group g{.Self = p.device.key};
    for (auto& a : accounts) g.Members.push_back(shared::ProfileKey(a));
    hub_.Handle(p.device.id, shared::Encode("group", g));
  }
  void Send(const Player& p, const std::string& text) { hub_.Handle(p.device.id, text); }

  // Must stay declared before hub_, which keeps a reference to it: members are built in this order
  // and destroyed in reverse.
  std::unique_ptr<Presence> presence_ = MakeLocalPresence();
  Hub hub_{*presence_};
};

// A request needs both groups to name each other. Player a names 1, 2 and 3 at first without
// effect; once b names 1 and 2, the pair a and b match and each gets one request, while c sends no
// group and stays out.
TEST_F(HubTest, GroupMatchingConsentAndRelayOnlyBetweenConsentingPeers) {
  Player a = Join("a", "1"), b = Join("b", "2"), c = Join("c", "3");
  EXPECT_EQ(a.inbox->Take("welcome").at(0)["d"]["id"], "a");
  Group(a, {"1", "2", "3"});
  EXPECT_TRUE(b.inbox->Take("peer_request").empty()) << "b's group does not name a yet";
  Group(b, {"1", "2"});
  auto to_a = a.inbox->Take("peer_request");
  auto to_b = b.inbox->Take("peer_request");
  ASSERT_EQ(to_a.size(), 1u);
  ASSERT_EQ(to_b.size(), 1u);
  EXPECT_EQ(to_a[0]["d"]["id"], "b");
  EXPECT_EQ(to_a[0]["d"]["fp"], "fp-b");
  EXPECT_EQ(to_b[0]["d"]["id"], "a");
  EXPECT_TRUE(c.inbox->Take("peer_request").empty()) << "c's group names nobody";

  // Positions before consent go nowhere.
  Send(a, R"({"t":"pos","d":{"map":"customs","x":1,"y":2,"z":3,"yaw":0,"ts":5,"raid":true}})");
  EXPECT_TRUE(b.inbox->Take("friend").empty());
  Send(a, R"({"t":"peer_accept","d":{"id":"b"}})");
  EXPECT_TRUE(b.inbox->Take("peer_on").empty()) << "one side's consent is not enough";
  Send(c, R"({"t":"peer_accept","d":{"id":"a"}})");  // never offered to c: ignored
  Send(b, R"({"t":"peer_accept","d":{"id":"a"}})");
  // Taking peer_on here also empties it from both inboxes, so the counts after the reconnect below
  // see new messages only.
  ASSERT_EQ(b.inbox->Take("peer_on").size(), 1u);
  ASSERT_EQ(a.inbox->Take("peer_on").size(), 1u);
  auto first = b.inbox->Take("friend");
  ASSERT_EQ(first.size(), 1u) << "the new friend's last position comes at once";
  EXPECT_EQ(first[0]["d"]["pos"]["x"], 1.0);

  // An x of 7 instead of 1 tells this message from the one that came with the consent.
  Send(a, R"({"t":"pos","d":{"map":"customs","x":7,"y":2,"z":3,"yaw":0,"ts":6,"raid":true}})");
  auto moved = b.inbox->Take("friend");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0]["d"]["id"], "a");
  EXPECT_EQ(moved[0]["d"]["map"], "customs");
  EXPECT_EQ(moved[0]["d"]["raid"], true);
  EXPECT_EQ(moved[0]["d"]["pos"]["x"], 7.0);
  EXPECT_TRUE(c.inbox->Take("friend").empty());

  Send(a, R"({"t":"status","d":{"map":"customs","raid":false}})");
  auto ended = b.inbox->Take("friend");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_FALSE(ended[0]["d"].contains("pos")) << "a raid's end clears the position";

  // Bad payloads are ignored, not relayed.
  for (const char* bad : {R"({"t":"pos","d":{"map":"../x","x":1}})", R"({"t":"pos","d":"x"})", "nonsense",
                          R"({"t":"status","d":{"map":5}})"}) {
    // In turn: a map name with path characters, a payload that is a string, text that is not JSON,
    // and a map that is a number.
    Send(a, bad);
  }
  EXPECT_TRUE(b.inbox->Take("friend").empty());

  // Friends see each other again after a reconnect, without a new request.
  hub_.SignOut("a", a.inbox.get());
  EXPECT_EQ(b.inbox->Take("peer_off").at(0)["d"]["id"], "a");
  // The new connection sends no group and no accept, so the peer_on messages can only come from
  // the consent kept from before.
  Player a2 = Join("a", "1");
  EXPECT_EQ(a2.inbox->Take("peer_on").size(), 1u);
  EXPECT_EQ(b.inbox->Take("peer_on").size(), 1u);

  // Declining ends the friendship for both.
  Send(b, R"({"t":"peer_decline","d":{"id":"a"}})");
  EXPECT_EQ(a2.inbox->Take("peer_off").size(), 1u);
  Send(a2, R"({"t":"pos","d":{"map":"customs","x":9,"y":2,"z":3,"yaw":0,"ts":7,"raid":true}})");
  EXPECT_TRUE(b.inbox->Take("friend").empty());
}

// Both connections use the id "a" and differ only in their inbox, so the link pointer given to
// SignOut is what tells the old one from the new one.
TEST_F(HubTest, ANewerSignInReplacesTheOldLink) {
  Player a = Join("a", "1");
  Player again = Join("a", "1");
  EXPECT_TRUE(a.inbox->closed);
  hub_.SignOut("a", a.inbox.get());  // the old connection ending must not sign out the new one
  EXPECT_TRUE(presence_->Online("a"));
}

// Fills a squad to its limit, has a sixth player refused, frees a place and lets that player in,
// then checks that membership outlives a sign-out.
TEST_F(HubTest, Squads) {
  Player a = Join("a", "1");
  Send(a, R"({"t":"squad_create"})");
  auto made = a.inbox->Take("squad");
  ASSERT_EQ(made.size(), 1u);
  std::string code = made[0]["d"]["code"];
  EXPECT_EQ(code.size(), 8u);
  std::vector<Player> others;
  for (int i = 0; i < 4; ++i) {
    others.push_back(Join("p" + std::to_string(i), "x" + std::to_string(i)));
    // Codes typed by people: any case, with dashes.
    std::string typed = code;
    for (auto& ch : typed) ch = char(std::tolower(ch));
    // With the lower case from above, a code such as "ABCD2345" is sent as "abcd-2345".
    typed.insert(4, "-");
    Send(others.back(), shared::Encode("squad_join", shared::SquadJoin{typed}));
  }
  auto seen = a.inbox->Take("squad");
  // Each of the four joins sends the whole squad to a again; the last list holds a and the four
  // others, which is kSquadSize.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen.back()["d"]["members"].size(), 5u);
  EXPECT_EQ(seen.back()["d"]["members"][0]["name"], "name-a");

  Player late = Join("late", "9");
  Send(late, shared::Encode("squad_join", shared::SquadJoin{code}));
  auto refused = late.inbox->Take("error");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["d"]["msg"], "That squad is full (5 players).");
  Send(late, shared::Encode("squad_join", shared::SquadJoin{"ZZZZ9999"}));
  EXPECT_EQ(late.inbox->Take("error").at(0)["d"]["msg"], "There is no squad with that code.");

  Send(others[0], shared::Encode("squad_leave", shared::SquadJoin{code}));
  auto left = others[0].inbox->Take("squad");
  ASSERT_FALSE(left.empty());
  // The inbox still holds the squad messages from the joins, which do list p0, so only the last
  // one counts.
  for (auto& m : left.back()["d"]["members"])
    EXPECT_NE(m["id"], "p0") << "the leaver hears the squad without it";
  EXPECT_EQ(a.inbox->Take("squad").back()["d"]["members"].size(), 4u);
  Send(late, shared::Encode("squad_join", shared::SquadJoin{code}));
  EXPECT_TRUE(late.inbox->Take("error").empty());

  // The squad comes back with the welcome.
  hub_.SignOut("a", a.inbox.get());
  Player a2 = Join("a", "1");
  auto w = a2.inbox->Take("welcome");
  ASSERT_EQ(w.at(0)["d"]["squads"].size(), 1u);
  EXPECT_EQ(w[0]["d"]["squads"][0]["code"], code);

  // The invite a browser noted on the join page goes to the same machine, once.
  hub_.NoteInvite("10.0.0.5", code);
  // Asking from another address must neither get the invite nor use it up, as the next call still
  // finds it.
  EXPECT_FALSE(hub_.TakeInvite("10.0.0.6"));
  auto invite = hub_.TakeInvite("10.0.0.5");
  ASSERT_TRUE(invite);
  EXPECT_EQ(invite->Code, code);
  EXPECT_FALSE(hub_.TakeInvite("10.0.0.5"));
}

TEST(CleanDevice, NamesColoursAndKeys) {
  struct Case {
    shared::Hello hello;
    std::string name, color, key;
  };
  std::string key = shared::NameHash("aid:1");
  // The row of Ä is cut to 24 letters of two bytes each, so the limit counts characters and not
  // bytes. "#12345" is one digit short, control characters vanish from inside a name, and a key in
  // upper-case hex is dropped, not converted.
  std::vector<Case> cases = {
      {{.Name = "  Ann  ", .NameHash = key, .Color = "#A1b2C3"}, "Ann", "#A1b2C3", key},
      {{.Name = "", .NameHash = "short", .Color = "red"}, "Player", "", ""},
      {{.Name = "ÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄ", .Color = "#12345"}, "ÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄ", "", ""},
      {{.Name = "a\nb\x1b", .NameHash = "ABCDEF0123456789ABCDEF0123456789"}, "ab", "", ""},
  };
  for (const Case& c : cases) {
    Device d = CleanDevice("id", "fp", c.hello);
    EXPECT_EQ(d.name, c.name);
    EXPECT_EQ(d.color, c.color);
    EXPECT_EQ(d.key, c.key);
  }
}

TEST(CheckHello, VerifiesTheSignatureOverThisNonce) {
  std::string seed(32, 's');
  std::string pub = *shared::PublicKeyOf(seed);
  std::string nonce = *shared::SecureRandom(32);
  // Builds a hello that is right except for what the caller changes, so a refusal below has one
  // cause: the nonce that was signed, or the version.
  auto hello = [&](std::string signed_nonce, int v = 1) {
    return shared::Encode(
        "hello",
        shared::Hello{.V = v,
                      .Pub = shared::Base64Encode(pub),
                      .Sig = shared::Base64Encode(*shared::Sign(seed, shared::AuthMessage(signed_nonce))),
                      .Name = "Ann"});
  };
  auto ok = CheckHello(nonce, hello(nonce));
  ASSERT_TRUE(ok) << ok.error().message;
  // The id comes from the public key that made the signature, not from anything else the hello
  // claims.
  EXPECT_EQ(ok->id, shared::DeviceID(pub));
  EXPECT_FALSE(CheckHello(nonce, hello(*shared::SecureRandom(32)))) << "another connection's nonce";
  EXPECT_FALSE(CheckHello(nonce, hello(nonce, 2)));
  EXPECT_FALSE(CheckHello(nonce, R"({"t":"group","d":{}})"));
  EXPECT_FALSE(CheckHello(nonce, R"({"t":"hello","d":{"v":1,"pub":"!!","sig":"AA=="}})"));
  EXPECT_FALSE(CheckHello(nonce, "{"));
}

}  // namespace
}  // namespace qv::qvs
