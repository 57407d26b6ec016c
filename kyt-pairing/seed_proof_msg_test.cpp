/*
 * Pins down the wire format of the three membership bodies: values must survive encoding and
 * decoding, and bodies that are cut short, overlong or inconsistent must decode to nothing. Many
 * bad bodies are made by editing a valid encoding, so that one defect alone explains the refusal.
 */
#include "kyt-pairing/seed_proof_msg.h"

#include <gtest/gtest.h>

#include "kyt-codec/hex.h"
#include "kyt-json/json_reader.h"
#include "kyt-pairing/pair_test_support.h"

namespace kyt::pairing {
namespace {

using testing::hx;

TEST(SeedProofMsg, RoundTripsEveryVariant) {
  SeedProofHello hello;
  hello.nonce.fill(0x11);
  // An empty name and a multi-byte UTF-8 name are both legal on the wire.
  hello.names = {"home", "", "caf\xC3\xA9"};
  SeedProofProofs proofs{{{7, {}}, {6, {}}}};
  proofs.entries[0].proof.fill(0xAB);
  SeedProofRaw1 raw1;
  raw1.bytes.fill(9);
  for (const SeedProofMsg& m : {SeedProofMsg{SeedProofRaw0{}}, SeedProofMsg{raw1}, SeedProofMsg{hello},
                                SeedProofMsg{proofs}, SeedProofMsg{SeedProofProofs{}}}) {
    const Bytes body = encode_seed_proof_msg(m);
    EXPECT_EQ(decode_seed_proof_msg(body), m) << proto::hex_encode(body);
  }
  EXPECT_EQ(encode_seed_proof_msg(SeedProofHello{}).size(), 37u);
  // Tag 1, count 4 and two entries of 40 bytes give 85.
  EXPECT_EQ(encode_seed_proof_msg(proofs).size(), 85u);
}

TEST(SeedProofMsg, MalformedBodiesGiveNothing) {
  const Bytes hello0 = encode_seed_proof_msg(SeedProofHello{});
  Bytes hello_extra = encode_seed_proof_msg(SeedProofHello{{}, {"a"}});
  hello_extra.push_back(0);
  Bytes hello_bad_utf8 = hello0;
  // The big-endian count fills bytes 33 to 36, after the tag and nonce, so setting byte 36 alone
  // makes it 1.
  hello_bad_utf8[36] = 1;  // one name, of one byte
  hello_bad_utf8.insert(hello_bad_utf8.end(), {0, 0, 0, 1, 0xFF});
  Bytes hello_past_end = hello0;
  hello_past_end[36] = 1;
  // The name claims 9 bytes but only one follows.
  hello_past_end.insert(hello_past_end.end(), {0, 0, 0, 9, 'a'});
  // 125 is 5 + 3 * 40, the right length for three entries, so only the limit of two can refuse it.
  Bytes proofs3(125, 0);
  proofs3[0] = 3;
  proofs3[4] = 3;
  // One entry needs 45 bytes; the 46th is the defect.
  Bytes proofs1_long(46, 0);
  proofs1_long[0] = 3;
  proofs1_long[4] = 1;
  Bytes raw34(34, 0);
  // The huge-count hello has the minimum valid length of 37 and claims 0xFFFFFFFF names, so it
  // must fail at the first missing name without a large allocation.
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"empty", {}},
      {"tag 4", {4}},
      {"raw0 of 34 bytes", raw34},
      {"raw1 of 32 bytes", Bytes(32, 1)},
      {"hello short", Bytes(hello0.begin(), hello0.end() - 1)},
      {"hello extra byte", hello_extra},
      {"hello name not utf-8", hello_bad_utf8},
      {"hello name past end", hello_past_end},
      {"hello huge count", [] { Bytes b(37, 0); b[0] = 2; b[33] = 0xFF; b[34] = 0xFF; b[35] = 0xFF; b[36] = 0xFF; return b; }()},
      {"proofs count 3", proofs3},
      {"proofs one byte too many", proofs1_long},
      {"proofs truncated", {3, 0, 0}},
  };
  for (const auto& [name, body] : cases) EXPECT_FALSE(decode_seed_proof_msg(body)) << name;
  // The counterpart of proofs3: the same construction with the highest permitted count is
  // accepted, which shows that zeroed epochs and proofs are not what gets refused.
  Bytes proofs2(85, 0);
  proofs2[0] = 3;
  proofs2[4] = 2;
  EXPECT_TRUE(decode_seed_proof_msg(proofs2));
}

TEST(SeedProofMsg, RosterList) {
  // One member without an address and one with a JSON address cover both forms of that optional
  // field.
  store::RosterEntry bare{"aa", "home", "pc", "m1", std::nullopt, "100", 4};
  store::RosterEntry addressed{"bb", "lab", "", "", *json::parse(R"({"id":"bb","addrs":[]})"), "", 0};
  store::Tombstone t{"cc", "home", "2024"};
  const Bytes body = encode_roster_entries({bare, addressed}, {t});
  const auto rows = decode_roster_entries(body);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->members, (std::vector<store::RosterEntry>{bare, addressed}));
  EXPECT_EQ(rows->tombstones, std::vector<store::Tombstone>{t});
  // The bare member's address field is four zero bytes: u32 count, then
  // pubkey "aa", subnet "home", label "pc", machine "m1", then the address.
  EXPECT_EQ(proto::hex_encode(std::span(body).subspan(4 + 6 + 8 + 6 + 6, 4)), "00000000");

  Bytes trailing = body;
  trailing.push_back(0);
  EXPECT_FALSE(decode_roster_entries(trailing));
  EXPECT_FALSE(decode_roster_entries(Bytes{0, 0, 0}));
  EXPECT_FALSE(decode_roster_entries(Bytes(body.begin(), body.end() - 1)));
  // Eight zero bytes are a valid empty list: no members and no tombstones.
  EXPECT_TRUE(decode_roster_entries(Bytes(8, 0)));

  // Builds a list of one member with pubkey "a" and empty subnet, label and machine, puts the
  // given text in the address field, and fills the rest of the row and the tombstone count with
  // zeros. Only the address text varies between the checks.
  auto with_address = [](std::string_view json) {
    Bytes b = hx("00000001" "00000001" "61" "00000000" "00000000" "00000000");
    put_u32(b, static_cast<std::uint32_t>(json.size()));
    put_text(b, json);
    put_bytes(b, hx("00000000" "0000000000000000" "00000000"));
    return b;
  };
  // Whitespace after the JSON value is tolerated, while leading whitespace, a second value or
  // invalid UTF-8 refuses the whole list.
  EXPECT_TRUE(decode_roster_entries(with_address("{}\n \t\r")));
  EXPECT_FALSE(decode_roster_entries(with_address("{} x")));
  EXPECT_FALSE(decode_roster_entries(with_address(" {}")));
  EXPECT_FALSE(decode_roster_entries(with_address("{}{}")));
  EXPECT_FALSE(decode_roster_entries(with_address("\xFF")));
}

TEST(SeedProofMsg, HandoverList) {
  EXPECT_EQ(encode_seed_handovers({}), Bytes({0, 0, 0, 0}));
  std::vector<SeedHandover> list;
  list.push_back({"home", SecretBuffer(Bytes(20, 5)), 9});
  list.push_back({"odd", SecretBuffer(Bytes(3, 1)), 1});  // any seed length travels
  const Bytes body = encode_seed_handovers(list);
  const auto back = decode_seed_handovers(body);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].name, "home");
  EXPECT_TRUE((*back)[0].seed == list[0].seed);
  EXPECT_EQ((*back)[1].epoch, 1u);
  Bytes trailing = body;
  trailing.push_back(1);
  EXPECT_FALSE(decode_seed_handovers(trailing));
  EXPECT_FALSE(decode_seed_handovers(Bytes(body.begin(), body.end() - 1)));
  // The name is the single byte ff, which is not UTF-8; the empty seed and zero epoch after it are
  // well formed.
  EXPECT_FALSE(decode_seed_handovers(hx("00000001" "00000001" "ff" "00000000" "0000000000000000")));
  EXPECT_FALSE(decode_seed_handovers(Bytes{0, 0}));
}

}  // namespace
}  // namespace kyt::pairing
