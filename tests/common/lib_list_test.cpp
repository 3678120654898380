// Bit sets, text buffers, pairs, words, wildcard/IP/list matching, e-mail.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fnmatch.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "lib.h"
#include "test_shell.h"

namespace {

using test_shell::lines;
using test_shell::run;
using test_shell::stderr_hook;

// mkstemp creates the file as well as choosing the name, so the name stays reserved after the
// close. The caller has to unlink it.
std::string tmpfile_path(const char *tag) {
  char tmpl[64];
  snprintf(tmpl, sizeof tmpl, "/tmp/vllist_%s_XXXXXX", tag);
  int fd = mkstemp(tmpl);
  if (fd >= 0) close(fd);
  return tmpl;
}

void write_text(const std::string &path, const std::string &text) {
  FILE *f = fopen(path.c_str(), "w");
  ASSERT_NE(nullptr, f);
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

// Renders the list in its own order, so that one comparison checks contents, order and duplicates.
// A null list gives an empty vector.
std::vector<std::string> pairs_of(const pair_list *l) {
  std::vector<std::string> v;
  for (; l; l = l->next) v.push_back(std::string(l->name) + "=" + l->value);
  return v;
}

// Collected across calls, so a test clears it before the output it wants to check.
std::string g_logged;
// Stands in for a printf-style log function. The bar after each message shows where one call ended
// and the next began.
int collect(const char *fmt, ...) {
  char buf[2000];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  g_logged += buf;
  g_logged += "|";
  return 1;
}

// The short name keeps expected lists readable. Such a list needs its own parentheses inside
// EXPECT_EQ, because the preprocessor would split it at the commas.
typedef std::vector<std::string> V;

}  // namespace

TEST(Bits, SetClearAndBounds) {
  // Valid positions are 0 to 19. Reads outside give 0 and writes outside change nothing, so
  // callers need no check of their own.
  bit_block *b = bit_new(20);
  ASSERT_NE(nullptr, b);
  bit_set(b, 0, 1);
  bit_set(b, 19, 1);
  bit_set(b, 20, 1);   // outside: ignored
  bit_set(b, -1, 1);
  EXPECT_EQ(1, bit_isset(b, 0));
  EXPECT_EQ(1, bit_isset(b, 19));
  EXPECT_EQ(0, bit_isset(b, 20));
  EXPECT_EQ(0, bit_isset(b, -1));
  bit_set(b, 19, 0);
  EXPECT_EQ(0, bit_isset(b, 19));
  bit_clear(b);
  EXPECT_EQ(0, bit_isset(b, 0));
  // The free functions in these tests take the address of the pointer and null it, so a later look
  // at it cannot reach released memory.
  bit_free(&b);
  EXPECT_EQ(nullptr, b);
  EXPECT_EQ(nullptr, bit_new(-1));
}

TEST(Dbuf, GrowsAndStaysTerminated) {
  dbuf *d = dbuf_new_size(4);
  ASSERT_NE(nullptr, d);
  EXPECT_EQ(1, dbuf_add(d, "abc"));
  // "abc" and its terminator already fill the four bytes, so this character forces the first
  // growth.
  EXPECT_EQ(1, dbuf_addc(d, 'd'));
  EXPECT_EQ(20, d->capacity);  // 4 + four times 4
  EXPECT_EQ(1, dbuf_addf(d, "%d-%s", 12, "x"));
  // The length is passed explicitly, so the zero byte counts as data. The total is 4 + 4 + 2 = 10,
  // and the comparison of 11 bytes below includes the terminator.
  EXPECT_EQ(1, dbuf_addl(d, "\0z", 2));
  EXPECT_EQ(10, dbuf_bf(d));
  EXPECT_EQ(0, memcmp(d->text, "abcd12-x\0z", 11));
  std::string big(5000, 'q');
  // Appending starts at the recorded length. Had it looked for the first zero byte, it would have
  // overwritten the embedded one, and the length would not be 10 + 5000.
  EXPECT_EQ(1, dbuf_add(d, big.c_str()));
  EXPECT_EQ(5010, d->length);
  EXPECT_EQ(0, d->text[d->length]);
  // A negative length is refused and reported as 0.
  EXPECT_EQ(0, dbuf_addl(d, "x", -1));
  dbuf_free(&d);
  EXPECT_EQ(nullptr, d);
  d = dbuf_new();
  EXPECT_EQ(1000, d->capacity);
  dbuf_free(&d);
}

TEST(Pairs, AddFindReplaceRemove) {
  pair_list *l = nullptr;
  pair_add(&l, "a", "1");
  pair_add(&l, "b", "2");
  pair_add_real(&l, "z", "0", __FILE__, __LINE__, 0, 0);  // front
  // Adding does not look for an existing name, so duplicates can build up; pair_set is the call
  // that replaces.
  pair_add(&l, "a", "dup");
  EXPECT_EQ((V{"z=0", "a=1", "b=2", "a=dup"}), pairs_of(l));
  pair_set(&l, "a", "3");  // replace: the first of that name
  EXPECT_EQ((V{"z=0", "a=3", "b=2", "a=dup"}), pairs_of(l));
  // No pair has exactly this name, so pair_set adds one at the end and leaves "a" alone.
  pair_set(&l, "A", "upper");  // names are exact case
  EXPECT_STREQ("3", pair_find(l, "a"));
  // The plain form gives an empty string for a missing name, the _null form gives null. Only the
  // latter can tell a missing name from an empty value.
  EXPECT_STREQ("", pair_find(l, "none"));
  EXPECT_EQ(nullptr, pair_find_null(l, "none"));
  EXPECT_STREQ("3", pair_findnc(l, "A"));  // the first match without case
  EXPECT_STREQ("upper", pair_find(l, "A"));
  EXPECT_EQ(nullptr, pair_findnc_null(l, "none"));
  pair_add_int(&l, "n", 42);
  EXPECT_EQ(42, pair_find_int(l, "n"));
  EXPECT_EQ(0, pair_find_int(l, "none"));
  // The number is appended to the name, so this pair is stored as "item7", the name looked up
  // after the removal.
  pair_addn(&l, "item", 7, "seven");
  EXPECT_STREQ("seven", pair_findn(l, "item", 7));
  EXPECT_EQ(1, pair_deln(&l, "item", 7));
  EXPECT_EQ(nullptr, pair_find_null(l, "item7"));
  // When a value is given it has to match too. A null value, as used two lines below, matches
  // whatever the pair holds.
  EXPECT_EQ(0, pair_remove(&l, "a", "nope"));
  EXPECT_EQ(1, pair_remove(&l, "a", "dup"));
  EXPECT_EQ(1, pair_remove(&l, "a", nullptr));
  EXPECT_EQ(1, pair_removenc(&l, "Z", nullptr));
  pair_add(&l, "e1", "");
  pair_add(&l, "e2", "");
  EXPECT_EQ(2, pair_remove_empty_values(&l));
  EXPECT_EQ((V{"b=2", "A=upper", "n=42"}), pairs_of(l));
  pair_list *c = pair_copy(l);
  EXPECT_EQ((V{"n=42", "A=upper", "b=2"}), pairs_of(c));  // copies come reversed
  pair_reverse(&c);
  EXPECT_EQ(pairs_of(l), pairs_of(c));
  // Returns the number of pairs sorted. The sort by value that follows puts "2" before "42" before
  // "upper", comparing them as text.
  EXPECT_EQ(3, pair_sort(&c, pair_cmpnc));
  EXPECT_EQ((V{"A=upper", "b=2", "n=42"}), pairs_of(c));
  pair_sort(&c, pair_cmp_v);
  EXPECT_EQ((V{"b=2", "n=42", "A=upper"}), pairs_of(c));
  pair_free(&c);
  pair_free(&l);
  EXPECT_EQ(nullptr, l);
}

TEST(PairsDeathTest, NullNameOrValueAborts) {
  pair_list *l = nullptr;
  // gtest runs the block in a child process, so the abort and the changed hook do not touch this
  // one. The hook is needed because the pattern is matched against the child's standard error. The
  // message has to name the caller's file and line, not those of the list code.
  EXPECT_DEATH(
      {
        lib_set_emsg(stderr_hook);
        pair_add_real(&l, "x", nullptr, "caller.c", 77, 0, 1);
      },
      "pair_add adding null \\(.*\\) \\(caller\\.c:77\\)");
}

TEST(Pairs, FilesAndContinuations) {
  std::string path = tmpfile_path("pairs");
  std::string longline = "long " + std::string(1500, 'v') + "\n";
  // Covers a repeated name, leading and trailing blanks, a carriage return, an empty line, a name
  // without value, an overlong line and a last line without newline.
  write_text(path, "x 1\n  spaced   value with  blanks \t\r\nx 2\n\nalone\n" + longline + "y last");
  pair_list *l = nullptr;
  g_logged.clear();
  // The hook is process-wide, so it is taken off again right after the load.
  lib_set_imsg(collect);
  EXPECT_EQ(1, pair_loadfile(&l, path.c_str()));
  lib_set_imsg(nullptr);
  EXPECT_NE(std::string::npos, g_logged.find("pair_loadfile(" + path + ") "));
  ASSERT_NE(nullptr, pair_find_null(l, "long"));
  // 999 characters of the line are kept, and "long " takes 5 of them, which leaves 994 for the
  // value. The remainder must not come back as a pair of its own.
  EXPECT_EQ(999u - 5, strlen(pair_find(l, "long")));  // the line is cut, the rest dropped
  pair_remove(&l, "long", nullptr);
  // The second "x" replaced the first in its old place. Blanks around the value are dropped, those
  // inside it are kept.
  EXPECT_EQ((V{"x=2", "spaced=value with  blanks", "alone=", "y=last"}), pairs_of(l));
  EXPECT_EQ(1, pair_savefile(l, path.c_str()));
  pair_list *back = nullptr;
  pair_loadfile(&back, path.c_str());
  // Saving and loading again must give the same pairs in the same order, including the one with an
  // empty value.
  EXPECT_EQ(pairs_of(l), pairs_of(back));
  pair_free(&back);
  EXPECT_EQ(0, pair_loadfile(&back, "/nonexistent/file"));
  unlink(path.c_str());
  g_logged.clear();
  pair_log(l, collect);
  EXPECT_EQ("[x]=[2]|[spaced]=[value with  blanks]|[alone]=[]|[y]=[last]|", g_logged);
  pair_free(&l);
  // 200 pairs are far more than the short log may print, so it has to stop near 1000 characters
  // and end with dots.
  for (int i = 0; i < 200; i++) pair_add(&l, ("name" + std::to_string(i)).c_str(), "value");
  g_logged.clear();
  pair_log_short(l, collect);
  EXPECT_LE(g_logged.size(), 1010u);
  EXPECT_NE(std::string::npos, g_logged.find("...|"));
  pair_free(&l);
  pair_list *head = nullptr, *tail = nullptr;
  pair_add_end(&head, &tail, "Subject", "first");
  // An empty name continues the pair before it: the text is joined on as a folded header line,
  // with a line break and a blank. The tail pointer spares a walk through the list and is stale
  // once the head is freed.
  pair_add_end(&head, &tail, "", "second");
  pair_add_end(&head, &tail, "To", "x");
  EXPECT_EQ((V{"Subject=first\r\n second", "To=x"}), pairs_of(head));
  pair_free(&head);
}

TEST(Pairs, TokenEncodeAndSplit) {
  char buf[200];
  EXPECT_STREQ("k=\"a \\\"q\\\" \\\\ b\" ", pair_token_encode_one("k", "a \"q\" \\ b", buf, sizeof buf));
  // Room is judged by the worst case, in which each of the 6 value characters needs a backslash: 1
  // + 12 + 5 = 18. Size 17 offers 16 and gives an empty result, size 19 offers exactly 18. The
  // real text would take just 11 characters.
  EXPECT_STREQ("", pair_token_encode_one("k", "abcdef", buf, 17));  // 1 + 12 + 5 > 16
  EXPECT_STREQ("k=\"abcdef\" ", pair_token_encode_one("k", "abcdef", buf, 19));
  pair_list *l = nullptr;
  pair_add(&l, "a", "x y");
  pair_add(&l, "b", "q\"uote");
  pair_token_encode(l, buf, sizeof buf);
  EXPECT_STREQ("a=\"x y\" b=\"q\\\"uote\" ", buf);
  pair_list *back = nullptr;
  char work[100];
  EXPECT_EQ(2, pair_token_split(buf, &back, work, sizeof work));
  EXPECT_EQ(pairs_of(l), pairs_of(back));
  pair_free(&back);
  // The keep form leaves the backslashes in the value, so its result is not equal to the original
  // pair.
  EXPECT_EQ(2, pair_token_split_keep(buf, &back, work, sizeof work));
  EXPECT_EQ((V{"a=x y", "b=q\\\"uote"}), pairs_of(back));
  pair_free(&back);
  EXPECT_EQ(1, pair_token_split("v=0123456789abcdef", &back, work, 15));
  EXPECT_STREQ("01234", pair_find(back, "v"));  // at most size - 10
  pair_free(&back);
  pair_free(&l);
  const char *names[] = {"a", "b", "c"};
  const char *values[] = {"one", "two words", ""};
  // Quotes are put only around a value that needs them, here because of the blank. The pair with
  // the empty value is left out.
  EXPECT_STREQ("a=one b=\"two words\" ", lib_token_encode_quoted(names, values, 3, 0, buf, sizeof buf));
  char text[] = "n1=v1 n2=\"v \\\"2\\\"\" junk n3=";
  char *ns[5], *vs[5];
  // "junk" has no equals sign and is passed over, while "n3=" counts as a pair with an empty
  // value.
  EXPECT_EQ(3, lib_token_split_quoted(text, ns, vs, 5));
  EXPECT_STREQ("n2", ns[1]);
  EXPECT_STREQ("v \"2\"", vs[1]);
  EXPECT_STREQ("", vs[2]);
}

TEST(Words, ListOperations) {
  word_list *w = nullptr;
  word_add(&w, "b");
  // The 0 puts the word at the front, so the list is a, b, C after the two calls below.
  word_add_real(&w, "a", 0);
  word_add_nodup(&w, "b");
  word_add_nodup(&w, "C");
  EXPECT_EQ(3, word_count(w));
  EXPECT_NE(nullptr, word_find(w, "C"));
  EXPECT_EQ(nullptr, word_find(w, "c"));
  EXPECT_NE(nullptr, word_findnc(w, "c"));
  // The copy keeps the order, unlike pair_copy: reversing it brings the last word "C" to the
  // front.
  word_list *c = word_copy_real(w);
  word_reverse_real(&c);
  EXPECT_STREQ("C", c->text);
  EXPECT_EQ(3, word_sort(&c));
  // The order a, b, C ignores case. In byte order the capital would come first.
  EXPECT_STREQ("a", c->text);
  EXPECT_STREQ("b", c->next->text);
  // The comparison function decides what counts as equal; this one ignores case, so "B" removes
  // "b".
  EXPECT_EQ(1, word_remove_real(&c, "B", strcmpnc));
  EXPECT_EQ(0, word_remove_real(&c, "zz", nullptr));
  EXPECT_EQ(2, word_count(c));
  std::string path = tmpfile_path("words");
  EXPECT_EQ(3, word_savefile(w, path.c_str()));
  word_list *back = nullptr;
  EXPECT_EQ(3, word_loadfile(&back, path.c_str()));
  EXPECT_STREQ("C", back->text);  // new words go to the front
  unlink(path.c_str());
  // -1 separates an unreadable file from one that holds no words.
  EXPECT_EQ(-1, word_loadfile(&back, "/nonexistent"));
  word_free(&back);
  // Neighbouring separators do not produce empty words, so the double semicolon adds nothing.
  // Words keep their order here, while word_loadfile reverses them.
  EXPECT_EQ(3, word_tok(&back, "x, y;;z", ",; "));
  EXPECT_STREQ("z", back->next->next->text);
  word_free(&back);
  word_free(&c);
  word_free(&w);
  EXPECT_EQ(nullptr, w);
}

TEST(Words, TrueAndFalse) {
  for (const char *t : {"true", "YES", "y", "On", "checked", "selected"}) EXPECT_EQ(1, vlc::istrue(t)) << t;
  for (const char *t : {"", "no", "1", "truex"}) EXPECT_EQ(0, vlc::istrue(t)) << t;
  EXPECT_EQ(0, vlc::istrue(nullptr));
  for (const char *t : {"false", "NO", "n", "off"}) EXPECT_EQ(1, vlc::isfalse(t)) << t;
  EXPECT_EQ(0, vlc::isfalse("yes"));
  // lib_istrue follows a looser rule than vlc::istrue: it takes "Tx" and "yep", where the other
  // refuses "truex". In turn it refuses "on". The two cannot be swapped for each other.
  EXPECT_EQ(1, lib_istrue("Tx"));
  EXPECT_EQ(1, lib_istrue("yep"));
  EXPECT_EQ(0, lib_istrue("on"));
}

// ---- wildcards ---------------------------------------------------------------

TEST(Wild, Rules) {
  // The result has three values: 1 for a match, 0 for a mismatch, and -1 when the text ends while
  // the pattern still needs characters. "ac" against "a?c" gives -1, because the ? takes the c and
  // nothing is left for the last letter. In a set ^ negates and ! is an ordinary character; a ]
  // standing first is a member.
  struct Row {
    const char *text, *pat;
    int nocase, want;
  } rows[] = {
      {"abc", "abc", 0, 1},     {"abc", "a*", 0, 1},       {"abc", "*c", 0, 1},
      {"abc", "a**c", 0, 1},    {"abc", "a?c", 0, 1},      {"ac", "a?c", 0, -1},
      {"abc", "ab", 0, 0},      {"ab", "abc", 0, -1},      {"", "*", 0, 1},
      {"", "", 0, 1},           {"a", "", 0, 0},           {"b", "[abc]", 0, 1},
      {"d", "[abc]", 0, 0},     {"b", "[a-c]", 0, 1},      {"d", "[^a-c]", 0, 1},
      {"b", "[^a-c]", 0, 0},    {"!", "[!]", 0, 1},        {"a", "[!a]", 0, 1},
      {"]", "[]a]", 0, 1},      {"-", "[-a]", 0, 1},       {"]", "[^]a]", 0, 0},
      {"x", "[^]a]", 0, 1},     {"*", "\\*", 0, 1},        {"a", "\\*", 0, 0},
      {"?", "\\?", 0, 1},       {"ABC", "a*c", 1, 1},      {"ABC", "a*c", 0, 0},
      {"B", "[a-c]", 1, 1},     {"a", "[a", 0, 0},         {"a-", "a[-]", 0, 1},
      {"abc\\", "abc\\", 0, 1}, {"x.msg", "*.msg", 0, 1},  {"x.msgs", "*.msg", 0, -1},
      {"ab", "*a*b*c", 0, -1},
  };
  for (const Row &r : rows)
    EXPECT_EQ(r.want, domatch_ex(r.text, r.pat, r.nocase)) << r.text << " ~ " << r.pat;
  // The pattern comes first here, while domatch_ex takes the text first.
  EXPECT_EQ(1, match_wild("*", ""));
  EXPECT_EQ(1, match_wild("a*", "abc"));
  EXPECT_EQ(0, match_wild("a?c", "ac"));  // give-up is no match
  EXPECT_EQ(1, match_wildnc("A*", "abc"));
  // An empty list of patterns matches everything. Otherwise commas and blanks separate the
  // patterns, and one match is enough.
  EXPECT_EQ(1, lib_split_and_match_wild("", "x"));
  EXPECT_EQ(1, lib_split_and_match_wild("*", "x"));
  EXPECT_EQ(1, lib_split_and_match_wild("*.zip, *.msg *.exe", "a.msg"));
  EXPECT_EQ(1, lib_split_and_match_wild("*.zip, *.msg *.exe", "a.exe"));
  EXPECT_EQ(0, lib_split_and_match_wild("*.zip, *.msg", "a.txt"));
}

// Random patterns over a, b, *, ?, [ab], [a-c]: there both rule sets agree.
TEST(Wild, AgreesWithPythonFnmatchcase) {
  if (run("python3 -c 'print(1)'") != "1\n") GTEST_SKIP() << "python3 not installed";
  // The fixed seed repeats the same cases on each run with the same Python. The script is handed
  // to the shell in single quotes, so it may contain none itself.
  std::string code =
      "import fnmatch,random\n"
      "random.seed(1234)\n"
      "atoms=[\"a\",\"b\",\"*\",\"?\",\"[ab]\",\"[a-c]\"]\n"
      "for i in range(4000):\n"
      "  p=\"\".join(random.choice(atoms) for _ in range(random.randint(0,6)))\n"
      "  t=\"\".join(random.choice(\"abc\") for _ in range(random.randint(0,7)))\n"
      "  print(p+\" \"+t+\" \"+(\"1\" if fnmatch.fnmatchcase(t,p) else \"0\"))\n";
  std::vector<std::string> rows = lines(run("python3 -c '" + code + "'"));
  ASSERT_EQ(4000u, rows.size());
  int bad = 0;
  for (const std::string &r : rows) {
    // Each row is pattern, text and result. Pattern and text may be empty but hold no blanks, so
    // the first and last blank mark the fields.
    size_t a = r.find(' '), b = r.rfind(' ');
    std::string pat = r.substr(0, a), text = r.substr(a + 1, b - a - 1);
    int want = r[b + 1] == '1';
    int got = domatch_ex(text.c_str(), pat.c_str(), 0) == 1;
    // bad goes up only on a mismatch, and no more than ten are printed. The check after the loop
    // still sees the full count.
    if (got != want && bad++ < 10) ADD_FAILURE() << "'" << pat << "' on '" << text << "' want " << want;
    EXPECT_EQ(want, fnmatch(pat.c_str(), text.c_str(), 0) == 0);  // libc agrees too
  }
  EXPECT_EQ(0, bad);
}

TEST(Wild, ManyStarsStayPolynomial) {
  // A matcher that retried each star at each position would take a hopeless time over 10000
  // letters with no b. The -1 result lets the outer stars give up as soon as an inner one has run
  // out of text.
  std::string text(10000, 'a');
  EXPECT_EQ(-1, domatch_ex(text.c_str(), "*a*a*a*a*a*b", 0));
  EXPECT_EQ(1, domatch_ex((text + "b").c_str(), "*a*a*a*a*a*b", 0));
}

// ---- IP patterns -------------------------------------------------------------

TEST(Ip, AddressesBlocksAndRanges) {
  // The first part becomes the highest byte: 10, 1, 200, 3 are 0A, 01, C8, 03. A malformed address
  // gives 0, the same number as 0.0.0.0.
  EXPECT_EQ(0x0A01C803u, match_aton("10.1.200.3"));
  EXPECT_EQ(0u, match_aton("10.1.200"));
  EXPECT_EQ(0u, match_aton("10.1.2.3.4"));
  EXPECT_EQ(0u, match_aton("10.1.2.x"));
  EXPECT_EQ(0u, match_aton("10.1.2.300"));
  // /16 compares the first two numbers only, so 200.3 at the end does not matter. An address
  // without a slash has to match in full.
  EXPECT_EQ(1, match_cidr_strings("10.1.0.0/16", "10.1.200.3"));
  EXPECT_EQ(0, match_cidr_strings("10.1.0.0/16", "10.2.0.1"));
  EXPECT_EQ(1, match_cidr_strings("10.1.2.3", "10.1.2.3"));
  EXPECT_EQ(0, match_cidr_strings("10.1.2.3", "10.1.2.4"));
  EXPECT_EQ(1, match_cidr_strings("0.0.0.0/0", "1.2.3.4"));
  EXPECT_EQ(0, match_cidr_strings("10.0.0.0/33", "10.0.0.1"));
  EXPECT_EQ(0, match_cidr_strings("10.0.0.0/x", "10.0.0.1"));
  // Shift counts outside 0..32 never match (no undefined shifts).
  EXPECT_EQ(1, match_cidr(1, 2, 0));
  EXPECT_EQ(0, match_cidr(1, 1, 33));
  EXPECT_EQ(0, match_cidr(1, 1, -1));
  EXPECT_EQ(0, match_cidr(1, 1, 1000));
  EXPECT_EQ(1, match_cidr(0xFFFFFFFFu, 0xFFFFFFFFu, 32));
  EXPECT_EQ(1, match_wild_ipnum("10.1-5.*.*", "10.3.7.9"));
  EXPECT_EQ(0, match_wild_ipnum("10.1-5.*.*", "10.6.0.1"));
  // The numeric form wants all four parts; a star does not stand for several of them.
  EXPECT_EQ(0, match_wild_ipnum("10.1-5.*", "10.3.7.9"));
  EXPECT_EQ(1, match_wild_or_ip("10.1-5.*.*", "10.5.0.0"));
  EXPECT_EQ(1, match_wild_or_ip("10.1.0.0/16", "10.1.9.9"));
  EXPECT_EQ(1, match_wild_or_ip("*.example", "mail.example"));
  // This has three parts and is no numeric pattern, but it matches as plain wildcard text.
  EXPECT_EQ(1, match_wild_or_ip("10.1.*", "10.1.2.3"));
  // Square brackets around the address are accepted, but there must be an address inside them.
  EXPECT_EQ(1, lib_isip("[10.1.2.3]"));
  EXPECT_EQ(1, lib_isip("::1"));
  EXPECT_EQ(0, lib_isip("10.1.2.x"));
  EXPECT_EQ(0, lib_isip("[]"));
}

TEST(Ip, BlocksAgreeWithPythonIpaddress) {
  if (run("python3 -c 'print(1)'") != "1\n") GTEST_SKIP() << "python3 not installed";
  // About half the networks are made from the address itself by changing host bits only, so they
  // contain it. With purely random pairs, matches would be rare for the longer prefixes. The host
  // bits stay in the printed network, so the code has to ignore them.
  std::string code =
      "import ipaddress,random\n"
      "random.seed(99)\n"
      "for i in range(2000):\n"
      "  bits=random.randint(0,32)\n"
      "  a=random.getrandbits(32)\n"
      "  n=a if random.random()<0.5 else random.getrandbits(32)\n"
      "  n^=random.getrandbits(max(0,32-bits)) if bits<32 else 0\n"
      "  net=ipaddress.ip_network((n,bits),strict=False)\n"
      "  print(str(ipaddress.ip_address(n))+\"/\"+str(bits)+\" \"+str(ipaddress.ip_address(a))+\" \"+"
      "(\"1\" if ipaddress.ip_address(a) in net else \"0\"))\n";
  std::vector<std::string> rows = lines(run("python3 -c '" + code + "'"));
  ASSERT_EQ(2000u, rows.size());
  int bad = 0;
  for (const std::string &r : rows) {
    size_t a = r.find(' '), b = r.rfind(' ');
    std::string net = r.substr(0, a), addr = r.substr(a + 1, b - a - 1);
    int want = r[b + 1] == '1';
    // The comparison is with exactly 0 or 1, so another non-zero result would count as wrong.
    if (match_cidr_strings(net.c_str(), addr.c_str()) != want && bad++ < 10)
      ADD_FAILURE() << net << " " << addr << " want " << want;
  }
  EXPECT_EQ(0, bad);
}

// ---- allow and deny lists ----------------------------------------------------

TEST(Lists, LastMatchingPatternDecides) {
  // Both patterns match this name and the later one, a denial, wins. The order of a list is
  // therefore part of its meaning.
  EXPECT_EQ(0, lib_match_list("*.example,!bad.example", "bad.example"));
  EXPECT_EQ(1, lib_match_list("*.example,!bad.example", "ok.example"));
  EXPECT_EQ(1, lib_match_list("*.example,!bad.example", "OK.EXAMPLE"));
  EXPECT_EQ(1, lib_match_list("", "anything"));
  EXPECT_EQ(1, lib_match_list(nullptr, "anything"));
  EXPECT_EQ(0, lib_match_list("*.example", "other.org"));
  // The usual form of an allow list: deny everything first, then admit one block.
  EXPECT_EQ(1, lib_match_list("!*,10.0.0.0/8", "10.2.3.4"));
  EXPECT_EQ(0, lib_match_list("10.0.0.0/8,!10.1-2.*.*", "10.2.3.4"));
  EXPECT_EQ(0, lib_match_list(" *.example", "a.example"));  // not trimmed
  EXPECT_EQ(1, lib_match_list_trim_dtrue(" *.example , !x.example", "a.example"));
  EXPECT_EQ(0, lib_match_list_trim_dtrue(" *.example , !x.example", "x.example"));
  EXPECT_EQ(1, lib_match_list_trim_dtrue("", "x"));
  // An empty list gives this form's default of 0, yet a null list gives 1. Callers must not turn
  // one into the other.
  EXPECT_EQ(0, lib_match_list_trim_dfalse("", "x"));
  EXPECT_EQ(1, lib_match_list_trim_dfalse(nullptr, "x"));
  int group = 0;
  EXPECT_EQ(0, lib_match_groups("@staff", "bob", &group));
  // The flag says that the list names a group, which the call itself does not resolve. It is set
  // even when the name already matched another pattern.
  EXPECT_EQ(1, group);
  EXPECT_EQ(1, lib_match_groups("b*,@staff", "bob", &group));
  EXPECT_EQ(1, group);
  EXPECT_EQ(1, lib_match_groups("b*", "bob", &group));
  // group was still 1 from the call before, so this shows that the flag is cleared when no group
  // is named.
  EXPECT_EQ(0, group);
}

// ---- e-mail and subjects -----------------------------------------------------

TEST(Email, SplitAndMatch) {
  char name[100], addr[100];
  // The comma inside the quotes belongs to the name, and the quotes are removed. One size is given
  // for both buffers, so they have to be equally large.
  EXPECT_EQ(1, split_email("\"Doe, John\" <john@example.com>", name, addr, sizeof name));
  EXPECT_STREQ("Doe, John", name);
  EXPECT_STREQ("john@example.com", addr);
  EXPECT_EQ(1, split_email("John Q Doe <jd@x.org>\r\n", name, addr, sizeof name));
  EXPECT_STREQ("John Q Doe", name);
  EXPECT_STREQ("jd@x.org", addr);
  EXPECT_EQ(0, split_email("no address here", name, addr, sizeof name));
  // Without an address the whole text goes into the name.
  EXPECT_STREQ("no address here", name);
  // A bare address counts as one. With room for two characters it is cut, and the result is still
  // 1, so the return value does not reveal the cut.
  EXPECT_EQ(1, split_email("a@b", name, addr, 3));
  EXPECT_STREQ("a@", addr);
  EXPECT_EQ(1, match_email("*", "x"));
  // The pattern is tried on the address alone; the full text ends in > and would not fit it.
  // Without wildcards, as in the next check, part of the address is enough.
  EXPECT_EQ(1, match_email("*@example.com", "John <j@example.com>"));
  EXPECT_EQ(1, match_email("example", "John <j@example.com>"));
  EXPECT_EQ(0, match_email("EXAMPLE", "John <j@example.com>"));
  EXPECT_EQ(1, match_emailnc("EXAMPLE", "John <j@example.com>"));
  EXPECT_EQ(1, match_emailnc("j@*.COM", "\"John\" <j@example.com>"));
  EXPECT_EQ(0, match_emailnc("k@*", "\"John\" <j@example.com>"));
}

TEST(Email, Subjects) {
  char out[100];
  // The prefixes are removed but the blank after each one stays, giving two blanks and "hello", 7
  // characters.
  EXPECT_EQ(7, strip_subj("Re: Fwd: hello", out, sizeof out));
  EXPECT_STREQ("  hello", out);
  strip_subj("RE[2]: SV: FW: (fwd) x", out, sizeof out);
  // "RE[2]" goes without its colon, the other prefixes with theirs. What remains is that colon,
  // four blanks and the x.
  EXPECT_STREQ(":    x", out);
  strip_subj("abcdef", out, 4);
  EXPECT_STREQ("abc", out);
  EXPECT_EQ(1, match_subjnc("HELLO", "Re: hello world"));
  EXPECT_EQ(1, match_subjnc("*world", "Re: hello world"));
  // The prefix is removed before matching, so a pattern that asks for it cannot match.
  EXPECT_EQ(0, match_subjnc("re:*", "Re: hello"));
}
