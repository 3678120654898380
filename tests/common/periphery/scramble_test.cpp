// The keyed scrambler against the C library's srand/rand (in this process
// and in a C program built with the same compiler), crypt(3) against
// OpenSSL, and the digit passwords.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "lib.h"
#include "test_shell.h"

namespace {

using test_shell::run;

const std::string kProbe = std::string(VELTO_BINARY_DIR) + "/bin/libprobe";

std::string write_temp(const std::string &tag, const std::string &data) {
  std::string path = "/tmp/vlscr_" + std::to_string(getpid()) + "_" + tag;
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) return "";
  fwrite(data.data(), 1, data.size(), f);
  fclose(f);
  return path;
}

std::string read_all(const std::string &path) {
  std::string s;
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return s;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  fclose(f);
  return s;
}

}  // namespace

TEST(Scrambler, PrivateStateGivesTheSrandRandSequence) {
  for (unsigned seed : {0u, 1u, 2u, 12345u, 99999u, 4294967295u}) {
    vlc::prng g;
    vlc::prng_seed(&g, seed);
    srand(seed);
    int bad = 0;
    for (int i = 0; i < 100000; i++)
      if (vlc::prng_next(&g) != rand() && bad++ < 5) ADD_FAILURE() << "seed " << seed << " value " << i;
    EXPECT_EQ(0, bad) << "seed " << seed;
  }
}

TEST(Scrambler, LeavesTheProgramsRandAlone) {
  srand(77);
  std::vector<int> want;
  for (int i = 0; i < 10; i++) want.push_back(rand());
  srand(77);
  std::vector<int> got;
  unsigned char data[100] = {0};
  for (int i = 0; i < 10; i++) {
    got.push_back(rand());
    lib_encrypt(data, sizeof data, "key");
  }
  EXPECT_EQ(want, got);
}

TEST(Scrambler, RoundTripAndKnownFirstBytes) {
  std::mt19937 rng(5);
  for (const char *key : {"", "k", "secret key", "\xff\xfe"}) {
    std::string plain;
    for (int i = 0; i < 5000; i++) plain += (char)(rng() & 0xFF);
    std::string s = plain;
    lib_encrypt((unsigned char *)&s[0], (int)s.size(), key);
    EXPECT_NE(plain, s) << key;
    lib_decrypt((unsigned char *)&s[0], (int)s.size(), key);
    EXPECT_EQ(plain, s) << key;
  }
  // Zero bytes scramble to minus the generated values.
  unsigned char z[4] = {0, 0, 0, 0};
  lib_encrypt(z, 4, "abc");
  srand((unsigned)lib_str_hash_old("abc", 100000));
  for (int i = 0; i < 4; i++) EXPECT_EQ((unsigned char)(0 - rand()), z[i]);
  lib_encrypt(nullptr, 4, "abc");
  lib_encrypt(z, 0, nullptr);
}

TEST(Scrambler, MatchesACProgramUsingSrandAndRand) {
  if (access(kProbe.c_str(), X_OK) != 0) GTEST_SKIP() << "libprobe not built: " << kProbe;
  const std::string cc = VELTO_C_COMPILER;
  const char *prog =
      "#include <stdio.h>\n#include <stdlib.h>\n"
      "int main(int argc, char **argv) {\n"
      "  int sign = argv[2][0] == '-' ? -1 : 1, c;\n"
      "  srand((unsigned)strtoul(argv[1], 0, 10));\n"
      "  while ((c = getchar()) != EOF) putchar((unsigned char)(c + sign * rand()));\n"
      "  return 0;\n}\n";
  std::string src = write_temp("prog.c", prog);
  std::string exe = "/tmp/vlscr_prog_" + std::to_string(getpid());
  if (run(cc + " -m32 -O2 -o " + exe + " " + src + " && echo ok") != "ok\n") {
    unlink(src.c_str());
    GTEST_SKIP() << "the C compiler " << cc << " cannot build a 32-bit program";
  }
  std::mt19937 rng(9);
  std::string data;
  for (int i = 0; i < 100000; i++) data += (char)(rng() & 0xFF);
  std::string in = write_temp("in", data);
  for (const char *key : {"", "velto", "a much longer key with blanks"}) {
    std::string seed = std::to_string(lib_str_hash_old(key, 100000));
    std::string q = std::string("'") + key + "'";
    run(exe + " " + seed + " - < " + in + " > " + in + ".c");
    run(kProbe + " scramble " + q + " < " + in + " > " + in + ".p");
    std::string c = read_all(in + ".c"), p = read_all(in + ".p");
    EXPECT_EQ(data.size(), p.size()) << key;
    EXPECT_TRUE(c == p) << "scrambled bytes differ for key '" << key << "'";
    run(exe + " " + seed + " + < " + in + ".p > " + in + ".u");
    EXPECT_TRUE(read_all(in + ".u") == data) << key;
    run(kProbe + " unscramble " + q + " < " + in + ".c > " + in + ".u");
    EXPECT_TRUE(read_all(in + ".u") == data) << key;
  }
  for (const char *ext : {"", ".c", ".p", ".u"}) unlink((in + ext).c_str());
  unlink(src.c_str());
  unlink(exe.c_str());
}

TEST(Secrets, CryptMatchesOpenSSLAndRefusesOldMethods) {
  char buf[200];
  ASSERT_GT(lib_crypt("password", "$6$saltsalt", buf, sizeof buf), 0);
  std::string mine = buf;
  ASSERT_GT(lib_crypt("password", "$5$saltsalt", buf, sizeof buf), 0);
  std::string mine5 = buf;
  std::string ossl = run("openssl passwd -6 -salt saltsalt password");
  if (ossl.empty()) {
    GTEST_SKIP() << "openssl is missing";
  }
  EXPECT_EQ(ossl, mine + "\n");
  EXPECT_EQ(run("openssl passwd -5 -salt saltsalt password"), mine5 + "\n");
  EXPECT_GT(lib_crypt("password", "$y$j9T$abcdefghijklmnopqrstu1", buf, sizeof buf), 0);
  for (const char *salt : {"ab", "$1$saltsalt", "_J9..salt", "$3$", "", "$md5$x", "$6"}) {
    strcpy(buf, "zz");
    EXPECT_EQ(-1, lib_crypt("password", salt, buf, sizeof buf)) << salt;
    EXPECT_STREQ("", buf) << salt;
  }
  char small[20];
  EXPECT_EQ(-1, lib_crypt("password", "$6$saltsalt", small, sizeof small));
}

TEST(Secrets, PasswordsAreEvenDigits) {
  char buf[32];
  EXPECT_EQ(31, lib_make_password(buf, sizeof buf, 31));
  EXPECT_EQ(31u, strspn(buf, "0123456789"));
  EXPECT_EQ(-1, lib_make_password(buf, sizeof buf, 32));
  EXPECT_STREQ("", buf);
  EXPECT_EQ(0, lib_make_password(buf, 1, 0));
  // 100,000 digits: a chi-square far beyond 50 (9 degrees of freedom) has a
  // chance below 1e-7 for an even source.
  std::vector<char> many(100001);
  ASSERT_EQ(100000, lib_make_password(many.data(), (int)many.size(), 100000));
  int count[10] = {0};
  for (int i = 0; i < 100000; i++) count[many[i] - '0']++;
  double chi = 0;
  for (int c : count) chi += (c - 10000.0) * (c - 10000.0) / 10000.0;
  EXPECT_LT(chi, 50.0);
}
