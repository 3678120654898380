// Encoders, decoders, e-mail, URL and host texts, content types, UTF-8 and
// mode texts: tables of cases, checks against Python's urllib.parse,
// email.utils, stat and binascii and its UTF-8 decoder, and random bytes
// into every function at the smallest sizes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "lib.h"
#include "test_shell.h"

namespace {

using test_shell::lines;
using test_shell::run;

// Compares the whole output, newline included, so a missing or failing interpreter gives false and
// the test is skipped, not failed. Each call starts a process.
bool have_python() { return run("python3 -c 'print(1)'") == "1\n"; }

// A macro and not a function because GTEST_SKIP returns from the function it stands in. It has to
// be used in the test body itself; inside a helper it would leave just the helper and the test
// would run on.
#define NEED_PYTHON() \
  if (!have_python()) GTEST_SKIP() << "python3 is missing"

// A writer of the common form: (dest, size, text).
using Writer = std::function<int(char *, int, const char *)>;

// Ties a function to the name under which the tables look it up and failures print it.
struct Named {
  const char *name;
  Writer fn;
};

// The lambdas hide the differing argument orders of the library calls, so one loop can drive them
// all. Functions that want a length get strlen of the text, and host_port is bound to the default
// host "mail" and port 25. An entry added here is also picked up by the random-bytes test, which
// expects the common rules: text ended inside the buffer, length as the answer, and a negative
// answer for a cut text.
const std::vector<Named> &writers() {
  static const std::vector<Named> w = {
      {"url_encode", [](char *d, int n, const char *t) { return lib_url_encode(d, n, t); }},
      {"web_encode", [](char *d, int n, const char *t) { return lib_web_encode(d, t, n); }},
      {"mailto_encode", [](char *d, int n, const char *t) { return lib_mailto_encode(d, n, t); }},
      {"quote_slash", [](char *d, int n, const char *t) { return lib_quote_slash(t, d, n); }},
      {"fts_encode", [](char *d, int n, const char *t) { return lib_fts_encode(d, t, n); }},
      {"fts_decode", [](char *d, int n, const char *t) { return lib_fts_decode(d, t, n); }},
      {"nntp_escape", [](char *d, int n, const char *t) { return lib_nntp_escape(t, d, n); }},
      {"url_decode", [](char *d, int n, const char *t) { return lib_url_decode(d, n, t); }},
      {"unescape", [](char *d, int n, const char *t) { return lib_unescape(t, d, n); }},
      {"cr_encode", [](char *d, int n, const char *t) { return lib_cr_encode(t, d, n); }},
      {"cr_decode", [](char *d, int n, const char *t) { return lib_cr_decode(t, d, n); }},
      {"bar_encode", [](char *d, int n, const char *t) { return lib_bar_encode(t, d, n); }},
      {"bar_decode", [](char *d, int n, const char *t) { return lib_bar_decode(t, d, n); }},
      {"lf_crlf", [](char *d, int n, const char *t) { return cvt_lf_crlf(t, (int)strlen(t), d, n); }},
      {"url_enable", [](char *d, int n, const char *t) { return lib_url_enable(t, d, n); }},
      {"raw_email", [](char *d, int n, const char *t) { return rfc_raw_email(t, d, n); }},
      {"fix_email", [](char *d, int n, const char *t) { return lib_fix_email(t, d, n); }},
      {"strip_angle", [](char *d, int n, const char *t) { return lib_strip_angle(t, d, n); }},
      {"host_port", [](char *d, int n, const char *t) { return lib_get_host_port(d, n, "mail", 25, t); }},
      {"bin_to_hex",
       [](char *d, int n, const char *t) { return lib_bin_to_hex((const unsigned char *)t, (int)strlen(t), d, n); }},
  };
  return w;
}

// The reference stays valid after the return because both the table and the fallback are static.
// An unknown name is reported as a test failure and yields an empty function; calling that throws
// std::bad_function_call, so a misspelt name in a table cannot pass unnoticed.
const Writer &writer(const std::string &name) {
  for (const auto &w : writers())
    if (name == w.name) return w.fn;
  static const Writer none;
  ADD_FAILURE() << "no writer " << name;
  return none;
}

// The buffer has exactly the size told to the writer and is filled with a non-zero byte, so a
// terminator found there was put there by the writer. The result is read as a C string, which
// means the writer must end its text within size, also when it answers -1.
std::string call(const std::string &fn, const std::string &text, int size, int *answer = nullptr) {
  std::vector<char> buf((size_t)size, '\x55');
  int r = writer(fn)(buf.data(), size, text.c_str());
  if (answer) *answer = r;
  return std::string(buf.data());
}

// One row of a table: the text goes in through c_str, so an embedded NUL would end it early. A row
// with answer -2 expects success; a cut text states -1 and the part that still fitted.
struct Case {
  const char *fn;
  std::string text;
  std::string want;
  int size;    // 0: a large buffer
  int answer;  // -2: the length of want
};

// One "<" and 600 letters make 601 bytes in, and 4 + 600 = 604 bytes out once the bracket has
// become an entity.
std::string text601() { return "<" + std::string(600, 'a'); }

}  // namespace

TEST(TextEncoders, TableOfCases) {
  // Sizes include the terminator. "<<" needs 4 + 4 + 1 = 9 bytes and fits in 9; a third "<" at
  // size 10 has one byte left and is dropped whole. For web_encode, 22 bytes give two letters, 21
  // give one and 20 give none. The 1001-letter rows stop at 1000 letters even in the large buffer.
  // The literal "\xe9" "AJA" is split because a hex escape would otherwise swallow the following
  // A.
  const std::vector<Case> cases = {
      {"url_encode", "a b+c<d>&\"e'", "a+b&#43;c&lt;d&gt;&amp;&#34;e'", 0, -2},
      // A text past 600 characters is encoded like any other.
      {"url_encode", text601(), "&lt;" + std::string(600, 'a'), 0, -2},
      {"url_encode", std::string(1001, 'x'), std::string(1000, 'x'), 0, -1},
      {"url_encode", "<<<", "&lt;&lt;", 10, -1},  // cut between whole entities
      {"url_encode", "<<", "&lt;&lt;", 9, 8},
      {"web_encode", "\xe9", "&#233;", 0, -2},
      {"web_encode", "<>&+\"' ~\x7f\xff", "&lt;&gt;&amp;&#43;&#34;&#39; ~&#127;&#255;", 0, -2},
      {"web_encode", "abc", "ab", 22, -1},  // stops below 20 characters of room
      {"web_encode", "abc", "a", 21, -1},
      {"web_encode", "abc", "", 20, -1},
      {"web_encode", "", "", 1, 0},
      {"mailto_encode", "a b\"c<+", "a bc&lt;&#43;", 0, -2},
      {"quote_slash", "say \"hi\"", "say \\\"hi\\\"", 0, -2},
      {"quote_slash", "\"\"", "\\\"", 4, -1},
      {"fts_encode", "a b c", "a+b+c", 0, -2},
      {"fts_decode", "a+b+c", "a b c", 0, -2},
      {"nntp_escape", "a b\tc\nd\re", "a+b+c+d+e", 0, -2},
      {"url_decode", "a+b&lt;&gt;&amp;c", "a b<>&c", 0, -2},
      {"url_decode", "&#43;&#34;&#39;&#233;&#x41;&#X4a;&#065;", "+\"'\xe9" "AJA", 0, -2},
      {"url_decode", "&#0;&#256;&#65&#;&#x;&#xZZ;&quot;&", "&#0;&#256;&#65&#;&#x;&#xZZ;&quot;&", 0, -2},
      {"url_decode", "&#99999999999;", "&#99999999999;", 0, -2},
      {"url_decode", std::string(1000, 'y') + "z", std::string(1000, 'y'), 0, -1},
      {"unescape", "a+b\\+c\\\\d\\", "a b+c\\d", 0, -2},
      {"cr_encode", "a\r\nb\\c", "a\\nb\\\\c", 0, -2},
      {"cr_decode", "a\\nb\\\\c\\x\\", "a\r\nb\\c\\x\\", 0, -2},
      {"cr_encode", "\n\n", "\\n", 4, -1},
      {"bar_encode", "a|b\r\n\\", "a\\bb\\n\\\\", 0, -2},
      {"bar_decode", "a\\bb\\n\\q\\\\\\", "a|b\r\n\\", 0, -2},
      {"lf_crlf", "a\nb\r\nc\n", "a\r\nb\r\nc\r\n", 0, -2},
      {"lf_crlf", "\n\n", "\r\n", 4, -1},
  };
  for (const auto &c : cases) {
    int r = 0;
    // Size 0 in a row selects 8192 bytes, well above what the longest row needs, so any cut there
    // comes from the function's own limit and not from the buffer.
    std::string got = call(c.fn, c.text, c.size ? c.size : 8192, &r);
    EXPECT_EQ(c.want, got) << c.fn << " of " << c.text.substr(0, 40) << " size " << c.size;
    EXPECT_EQ(c.answer == -2 ? (int)c.want.size() : c.answer, r) << c.fn << " of " << c.text.substr(0, 40);
  }
}

TEST(TextEncoders, DecodingUndoesEncoding) {
  // A fixed seed makes the run repeatable, so a failing text comes back on the next run.
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; i++) {
    std::string t;
    int n = (int)(rng() % 60);
    // Adding 1 to a value of 0 to 254 gives 1 to 255: every byte except NUL, which would end the C
    // string early and make the comparison meaningless.
    for (int k = 0; k < n; k++) t += (char)(1 + rng() % 255);
    char enc[8192], dec[8192], back[8192];
    ASSERT_GE(lib_url_encode(enc, t.c_str()), 0);
    ASSERT_GE(lib_url_decode(dec, enc), 0);
    EXPECT_EQ(t, dec);
    ASSERT_GE(lib_web_encode(enc, t.c_str()), 0);
    // A blank stays a blank in web text, and "+" becomes "&#43;": the form
    // decoder would read the blank back as-is but not a "+", so compare
    // texts without "+".
    if (t.find('+') == std::string::npos) {
      ASSERT_GE(lib_url_decode(dec, enc), 0);
      EXPECT_EQ(t, dec);
    }
    using Esc = int (*)(const char *, char *, int);
    // Both pairs share one signature, so the same round trip serves the two escape forms. The
    // first member encodes, the second decodes.
    const std::pair<Esc, Esc> pairs[] = {{lib_cr_encode, lib_cr_decode}, {lib_bar_encode, lib_bar_decode}};
    for (auto pair : pairs) {
      // Line ends are taken out because these forms do not keep them apart: LF and CR LF both
      // encode to \n, which cr_decode writes as CR LF. A lone LF would thus come back as two
      // bytes.
      std::string nocr;
      for (char c : t)
        if (c != '\r' && c != '\n') nocr += c;
      ASSERT_GE(pair.first(nocr.c_str(), enc, sizeof enc), 0);
      ASSERT_GE(pair.second(enc, back, sizeof back), 0);
      EXPECT_EQ(nocr, back);
    }
  }
}

TEST(TextEncoders, InPlaceAndDigits) {
  // A CR is dropped before an LF and at the very end of the text, and kept elsewhere. In
  // "b\r\r\nc" just the second CR goes, leaving "b\r\nc"; in "\r\r" the last one goes and the
  // first stays.
  struct {
    std::string in;
    std::string want;
  } crlf[] = {{"a\r\nb\r\r\nc\r", "a\nb\r\nc"}, {"\r", ""}, {"abc", "abc"}, {"\r\r", "\r"}};
  for (auto &c : crlf) {
    // The conversion works in place, so it gets a copy and the row keeps its input for the
    // message.
    std::string b = c.in;
    int n = cvt_crlf_lf(&b[0], (int)b.size());
    // The answer is the new length. The string still has its old size with leftover bytes behind
    // the result, so it is cut to n before comparing.
    EXPECT_EQ(c.want, b.substr(0, (size_t)n)) << c.in;
  }
  // Arrays and not pointers to literals, because these helpers change the text they are given and
  // return it.
  char s[] = "<b>x</b>";
  EXPECT_STREQ("{b}x{/b}", lib_clean_angle(s));
  char c1[] = "hello world";
  EXPECT_STREQ("Hello world", lib_capitalize(c1));
  char c2[] = "hello_big world";
  // An underscore becomes a blank, and the letter after it counts as the start of a word.
  EXPECT_STREQ("Hello Big World", lib_capitalize_all(c2));
  const char *digits = "0123456789abcdefABCDEF";
  // The first sixteen characters have their index as value; the capitals start at index 16 and
  // repeat 10 to 15, so "A" gives 16 - 6 = 10.
  for (int i = 0; digits[i]; i++) EXPECT_EQ(i < 16 ? i : i - 6, lib_hex_digit(digits[i]));
  // A character that is no hex digit gives 0, just like "0", so the answer alone does not tell a
  // caller whether the digit was valid.
  EXPECT_EQ(0, lib_hex_digit('g'));
  EXPECT_EQ(0, lib_hex_digit(0));
  for (int v = 0; v < 16; v++) EXPECT_EQ("0123456789ABCDEF"[v], lib_make_hex_digit(v));
  EXPECT_EQ('0', lib_make_hex_digit(16));
  EXPECT_EQ('0', lib_make_hex_digit(-1));
  unsigned char bin[4];
  // Starts at a value no count can have, so the check for 4 below proves that the count is written
  // even when the answer is -1.
  int n = -5;
  // Ten digits make five bytes but there is room for four: the answer is -1, while the count says
  // how many bytes were stored.
  EXPECT_EQ(-1, lib_hex_to_bin("0102030405", bin, 4, &n));
  EXPECT_EQ(4, n);
  EXPECT_EQ(3, lib_hex_to_bin("aBcD0fF", bin, 4, &n));  // the last single digit is ignored
  EXPECT_EQ(0xab, bin[0]);
  EXPECT_EQ(0x0f, bin[2]);
  char hex[64];
  const unsigned char b[] = {0, 0x7f, 0xff};
  EXPECT_EQ(6, lib_bin_to_hex(b, 3, hex, 25));  // needs 20 characters of room before each byte
  EXPECT_STREQ("007fff", hex);
  // The room before the three bytes is 25, 23 and 21 at size 25, and all are written. At size 24
  // it is 24, 22 and 20, so the third is refused: the answer is -1 and the first two bytes stay as
  // whole digit pairs.
  EXPECT_EQ(-1, lib_bin_to_hex(b, 3, hex, 24));
  EXPECT_STREQ("007f", hex);
}

TEST(TextEncoders, HexMatchesBinascii) {
  NEED_PYTHON();
  std::mt19937 rng(11);
  std::string bytes;
  for (int i = 0; i < 3000; i++) bytes += (char)(rng() & 0xFF);
  // The bytes include NUL and quotes, which no command line could carry, so Python reads them from
  // a file.
  char path[] = "/tmp/vlhex_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ((ssize_t)bytes.size(), write(fd, bytes.data(), bytes.size()));
  close(fd);
  // Two lines come back: the small-letter form checks the encoder, the capital form is fed to the
  // decoder, so both cases of the digits are covered.
  std::vector<std::string> py = lines(run(std::string("python3 -c 'import binascii,sys; "
                                                      "d=binascii.hexlify(open(sys.argv[1],\"rb\").read()).decode(); "
                                                      "print(d); print(d.upper())' ") +
                                          path));
  unlink(path);
  ASSERT_EQ(2u, py.size());
  // The encoder wants spare room before each byte. With 21 extra bytes the last one still finds
  // 6021 - 5998 = 23, enough for it to be written.
  std::vector<char> hex(bytes.size() * 2 + 21);
  ASSERT_EQ((int)bytes.size() * 2,
            lib_bin_to_hex((const unsigned char *)bytes.data(), (int)bytes.size(), hex.data(), (int)hex.size()));
  EXPECT_EQ(py[0], hex.data());
  // Exactly as many bytes as the digits describe: binary output has no terminator, so a full
  // buffer must still count as success.
  std::vector<unsigned char> back(bytes.size());
  int n = 0;
  EXPECT_EQ((int)bytes.size(), lib_hex_to_bin(py[1].c_str(), back.data(), (int)back.size(), &n));
  // Built from pointer and length, since the random bytes contain NUL and a C string comparison
  // would stop at the first one.
  EXPECT_EQ(bytes, std::string((const char *)back.data(), back.size()));
}

// ---- e-mail ------------------------------------------------------------------

TEST(EmailTexts, RawAddressCases) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"John <j@x.org>", "j@x.org"},
      {"\"Doe, John\" <john@x.org>", "john@x.org"},
      {"\"a@b\" <c@d.e>", "c@d.e"},
      {"\"john doe\"@x.org", "\"john doe\"@x.org"},
      {"a\\ b@x.org", "a\\ b@x.org"},
      {"x(a)b@x.org", "b@x.org"},
      {"j@[192.168.0.1]>", "j@[192.168.0.1]"},
      {"j@[192.168.0.1", "j@"},
      {"j@#1234x", "j@#1234"},
      {"@x.org", "@x.org"},
      {"\"@x", "@x"},  // the quote is the text's first byte: nothing before it
      {"\\@x", "@x"},  // an unescaped backslash ends the local part
      {"<a@B-c.D>trailing", "a@B-c.D"},
      {"tab\tm@x.y", "m@x.y"},
      {"no address here", ""},
      {"", ""},
  };
  for (const auto &c : cases) {
    char buf[256];
    int r = rfc_raw_email(c.first.c_str(), buf, sizeof buf);
    EXPECT_EQ(c.second, buf) << c.first;
    EXPECT_EQ((int)c.second.size(), r) << c.first;
  }
  // The address has 15 characters and needs 16 bytes. A shortened address could be a different
  // valid one, so nothing is stored.
  char small[8];
  EXPECT_EQ(-1, rfc_raw_email("abc@example.org", small, sizeof small));  // not cut: left empty
  EXPECT_STREQ("", small);
}

TEST(EmailTexts, OtherAddressHelpers) {
  char local[LIB_EMAIL_PART + 1], domain[LIB_EMAIL_PART + 1];
  // The domain is turned to small letters and the local part keeps its case.
  EXPECT_EQ(1, lib_split_email("<User@Ex.AMPLE.com>", local, domain));
  EXPECT_STREQ("User", local);
  EXPECT_STREQ("ex.ample.com", domain);
  // With several "@" the last one divides, so the earlier ones stay in the local part.
  EXPECT_EQ(1, lib_split_email("a@b@c", local, domain));
  EXPECT_STREQ("a@b", local);
  EXPECT_EQ(0, lib_split_email("nobody", local, domain));
  EXPECT_STREQ("", local);
  // Unlike the raw address, parts that are too long are cut to 200 characters each and the split
  // still counts as successful.
  std::string longpart = std::string(300, 'l') + "@" + std::string(300, 'd');
  EXPECT_EQ(1, lib_split_email(longpart.c_str(), local, domain));
  EXPECT_EQ(200u, strlen(local));
  EXPECT_EQ(200u, strlen(domain));

  // The comparison ignores case and brackets. A text without "@", as in the next check, is taken
  // as a domain itself.
  EXPECT_EQ(1, lib_same_domain("a@X.org", "<b@x.ORG>"));
  EXPECT_EQ(1, lib_same_domain("a@x.org", "X.org"));
  EXPECT_EQ(0, lib_same_domain("a@y.org", "a@x.org"));

  // The answer is the number of words read. The last word is the address and those before it form
  // the name, with quotes dropped. Reading stops at ten words, so the row of twelve numbers gives
  // "10" as address and 1 to 9 as name.
  struct {
    const char *text, *addr, *name;
    int answer;
  } names[] = {
      {"John Smith <js@x.org>", "js@x.org", "John Smith", 3},
      {"\"Doe, Jane\" <jd@x.org>", "jd@x.org", "Doe, Jane", 3},
      {"solo@x.org", "solo@x.org", "", 1},
      {"1 2 3 4 5 6 7 8 9 10 11 12", "10", "1 2 3 4 5 6 7 8 9", 10},
      {"  ", "", "", 0},
  };
  for (auto &c : names) {
    char a[100], n[100];
    EXPECT_EQ(c.answer, lib_split_email_name(c.text, a, n, sizeof a)) << c.text;
    EXPECT_STREQ(c.addr, a) << c.text;
    EXPECT_STREQ(c.name, n) << c.text;
  }

  // The result is in small letters and is the first address found. A text without an address is
  // not emptied but comes back whole in small letters, and "<>" stays as it is.
  struct {
    const char *text, *want;
  } fix[] = {{"Foo <Foo@Bar.COM>", "foo@bar.com"}, {"\"A@B.c\"", "a@b.c"}, {"<>", "<>"},
             {"Nobody Here", "nobody here"},   {"x\ty@z.Q other@z", "y@z.q"}};
  for (auto &c : fix) {
    char buf[100];
    lib_fix_email(c.text, buf, sizeof buf);
    EXPECT_STREQ(c.want, buf) << c.text;
  }

  char buf[300];
  EXPECT_EQ(3, lib_strip_angle("<a@b>x", buf, sizeof buf));
  EXPECT_STREQ("a@b", buf);
  // The answer stops at 200 although the buffer holds 300, so this limit belongs to the function
  // and not to the caller's size.
  EXPECT_EQ(200, lib_strip_angle(std::string(300, 'q').c_str(), buf, sizeof buf));

  // Blanks and hyphens are removed, then one leading plus and at least one digit are required. The
  // text is changed even when the answer is 0: "- -" ends up empty.
  struct {
    const char *in, *out;
    int ok;
  } sms[] = {{"+49 171-123 456", "+49171123456", 1}, {"0171 1234", "01711234", 1}, {"12a", "12a", 0},
             {"+", "+", 0},                        {"", "", 0},                   {"- -", "", 0},
             {"++1", "++1", 0}};
  for (auto &c : sms) {
    std::string t = c.in;
    // The number is cleaned in place, hence the copy. For an empty std::string the address of
    // element 0 is still valid and points at the terminator.
    EXPECT_EQ(c.ok, lib_good_sms(&t[0])) << c.in;
    EXPECT_STREQ(c.out, t.c_str()) << c.in;
  }
}

TEST(EmailTexts, RawAddressMatchesParseaddr) {
  NEED_PYTHON();
  const char *addrs[] = {"John Doe <john.doe@example.com>",
                         "jane@example.org",
                         "\"Smith, Bob\" <bob.smith@mail.example.net>",
                         "<postmaster@example.com>",
                         "Mary-Ann O'Neil <mary_ann+tag@sub.example.co.uk>",
                         "root@localhost",
                         "Team <team-42@lists.example.io>",
                         "x@[10.0.0.1]"};
  for (const char *a : addrs) {
    // Passed through a file: the shell quoting cannot carry every address.
    char path[] = "/tmp/vladdr_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ((ssize_t)strlen(a), write(fd, a, strlen(a)));
    close(fd);
    // The address is printed before the name. A bare address has no name and prints an empty
    // second line, which has to survive the splitting for the count of two to hold.
    std::vector<std::string> want = lines(run(std::string("python3 -c 'import email.utils,sys; "
                                                          "n,a=email.utils.parseaddr(open(sys.argv[1]).read()); "
                                                          "print(a); print(n)' ") +
                                              path));
    unlink(path);
    ASSERT_EQ(2u, want.size()) << a;
    char raw[256], addr[256], name[256];
    // Two separate routes, the scan around the "@" and the split into words, have to arrive at the
    // same address.
    rfc_raw_email(a, raw, sizeof raw);
    EXPECT_EQ(want[0], raw) << a;
    lib_split_email_name(a, addr, name, sizeof addr);
    EXPECT_EQ(want[0], addr) << a;
    // parseaddr drops the quotes and keeps the comma; so does the word split.
    EXPECT_EQ(want[1], name) << a;
  }
}

namespace {

// Gives the path of a new file with exactly these bytes, CR LF included, or an empty string when
// creating or writing fails. The caller removes the file.
std::string temp_with(const std::string &text) {
  char path[] = "/tmp/vlhdr_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "";
  if (write(fd, text.data(), text.size()) != (ssize_t)text.size()) return "";
  close(fd);
  return path;
}

// Flattens the linked list to "name=value" strings in list order, so a whole header block can be
// compared at once. The texts are copied before the list is freed, and a null list gives an empty
// vector.
std::vector<std::string> header_list(const std::string &path) {
  std::vector<std::string> v;
  pair_list *l = lib_email_getheaders(path.c_str());
  for (pair_list *p = l; p; p = p->next) v.push_back(std::string(p->name) + "=" + p->value);
  pair_free(&l);
  return v;
}

}  // namespace

TEST(EmailTexts, HeaderBlocks) {
  // Folded lines are joined to the value before them with one blank, whatever white space they
  // began with. A header may have an empty value, a line without a colon or with a blank in its
  // name is passed over without ending the block, and the empty line ends it, so "Body:" is not
  // listed.
  std::string p = temp_with(
      "From: a@b.c\r\nSubject:  hello\r\n\tworld\r\n  again\r\nX-Empty:\r\nnot a header line\r\n"
      "Odd Name: skipped\r\nTo:x@y\r\n\r\nBody: not a header\r\n");
  EXPECT_EQ((std::vector<std::string>{"From=a@b.c", "Subject=hello world again", "X-Empty=", "To=x@y"}),
            header_list(p));
  EXPECT_EQ(1, lib_email_hasheader(p.c_str()));
  unlink(p.c_str());

  // The first line decides. The mailbox line "From a@b ... 00:00:00" does contain colons, but a
  // blank comes before the first of them, so it is no header name. A line without a newline at the
  // end still counts.
  struct {
    const char *text;
    int has;
  } first[] = {{"Received: x\n", 1}, {"From a@b Mon Jan  1 00:00:00 2024\n", 0}, {"", 0}, {"nocolon\n", 0},
               {"A:b", 1}};
  for (auto &c : first) {
    std::string q = temp_with(c.text);
    EXPECT_EQ(c.has, lib_email_hasheader(q.c_str())) << c.text;
    unlink(q.c_str());
  }

  // Only the first 64 KiB are read: 40-byte lines give 1638 whole lines;
  // the line cut by the limit is dropped.
  std::string big;
  char line[64];
  for (int i = 0; i < 3000; i++) {
    // The parts add up to 3 + 5 + 2 + 29 + 1 = 40 bytes, and 3000 such lines make 120000, well
    // past the limit.
    snprintf(line, sizeof line, "X-H%05d: %029d\n", i, i);
    ASSERT_EQ(40u, strlen(line));
    big += line;
  }
  std::string b = temp_with(big);
  std::vector<std::string> h = header_list(b);
  // 1638 lines fill 65520 bytes, which leaves 16 bytes of the next line: a name, a colon and six
  // digits. That piece looks like a proper header with a short value, so the count would be 1639
  // if it were not dropped.
  EXPECT_EQ(65536u / 40, h.size());
  unlink(b.c_str());

  // A FIFO or a missing file is no message: no read that could stall.
  std::string fifo = "/tmp/vlhdr_fifo_" + std::to_string(getpid());
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  EXPECT_EQ(nullptr, lib_email_getheaders(fifo.c_str()));
  EXPECT_EQ(0, lib_email_hasheader(fifo.c_str()));
  unlink(fifo.c_str());
  EXPECT_EQ(nullptr, lib_email_getheaders("/nonexistent/x"));
}

TEST(EmailTexts, PartsOfSubjects) {
  // The last group in matching brackets counts, and the text from it on is dropped from the name.
  // It is accepted if the part is at least 1 and at most the total, and the total is at most 1000.
  // Otherwise the subject is kept whole, the numbers are 1 of 1 and the file is "file.dat". That
  // name also stands in when a valid group follows a text without a dotted word, as in "x [3/3]".
  struct {
    const char *subject, *name, *file;
    int part, total, found;
  } cases[] = {
      {"Re: holiday photos.zip (2/5)", "Re: holiday photos.zip", "photos.zip", 2, 5, 1},
      {"x [3/3]", "x", "file.dat", 3, 3, 1},
      {"\"report.v2.pdf\" ( 1 / 2 )", "\"report.v2.pdf\"", "report.v2.pdf", 1, 2, 1},
      {"a.rar (1/2) b.rar [2/2] tail", "a.rar (1/2) b.rar", "b.rar", 2, 2, 1},
      {"a.b (0/3)", "a.b (0/3)", "file.dat", 1, 1, 0},
      {"a.b (4/3)", "a.b (4/3)", "file.dat", 1, 1, 0},
      {"a.b (1/1001)", "a.b (1/1001)", "file.dat", 1, 1, 0},
      {"a.b (1000/1000)", "a.b", "a.b", 1000, 1000, 1},
      {"a.b (1/2]", "a.b (1/2]", "file.dat", 1, 1, 0},
      {"a.b (99999999999/1)", "a.b (99999999999/1)", "file.dat", 1, 1, 0},
      {"plain subject", "plain subject", "file.dat", 1, 1, 0},
      {"", "", "file.dat", 1, 1, 0},
  };
  for (auto &c : cases) {
    char name[100], file[100];
    // Zero is no valid result, so the rows that expect 1 and 1 prove that the defaults are stored
    // even when nothing is found.
    int part = 0, total = 0;
    EXPECT_EQ(c.found, lib_parts_subject(c.subject, name, file, sizeof name, &part, &total)) << c.subject;
    EXPECT_STREQ(c.name, name) << c.subject;
    EXPECT_STREQ(c.file, file) << c.subject;
    EXPECT_EQ(c.part, part) << c.subject;
    EXPECT_EQ(c.total, total) << c.subject;
  }
}

// ---- URLs and hosts ----------------------------------------------------------

TEST(UrlTexts, SplittersTable) {
  // The directory ends at the last slash before any "?", so slashes inside a query stay in the
  // file part: "/a?x=/b/c" gives "/" and "a?x=/b/c". A URL without a path gets "/" as directory.
  // Without "//" the answer is 0 and all four parts are empty.
  struct {
    const char *url, *scheme, *host, *dir, *file;
    int answer;
  } cases[] = {
      {"http://example.com/a/b/c.html", "http", "example.com", "/a/b/", "c.html", 1},
      {"https://h:8080/x", "https", "h:8080", "/", "x", 1},
      {"ftp://h", "ftp", "h", "/", "", 1},
      {"http://h/a?x=/b/c", "http", "h", "/", "a?x=/b/c", 1},
      {"http://h?q", "http", "h", "/", "?q", 1},
      {"//h/p/", "", "h", "/p/", "", 1},
      {"no-slashes/x", "", "", "", "", 0},
  };
  for (auto &c : cases) {
    char s[100], h[100], d[100], f[100];
    EXPECT_EQ(c.answer, lib_url_split(c.url, s, h, d, f, sizeof s)) << c.url;
    EXPECT_STREQ(c.scheme, s) << c.url;
    EXPECT_STREQ(c.host, h) << c.url;
    EXPECT_STREQ(c.dir, d) << c.url;
    EXPECT_STREQ(c.file, f) << c.url;
  }
  char h[100], p[100], d[100], f[100];
  EXPECT_EQ(1, lib_url_split_host("http://x.org/a/b?c", h, p, sizeof h));
  EXPECT_STREQ("x.org", h);
  EXPECT_STREQ("/a/b?c", p);
  // This splitter is more lenient than the four-part one: a bare host is accepted and gets the
  // path "/".
  EXPECT_EQ(1, lib_url_split_host("x.org", h, p, sizeof h));
  EXPECT_STREQ("/", p);
  EXPECT_EQ(1, lib_url_split_more("HTTP://x.org/a/b.txt", h, d, f, sizeof h));
  EXPECT_STREQ("x.org", h);
  EXPECT_STREQ("/a/", d);
  EXPECT_STREQ("b.txt", f);
  // Here the slashes after the scheme may be missing, and the line above shows that the scheme's
  // case does not matter.
  EXPECT_EQ(1, lib_url_split_more("http:x.org/b", h, d, f, sizeof h));
  EXPECT_STREQ("x.org", h);
  // The size applies to each buffer, not to their sum. In this call h receives the scheme, which
  // fits in 10 bytes, and p the host, whose 26 characters do not.
  EXPECT_EQ(-1, lib_url_split("http://a-rather-long-host.example/x", h, p, d, f, 10));
  EXPECT_STREQ("http", h);
  EXPECT_STREQ("", p);  // a part that does not fit is left empty, never cut
}

TEST(UrlTexts, SplitMatchesUrllib) {
  NEED_PYTHON();
  const char *urls[] = {"http://example.com/",
                        "http://example.com/index.html",
                        "https://www.example.org/a/b/c/file.tar.gz",
                        "ftp://ftp.example.net/pub/",
                        "http://user@host.example:8080/path/to/x.cgi?a=1&b=2",
                        "https://h.example/dir/?q=1#frag",
                        "http://h.example",
                        "http://10.0.0.1:81/x/y"};
  for (const char *u : urls) {
    // The URL is put between single quotes to keep "&" and "?" from the shell, so an address added
    // to the list must not contain a single quote.
    std::vector<std::string> want =
        lines(run(std::string("python3 -c 'import urllib.parse as p,sys; s=p.urlsplit(sys.argv[1]); "
                              "print(s.scheme); print(s.netloc); "
                              "print((s.path or \"/\") + (\"?\"+s.query if s.query else \"\") + "
                              "(\"#\"+s.fragment if s.fragment else \"\"))' '") +
                  u + "'"));
    ASSERT_EQ(3u, want.size()) << u;
    char s[200], h[200], d[200], f[200];
    ASSERT_EQ(1, lib_url_split(u, s, h, d, f, sizeof s)) << u;
    EXPECT_EQ(want[0], s) << u;
    EXPECT_EQ(want[1], h) << u;
    // Python gives path, query and fragment separately and the library gives directory and file.
    // Both are joined to the same rest of the URL, with "/" for an empty path.
    EXPECT_EQ(want[2], std::string(d) + f) << u;
  }
}

TEST(UrlTexts, LinksAreWebEncoded) {
  struct {
    const char *text, *want;
  } cases[] = {
      {"see http://x.org/a?b=1&c=2, ok",
       "see <a href=\"http://x.org/a?b=1&amp;c=2\">http://x.org/a?b=1&amp;c=2</a>, ok"},
      {"https://h/\"onmouseover=alert(1)",
       "<a href=\"https://h/&#34;onmouseover=alert(1)\">https://h/&#34;onmouseover=alert(1)</a>"},
      {"nohttp:x and xhttp://y", "nohttp:x and xhttp://y"},
      {"a,http://h/<b>", "a,<a href=\"http://h/&lt;b&gt;\">http://h/&lt;b&gt;</a>"},
  };
  for (auto &c : cases) {
    char buf[400];
    EXPECT_EQ((int)strlen(c.want), lib_url_enable(c.text, buf, sizeof buf)) << c.text;
    EXPECT_STREQ(c.want, buf) << c.text;
  }
  // An anchor that does not fit is left out whole.
  char small[30];
  EXPECT_EQ(-1, lib_url_enable("go http://example.org/", small, sizeof small));
  EXPECT_STREQ("go ", small);
  // Long texts are handled to the buffer's end, not cut at a fixed length.
  std::string longtext(5000, 'w');
  std::vector<char> big(6000);
  EXPECT_EQ(5000, lib_url_enable(longtext.c_str(), big.data(), (int)big.size()));
}

TEST(UrlTexts, HostsAndPorts) {
  // Digits alone are a port for the default host, a name alone gets the default port, and of a
  // comma list the first entry is used with its blanks removed.
  struct {
    const char *text, *want;
  } hp[] = {{"2525", "mail:2525"},
            {"relay.example", "relay.example:25"},
            {"relay.example:26", "relay.example:26"},
            {" relay.example , other.example", "relay.example:25"},
            {"", "mail:25"},
            {"localhost", "localhost:25"},
            {"localhost:24", "localhost:24"}};
  for (auto &c : hp) {
    char buf[64];
    EXPECT_EQ((int)strlen(c.want), lib_get_host_port(buf, "mail", 25, c.text)) << c.text;
    EXPECT_STREQ(c.want, buf) << c.text;
  }
  // "mail:2525" has nine characters and needs a tenth byte for the terminator. A port cut to 252
  // would still look valid, so the result is left empty.
  char tiny[9];
  EXPECT_EQ(-1, lib_get_host_port(tiny, "mail", 25, "2525"));  // never a cut port
  EXPECT_STREQ("", tiny);
  // Ports from 1 to 65535 are taken. Zero, 65536, trailing letters, too many digits or nothing
  // after the colon all give the default of 25 instead of an error.
  struct {
    const char *text;
    int want;
  } ports[] = {{"h.example:2525", 2525}, {"h.example", 25}, {"", 25},      {"2526", 2526},     {"2527,2528", 2527},
               {"h:0", 25},              {"h:65536", 25},   {"h:99x", 25}, {"x:123456789", 25}, {"h.example:", 25}};
  for (auto &c : ports) EXPECT_EQ(c.want, lib_get_port(25, c.text)) << c.text;
}

TEST(UrlTexts, ContentTypes) {
  // The extension is searched anywhere in the name and without regard to case, so the order of the
  // tests matters: "a.html.exe" counts as HTML because that is found before ".exe". For the same
  // reason "rss.xml" must be recognized ahead of plain ".xml".
  struct {
    const char *name, *type;
  } cases[] = {
      {"x.HTML", "text/HTML"},
      {"a.html.exe", "text/HTML"},
      {"photo.JPEG", "image/JPEG"},
      {"p.jpg", "image/JPEG"},
      {"a.gif", "image/GIF"},
      {"a.png", "image/PNG"},
      {"a.sgml", "text/sgml"},
      {"feeds/rss.xml", "application/rss+xml"},
      {"a.xml", "application/xml"},
      {"a.css", "text/css"},
      {"a.txt", "text/plain"},
      {"a.wml", "text/vnd.wap.wml"},
      {"a.wap", "text/vnd.wap.wml"},
      {"a.exe", "application/octet-stream"},
      {"a.zip", "application/x-zip-compressed"},
      {"a.jnlp", "application/x-java-jnlp-file"},
      {"a.jar", "application/java-archive"},
      {"README", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (auto &c : cases) EXPECT_STREQ(c.type, lib_guess_content(c.name)) << c.name;
  // Only the first 100 characters count.
  EXPECT_STREQ("application/octet-stream", lib_guess_content((std::string(100, 'a') + ".gif").c_str()));
  // With 96 letters in front, ".gif" takes places 97 to 100 and is just inside the limit; with 100
  // letters it lies wholly outside.
  EXPECT_STREQ("image/GIF", lib_guess_content((std::string(96, 'a') + ".gif").c_str()));
}

// ---- UTF-8 and modes ---------------------------------------------------------

namespace {

// The extra byte keeps the buffer from having size 0 for an empty text, and the count from the
// decoder then sets the true length. An odd last digit is ignored.
std::vector<unsigned char> from_hex(const std::string &h) {
  std::vector<unsigned char> v(h.size() / 2 + 1);
  int n = 0;
  lib_hex_to_bin(h.c_str(), v.data(), (int)v.size(), &n);
  v.resize((size_t)n);
  return v;
}

}  // namespace

TEST(Utf8, OldDefinitionRows) {
  // Sequences of up to six bytes and surrogates (eda080) are accepted, but a value must use its
  // shortest form. e09fbf would be 0x7FF, which fits two bytes; f08fbfbf is 0xFFFF, which fits
  // three; f887bfbfbf is 0x1FFFFF, which fits four. Each is refused, and the value one higher
  // (e0a080, f0908080, f888808080) is accepted. In f0908080f09080 the first character is complete
  // and the second is cut, so the whole is invalid.
  struct {
    const char *hex;
    int valid;
  } rows[] = {
      {"", 1},           {"41", 1},           {"00", 1},           {"c080", 0},           {"c1bf", 0},
      {"c280", 1},       {"dfbf", 1},         {"80", 0},           {"bf", 0},             {"e08080", 0},
      {"e09fbf", 0},     {"e0a080", 1},       {"eda080", 1},       {"edbfbf", 1},         {"f0808080", 0},
      {"f08fbfbf", 0},   {"f0908080", 1},     {"f4908080", 1},     {"f7bfbfbf", 1},       {"f888808080", 1},
      {"f887bfbfbf", 0}, {"fbbfbfbfbf", 1},   {"fc8480808080", 1}, {"fc83bfbfbfbf", 0},   {"fdbfbfbfbfbf", 1},
      {"fe", 0},         {"ff", 0},           {"e282", 0},         {"f0908080f09080", 0}, {"c241", 0},
      {"e2c0ac", 0},     {"fc848080808041", 1}};
  for (auto &r : rows) {
    auto b = from_hex(r.hex);
    EXPECT_EQ(r.valid, utf8_valid(b.data(), (int)b.size())) << r.hex;
  }
}

TEST(Utf8, AgreesWithPythonForOneToFourBytes) {
  NEED_PYTHON();
  // Python decodes strictly: surrogates pass with "surrogatepass", and the
  // values above U+10FFFF (lead F4 with a second byte from 0x90, leads F5 to
  // F7) are left out: the old definition takes them (rows above).
  const char *script =
      "import itertools\n"
      "def ok(b):\n"
      "    try:\n"
      "        b.decode('utf-8', 'surrogatepass'); return 1\n"
      "    except UnicodeDecodeError: return 0\n"
      "edge = [0x00, 0x41, 0x7f, 0x80, 0x81, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc2, 0xe0, 0xf0, 0xff]\n"
      "out = []\n"
      "for a in range(256):\n"
      "    out.append(bytes([a]))\n"
      "    for b in range(256): out.append(bytes([a, b]))\n"
      "for a in range(0xe0, 0xf0):\n"
      "    for b in range(0x70, 0xd0):\n"
      "        for c in edge: out.append(bytes([a, b, c]))\n"
      "for a in list(range(0xf0, 0xf5)) + [0xf8, 0xfc, 0xfe]:\n"
      "    for b in range(0x70, 0xd0):\n"
      "        for c, d in itertools.product(edge, repeat=2):\n"
      "            if a == 0xf4 and 0x90 <= b <= 0xbf: continue\n"
      "            if a >= 0xf8 and c >= 0x80 and c <= 0xbf: continue\n"
      "            out.append(bytes([a, b, c, d]))\n"
      "for s in out: print(s.hex(), ok(s))\n";
  // The script holds single quotes and many lines, so it goes into a file and not on the command
  // line.
  std::string path = "/tmp/vlutf8_" + std::to_string(getpid()) + ".py";
  FILE *f = fopen(path.c_str(), "w");
  ASSERT_NE(nullptr, f);
  fputs(script, f);
  fclose(f);
  std::string out = run("python3 " + path);
  unlink(path.c_str());
  size_t count = 0, bad = 0;
  for (const auto &l : lines(out)) {
    size_t sp = l.find(' ');
    ASSERT_NE(std::string::npos, sp);
    auto b = from_hex(l.substr(0, sp));
    // Each line is the bytes in hex, a blank and Python's verdict as one digit.
    int want = l[sp + 1] - '0';
    count++;
    // The counter rises on a mismatch alone, because the second condition is not reached
    // otherwise. The first ten are printed and the rest just counted, so a broken decoder does not
    // flood the log.
    if (utf8_valid(b.data(), (int)b.size()) != want && bad++ < 10) ADD_FAILURE() << l;
  }
  // Guards against a script that failed and printed little or nothing, which would leave bad at 0.
  // The loops yield 65792 texts of one or two bytes, 23040 of three and 131760 of four, 220592 in
  // all.
  EXPECT_GT(count, 200000u);
  EXPECT_EQ(0u, bad);
}

TEST(Modes, Rows) {
  // A special bit takes the place of the execute letter of its group, whether or not that execute
  // bit is set: 04755 and 04644 both show "s" for the owner. The type letter comes from the two
  // flags, not from the mode.
  struct {
    unsigned mode;
    int dir, link;
    const char *want;
  } rows[] = {{04755, 0, 0, "-rwsr-xr-x"}, {0644, 0, 0, "-rw-r--r--"}, {01777, 1, 0, "drwxrwxrwt"},
              {0777, 0, 1, "lrwxrwxrwx"},  {04644, 0, 0, "-rwsr--r--"}, {02640, 0, 0, "-rw-r-s---"},
              {01000, 1, 0, "d--------t"}, {0, 0, 0, "----------"},     {07000, 0, 0, "---s--s--t"}};
  for (auto &r : rows) {
    char buf[LIB_MODE_BUF];
    EXPECT_STREQ(r.want, unix_mode_show(r.mode, r.dir, r.link, buf)) << std::oct << r.mode;
  }
}

TEST(Modes, MatchStatFilemodeWithExecuteBits) {
  NEED_PYTHON();
  // Python writes "S" and "T" for a special bit without its execute bit;
  // this library writes "s" and "t" whatever it is, so only modes whose
  // special bits have their execute bits are compared.
  std::string out = run(
      "python3 -c 'import stat\n"
      "for m in range(0o10000):\n"
      "    if (m & 0o4000 and not m & 0o100) or (m & 0o2000 and not m & 0o10) or (m & 0o1000 and not m & 0o1):\n"
      "        continue\n"
      "    f = stat.filemode\n"
      "    print(m, f(stat.S_IFREG | m), f(stat.S_IFDIR | m), f(stat.S_IFLNK | m))'");
  size_t n = 0;
  for (const auto &l : lines(out)) {
    unsigned m;
    char reg[16], dir[16], lnk[16];
    // The widths of 15 leave room for the terminator in the 16-byte arrays. All four fields must
    // be read, so an error text from Python stops the test here.
    ASSERT_EQ(4, sscanf(l.c_str(), "%u %15s %15s %15s", &m, reg, dir, lnk));
    char buf[LIB_MODE_BUF];
    EXPECT_STREQ(reg, unix_mode_show(m, 0, 0, buf)) << m;
    EXPECT_STREQ(dir, unix_mode_show(m, 1, 0, buf)) << m;
    EXPECT_STREQ(lnk, unix_mode_show(m, 0, 1, buf)) << m;
    n++;
  }
  // Each special bit is either clear or set with its execute bit: 512 * 1.5^3.
  EXPECT_EQ(1728u, n);
}

// ---- random bytes at the smallest sizes ----------------------------------------

namespace {

// Up to 47 characters. The lowest bit of r picks the source: about half come from the characters
// the encoders and parsers treat specially, the others from all byte values but 0. Leaving out the
// last byte of pieces keeps its terminator from being chosen, so the text holds no NUL.
std::string random_text(std::mt19937 &rng) {
  static const char pieces[] = "<>&+\"' \t\r\n\\|@.:,-_/#[]()x9";
  std::string t;
  int n = (int)(rng() % 48);
  for (int i = 0; i < n; i++) {
    unsigned r = rng();
    t += (r & 1) ? pieces[(r >> 1) % (sizeof pieces - 1)] : (char)(1 + (r >> 1) % 255);
  }
  return t;
}

// Exactly n bytes on the heap, so the sanitizer tree catches a byte past.
struct Exact {
  char *p;
  explicit Exact(size_t n) : p((char *)malloc(n ? n : 1)) {}
  ~Exact() { free(p); }
};

}  // namespace

TEST(RandomBytes, EveryWriterAtTheSmallestSizes) {
  std::mt19937 rng(2026);
  for (int round = 0; round < 300; round++) {
    std::string t = random_text(rng);
    for (const auto &w : writers()) {
      // The result in a large buffer is the yardstick for the small ones: a call that succeeds
      // must give the same text, and one that is cut must give a beginning of it.
      std::vector<char> whole(8192);
      int full = w.fn(whole.data(), (int)whole.size(), t.c_str());
      for (int size = 1; size <= 24; size++) {
        Exact b((size_t)size);
        int r = w.fn(b.p, size, t.c_str());
        size_t len = strnlen(b.p, (size_t)size);
        // strnlen returns size when it finds no NUL, so a smaller value proves the text was ended
        // inside the buffer, after success and failure alike.
        ASSERT_LT(len, (size_t)size) << w.name;
        if (r >= 0) {
          EXPECT_EQ((int)len, r) << w.name;
          if (full >= 0) {
            EXPECT_STREQ(whole.data(), b.p) << w.name;
          }
        }
        // A cut text is a prefix of the whole one, ending between pieces.
        if (r < 0 && full >= 0 && len > 0) {
          EXPECT_EQ(0, strncmp(whole.data(), b.p, len)) << w.name << " size " << size;
          const char *amp = strrchr(b.p, '&');
          const std::string n = w.name;
          // These three turn a plain "&" into "&amp;", so each "&" in their output starts an
          // entity and the last one must be followed by ";". Other writers may pass a plain "&"
          // through, where the check would fail without cause.
          if (amp && (n == "url_encode" || n == "web_encode" || n == "mailto_encode")) {
            EXPECT_NE(nullptr, strchr(amp, ';')) << w.name << " cut inside an entity: " << b.p;
          }
        }
      }
    }
    // The other writers and readers.
    for (int size = 1; size <= 24; size++) {
      // One block for each output part, so writing past one of them does not land unnoticed in
      // another.
      Exact a((size_t)size), c((size_t)size), d((size_t)size), e((size_t)size);
      lib_split_email_name(t.c_str(), a.p, c.p, size);
      lib_parts_subject(t.c_str(), a.p, c.p, size, nullptr, nullptr);
      lib_url_split_host(t.c_str(), a.p, c.p, size);
      lib_url_split_more(t.c_str(), a.p, c.p, d.p, size);
      lib_url_split(t.c_str(), a.p, c.p, d.p, e.p, size);
      Exact bin((size_t)size);
      lib_hex_to_bin(t.c_str(), (unsigned char *)bin.p, size, nullptr);
      if (size >= 1) lib_make_password(a.p, size, size - 1);
    }
    // This copy includes the terminator, for the functions that take a C string.
    Exact in(t.size() + 1);
    memcpy(in.p, t.c_str(), t.size() + 1);
    utf8_valid((const unsigned char *)in.p, (int)t.size());
    lib_guess_content(in.p);
    lib_get_port(25, in.p);
    lib_same_domain(in.p, "a@b");
    char local[LIB_EMAIL_PART + 1], domain[LIB_EMAIL_PART + 1];
    lib_split_email(in.p, local, domain);
    cvt_crlf_lf(in.p, (int)t.size());
    // The line above changed the bytes in place, so the text and its terminator are put back. The
    // three calls that follow also work in place, each on what the one before has left.
    memcpy(in.p, t.c_str(), t.size() + 1);
    lib_clean_angle(in.p);
    lib_capitalize_all(in.p);
    lib_good_sms(in.p);
    Exact raw(t.size());
    if (!t.empty()) {
      memcpy(raw.p, t.data(), t.size());  // not NUL-terminated: length-based readers only
      utf8_valid((const unsigned char *)raw.p, (int)t.size());
      // Each byte becomes at most two, as when all are LF, and one byte is added for the
      // terminator, so the longest text of 47 bytes needs 95.
      Exact out(t.size() * 2 + 1);
      cvt_lf_crlf(raw.p, (int)t.size(), out.p, (int)t.size() * 2 + 1);
      cvt_crlf_lf(raw.p, (int)t.size());
      lib_encrypt((unsigned char *)raw.p, (int)t.size(), in.p);
    }
  }
  // Exactly the size the header promises to be enough. Both flags are set together, so just the
  // length of ten characters is checked and not which type letter wins.
  Exact m(LIB_MODE_BUF);
  unix_mode_show(07777, 1, 1, m.p);
  EXPECT_EQ(10u, strlen(m.p));
}

TEST(RandomBytes, NullAndZeroSizesAreRefused) {
  char b[4] = "zz";
  EXPECT_EQ(-1, lib_url_encode(b, 0, "x"));
  EXPECT_STREQ("zz", b);  // size 0: nothing written
  EXPECT_EQ(-1, lib_web_encode(nullptr, "x", 10));
  // A missing text with a usable buffer still leaves an empty string, so a caller that ignores the
  // answer does not read old contents.
  EXPECT_EQ(-1, lib_url_decode(b, 4, nullptr));
  EXPECT_STREQ("", b);
  EXPECT_EQ(-1, rfc_raw_email(nullptr, b, 4));
  EXPECT_EQ(-1, lib_get_host_port(nullptr, 5, "h", 1, "x"));
  EXPECT_EQ(-1, cvt_lf_crlf("a", -1, b, 4));
  // This function answers with a length, so it reports 0 for a null text and not -1, even when the
  // given length is 5.
  EXPECT_EQ(0, cvt_crlf_lf(nullptr, 5));
  // An empty text is valid, and with length 0 a null pointer is allowed.
  EXPECT_EQ(1, utf8_valid(nullptr, 0));
  EXPECT_EQ(-1, lib_hex_to_bin(nullptr, (unsigned char *)b, 4, nullptr));
  // Both outputs may share the four bytes of b because without an address there is nothing to
  // store in them.
  EXPECT_EQ(0, lib_split_email(nullptr, b, b));
  EXPECT_EQ(0, lib_good_sms(nullptr));
}
