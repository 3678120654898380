// Bounded copies, printing, tokenizers, trimming, lines, hashes, numbers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib.h"
#include "test_shell.h"

namespace {

using test_shell::lines;
using test_shell::stderr_hook;

// Runs a python3 snippet and returns its standard output ("" without python).
std::string python(const std::string &code) { return test_shell::run("python3 -c '" + code + "'"); }

// Comparing the whole output also covers a missing interpreter, since python() then gives "" and
// the tests that need computed values can skip.
bool have_python() { return python("print(1)") == "1\n"; }

}  // namespace

// ---- copying ---------------------------------------------------------------

TEST(Ncpy, CopiesAtMostLenAndTerminatesAtLen) {
  // len counts characters without the NUL, so a destination needs len + 1 bytes, and a negative
  // len acts as 0.
  struct Row {
    const char *src;
    int len;
    const char *want;
  } rows[] = {
      {"abcdef", 3, "abc"}, {"abcdef", 6, "abcdef"}, {"abcdef", 10, "abcdef"},
      {"", 4, ""},          {"abc", 0, ""},          {"abc", -3, ""},
  };
  typedef char *(*Fn)(char *, const char *, int);
  Fn fns[] = {ncpy, ncpy_fast, ncpy_nullok};
  for (Fn f : fns)
    for (const Row &r : rows) {
      char buf[16];
      // The fill makes a stray write visible and rules out a terminator that was there by chance.
      memset(buf, 'Z', sizeof buf);
      EXPECT_EQ(buf, f(buf, r.src, r.len));
      EXPECT_STREQ(r.want, buf) << r.src << " " << r.len;
      // The NUL must also stand at dest[len] when the source is shorter: for "abcdef" with len 10,
      // buf[10] is 0 and buf[11] is still 'Z'. For len -3, lim is 0, so buf[0] is 0 and buf[1] is
      // untouched.
      int lim = r.len < 0 ? 0 : r.len;
      EXPECT_EQ(0, buf[lim]);
      EXPECT_EQ('Z', buf[lim + 1]) << "wrote past dest[len]";
    }
}

TEST(Ncpy, LongTextsAndUnterminatedSources) {
  std::string big(300, 'q');
  char buf[201];
  ncpy_fast(buf, big.c_str(), 200);
  EXPECT_EQ(std::string(200, 'q'), buf);
  // A source without a NUL inside len characters is read no further.
  char raw[5] = {'a', 'b', 'c', 'd', 'e'};
  // Five characters plus the terminator that the copy has to add, as raw has none.
  char out[6];
  ncpy_fast(out, raw, 5);
  EXPECT_STREQ("abcde", out);
  ncpy(out, raw, 5);
  EXPECT_STREQ("abcde", out);
  // out still holds "abcde" here, so an empty result shows that a null source writes a terminator
  // instead of leaving the destination alone.
  ncpy_nullok(out, nullptr, 5);
  EXPECT_STREQ("", out);
}

TEST(Ncpy, ArrayFormsTakeTheLimitFromTheArray) {
  // Char arrays need no padding between them, so the first byte written past buf lands in
  // guard[0].
  struct {
    char buf[4];
    char guard[4];
  } s;
  memset(&s, 'Z', sizeof s);
  // The limit comes from the array type: 4 bytes leave room for 3 characters and the NUL. Passing
  // a pointer would lose that size.
  ncpy(s.buf, "abcdef");
  EXPECT_STREQ("abc", s.buf);
  EXPECT_EQ('Z', s.guard[0]);
  ncat(s.buf, "xyz");
  EXPECT_STREQ("abc", s.buf);
  ncpy(s.buf, "a");
  // One character is in use, so two of the three in "xyz" still fit.
  ncat(s.buf, "xyz");
  EXPECT_STREQ("axy", s.buf);
  EXPECT_EQ('Z', s.guard[0]);
  ncpy(s.buf, "a");
  nstrcat(s.buf, "xyz");  // at most size - length - 1
  EXPECT_STREQ("axy", s.buf);
  EXPECT_EQ('Z', s.guard[0]);
  char out[8];
  // The return value is the number of characters stored, 7 in an 8-byte array, and not the 10 that
  // the full text would need.
  EXPECT_EQ(7, lprintf(out, "%s", "0123456789"));
  EXPECT_STREQ("0123456", out);
}

TEST(NcpyDeathTest, NullSourceIsReportedAndAborts) {
  char buf[8];
  // The statement runs in a child process, so the message hook set there does not stay installed
  // for later tests.
  EXPECT_DEATH(
      {
        lib_set_emsg(stderr_hook);
        ncpy(buf, nullptr, 4);
      },
      "ABORTING DUE TO NULL PARAMTER TO NCPY");
  // An empty pattern matches whatever is printed, so this asks just that the call dies, not that
  // it reports why.
  EXPECT_DEATH(ncpy_fast(buf, nullptr, 4), "");
}

TEST(Ncat, AppendsWhileTheTotalFits) {
  // size is the largest total text length without the NUL, so ncat may write the terminator at
  // buf[size]. "ab" plus "cdef" with size 4 gives "abcd" and needs 5 bytes.
  struct Row {
    const char *have, *add;
    int size;
    const char *want;
  } rows[] = {
      {"ab", "cd", 10, "abcd"}, {"ab", "cdef", 4, "abcd"}, {"abcd", "x", 4, "abcd"},
      {"", "xyz", 2, "xy"},     {"ab", "", 4, "ab"},       {"ab", nullptr, 4, "ab"},
  };
  for (const Row &r : rows) {
    char buf[16];
    memset(buf, 'Z', sizeof buf);
    strcpy(buf, r.have);
    ncat(buf, r.add, r.size);
    EXPECT_STREQ(r.want, buf);
    // strcpy has ended the text much earlier in the first row, so the NUL at buf[10] must come
    // from ncat. The null-source row needs it at buf[4] as well.
    EXPECT_EQ(0, buf[r.size]);
    EXPECT_EQ('Z', buf[r.size + 1]);
  }
  char buf[6] = "abc";
  // Here the size is that of the whole buffer, NUL included: 6 leaves 5 characters, so two are
  // added to "abc". The same number passed to ncat would allow one more.
  nstrcat(buf, "defgh", 6);
  EXPECT_STREQ("abcde", buf);
  nstrcat(buf, "x", 6);
  EXPECT_STREQ("abcde", buf);
}

TEST(Lprintf, CutsToSizeMinusOne) {
  char buf[16];
  memset(buf, 'Z', sizeof buf);
  EXPECT_EQ(4, lprintf(buf, 5, "%s", "0123456789"));
  EXPECT_STREQ("0123", buf);
  EXPECT_EQ('Z', buf[5]);
  EXPECT_EQ(3, lprintf(buf, 16, "%d", 123));
  EXPECT_STREQ("123", buf);
  // Size 1 has room for the NUL alone and counts as success with 0 characters, while size 0 or a
  // null pointer gives -1.
  EXPECT_EQ(0, lprintf(buf, 1, "%s", "abc"));
  EXPECT_STREQ("", buf);
  EXPECT_EQ(-1, lprintf(buf, 0, "%s", "abc"));
  EXPECT_EQ(-1, lprintf(nullptr, 5, "%s", "abc"));
  EXPECT_EQ(-1, lib_sprintf(buf, 5, nullptr));
  EXPECT_EQ(4, lib_sprintf(buf, 5, "%s", "abcdefg"));
}

TEST(Lprintf, LpcatAppendsAndKeepsTwoBytesFree) {
  char buf[10] = "ab";
  EXPECT_EQ(3, lpcat(buf, 10, "%s", "cde"));
  EXPECT_STREQ("abcde", buf);
  // Five characters are present and 10 - 2 = 8 may be, so three of the six are added. The return
  // value 6 can therefore exceed what was appended and must not be used to advance a write
  // position.
  EXPECT_EQ(6, lpcat(buf, 10, "%s", "fghijk"));  // cut, formatted length
  EXPECT_STREQ("abcdefgh", buf);                  // at most size - 2
  EXPECT_EQ(0, lpcat(buf, 10, "%s", "x"));        // full
  EXPECT_EQ(-1, lpcat(nullptr, 10, "x"));
  EXPECT_EQ(-1, lpcat(buf, 10, nullptr));
  char arr[6] = "";
  // The array form keeps the same reserve: 6 bytes hold 4 characters, which cuts "12-34" to
  // "12-3".
  lpcat(arr, "%d-%d", 12, 34);
  EXPECT_STREQ("12-3", arr);
}

TEST(Heap, AppendAssignFree) {
  // The first append has to start from a null pointer, and the calls take the address of t because
  // they may replace the block it points to.
  char *t = nullptr;
  EXPECT_EQ(1, str_vappend(&t, "ab"));
  EXPECT_EQ(1, str_vappend(&t, "cd"));
  EXPECT_STREQ("abcd", t);
  lib_strdup(&t, "new");
  EXPECT_STREQ("new", t);
  vlc::assign(&t, nullptr);
  EXPECT_EQ(nullptr, t);
  vlc::assign(&t, "x");
  // if_free also clears the pointer, which is why the second call below finds null and has nothing
  // to release.
  vlc::if_free(&t);
  EXPECT_EQ(nullptr, t);
  vlc::if_free(&t);
  EXPECT_STREQ("", vlc::nullok(nullptr));
  EXPECT_STREQ("", lib_nullok(nullptr));
  int v = 7;
  EXPECT_EQ(7, vlc::nulloki(&v));
  EXPECT_EQ(0, vlc::nulloki(nullptr));
  char buf[8];
  EXPECT_STREQ("-42", vlc::int_to_str(-42, buf, sizeof buf));
  char e[100];
  // Error 2 is ENOENT, and the expected text is the English wording of the C library.
  EXPECT_STREQ("No such file or directory", vlc::system_error(2, e, sizeof e));
}

TEST(SafeCopy, InsideTheBlockCopies) {
  char block[16] = {};
  // The last two arguments give the start and size of the block that the destination range has to
  // stay within.
  safe_memcpy(block + 4, "abcd", 4, block, 16);
  EXPECT_EQ(0, memcmp(block + 4, "abcd", 4));
  safe_memcpy(block + 12, "wxyz", 4, block, 16);  // ends at the block end
  // Source bytes 4 to 7 and target bytes 1 to 4 share byte 4, so this needs the overlap handling
  // of memmove.
  safe_memmove(block + 1, block + 4, 4, block, 16);
  EXPECT_EQ(0, memcmp(block + 1, "abcd", 4));
}

TEST(SafeCopyDeathTest, OutsideTheBlockIsReportedAndAborts) {
  char outer[32] = {};
  // The block sits inside a larger array, with 8 spare bytes on both sides, so the addresses used
  // below remain within real storage.
  char *block = outer + 8;
  // 13 + 4 = 17 is one byte past the 16-byte block, whereas 12 + 4 in the test above just fits.
  EXPECT_DEATH(
      {
        lib_set_emsg(stderr_hook);
        safe_memcpy(block + 13, "wxyz", 4, block, 16);
      },
      "safe_memcpy: failed dst=.* bytes=4 start=.* bfsz=16 ");
  // outer + 4 lies four bytes before the block, so the lower bound is checked too and not just the
  // end.
  EXPECT_DEATH(
      {
        lib_set_emsg(stderr_hook);
        safe_memmove(outer + 4, "w", 1, block, 16);
      },
      "safe_memmove: failed dst=");
}

// ---- case and comparison -----------------------------------------------------

TEST(Case, ComparisonFoldsOnlyAsciiLetters) {
  EXPECT_EQ(0, strcmpnc("QUIT", "quit"));
  EXPECT_NE(0, strcmpnc("QUIT", "quiet"));
  EXPECT_LT(strcmpnc("abc", "ABD"), 0);
  EXPECT_NE(0, strcmpnc("\xc4", "\xe4"));  // bytes above 127 match only themselves
  EXPECT_EQ(0, strcmpnc("\xc4x", "\xc4X"));
  EXPECT_EQ('a', vlc::charmap['A']);
  EXPECT_EQ(0xC4, vlc::charmap[0xC4]);
  EXPECT_EQ(0, strncmpnc("SCANNER", "scan", 4));
  // The text ends before the fourth character, so a count of 4 must not turn a shorter string into
  // a match.
  EXPECT_NE(0, strncmpnc("SCA", "scan", 4));
  EXPECT_EQ(0, strcmpnc(nullptr, ""));
  const char *hay = "Hello World";
  EXPECT_EQ(hay + 6, strstrnc(hay, "WORLD"));
  EXPECT_EQ(nullptr, strstrnc(hay, "worlds"));
  // The length compared is that of the second argument, which makes this a prefix test.
  EXPECT_EQ(0, strncmp_strlen("vl_velto.log", "vl_"));
  EXPECT_NE(0, strncmp_strlen("vl_velto.log", ""));  // empty never matches
  EXPECT_EQ(0, strnicmp_strlen("VL_velto", "vl_"));
  EXPECT_NE(0, strnicmp_strlen("abc", ""));
  EXPECT_EQ(1, lib_starts_with("abc", "ab"));
  EXPECT_EQ(0, lib_starts_with("abc", "AB"));
  EXPECT_EQ(1, lib_starts_with_nc("abc", "AB"));
  EXPECT_EQ(1, lib_ends_with("a.msg", ".msg"));
  // A suffix longer than the text must be refused before the start position is computed, or it
  // would fall in front of the string.
  EXPECT_EQ(0, lib_ends_with("msg", "a.msg"));
  EXPECT_EQ(1, lib_ends_with_nc("A.MSG", ".msg"));
}

TEST(Case, UpperAndLowerChangeOnlyAsciiLetters) {
  char a[] = "Quit 9\xe4z";
  // The conversions work in place and each starts from the previous result, so the order matters:
  // lib_has_upper below expects the lower-case text left by the last call.
  EXPECT_STREQ("QUIT 9\xe4Z", mystrupr(a));
  EXPECT_STREQ("quit 9\xe4z", mystrlwr(a));
  EXPECT_STREQ("QUIT 9\xe4Z", strupr(a));
  EXPECT_STREQ("quit 9\xe4z", strlwr(a));
  EXPECT_EQ(0, lib_has_upper(a));
  EXPECT_EQ(1, lib_has_upper("aB"));
  EXPECT_EQ(nullptr, mystrupr(nullptr));
}

TEST(Case, StrfindAndComparators) {
  char t[] = "key=value=x";
  // strfind cuts the text at the separator and moves cur past it. After the last piece cur becomes
  // null, and a further call returns null, so a loop can end on either.
  char *cur = t;
  EXPECT_STREQ("key", strfind(&cur, '='));
  EXPECT_STREQ("value=x", cur);
  EXPECT_STREQ("value", strfind(&cur, '='));
  EXPECT_STREQ("x", strfind(&cur, '='));
  EXPECT_EQ(nullptr, cur);
  EXPECT_EQ(nullptr, strfind(&cur, '='));
  const char *w[] = {"b", "A", "c"};
  // qsort hands the comparator pointers to the elements, so for this array it receives pointers to
  // char pointers.
  qsort(w, 3, sizeof w[0], qsort_strcmpnc);
  EXPECT_STREQ("A", w[0]);
  int n[] = {3, -1, 2};
  qsort(n, 3, sizeof n[0], qsort_int);
  EXPECT_EQ(-1, n[0]);
  EXPECT_EQ(2, lib_min(2, 5));
  EXPECT_STREQ("c", strchr_last("a/b/c", '/') + 1);
}

// ---- tokens ------------------------------------------------------------------

TEST(Tokens, MystrtokSkipsRunsOfSeparators) {
  char t[] = "  a  b ";
  // The position is kept in cur, not in hidden state: the first call passes the text, later ones
  // pass null. Runs of separators, leading and trailing ones included, yield no empty tokens.
  char *cur = nullptr;
  EXPECT_STREQ("a", mystrtok(t, " ", &cur));
  EXPECT_STREQ("b", mystrtok(nullptr, " ", &cur));
  EXPECT_EQ(nullptr, mystrtok(nullptr, " ", &cur));
  EXPECT_EQ(nullptr, mystrtok(nullptr, " ", &cur));
  char u[] = "id SCAN /m /e";
  std::vector<std::string> got;
  for (char *p = mystrtok(u, " ", &cur); p; p = mystrtok(nullptr, " ", &cur)) got.push_back(p);
  EXPECT_EQ((std::vector<std::string>{"id", "SCAN", "/m", "/e"}), got);
}

// The split call is an argument, so it has filled the array before this body reads it. The check
// on items[n] requires a closing null, which means the array needs one slot more than the items
// returned.
std::vector<std::string> items_of(char **items, int n) {
  std::vector<std::string> v;
  for (int i = 0; i < n; i++) v.push_back(items[i]);
  EXPECT_EQ(nullptr, items[n]);
  return v;
}

TEST(Tokens, SplitVariants) {
  typedef std::vector<std::string> V;
  char *it[10];
  {
    char t[] = "  a b  c d";
    EXPECT_EQ((V{"a", "b", "c", "d"}), items_of(it, token_split(t, it, " ", 10)));
  }
  {
    // The limit counts the closing null: 4 slots give three items, and the last one keeps the
    // unsplit rest.
    char t[] = "a b c d e";
    EXPECT_EQ((V{"a", "b", "c d e"}), items_of(it, token_split(t, it, " ", 4)));
  }
  {
    // This variant keeps empty items, between two commas as well as after the last one.
    char t[] = "a,,b,";
    EXPECT_EQ((V{"a", "", "b", ""}), items_of(it, token_split2(t, it, ',', 10)));
  }
  {
    // A limit of 7 yields two items here, the second holding the rest, so callers cannot count on
    // limit - 1 items as with token_split.
    char t[] = "a,b,c,d";
    EXPECT_EQ((V{"a", "b,c,d"}), items_of(it, token_split2(t, it, ',', 7)));
  }
  {
    char t[] = "x \"a b\" y";
    EXPECT_EQ((V{"x", "\"a b\"", "y"}), items_of(it, quoted_token_split(t, it, " ", 10)));
  }
  {
    char t[] = "x \"a b\" y";
    EXPECT_EQ((V{"x", "a b", "y"}), items_of(it, quoted_token_split_rm_quot(t, it, " ", 10)));
  }
  {
    // Unlike the variant above, a leading separator yields an empty first item.
    char t[] = " x y";
    EXPECT_EQ((V{"", "x", "y"}), items_of(it, quoted_token_split2_rm_quot(t, it, " ", 10)));
  }
  {
    // A comma is returned as a token of its own, while blanks and line ends just separate.
    char t[] = "a, b\r\nc ,d";
    EXPECT_EQ((V{"a", ",", "b", "c", ",", "d"}), items_of(it, lib_token_comma(t, it, 10)));
  }
  {
    // The equals sign is a token too. An escaped quote does not end the quoted text, and its
    // backslash stays in the result.
    char t[] = "k=v name=\"a \\\" b\"";
    EXPECT_EQ((V{"k", "=", "v", "name", "=", "a \\\" b"}), items_of(it, token_quote(t, it, 10)));
  }
  {
    // One slot is used up by the closing null, so no item is stored.
    char t[] = "a b c";
    EXPECT_EQ(0, token_split(t, it, " ", 1));
    EXPECT_EQ(nullptr, it[0]);
  }
}

TEST(Tokens, WordsAreCutToTheDestination) {
  char w[4];
  // Words count from 1, and a number that is 0 or beyond the last word gives an empty string.
  EXPECT_STREQ("two", lib_get_word(w, " one\ttwo\r\nthree", 2));
  EXPECT_STREQ("thr", lib_get_word(w, " one\ttwo\r\nthree", 3));  // cut, like ncpy
  EXPECT_STREQ("", lib_get_word(w, "one", 2));
  EXPECT_STREQ("", lib_get_word(w, "one", 0));
  EXPECT_STREQ("", lib_get_word(w, "one", 100));
  char big[200];
  // 120 words put the count past the limit, so word 100 exists in the text and is still not found.
  std::string many;
  for (int i = 1; i <= 120; i++) many += std::to_string(i) + " ";
  EXPECT_STREQ("99", lib_get_word(big, many.c_str(), 99));
  EXPECT_STREQ("", lib_get_word(big, many.c_str(), 100));  // at most 99 words
  EXPECT_STREQ("b c", lib_get_rest(big, "a b c", 1));
  EXPECT_STREQ("c", lib_get_rest(big, "a b c", 2));
  EXPECT_STREQ("", lib_get_rest(big, "a b c", 3));
  // The rest is "b cdef", cut to the three characters that fit in w.
  EXPECT_STREQ("b c", lib_get_rest(w, "a b cdef", 1));
}

TEST(Tokens, CopyUpto) {
  const char *cur = "name: value; rest";
  char buf[8];
  // The return value is the count copied, and cur moves past the delimiter. It now stands at "
  // value; rest", hence the skip of blanks before the next copy.
  EXPECT_EQ(4, lib_copy_upto(&cur, ':', buf, sizeof buf));
  EXPECT_STREQ("name", buf);
  lib_skip_any(&cur, " ");
  EXPECT_EQ(5, lib_copy_upto_any(&cur, ";,", buf, sizeof buf));
  EXPECT_STREQ("value", buf);
  // With the delimiter absent, everything up to the end is taken and cur stops at the terminator.
  EXPECT_EQ(5, lib_copy_upto_str(&cur, "zz", buf, sizeof buf));
  EXPECT_STREQ(" rest", buf);
  EXPECT_STREQ("", cur);
  cur = "0123456789";
  EXPECT_EQ(7, lib_copy_upto(&cur, 'x', buf, sizeof buf));  // cut to the buffer
  EXPECT_STREQ("0123456", buf);
  cur = "abc--def";
  // The whole delimiter is skipped, both dashes, so cur lands on "def".
  lib_copy_upto_str(&cur, "--", buf, sizeof buf);
  EXPECT_STREQ("abc", buf);
  EXPECT_STREQ("def", cur);
}

// ---- trimming ----------------------------------------------------------------

TEST(Trim, Table) {
  typedef char *(*Fn)(char *);
  struct Row {
    Fn fn;
    const char *in, *want;
  } rows[] = {
      {strtrm, "  ab c \r\n", "ab c"},
      {lib_trim_spaces, " \t ab c \t", "ab c"},
      {lib_trim_spaces, "\"q\"", "\"q\""},
      {lib_trim_qspaces, " \"ab\" ", "ab"},
      {lib_etrim, "<a@b.c>", "a@b.c"},
      {lib_etrim, "a@b.c", "a@b.c"},
      {lib_etrim, "<open", "open"},
      {strip_eol, "line\r\nmore", "line"},
      {lib_strip_crlf, "line\nx", "line"},
      {lib_strip_quotes, "\"in side\" out", "in side"},
      {lib_strip_quotes, "plain", "plain"},
      {lib_trim_slash, "/a/b/", "/a/b"},
      {lib_trim_slash, "/", "/"},
  };
  for (const Row &r : rows) {
    char buf[100];
    // The functions get a writable copy because they may edit the text. The comparison uses the
    // returned pointer and says nothing about what buf itself holds afterwards.
    strcpy(buf, r.in);
    EXPECT_STREQ(r.want, r.fn(buf)) << r.in;
  }
  // lib_trim_spaces also limits the length: 1100 characters without a blank come back as 990.
  char big[1200];
  memset(big, 'x', 1100);
  big[1100] = 0;
  EXPECT_EQ(990u, strlen(lib_trim_spaces(big)));
}

TEST(Trim, QuotePadReplace) {
  char buf[32];
  EXPECT_STREQ("a b", lib_get_quote(" \"a b\"; x", buf, sizeof buf));
  EXPECT_STREQ("value", lib_get_quote("value;x", buf, sizeof buf));
  EXPECT_STREQ("v", lib_get_quote("v,w", buf, sizeof buf));
  char p[8] = "ab";
  EXPECT_STREQ("ab   ", lib_pad_right(p, 5, sizeof p));
  // The width is clipped to size - 1, so 50 gives 7 characters in the 8-byte array.
  EXPECT_STREQ("ab     ", lib_pad_right(p, 50, sizeof p));
  char r[16] = "a-b-c";
  EXPECT_EQ(2, lib_replace(r, "-", "==", sizeof r));
  EXPECT_STREQ("a==b==c", r);
  char s[8] = "xxxx";
  // All four matches are counted although the result, 8 characters long, loses its last one to the
  // terminator.
  EXPECT_EQ(4, lib_var_replace(s, "x", "yy", sizeof s));
  EXPECT_STREQ("yyyyyyy", s);  // cut to size - 1
  // An empty search text would match everywhere, so it replaces nothing and returns 0.
  EXPECT_EQ(0, lib_replace(s, "", "q", sizeof s));
}

// ---- line iteration ----------------------------------------------------------

// Each buffer is exactly its length (no spare NUL): a write past it is a
// heap overflow the sanitizer build reports.
std::vector<std::string> all_lines(const std::string &text, char *(*next)(str_lines *)) {
  // Empty text still gets one byte, as malloc(0) may return null.
  char *buf = (char *)malloc(text.size() ? text.size() : 1);
  memcpy(buf, text.data(), text.size());
  str_lines r;
  str_lines_start(&r, buf, (int)text.size());
  std::vector<std::string> v;
  // Pieces point into buf, so they are copied into strings before the buffer is freed.
  for (char *l = next(&r); l; l = next(&r)) v.push_back(l);
  // The iterators may change the buffer while walking it, and this call must come before the
  // comparison because the original bytes have to be back by then.
  str_lines_end(&r);
  EXPECT_EQ(0, memcmp(buf, text.data(), text.size())) << "buffer not restored";
  free(buf);
  return v;
}

TEST(Lines, EachIteratorOverAnExactBuffer) {
  typedef std::vector<std::string> V;
  EXPECT_EQ((V{"a", "b", "last"}), all_lines("a\r\nb\nlast", str_lines_next));
  // A line end closes a line and does not open another: two newlines give "a" and one empty line,
  // with no third.
  EXPECT_EQ((V{"a", ""}), all_lines("a\n\n", str_lines_next));
  EXPECT_EQ((V{}), all_lines("", str_lines_next));
  // A lone newline is ordinary text for this iterator, and a tail without CR LF is returned as it
  // is.
  EXPECT_EQ((V{"a\r\n", "b\nc\r\n", "tail"}), all_lines("a\r\nb\nc\r\ntail", str_lines_next_crlf));
  EXPECT_EQ((V{"a\r\n", "b\r\n"}), all_lines("a\r\nb\r\n", str_lines_next_crlf));
  // CR, LF and CR LF all end a line, and every piece is handed out with CR LF, even the
  // unterminated "d". The buffer has no room for that, so the endings cannot simply be written in
  // place.
  EXPECT_EQ((V{"a\r\n", "b\r\n", "c\r\n", "d\r\n"}), all_lines("a\r\nb\rc\nd", str_lines_next_any));
  // LF followed by CR counts as two line ends, unlike CR LF.
  EXPECT_EQ((V{"x\r\n", "\r\n"}), all_lines("x\n\r", str_lines_next_any));
}

TEST(Lines, BinaryPiecesAndRest) {
  std::string text = "ab\n" + std::string(6000, 'z');
  str_lines r;
  str_lines_start(&r, &text[0], (int)text.size());
  int len = 0;
  char *p = str_lines_next_bin(&r, &len);
  EXPECT_EQ(3, len);
  EXPECT_EQ(0, memcmp(p, "ab\n", 3));
  p = str_lines_next_bin(&r, &len);
  // A piece is at most 5000 bytes, so the 6000 without a newline come as 5000 and then 1000.
  EXPECT_EQ(5000, len);
  // Asking for the rest does not consume it: the next call still returns the same 1000 bytes.
  p = str_lines_rest(&r, &len);
  EXPECT_EQ(1000, len);
  p = str_lines_next_bin(&r, &len);
  EXPECT_EQ(1000, len);
  EXPECT_EQ(nullptr, str_lines_next_bin(&r, &len));
  str_lines_end(&r);
}

// ---- hashes ------------------------------------------------------------------

TEST(Hash, AgainstPython) {
  if (!have_python()) GTEST_SKIP() << "python3 not installed";
  // Lengths 0, 1, 4 and 5 cover no word, a short word, a full word and a word with a remainder.
  // For "a" the sum is 97, so modulo 7 the hash is 6.
  const char *texts[] = {"", "a", "abcd", "abcde", "vl_velto.status", "\xff\xfe\xfd\xfc\xfb",
                         "The quick brown fox"};
  int mods[] = {1, 7, 1000, 65521, 2147483647};
  // Sum of little-endian 4-byte words (a short last word holds the rest),
  // as a signed 32-bit value, taken modulo n into 0..n-1.
  std::string code =
      "import struct,sys\n"
      "def h(b,n):\n"
      "  s=0\n"
      "  for i in range(0,len(b),4):\n"
      "    s+=int.from_bytes(b[i:i+4],\"little\")\n"
      "  s&=0xffffffff\n"
      "  s=struct.unpack(\"<i\",struct.pack(\"<I\",s))[0]\n"
      "  return s%n\n"
      "def ih(v,n):\n"
      "  def s32(x):\n"
      "    x&=0xffffffff\n"
      "    return x-(1<<32) if x>>31 else x\n"
      "  v=s32(v)\n"
      "  for m,k in ((4097,22),(17,9),(1025,2),(129,12)):\n"
      "    v=s32(v*m); v=s32(v^(v>>k))\n"
      "  return v%n\n";
  std::string args;
  for (const char *t : texts)
    for (int n : mods) {
      // Texts are passed as byte numbers because the snippet sits inside single quotes on a shell
      // command line, where raw bytes or quotes could break it.
      code += "print(h(bytes([";
      for (const unsigned char *p = (const unsigned char *)t; *p; p++)
        code += std::to_string(*p) + ",";
      code += "])," + std::to_string(n) + "))\n";
    }
  int values[] = {0, 1, -1, 12345, -987654, 2147483647, (int)0x80000000};
  for (int v : values)
    for (int n : mods) code += "print(ih(" + std::to_string(v) + "," + std::to_string(n) + "))\n";
  std::vector<std::string> want = lines(python(code));
  size_t i = 0;
  // 7 texts and 7 values with 5 moduli each make 70 lines. The literal 5 has to follow the length
  // of mods, and the assertion stops the test before want is indexed past its end.
  ASSERT_EQ(sizeof texts / sizeof *texts * 5 + sizeof values / sizeof *values * 5, want.size());
  // i runs on through both loops, so they must keep the order in which the print calls were
  // generated.
  for (const char *t : texts)
    for (int n : mods) EXPECT_EQ(want[i++], std::to_string(lib_str_hash(t, n))) << t << " % " << n;
  for (int v : values)
    for (int n : mods) EXPECT_EQ(want[i++], std::to_string(lib_int_hash(v, n))) << v << " % " << n;
}

TEST(Hash, OldHashAndChecksumStayInRange) {
  // A modulus of 0 gives 0 instead of a division by zero.
  EXPECT_EQ(0, lib_str_hash("abc", 0));
  // The old hash multiplies by 8 and adds the next character: 97 * 64 + 98 * 8 + 99 = 7091, so 91
  // modulo 1000.
  EXPECT_EQ(('a' * 64 + 'b' * 8 + 'c') % 1000, lib_str_hash_old("abc", 1000));
  // Long runs of high bytes push the sums past the int range and would be negative as signed
  // chars, yet the result must remain usable as a table index.
  std::string longtext(5000, '\xff');
  int h = lib_str_hash_old(longtext.c_str(), 997);
  EXPECT_GE(h, 0);
  EXPECT_LT(h, 997);
  EXPECT_GE(lib_ncrc32(longtext.c_str(), 5000), 0);
  EXPECT_NE(lib_ncrc32("abcd", 4), lib_ncrc32("abce", 4));
  EXPECT_EQ(lib_ncrc32("abcd", 4), lib_ncrc32("abcdxyz", 4));  // at most n / 2 words
}

// ---- number texts ------------------------------------------------------------

TEST(Numbers, ItoaAndFtoa) {
  // Below 21 units one decimal is shown, from 21 on none. 21503 is 20.999 units and rounds to
  // "21.0kb", while 1048575 is cut to "1023kb" and not rounded up to 1024.
  struct Row {
    int64_t n;
    const char *want;
  } rows[] = {
      {1023, "1023"},          {1024, "1.0kb"},          {21 * 1024 - 1, "21.0kb"},
      {21 * 1024, "21kb"},     {21504, "21kb"},          {1 << 20, "1.0mb"},
      {21 << 20, "21mb"},      {-5, "-5"},               {0, "0"},
      {1LL << 30, "1.0gig"},   {3LL << 31, "6.0gig"},    {(1LL << 20) - 1, "1023kb"},
  };
  char buf[LIB_NUM_BUF];
  for (const Row &r : rows) EXPECT_STREQ(r.want, lib_itoa(buf, r.n)) << r.n;
  struct DRow {
    double n;
    const char *want;
  } drows[] = {
      {1000, "1000"},       {1024, "1.0kb"},      {20 * 1024, "20.0kb"}, {21 * 1024, "21kb"},
      {1 << 20, "1.0mb"},   {25 << 20, "25mb"},   {1 << 30, "1.0gb"},    {30.0 * (1 << 30), "30gb"},
  };
  for (const DRow &r : drows) EXPECT_STREQ(r.want, lib_ftoa(buf, r.n)) << r.n;
  EXPECT_STREQ("90000", nice_num(90000, buf));
  // nice_num counts in thousands, not in 1024s: 90001 / 1024 would give 87. Numbers up to 90000
  // are printed in full.
  EXPECT_STREQ("90k", nice_num(90001, buf));
  EXPECT_STREQ("7m", nice_num(7000000, buf));
}

TEST(Numbers, CommasAgainstPython) {
  int64_t values[] = {0, 7, 999, 1000, 1234567, -1234567, 100000, 2147483648LL, -1,
                      9223372036854775807LL};
  char buf[64];
  EXPECT_STREQ("1,234,567", lib_comma(1234567, buf, sizeof buf));
  EXPECT_STREQ("1.234.567", lib_comma_real(1234567, '.', buf, sizeof buf));
  EXPECT_STREQ("1,2", lib_comma(1234567, buf, 4));  // cut to the buffer
  // The fixed cases above come first so that they run without python as well.
  if (!have_python()) GTEST_SKIP() << "python3 not installed";
  std::string code;
  for (int64_t v : values) code += "print(f\"{" + std::to_string(v) + ":,}\")\n";
  std::vector<std::string> want = lines(python(code));
  ASSERT_EQ(sizeof values / sizeof *values, want.size());
  for (size_t i = 0; i < want.size(); i++)
    EXPECT_EQ(want[i], lib_comma(values[i], buf, sizeof buf));
}

TEST(Numbers, CommaNumberInPlace) {
  char a[20] = "1234567.891";
  EXPECT_STREQ("1,234,567.891", comma_number(a, sizeof a));
  char b[20] = "-1000";
  EXPECT_STREQ("-1,000", comma_number(b, sizeof b));
  char c[20] = "999";
  EXPECT_STREQ("999", comma_number(c, sizeof c));
  // "12,345" needs 7 bytes with its NUL and d has 6, so the call returns null and must leave the
  // text unchanged.
  char d[6] = "12345";
  EXPECT_EQ(nullptr, comma_number(d, sizeof d));  // no room
  EXPECT_STREQ("12345", d);
}

TEST(Numbers, ByteTexts) {
  char buf[64];
  EXPECT_STREQ("1 byte", lib_bytes_string(1, buf, sizeof buf));
  EXPECT_STREQ("0 bytes", lib_bytes_string(0, buf, sizeof buf));
  EXPECT_STREQ("9,999 bytes", lib_bytes_string(9999, buf, sizeof buf));
  // The unit changes at 10000, and the division drops the fraction: 10000 / 1024 = 9.77 gives "9
  // KB".
  EXPECT_STREQ("9 KB", lib_bytes_string(10000, buf, sizeof buf));
  EXPECT_STREQ("10,239,999 KB", lib_bytes_string(10239999LL * 1024, buf, sizeof buf));
  // 10240000 KB is exactly 10000 MB, the first value shown in MB; one KB less is still shown in
  // KB.
  EXPECT_STREQ("10,000 MB", lib_bytes_string(10240000LL * 1024, buf, sizeof buf));
  EXPECT_STREQ("12 B", lib_bytes_string2(12, buf, sizeof buf));
  EXPECT_STREQ("5 bytes", lib_double_string(5, buf, sizeof buf));
  EXPECT_STREQ("9,999 KB", lib_double_string(9999.0 * 1024, buf, sizeof buf));
  EXPECT_STREQ("9 MB", lib_double_string(10000.0 * 1024, buf, sizeof buf));
}

TEST(Numbers, ParsingUnits) {
  // A bare number means bytes in the first two columns but megabytes in the last. There 10k drops
  // to 0, and a gig counts as 1000 MB although the byte columns use 1024 * 1024 * 1024.
  struct Row {
    const char *text;
    int64_t bytes, atoi_v, mb;
  } rows[] = {
      {"10", 10, 10, 10},
      {"10k", 10240, 10240, 0},
      {"2048 K", 2048 * 1024, 2048 * 1024, 2},
      {"5mb", 5 << 20, 5 << 20, 5},
      {"5 m", 5 << 20, 5 << 20, 5},
      {"3gig", 3LL << 30, 3LL << 30, 3000},
      {"2 gb", 2LL << 30, 2LL << 30, 2000},
      {"", 0, 0, 0},
  };
  for (const Row &r : rows) {
    EXPECT_EQ(r.bytes, lib_bytes_parse(r.text)) << r.text;
    EXPECT_EQ(r.atoi_v, nice_atoi(r.text)) << r.text;
    EXPECT_EQ(r.mb, nice_atoi_mb(r.text)) << r.text;
  }
  EXPECT_EQ(1234, lib_bytes_parse("1,234"));  // every digit counts
  EXPECT_DOUBLE_EQ(1.5 * 1024 * 1024, nice_atof("1.5mb"));
  // A number too large for 64 bits stops at INT64_MAX instead of wrapping round.
  EXPECT_EQ(INT64_MAX, lib_bytes_parse("99999999999999999999999g"));
}
