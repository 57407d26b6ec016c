/*
 * Pins the pairing cryptography byte for byte and checks that mismatched or malformed input is
 * refused. Golden values fix the labels, the transcript layout, one exchange with fixed scalars
 * and the rendezvous derivation, so a change of encoding shows up here even when both roles still
 * agree with each other. The ceremony tests pass messages in protocol order (initiator start,
 * respond, initiator finish, confirm) and move each state into the step that consumes it. Others
 * change a code, a context field, a tag or a curve point and expect the failure.
 */
#include "kyt-pairing/pair_key_schedule.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "kyt-codec/hex.h"
#include "kyt-pairing/derivation_labels.h"
#include "kyt-pairing/pair_test_support.h"

namespace kyt::pairing {
namespace {

using testing::hex;

// The golden bytes below depend on these values: subnet "home", epoch 3, step 57000000, and keys
// that print in hex as 64 ones and 64 twos.
PairContext context(std::string subnet = "home") {
  PairContext c{std::move(subnet), 3, 57000000, {}, {}};
  c.initiator_key.fill(0x11);
  c.responder_key.fill(0x22);
  return c;
}

// These sizes feed the fixed part of the transcript: 22 for the label, 4 + 9 for the role, 4 for
// the subnet's length, 12 each for epoch and step, and 36 for each key make 135.
TEST(PairKeySchedule, LabelsAndBlindingPoints) {
  EXPECT_EQ(labels::kPairTranscript.size(), 22u);
  EXPECT_EQ(labels::kPairConfirm.size(), 27u);
  EXPECT_EQ(labels::kRendezvous.size(), 30u);
  EXPECT_EQ(labels::kRendezvousId.size(), 33u);
  // Both role names take 9 bytes, so the two roles' transcripts have equal length and line up
  // field by field.
  EXPECT_EQ(labels::kInitiatorRole.size(), 9u);
  EXPECT_EQ(labels::kResponderRole.size(), 9u);
  EXPECT_NE(labels::kInitiatorRole, labels::kResponderRole);
  // RFC 9382's edwards25519 M and N, valid points of the prime-order group.
  EXPECT_EQ(hex(kSpakeM), "d048032c6ea0b6d697ddc2e86bda85a33adac920f1bf18e1b0c6d166a5cecdaf");
  EXPECT_EQ(hex(kSpakeN), "d3bfb518f44f3430f29d0c92af503865a1ed3281dc69b35dd868ba85f886c4ab");
  EXPECT_TRUE(crypto_core_ed25519_is_valid_point(kSpakeM.data()));
  EXPECT_TRUE(crypto_core_ed25519_is_valid_point(kSpakeN.data()));
}

// Length prefixes are 4 bytes and integers 8 bytes, both big-endian, so step 57000000 ends in
// 0365c040. The prefixes keep one field's bytes from being read as part of the next.
TEST(PairKeySchedule, TranscriptLayout) {
  const Bytes t = pair_transcript(context(), PairRole::Initiator);
  ASSERT_EQ(t.size(), 135u + 4);
  EXPECT_EQ(hex(t), "6b79742f706169722f76312f7472616e736372697074"  // label
                    "00000009696e69746961746f72"                    // role name
                    "00000004686f6d65"                              // subnet
                    "000000080000000000000003"                      // epoch
                    "00000008000000000365c040"                      // step
                    "00000020" + std::string(64, '1') + "00000020" + std::string(64, '2'));
  const Bytes r = pair_transcript(context(), PairRole::Responder);
  ASSERT_EQ(r.size(), t.size());
  // The label ends at offset 22 and the role's length prefix at 26, so the name fills offsets 26
  // to 34. The prefix must match too, because both names are equally long.
  for (std::size_t i = 0; i < t.size(); ++i)
    if (i < 26 || i >= 35) {
      EXPECT_EQ(t[i], r[i]) << i;  // only the role field differs
    }
  const Bytes empty = pair_transcript(context(""), PairRole::Initiator);
  ASSERT_EQ(empty.size(), 135u);
  // An empty subnet still writes its length: offset 35 is 22 + 4 + 9, and the epoch's own prefix
  // follows at 39.
  EXPECT_EQ(hex(std::span(empty).subspan(35, 4)), "00000000");
}

// Fixed scalars pin SPAKE2, the shared key and the tags: every node must
// compute these bytes (they were also checked against an independent
// implementation of the group arithmetic).
TEST(PairKeySchedule, GoldenExchange) {
  const PairContext c = context();
  const Bytes id_a = pair_transcript(c, PairRole::Initiator);
  const Bytes id_b = pair_transcript(c, PairRole::Responder);
  std::array<std::uint8_t, 32> x{}, y{};
  // Scalars are little-endian, so setting byte 0 gives x = 3 and y = 5. Fixed scalars make the
  // messages reproducible; a real exchange needs fresh random ones.
  x[0] = 3;
  y[0] = 5;
  // Both sides pass the identities in the same order, the initiator's first, whichever side they
  // play.
  const Spake2 a = Spake2::start_with_scalar(SpakeSide::A, as_bytes("123456"), id_a, id_b, x);
  const Spake2 b = Spake2::start_with_scalar(SpakeSide::B, as_bytes("123456"), id_a, id_b, y);
  // The leading 41 and 42 are the side bytes 'A' and 'B'; a 32-byte point follows, which makes 33
  // bytes.
  EXPECT_EQ(hex(a.message()), "41baa1dd83a6e35e19675183f9f2bc3840c01b19ced8cbf3f2799029aa9c9a637a");
  EXPECT_EQ(hex(b.message()), "42d3c10e46efed2069dfe435b7c5931f4e4c809b225c728d5d47460e9798dc0144");
  auto ka = a.finish(b.message());
  auto kb = b.finish(a.message());
  ASSERT_TRUE(ka && kb);
  EXPECT_EQ(hex(ka->span()), hex(kb->span()));
  EXPECT_EQ(hex(ka->span()), "2f9c095f6461a1d85b8974b96a5394373a40877d923fdb22a2ba26c9b34cc512");
  EXPECT_EQ(hex(confirm_tag(*ka, c, PairRole::Responder, a.message(), b.message())), "b5e0734169636ceeb17db2e6bb4c2ec33afc8aa52eb52ef68c3f8dacfdccbe17");
  EXPECT_EQ(hex(rendezvous_secret("home", 57000000)), "74c722973806d413481a81b7ea36b767f0103d0614183e61b7dc71ac890a179c");
  EXPECT_EQ(hex(meet_endpoint_key(rendezvous_secret("home", 57000000)).verifying_key().bytes()), "cdf9a5d581d114b1ef174748139e967db7c7cd6f1fac8a2e07bf5cf9c41f85c9");
}

TEST(PairKeySchedule, CeremonyAgreesOnOneKey) {
  const PairContext c = context();
  InitiatorPake init = spake_start_initiator(c, "031337");
  EXPECT_EQ(init.message[0], 'A');
  auto resp = spake_respond(c, "031337", init.message);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->message[0], 'B');
  // Taken as text now because the responder's state, key included, is moved away before the last
  // comparison.
  const std::string resp_key = hex(resp->key.span());
  const SpakeMessage resp_msg = resp->message;
  const Tag32 resp_tag = resp->tag;
  auto done = spake_finish_initiator(std::move(init), resp_msg, resp_tag);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(hex(done->key.span()), resp_key);
  EXPECT_EQ(done->responder_key, c.responder_key);
  // This tag comes only from a successful initiator finish, so the responder's check is last and
  // shows it that the joiner derived the same key.
  auto confirmed = verify_initiator_confirm(std::move(*resp), done->tag);
  ASSERT_TRUE(confirmed);
  EXPECT_EQ(hex(confirmed->key.span()), resp_key);
  EXPECT_EQ(confirmed->initiator_key, c.initiator_key);
}

TEST(PairKeySchedule, MismatchesFailTheTags) {
  const PairContext c = context();
  // A wrong code on the joiner's side: the responder's tag does not verify.
  {
    InitiatorPake init = spake_start_initiator(c, "000001");
    auto resp = spake_respond(c, "000002", init.message);
    // The responder cannot notice the wrong code yet: it answers normally, and the difference
    // surfaces only when the joiner checks the tag.
    ASSERT_TRUE(resp);
    auto done = spake_finish_initiator(std::move(init), resp->message, resp->tag);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "key confirmation failed — pairing aborted");
  }
  // A context differing in any field gives a tag the peer rejects.
  std::vector<PairContext> others(5, c);
  // Each copy differs from c in one field, so a field left out of the binding would make exactly
  // its own case fail. "Home" also shows that the subnet's case counts, and the two key edits
  // touch the first and the last byte.
  others[0].subnet = "Home";
  others[1].epoch = 4;
  others[2].step = 57000001;
  others[3].initiator_key[0] = 0;
  others[4].responder_key[31] = 0;
  for (const PairContext& other : others) {
    InitiatorPake init = spake_start_initiator(other, "123456");
    auto resp = spake_respond(c, "123456", init.message);
    ASSERT_TRUE(resp);
    EXPECT_FALSE(spake_finish_initiator(std::move(init), resp->message, resp->tag));
  }
  // The responder rejects a wrong initiator tag and tags of other lengths.
  InitiatorPake init = spake_start_initiator(c, "123456");
  auto resp = spake_respond(c, "123456", init.message);
  ASSERT_TRUE(resp);
  Tag32 wrong = resp->tag;  // the responder's own tag is not the initiator's
  EXPECT_EQ(verify_initiator_confirm(std::move(*resp), wrong).error().message(),
            "key confirmation failed — pairing aborted");
  // A key built directly lets the tag functions be tested without an exchange. The 33 'B' bytes
  // need not decode to a point, since the tag only authenticates them as bytes.
  const SharedKey key = SharedKey(std::array<std::uint8_t, 32>{});
  const Tag32 tag = confirm_tag(key, c, PairRole::Initiator, init.message, Bytes(33, 'B'));
  EXPECT_TRUE(verify_confirm_tag(key, c, PairRole::Initiator, init.message, Bytes(33, 'B'), tag));
  // The 31 bytes are a true prefix of the tag, and the longer one below starts with the whole tag,
  // so only a length check can refuse them.
  EXPECT_FALSE(verify_confirm_tag(key, c, PairRole::Initiator, init.message, Bytes(33, 'B'), std::span(tag).first(31)));
  Bytes longer(tag.begin(), tag.end());
  longer.push_back(0);
  EXPECT_FALSE(verify_confirm_tag(key, c, PairRole::Initiator, init.message, Bytes(33, 'B'), longer));
  // Swapping the two messages changes the tag.
  EXPECT_NE(tag, confirm_tag(key, c, PairRole::Initiator, Bytes(33, 'B'), init.message));
  // With key, context and messages equal, the role name alone separates the tags; otherwise a side
  // could be answered with its own tag.
  EXPECT_NE(tag, confirm_tag(key, c, PairRole::Responder, init.message, Bytes(33, 'B')));
}

TEST(PairKeySchedule, HostileMessagesAreRefused) {
  const PairContext c = context();
  // Turns the outcome into text, so that acceptance and each kind of refusal can be compared in
  // one line.
  auto refuse = [&](const Bytes& msg) {
    auto r = spake_respond(c, "123456", msg);
    return r ? std::string("accepted") : r.error().message();
  };
  // Puts the side byte 'A' before the decoded point. The hex must be valid, as the decode result
  // is dereferenced unchecked.
  auto a_with = [](std::string_view point_hex) {
    Bytes m{'A'};
    const Bytes p = *proto::hex_decode(point_hex);
    m.insert(m.end(), p.begin(), p.end());
    return m;
  };
  const std::string basepoint = "5866666666666666666666666666666666666666666666666666666666666666";
  EXPECT_EQ(refuse(Bytes(32, 'A')), "SPAKE2 handshake failed: invalid length");
  EXPECT_EQ(refuse(Bytes(34, 'A')), "SPAKE2 handshake failed: invalid length");
  // The point stays valid and only the side byte changes to 'B', so the refusal can come from
  // nothing else.
  EXPECT_EQ(refuse(a_with(basepoint).empty() ? Bytes{} : [&] { Bytes m = a_with(basepoint); m[0] = 'B'; return m; }()),
            "SPAKE2 handshake failed: bad side");
  // The control case: a well-formed message passes, so the refusals below are due to the point
  // itself.
  EXPECT_EQ(refuse(a_with(basepoint)), "accepted");
  // Not on the curve; the identity (small order); a point of order 2;
  // a non-canonical encoding.
  EXPECT_EQ(refuse(a_with("02" + std::string(62, '0'))), "SPAKE2 handshake failed: corrupt message");
  EXPECT_EQ(refuse(a_with("01" + std::string(62, '0'))), "SPAKE2 handshake failed: corrupt message");
  // The field prime 2^255 - 19 is ed ff .. 7f in little-endian, so this is y = p - 1, that is -1,
  // the point of order 2.
  EXPECT_EQ(refuse(a_with("ec" + std::string(60, 'f') + "7f")), "SPAKE2 handshake failed: corrupt message");
  // This is y = p + 1, which reduces to 1: the identity again, under an encoding that is not
  // reduced.
  EXPECT_EQ(refuse(a_with("ee" + std::string(60, 'f') + "7f")), "SPAKE2 handshake failed: corrupt message");
  // The basepoint plus a point of order 2: on the curve, outside the
  // prime-order subgroup.
  std::uint8_t mixed[32];
  ASSERT_EQ(crypto_core_ed25519_add(mixed, proto::hex_decode(basepoint)->data(),
                                    proto::hex_decode("ec" + std::string(60, 'f') + "7f")->data()),
            0);
  EXPECT_EQ(refuse(a_with(hex(std::span(mixed)))), "SPAKE2 handshake failed: corrupt message");
  // X = w*M makes the unblinded point the identity.
  const Digest64 h = sha512(as_bytes("123456"));
  std::uint8_t w[32], wm[32];
  // The 64-byte digest is reduced modulo the group order to give the password scalar w. If the
  // responder derived w differently, this message would unblind to an ordinary point and be
  // accepted.
  crypto_core_ed25519_scalar_reduce(w, h.data());
  // The variant without clamping is needed because clamping would change bits of w and so give
  // another multiple of M.
  ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(wm, w, kSpakeM.data()), 0);
  EXPECT_EQ(refuse(a_with(hex(std::span(wm)))), "SPAKE2 handshake failed: corrupt message");
}

TEST(PairKeySchedule, Rendezvous) {
  // At step 0 the previous step is floored to 0, so the first two entries coincide instead of
  // wrapping to the largest step.
  const auto w0 = rendezvous_window("home", 0);
  EXPECT_EQ(w0[0], rendezvous_secret("home", 0));
  EXPECT_EQ(w0[1], rendezvous_secret("home", 0));
  EXPECT_EQ(w0[2], rendezvous_secret("home", 1));
  const auto w9 = rendezvous_window("home", 9);
  EXPECT_EQ(w9[0], rendezvous_secret("home", 8));
  EXPECT_EQ(w9[2], rendezvous_secret("home", 10));
  EXPECT_NE(rendezvous_secret("home", 9), rendezvous_secret("Home", 9));
  // The endpoint key is a function of the secret alone, so two nodes that share subnet and step
  // reach the same key without talking first.
  EXPECT_EQ(meet_endpoint_key(w9[1]).verifying_key(), meet_endpoint_key(rendezvous_secret("home", 9)).verifying_key());
  EXPECT_NE(meet_endpoint_key(w9[1]).verifying_key(), meet_endpoint_key(w9[0]).verifying_key());
}

}  // namespace
}  // namespace kyt::pairing
