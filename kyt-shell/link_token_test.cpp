/*
 * Follows a link token through its life: minted, parked in a shell folder, found again from the
 * presented text, replaced, and used as the key for signed messages. The tests that need folders
 * build a PerchTree, and use write_text on link.token where the file must hold something that
 * mint_link_token would not produce.
 */
#include "kyt-shell/link_token.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "kyt-codec/hex.h"
#include "kyt-proto/sha256.h"
#include "kyt-runtime/shell_message.h"
#include "kyt-shell/shell_test_support.h"
#include "kyt-store/perch_tree.h"

namespace kyt::shell {
namespace {

using testing::PerchTree;
using testing::write_text;

TEST(LinkToken, MintedTokensAre32LowerHexAndFresh) {
  const std::string a = mint_link_token();
  const std::string b = mint_link_token();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  // With 128 random bits in each token, two equal ones by chance can be ruled out in practice.
  EXPECT_NE(a, b);
}

TEST(LinkToken, WrittenPrivateAndReadTrimmed) {
  PerchTree tree;
  tree.add_owner("own");
  const auto folder = tree.folder("own", tree.add_shell("own", "box"));
  ASSERT_TRUE(write_link_token(folder, "0123456789abcdef0123456789abcdef"));
  // The `struct` keyword is needed because stat is also the name of the function called next.
  struct stat st {};
  ASSERT_EQ(::stat((folder / "link.token").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions: 0600 is read and
  // write for the owner and nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(testing::read_text(folder / "link.token"), "0123456789abcdef0123456789abcdef");

  // Each case overwrites the same file. U+2028 is a line separator and counts as white space, so
  // nothing is left after trimming. In the last case 0xC3 opens a two-byte sequence that "("
  // cannot continue, which makes the whole text invalid.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"tok\n", "tok"},
      {"  tok \r\n", "tok"},
      {" \n\t", std::nullopt},
      {"", std::nullopt},
      // White space as Unicode defines it: no-break space, ideographic space, next line.
      {"\u00A0tok\u3000\u0085", "tok"},
      {"\u2028", std::nullopt},
      // Not text: no token, whatever the rest holds.
      {"tok\xFF", std::nullopt},
      {"\xC3(tok", std::nullopt}};
  for (const auto& [text, want] : cases) {
    write_text(folder / "link.token", text);
    EXPECT_EQ(read_link_token(folder), want) << text;
  }
  // A missing file must give the same answer as a blank one.
  std::filesystem::remove(folder / "link.token");
  EXPECT_EQ(read_link_token(folder), std::nullopt);
}

TEST(LinkToken, PresentedTokenFindsItsInstanceExactly) {
  PerchTree tree;
  tree.add_owner("alpha");
  tree.add_owner("beta");
  const std::string a0 = tree.add_shell("alpha", "box");
  // Both calls ask for "box", so the names that add_shell returns are used for the folders and the
  // expected results.
  const std::string a1 = tree.add_shell("alpha", "box");
  const std::string b0 = tree.add_shell("beta", "box");
  write_text(tree.folder("alpha", a0) / "link.token", "aaaa1111\n");  // a stored line end is trimmed
  write_text(tree.folder("alpha", a1) / "link.token", "");            // an empty token matches nothing
  write_text(tree.folder("beta", b0) / "link.token", "bbbb2222");

  // The last case presents an empty token while the second alpha shell holds an empty file; the
  // two must not be taken for a match.
  const std::pair<std::string_view, std::optional<ShellRef>> cases[] = {
      {"aaaa1111", ShellRef{"alpha", a0}},
      {"bbbb2222", ShellRef{"beta", b0}},
      {"AAAA1111", std::nullopt},   // not case-folded
      {"aaaa1111 ", std::nullopt},  // the presented token is not trimmed
      {"aaaa111", std::nullopt},    // a prefix is not the token
      {"cccc3333", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [presented, want] : cases) {
    EXPECT_EQ(authenticate_shell_link(tree.root(), presented), want) << presented;
  }

  // The same token in two shells: the first perch in listing order, then by
  // shell name, wins; checked against the same listing the search walks.
  write_text(tree.folder("alpha", a1) / "link.token", "bbbb2222");
  auto first = authenticate_shell_link(tree.root(), "bbbb2222");
  ASSERT_TRUE(first);
  const auto owners = store::list_perch_names(tree.root()).value();
  // The expected owner comes from the listing and not from a fixed name, so the check holds
  // whatever order the perches are listed in.
  EXPECT_EQ(first->first, owners.front());
}

TEST(LinkToken, BindMarksOnlineAndARelinkRetiresTheOldToken) {
  PerchTree tree;
  tree.add_owner("own");
  const std::string name = tree.add_shell("own", "box");
  const auto folder = tree.folder("own", name);
  const std::string old_token = mint_link_token();
  ASSERT_TRUE(write_link_token(folder, old_token));
  // A wrong token must also leave the record untouched, which the status check after it confirms.
  EXPECT_EQ(resolve_shell_for_api(tree.root(), "wrong"), std::nullopt);
  EXPECT_EQ(tree.status("own", name), "offline");
  EXPECT_EQ(resolve_shell_for_api(tree.root(), old_token), (ShellRef{"own", name}));
  EXPECT_EQ(tree.status("own", name), "online");

  // Overwriting the file is all that a relink needs here: the old text is then found in no folder.
  ASSERT_TRUE(write_link_token(folder, mint_link_token()));
  EXPECT_EQ(authenticate_shell_link(tree.root(), old_token), std::nullopt);

  // A record that no longer reads cannot be bound.
  write_text(folder / "info.json", "not json");
  // The second token was not kept when it was minted, so it is read back from the file.
  EXPECT_EQ(resolve_shell_for_api(tree.root(), *read_link_token(folder)), std::nullopt);
}

TEST(LinkToken, MessagesSignedUnderTheTokenKeyVerifyOnlyUnchanged) {
  // The key is the SHA-256 of the token text.
  EXPECT_EQ(proto::hex_encode(shell_message_key("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string token = mint_link_token();
  const auto key = shell_message_key(token);
  const std::string body = R"(<EVENT type="shell_close" from="own">bye</EVENT>)";
  const std::string signed_message = runtime::sign_shell_message(key, body);
  // The signature is 64 hex digits and one more byte stands between it and the body, which makes
  // the 65.
  ASSERT_EQ(signed_message.size(), 65 + body.size());
  const std::string sig = signed_message.substr(0, 64);
  EXPECT_EQ(sig, proto::hmac_sha256_hex(key, body));
  EXPECT_NE(sig, proto::hmac_sha256_hex(key, body + " "));                          // tampered body
  EXPECT_NE(sig, proto::hmac_sha256_hex(shell_message_key(mint_link_token()), body));  // another token
  // An HMAC with SHA-256 is 32 bytes long whatever the input, so an empty body still gives 64 hex
  // digits.
  EXPECT_EQ(proto::hmac_sha256_hex(key, "").size(), 64u);
}

// "abc" and "abcd" differ in length and are told apart before any byte is compared. Two empty
// texts count as equal, so refusing an empty token is the work of authenticate_shell_link and not
// of this comparison.
TEST(LinkToken, TokenComparisonIsExact) {
  EXPECT_TRUE(tokens_equal("abc", "abc"));
  EXPECT_FALSE(tokens_equal("abc", "abd"));
  EXPECT_FALSE(tokens_equal("abc", "abcd"));
  EXPECT_TRUE(tokens_equal("", ""));
}

}  // namespace
}  // namespace kyt::shell
