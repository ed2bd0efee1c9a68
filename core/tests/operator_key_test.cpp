// The operator's key as PEM text: what OpenSSL writes for Ed25519 is read; other documents,
// algorithms and encodings are refused; points of small or mixed order are keys all the same
// and are left to the strict verifier.
#include <array>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sodium.h>

#include "brennic/sync.h"
#include "chain.h"

namespace brennic {
namespace {

using testkit::OperatorSigner;

// The DER of an Ed25519 SubjectPublicKeyInfo up to the 32 key bytes.
constexpr std::string_view kSpkiPrefix = "302a300506032b6570032100";
// The little-endian encoding of y = 1 with a clear sign bit, which is the neutral element of the
// curve. Its last byte is 0, and the case with seven unused bits in the key relies on that.
constexpr std::string_view kNeutral =
    "0100000000000000000000000000000000000000000000000000000000000000";
// A point of order 8.
constexpr std::string_view kOrderEight =
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa";

// A bad constant is reported without stopping the test. For an odd number of digits `decode_hex`
// is not called, and the zero-filled vector goes back to the caller.
std::vector<std::uint8_t> bytes_of(std::string_view hex) {
  std::vector<std::uint8_t> out(hex.size() / 2);
  EXPECT_TRUE(hex.size() % 2 == 0 && decode_hex(hex, out)) << hex;
  return out;
}

std::string base64_of(Bytes der) {
  // The length macro counts the terminating NUL that libsodium writes, so the string is cut at the
  // first NUL afterwards. For a 44-byte key document that is a buffer of 61 and a result of 60
  // characters, the last one padding.
  std::string out(sodium_base64_ENCODED_LEN(der.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), der.data(), der.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.find('\0'));
  return out;
}

// Builds the document from any label and bytes, matching or not, so that the tests can vary one
// part at a time. `width` must not be 0, or the loop would not advance. A body of 60 characters
// takes one line at the default width and four at width 16 (16, 16, 16, 12).
std::string pem_of(std::string_view label, Bytes der, std::string_view eol = "\n",
                   std::size_t width = 64) {
  const std::string body = base64_of(der);
  std::string text = "-----BEGIN " + std::string(label) + "-----" + std::string(eol);
  for (std::size_t i = 0; i < body.size(); i += width)
    text += body.substr(i, width) + std::string(eol);
  return text + "-----END " + std::string(label) + "-----" + std::string(eol);
}

// The lengths inside the prefix are fixed: 0x2a (42) for the sequence and 0x21 (33) for the bit
// string, which is one byte for the unused bits plus 32 key bytes. The result is consistent DER
// only for a 32-byte key, and the size is not checked here.
std::vector<std::uint8_t> spki_of(Bytes key) {
  std::vector<std::uint8_t> der = bytes_of(kSpkiPrefix);
  der.insert(der.end(), key.begin(), key.end());
  return der;
}

std::string key_pem(Bytes key, std::string_view eol = "\n", std::size_t width = 64) {
  return pem_of("PUBLIC KEY", spki_of(key), eol, width);
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The public half of `key` as OpenSSL writes it ("PUBLIC KEY", SubjectPublicKeyInfo).
std::string public_pem(EVP_PKEY* key) {
  const std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key) != 1) return {};
  char* data = nullptr;
  // `data` points into memory the BIO owns. The returned string copies it before `bio` is freed at
  // the end of the function.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return {data, static_cast<std::size_t>(size)};
}

// The array is returned by value because the parsed document it comes from is a temporary.
Json speccheck_cases() {
  std::ifstream in(std::string(BRENNIC_TEST_DATA) + "/ed25519-speccheck.json");
  return Json::parse(in)["cases"];
}

// The members are initialised in the order they are declared: `key_` reads `signer_`, and `pem_`
// and `body_` read `key_`, so they must not be reordered.
class OperatorKeyPem : public ::testing::Test {
 protected:
  // OpenSSL keeps its error queue per thread, across tests. Starting empty lets a later
  // `ERR_peek_error() == 0` show that nothing since then left an entry.
  void SetUp() override { ERR_clear_error(); }

  const OperatorSigner signer_{3};
  const std::vector<std::uint8_t> key_{signer_.key().bytes().begin(), signer_.key().bytes().end()};
  const std::string pem_ = key_pem(key_);
  const std::string body_ = base64_of(spki_of(key_));
};

TEST_F(OperatorKeyPem, ReadsWhatOpenSslWritesForEd25519) {
  const PkeyPtr from_raw(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key_.data(), key_.size()));
  ASSERT_TRUE(from_raw);
  const std::string written = public_pem(from_raw.get());
  // The hand-made documents of the other tests are the real form.
  EXPECT_EQ(written, pem_);
  EXPECT_EQ(parse_operator_key(written), signer_.key());

  // A fresh key on each run, whose expected bytes come from OpenSSL itself and not from the
  // helpers above.
  const PkeyPtr generated(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  ASSERT_TRUE(generated);
  std::array<std::uint8_t, 32> raw{};
  // Passed in as the capacity of the buffer and set by OpenSSL to the number of bytes written.
  std::size_t raw_size = raw.size();
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(generated.get(), raw.data(), &raw_size), 1);
  const auto key = parse_operator_key(public_pem(generated.get()));
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->bytes(), raw);
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(OperatorKeyPem, AcceptedLayouts) {
  const struct {
    std::string_view name;
    std::string text;
  } cases[] = {
      {"line feeds", pem_},
      {"CRLF", key_pem(key_, "\r\n")},
      {"no final line end", pem_.substr(0, pem_.size() - 1)},
      {"white space around", "\n\n  \t" + pem_ + "\r\n \n"},
      {"Unicode white space around", "\u00a0\u3000" + pem_ + "\u2028"},
      {"body in lines of 16", key_pem(key_, "\n", 16)},
      {"body in lines of 4, CRLF", key_pem(key_, "\r\n", 4)},
      {"blanks after the boundary lines",
       "-----BEGIN PUBLIC KEY-----  \n" + body_ + "\n-----END PUBLIC KEY-----\t\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_operator_key(c.text), signer_.key()) << c.name;
    EXPECT_EQ(ERR_peek_error(), 0u) << c.name;
  }
}

TEST_F(OperatorKeyPem, RefusesAnythingButOnePublicKeyDocument) {
  const std::string begin = "-----BEGIN PUBLIC KEY-----\n";
  const std::string end = "-----END PUBLIC KEY-----\n";
  // Most cases spoil one thing and keep the rest well formed; the wrong labels, for example, wrap
  // the correct key info. The body cut to 40 characters is still valid base64, but gives 30 bytes
  // where the DER announces 44. The NUL case states its length of 5, as the literal would
  // otherwise end at the NUL and add nothing.
  const struct {
    std::string_view name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"white space only", " \n\t\r\n"},
      {"no END line", begin + body_ + "\n"},
      {"no BEGIN line", body_ + "\n" + end},
      {"label RSA PUBLIC KEY", pem_of("RSA PUBLIC KEY", spki_of(key_))},
      {"label PRIVATE KEY", pem_of("PRIVATE KEY", spki_of(key_))},
      {"label in lower case", pem_of("public key", spki_of(key_))},
      {"END of another label", begin + body_ + "\n-----END PRIVATE KEY-----\n"},
      {"garbage base64", begin + "!!!!not*base64!!!!\n" + end},
      {"base64 cut short", begin + body_.substr(0, 40) + "\n" + end},
      {"no body", begin + end},
      {"text before BEGIN", "Operator key of cold:orv\n" + pem_},
      {"text after END", pem_ + "--\n"},
      {"two documents", pem_ + pem_},
      {"two documents, blank line between", pem_ + "\n" + pem_},
      {"a certificate after the key", pem_ + pem_of("CERTIFICATE", spki_of(key_))},
      {"header line", begin + "Comment: operator\n\n" + body_ + "\n" + end},
      {"NUL inside the body", begin + body_ + std::string("\0!!!!", 5) + "\n" + end},
      {"text after the BEGIN line", "-----BEGIN PUBLIC KEY----- x\n" + body_ + "\n" + end},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_operator_key(c.text), std::nullopt) << c.name;
    EXPECT_EQ(ERR_peek_error(), 0u) << c.name;
  }
}

TEST_F(OperatorKeyPem, RefusesOtherKeyInfo) {
  const std::string k = lower_hex(key_);
  // Where a case adds or drops bytes inside the structure, the enclosing lengths follow, so that
  // the named difference is what gets refused. NULL parameters (0500) add two bytes, turning 2a
  // into 2c and 05 into 07; a 31-byte key turns 2a into 29 and 21 into 20.
  const struct {
    std::string_view name;
    std::string der;
  } cases[] = {
      {"NULL parameters", "302c300706032b65700500032100" + k},
      {"31-byte key", "3029300506032b6570032000" + k.substr(0, 62)},
      {"33-byte key", "302b300506032b6570032200" + k + "00"},
      {"X25519 OID 1.3.101.110", "302a300506032b656e032100" + k},
      {"Ed448 OID 1.3.101.113", "302a300506032b6571032100" + k},
      {"a byte after the DER", std::string(kSpkiPrefix) + k + "00"},
      {"another element in the sequence", "302c300506032b6570032100" + k + "0500"},
      {"long-form length", "30812a300506032b6570032100" + k},
      {"long-form key length", "302b300506032b657003812100" + k},
      // Masking seven unused bits off the last byte (0) changes nothing but the encoding.
      {"unused bits in the key", "302a300506032b6570032107" + std::string(kNeutral)},
      {"key as OCTET STRING", "302a300506032b6570042100" + k},
      {"y = 2 is on no curve point", std::string(kSpkiPrefix) + "02" + std::string(62, '0')},
      {"empty SEQUENCE", "3000"},
  };
  for (const auto& c : cases) {
    // Label and base64 are correct here, which leaves the decoded bytes as the only ground for
    // refusal.
    EXPECT_EQ(parse_operator_key(pem_of("PUBLIC KEY", bytes_of(c.der))), std::nullopt) << c.name;
    EXPECT_EQ(ERR_peek_error(), 0u) << c.name;
  }
}

TEST_F(OperatorKeyPem, RefusesKeysOfOtherAlgorithms) {
  const struct {
    std::string_view name;
    PkeyPtr key;
  } cases[] = {
      {"RSA", PkeyPtr(EVP_RSA_gen(1024))},
      {"EC P-256", PkeyPtr(EVP_EC_gen("P-256"))},
      {"X25519", PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"))},
      {"Ed448", PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED448"))},
  };
  for (const auto& c : cases) {
    // A key that could not be made or written would give an empty text, which the reader refuses
    // as well. This check and the one on the BEGIN line keep such a failure from passing as a
    // refused algorithm.
    ASSERT_TRUE(c.key) << c.name;
    const std::string text = public_pem(c.key.get());
    ASSERT_TRUE(text.starts_with("-----BEGIN PUBLIC KEY-----\n")) << c.name;
    EXPECT_EQ(parse_operator_key(text), std::nullopt) << c.name;
    EXPECT_EQ(ERR_peek_error(), 0u) << c.name;
  }
}

// Stricter than decoding: libsodium's point check also refuses small- and mixed-order points.
// The key reader takes them, and the verifier decides per signature.
TEST_F(OperatorKeyPem, SmallAndMixedOrderPointsAreKeys) {
  const Json cases = speccheck_cases();
  // The checks below pick this entry by its position, so a reordered data file fails here first.
  ASSERT_EQ(cases[3]["a_order"], "mixed");
  const std::string mixed = cases[3]["pub_key_hex"];
  for (std::string_view hex : {kNeutral, kOrderEight, std::string_view(mixed)}) {
    const std::vector<std::uint8_t> bytes = bytes_of(hex);
    EXPECT_EQ(crypto_core_ed25519_is_valid_point(bytes.data()), 0) << hex;
    const auto key = parse_operator_key(key_pem(bytes));
    ASSERT_TRUE(key.has_value()) << hex;
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), key->bytes().begin())) << hex;
  }

  // A small-order key refuses every signature, also those that satisfy the equation: with the
  // neutral element as key and R, and S = 0, [S]B = R + [k]A holds for any message.
  const auto neutral = parse_operator_key(key_pem(bytes_of(kNeutral)));
  ASSERT_TRUE(neutral.has_value());
  // A signature is R followed by S, 32 bytes each, so the 64 zero digits are S = 0.
  const auto identity_signature = bytes_of(std::string(kNeutral) + std::string(64, '0'));
  EXPECT_FALSE(verify_signature_strict(identity_signature, as_bytes("any message"), *neutral));

  // Each key in the data must be readable, whatever its order. The verdict on the signature is
  // checked only for small-order keys and for case 3; the other entries pass either way.
  for (const Json& c : cases) {
    const auto key = parse_operator_key(key_pem(bytes_of(c["pub_key_hex"].get<std::string>())));
    ASSERT_TRUE(key.has_value()) << c["index"];
    const bool accepted =
        verify_signature_strict(bytes_of(c["signature_hex"].get<std::string>()),
                                bytes_of(c["message_hex"].get<std::string>()), *key);
    if (c["a_order"] == "small") {
      EXPECT_FALSE(accepted) << c["index"];
    }
    // The mixed-order key of case 3 signs validly.
    if (c["index"] == 3) {
      EXPECT_TRUE(accepted);
    }
  }
}

TEST_F(OperatorKeyPem, LeavesTheErrorsOfOthersAndNoneOfItsOwn) {
  // Plants an entry such as a caller's earlier OpenSSL call might leave. The queue is empty before
  // this, so the entry peeked at next is this one.
  ERR_raise(ERR_LIB_USER, 42);
  const unsigned long theirs = ERR_peek_error();
  ASSERT_NE(theirs, 0u);
  // The two refusals end at different stages, one at the base64 and one at the DER, and a
  // successful read follows, so that each path runs with the foreign entry in place.
  EXPECT_EQ(parse_operator_key("-----BEGIN PUBLIC KEY-----\n!!!!\n-----END PUBLIC KEY-----\n"),
            std::nullopt);
  EXPECT_EQ(parse_operator_key(pem_of("PUBLIC KEY", bytes_of("3000"))), std::nullopt);
  EXPECT_EQ(parse_operator_key(pem_), signer_.key());
  // `ERR_get_error` removes the oldest entry. The first call shows that the planted one survived,
  // which clearing the whole queue would break; the second shows that none of the three reads
  // added another.
  EXPECT_EQ(ERR_get_error(), theirs);
  EXPECT_EQ(ERR_get_error(), 0u);
}

}  // namespace
}  // namespace brennic
