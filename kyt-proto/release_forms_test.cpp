// The signed release documents, their bodies and their errors.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "kyt-proto/release_metadata.h"
#include "kyt-proto/update_set.h"

namespace kyt::proto {
namespace {

// Adjacent literals join into one JSON text. Its values must stay equal to those in release(),
// which the read tests compare it with.
constexpr const char* kRelease =
    R"({"version":3,"channel":"stable","expires_at_ms":1700000000000,"key_id":"k1",)"
    R"("artifact_sha256":"ab","brain_ipc_version":1,"broker_resource_abi":2,"product_version":"0.30.5"})";
// The text ends with the brace of the outer object, which a test below strips to append further
// fields.
constexpr const char* kSet =
    R"({"version":3,"channel":"stable","expires_at_ms":9,"key_id":"k1",)"
    R"("artifacts":{"x86_64-unknown-linux-gnu":{"artifact_sha256":"ab","brain_ipc_version":1,"broker_resource_abi":2}}})";

// The values follow the member order, which is also the order of the array form in the read tests.
ReleaseMetadata release() { return {3, "stable", 1700000000000, "k1", "ab", 1, 2, "0.30.5"}; }

// The map key must equal the platform spelled out in kSet, or the comparisons with the decoded
// text fail.
UpdateSetMetadata set() {
  UpdateSetMetadata s{3, "stable", 9, "k1", {}, {}, ""};
  s.artifacts[std::string(kPlatformTriple)] = {"ab", 1, 2, {}};
  return s;
}

// The error without its position, which must be there.
template <class T>
std::string error_of(std::string_view text) {
  // A text that is accepted by mistake yields "ok", which matches no expected error and so fails
  // its case.
  auto r = json::from_str<T>(text);
  if (r) return "ok";
  const std::string full = r.error().to_string();
  // The position is checked on the full text, because the returned message leaves it out; the
  // tables can then list errors without line and column.
  EXPECT_TRUE(std::regex_search(full, std::regex(" at line [0-9]+ column [0-9]+$"))) << full;
  return r.error().message;
}

template <class T>
T read_text(std::string_view text) {
  // A failed read is recorded and gives a default T, so the caller's comparison still runs without
  // dereferencing an error.
  auto r = json::from_str<T>(text);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().to_string());
  return r ? *r : T{};
}

TEST(ReleaseMetadataRead, FieldsDefaultsAndErrors) {
  EXPECT_EQ(read_text<ReleaseMetadata>(kRelease), release());
  EXPECT_EQ(read_text<ReleaseMetadata>(R"([3,"stable",1700000000000,"k1","ab",1,2,"0.30.5"])"), release());
  ReleaseMetadata no_product = release();
  no_product.product_version = "";
  // Fields in an array go by position, so only a trailing one can be left out; here that is
  // product_version, which falls back to an empty string.
  EXPECT_EQ(read_text<ReleaseMetadata>(R"([3,"stable",1700000000000,"k1","ab",1,2])"), no_product);
  std::string text = kRelease;
  // The 27 characters are the comma, the quoted name (17), the colon and the quoted "0.30.5" (8),
  // so the closing brace stays. The new fields are both unknown, as names are case-sensitive, and
  // the number in Product_version raises no type error.
  text.replace(text.find(R"(,"product_version")"), 27, R"(,"extra":[{"a":1},{"b":[]}],"Product_version":1)");
  EXPECT_EQ(read_text<ReleaseMetadata>(text), no_product);

  // Column 22 is the closing quote of the second "version": the brace is column 1, the first pair
  // ends at 12 and the second name spans 14 to 22.
  EXPECT_EQ(json::from_str<ReleaseMetadata>(R"({"version":3,"version":3})").error().to_string(),
            "duplicate field `version` at line 1 column 22");
  // Holds the required fields except version, so each case that uses it can supply, misspell or
  // repeat that one.
  const std::string body = R"("channel":"c","expires_at_ms":1,"key_id":"k","artifact_sha256":"a",)"
                           R"("brain_ipc_version":1,"broker_resource_abi":2)";
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"{\"version\":1," + body + ",\"product_version\":null}", "invalid type: null, expected a string"},
      {"{\"Version\":1," + body + "}", "missing field `version`"},
      {"{\"version\":1," + body + ",\"version\":1}", "duplicate field `version`"},
      {"{\"version\":-1," + body + "}", "invalid value: integer `-1`, expected u64"},
      {"{\"version\":\"1\"," + body + "}", R"(invalid type: string "1", expected u64)"},
      {R"({"version":1,"channel":"c","expires_at_ms":1,"key_id":"k","artifact_sha256":"a","brain_ipc_version":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"([3,"stable",1,"k1","ab",1])", "invalid length 6, expected struct ReleaseMetadata with 8 elements"},
      {R"([3,"stable",1,"k1","ab",1,2,"p",0])", "trailing characters"},
      {"5", "invalid type: integer `5`, expected struct ReleaseMetadata"},
      {std::string(kRelease) + " x", "trailing characters"},
      {"\xef\xbb\xbf" + std::string(kRelease), "expected value"},
      {kSet, "missing field `artifact_sha256`"},
      {std::string(R"({"x":)") + std::string(127, '[') + std::string(127, ']') + "}", "recursion limit exceeded"},
  };
  // In the last case, 127 arrays inside the outer object make 128 levels, which is refused
  // although the field holding them is unknown. 4294967296 is one more than a u32 can hold.
  for (const auto& c : cases) EXPECT_EQ(error_of<ReleaseMetadata>(c.text), c.error) << c.text;
  EXPECT_EQ(release().debug().find("product_version: \"0.30.5\" }") != std::string::npos, true);
}

TEST(UpdateSetMetadataRead, ArtifactsProvenanceAndErrors) {
  EXPECT_EQ(read_text<UpdateSetMetadata>(kSet), set());
  std::string with = kSet;
  // Without its last brace the text is open for more fields, and each appended piece brings the
  // brace back.
  with.pop_back();
  UpdateSetMetadata s = set();
  // A null provenance reads the same as an absent one, while an empty object or array gives a
  // provenance that is present with default values. The next two reads pin that difference.
  EXPECT_EQ(read_text<UpdateSetMetadata>(with + R"(,"provenance":null})"), s);
  s.provenance = UpdateSetProvenance{};
  EXPECT_EQ(read_text<UpdateSetMetadata>(with + R"(,"provenance":{}})"), s);
  EXPECT_EQ(read_text<UpdateSetMetadata>(R"([3,"stable",9,"k1",{"x86_64-unknown-linux-gnu":["ab",1,2]},[]])"), s);
  // The last number is the largest u64, so a reader that went through floating point would not
  // return it exactly.
  s.provenance = UpdateSetProvenance{"abc", true, "builder", 18446744073709551615u};
  s.product_version = "1.0";
  EXPECT_EQ(read_text<UpdateSetMetadata>(
                with + R"(,"provenance":["abc",true,"builder",18446744073709551615],"product_version":"1.0"})"),
            s);
  // A platform named twice keeps its later entry; an empty map is accepted.
  UpdateSetMetadata twice = set();
  // Each required value differs from the first entry's, so a mix of the two entries would show.
  // 4294967295 is the largest u32 and must still be accepted.
  twice.artifacts[std::string(kPlatformTriple)] = {"cd", 4294967295u, 0, "kyt.tar.gz"};
  EXPECT_EQ(read_text<UpdateSetMetadata>(
                R"({"version":3,"channel":"stable","expires_at_ms":9,"key_id":"k1","artifacts":{)"
                R"("x86_64-unknown-linux-gnu":{"artifact_sha256":"ab","brain_ipc_version":1,"broker_resource_abi":2},)"
                R"("x86_64-unknown-linux-gnu":{"artifact_sha256":"cd","brain_ipc_version":4294967295,)"
                R"("broker_resource_abi":0,"asset_name":"kyt.tar.gz"}}})"),
            twice);
  EXPECT_EQ(read_text<UpdateSetMetadata>(R"({"version":1,"channel":"c","expires_at_ms":1,"key_id":"k","artifacts":{}})")
                .artifacts.size(),
            0u);

  // Stops right after the name "p", so a case supplies the entry and then closes the map and the
  // document. Cases that add provenance or product_version close only the map before going on.
  const std::string head = R"({"version":1,"channel":"c","expires_at_ms":1,"key_id":"k","artifacts":{"p":)";
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {kRelease, "missing field `artifacts`"},
      {head + R"({"artifact_sha256":"a","brain_ipc_version":4294967296,"broker_resource_abi":1}}})",
       "invalid value: integer `4294967296`, expected u32"},
      {head + R"({"artifact_sha256":"a","brain_ipc_version":-1,"broker_resource_abi":1}}})",
       "invalid value: integer `-1`, expected u32"},
      {head + R"({"artifact_sha256":"a","brain_ipc_version":1.0,"broker_resource_abi":1}}})",
       "invalid type: floating point `1.0`, expected u32"},
      {head + R"({"artifact_sha256":"a","brain_ipc_version":1}}})", "missing field `broker_resource_abi`"},
      {head + R"(["a",1]}})", "invalid length 2, expected struct UpdateArtifactMetadata with 4 elements"},
      {head + R"(["a",1,2,"n",5]}})", "trailing characters"},
      {head + R"("a"}})", R"(invalid type: string "a", expected struct UpdateArtifactMetadata)"},
      {head + R"(["a",1,2]},"provenance":{"git_dirty":"yes"}})", R"(invalid type: string "yes", expected a boolean)"},
      {head + R"(["a",1,2]},"provenance":5})", "invalid type: integer `5`, expected struct UpdateSetProvenance"},
      {head + R"(["a",1,2]},"provenance":[null,null,null,null,1]})", "trailing characters"},
      {head + R"(["a",1,2]},"product_version":null})", "invalid type: null, expected a string"},
      {R"([1,"c",1,"k"])", "invalid length 4, expected struct UpdateSetMetadata with 7 elements"},
      {"[]", "invalid length 0, expected struct UpdateSetMetadata with 7 elements"},
      {"null", "invalid type: null, expected struct UpdateSetMetadata"},
  };
  // Errors inside an entry name the entry's own struct and element count, such as 4 for an
  // artifact against 7 for the set.
  for (const auto& c : cases) EXPECT_EQ(error_of<UpdateSetMetadata>(c.text), c.error) << c.text;
}

TEST(SignedEnvelopeRead, BothFormsKeepTheBodyText) {
  // The body holds a real line break, uneven spacing and an escape written out as characters. All
  // of them must survive the envelope, since the signature is made over this exact text.
  const std::string body = "{\"version\": 3,\n \"x\":\"\\u00e9\"}";
  const std::string envelope = json::to_string(SignedRelease{body, "00ff"});
  // The line break becomes \n and the backslash of the inner escape is doubled, so decoding the
  // envelope once gives back the escape and not the letter it stands for.
  EXPECT_EQ(envelope, R"({"metadata_json":"{\"version\": 3,\n \"x\":\"\\u00e9\"}","signature_hex":"00ff"})");
  EXPECT_EQ(SignedRelease::deserialize(envelope)->metadata_json, body);
  EXPECT_EQ(*SignedRelease::deserialize(R"(["b","s"])"), (SignedRelease{"b", "s"}));
  // In the object form the order of the names is free, unknown fields are skipped and blanks
  // around the document are allowed.
  EXPECT_EQ(*SignedUpdateSet::deserialize(R"( {"signature_hex":"s","x":[{}],"metadata_json":"b"} )"),
            (SignedUpdateSet{"b", "s"}));
  EXPECT_EQ(error_of<SignedRelease>(R"(["b"])"), "invalid length 1, expected struct SignedRelease with 2 elements");
  EXPECT_EQ(error_of<SignedUpdateSet>(R"(["b"])"), "invalid length 1, expected struct SignedUpdateSet with 2 elements");
  EXPECT_EQ(error_of<SignedRelease>(R"(["b","s","t"])"), "trailing characters");
  EXPECT_EQ(error_of<SignedRelease>(R"({"metadata_json":"b"})"), "missing field `signature_hex`");
  // The metadata must arrive as a string; an embedded object is refused, as its original spacing
  // would not be kept for the signature check.
  EXPECT_EQ(error_of<SignedRelease>(R"({"metadata_json":{},"signature_hex":"s"})"),
            "invalid type: map, expected a string");
  EXPECT_EQ(error_of<SignedUpdateSet>("true"), "invalid type: boolean `true`, expected struct SignedUpdateSet");
  EXPECT_EQ(error_of<SignedRelease>(R"("b")"), R"(invalid type: string "b", expected struct SignedRelease)");
}

}  // namespace
}  // namespace kyt::proto
