// Ed25519 keys, signatures and SHA-256 of lib_sign against published test
// vectors (RFC 8032 section 7.1, FIPS 180-2), and the PEM forms it accepts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lib_sign.h"

namespace {
std::string unhex(const char *h) {
  std::string out;
  for (size_t i = 0; h[i] && h[i + 1]; i += 2) out += (char)std::stoi(std::string(h + i, 2), nullptr, 16);
  return out;
}
const unsigned char *u(const std::string &s) { return (const unsigned char *)s.data(); }

// RFC 8032, 7.1, TEST 1 (the empty message) and TEST 2 (one byte 0x72).
const char *const SEED1 = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
const char *const PUB1 = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
const char *const SIG1 =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2465"
    "5141438e7a100b";
const char *const SEED2 = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";
const char *const PUB2 = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
const char *const SIG2 =
    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb0"
    "0d291612bb0c00";

// TEST 1's key as OpenSSL writes it.
const char *const PUB1_PEM =
    "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n-----END PUBLIC KEY-----\n";
}  // namespace

TEST(LibSign, Rfc8032Vectors) {
  struct {
    const char *seed, *pub, *msg, *sig;
  } const rows[] = {{SEED1, PUB1, "", SIG1}, {SEED2, PUB2, "72", SIG2}};
  for (const auto &r : rows) {
    SCOPED_TRACE(r.pub);
    unsigned char pub[SIGN_KEY_BYTES], secret[SIGN_SECRET_BYTES], sig[SIGN_SIG_BYTES];
    std::string seed = unhex(r.seed), msg = unhex(r.msg), want = unhex(r.sig);
    ASSERT_TRUE(sign_keypair(u(seed), pub, secret));
    EXPECT_EQ(std::string((char *)pub, sizeof pub), unhex(r.pub));
    ASSERT_TRUE(sign_detached(u(msg), msg.size(), secret, sig));
    EXPECT_EQ(std::string((char *)sig, sizeof sig), want);
    EXPECT_TRUE(sign_verify(u(msg), msg.size(), u(want), pub));
    // Any changed bit of message, signature or key is refused.
    std::string m2 = msg + "x", s2 = want, k2((char *)pub, sizeof pub);
    s2[10] ^= 1;
    k2[0] ^= 0x40;
    EXPECT_FALSE(sign_verify(u(m2), m2.size(), u(want), pub));
    EXPECT_FALSE(sign_verify(u(msg), msg.size(), u(s2), pub));
    EXPECT_FALSE(sign_verify(u(msg), msg.size(), u(want), u(k2)));
  }
}

TEST(LibSign, PublicPemForms) {
  unsigned char key[SIGN_KEY_BYTES];
  char err[200];
  std::string good = PUB1_PEM;
  ASSERT_TRUE(sign_parse_public_pem(good.data(), good.size(), key, err, sizeof err)) << err;
  EXPECT_EQ(std::string((char *)key, sizeof key), unhex(PUB1));
  char out[SIGN_PEM_TEXT];
  ASSERT_TRUE(sign_public_pem(key, out, sizeof out));
  EXPECT_EQ(std::string(out), good);

  std::string crlf = "-----BEGIN PUBLIC KEY-----\r\nMCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPa\r\n"
                     "piMlrwIaaPcHURo=\r\n-----END PUBLIC KEY-----\r\n";
  EXPECT_TRUE(sign_parse_public_pem(crlf.data(), crlf.size(), key, err, sizeof err)) << err;

  struct {
    const char *name;
    std::string text;
    const char *why;
  } const bad[] = {
      {"two blocks", good + good, "more than one PEM block"},
      {"no end", good.substr(0, 60), "PEM block not ended"},
      {"private kind", "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g\n"
                       "-----END PRIVATE KEY-----\n", "no PEM block of the right kind"},
      // X25519's identifier (1.3.101.110) in place of Ed25519's.
      {"x25519", "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VuAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n"
                 "-----END PUBLIC KEY-----\n", "not an Ed25519 public key"},
      {"31 key bytes", "-----BEGIN PUBLIC KEY-----\nMCkwBQYDK2VwAyAA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHUQ==\n"
                       "-----END PUBLIC KEY-----\n", "not an Ed25519 public key"},
      {"bad base64", "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA11qY*YKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n"
                     "-----END PUBLIC KEY-----\n", "bad base64 in PEM block"},
      {"empty", "", "no PEM block of the right kind"},
  };
  for (const auto &b : bad) {
    SCOPED_TRACE(b.name);
    err[0] = 0;
    EXPECT_FALSE(sign_parse_public_pem(b.text.data(), b.text.size(), key, err, sizeof err));
    EXPECT_STREQ(err, b.why);
  }
}

TEST(LibSign, PrivatePemRoundTrip) {
  std::string seed = unhex(SEED1);
  char pem[SIGN_PEM_TEXT], err[200];
  ASSERT_TRUE(sign_private_pem(u(seed), pem, sizeof pem));
  EXPECT_STREQ(pem, "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g\n"
                    "-----END PRIVATE KEY-----\n");
  unsigned char back[SIGN_KEY_BYTES];
  ASSERT_TRUE(sign_parse_private_pem(pem, strlen(pem), back, err, sizeof err)) << err;
  EXPECT_EQ(std::string((char *)back, sizeof back), seed);
  EXPECT_FALSE(sign_parse_private_pem(PUB1_PEM, strlen(PUB1_PEM), back, err, sizeof err));
}

TEST(LibSign, Sha256Vectors) {
  unsigned char out[SIGN_SHA256_BYTES];
  sign_sha256((const unsigned char *)"abc", 3, out);
  EXPECT_EQ(std::string((char *)out, sizeof out),
            unhex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  sign_sha256(nullptr, 0, out);
  EXPECT_EQ(std::string((char *)out, sizeof out),
            unhex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
  EXPECT_FALSE(sign_sha256_file("/nonexistent/file", out));
}
