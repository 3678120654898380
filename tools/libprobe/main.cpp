// libprobe COMMAND ARGS...
//   list DIR            one "name kind" line per entry (kind: dir, file, link, other)
//   webdate N           the HTTP date of time N
//   parsedate TEXT      the time of an HTTP date (0 when it is not one)
//   copy SRC DST        1 or 0 (and the error text on standard error)
//   mkdirs PATH MODE    1 or 0 (MODE in octal)
//   itoa N              the short size text of N
//   webenc TEXT [SIZE]  lib_web_encode of TEXT (exit status 1 when it was cut)
//   urlenc TEXT [SIZE]  lib_url_encode; mailto TEXT, urldec TEXT likewise
//   rawemail TEXT       rfc_raw_email; fixemail TEXT, splitname TEXT (address, name)
//   urlsplit URL        scheme, host, directory and file, one a line
//   hostport HOST PORT TEXT, port PORT TEXT
//   guess NAME          the content type of a file name
//   modeshow MODE [d|l] the ten-character mode text of MODE (octal)
//   utf8 HEX | -        1 or 0 for the bytes (-: one HEX a line from stdin)
//   tohex, fromhex HEX  standard input to hex text; hex text to bytes
//   scramble KEY, unscramble KEY   standard input to standard output
//   parts SUBJECT       name, file, part/total and 1 or 0
//   headers FILE        one name=value line per header
//   password N, crypt KEY SALT
//   getch [echo]        one key: "key=N" (after "ready PID" on a terminal)
//   readline [hide] [SIZE]  prints "ready PID", reads a line, prints "line=[..] rc=N"
//   detach FILE         detaches; the child writes its pid, session and fds to FILE
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "lib.h"

static int usage(void)
{
    fputs("usage: libprobe list DIR | webdate N | parsedate TEXT | copy SRC DST |"
          " mkdirs PATH MODE | itoa N | webenc TEXT [SIZE] | urlenc TEXT [SIZE] | mailto TEXT |"
          " urldec TEXT | rawemail TEXT | fixemail TEXT | splitname TEXT | urlsplit URL |"
          " hostport HOST PORT TEXT | port PORT TEXT | guess NAME | modeshow MODE [d|l] |"
          " utf8 HEX|- | tohex | fromhex HEX | scramble KEY | unscramble KEY | parts SUBJECT |"
          " headers FILE | password N | crypt KEY SALT | getch [echo] | readline [hide] [SIZE] |"
          " detach FILE\n",
          stderr);
    return 2;
}

static std::string read_stdin(void)
{
    std::string s;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, stdin)) > 0)
        s.append(buf, n);
    return s;
}

static std::string unhex(const char* hex)
{
    std::string out(strlen(hex) / 2 + 1, '\0');
    int n = 0;
    lib_hex_to_bin(hex, (unsigned char*)&out[0], (int)out.size(), &n);
    out.resize((size_t)n);
    return out;
}

// Prints the text and answers the exit status: 1 when the writer answered -1.
static int show(const std::string& buf, int r)
{
    printf("%s\n", buf.c_str());
    return r < 0 ? 1 : 0;
}

static int size_arg(int argc, char** argv, int i) { return argc > i ? atoi(argv[i]) : 8192; }

static FILE* g_detach_log = nullptr;
static void detach_atexit(void)
{
    if (g_detach_log)
        fprintf(g_detach_log, "atexit %d\n", (int)getpid());
}

static int periphery(int argc, char** argv)
{
    const char* cmd = argv[1];
    const char* a = argc > 2 ? argv[2] : "";
    if (strcmp(cmd, "webenc") == 0 || strcmp(cmd, "urlenc") == 0) {
        int size = size_arg(argc, argv, 3);
        if (size < 1)
            return 2;
        std::string buf((size_t)size, '\0');
        int r = cmd[0] == 'w' ? lib_web_encode(&buf[0], a, size) : lib_url_encode(&buf[0], size, a);
        return show(buf.c_str(), r);
    }
    char buf[8192];
    if (strcmp(cmd, "mailto") == 0)
        return show(buf, lib_mailto_encode(buf, a));
    if (strcmp(cmd, "urldec") == 0)
        return show(buf, lib_url_decode(buf, a));
    if (strcmp(cmd, "rawemail") == 0)
        return show(buf, rfc_raw_email(a, buf, sizeof buf));
    if (strcmp(cmd, "fixemail") == 0)
        return show(buf, lib_fix_email(a, buf, sizeof buf));
    if (strcmp(cmd, "splitname") == 0) {
        char name[sizeof buf];
        int r = lib_split_email_name(a, buf, name, sizeof buf);
        printf("%s\n%s\n", buf, name);
        return r < 0;
    }
    if (strcmp(cmd, "urlsplit") == 0) {
        char host[sizeof buf], dir[sizeof buf], file[sizeof buf];
        int r = lib_url_split(a, buf, host, dir, file, sizeof buf);
        printf("%s\n%s\n%s\n%s\n", buf, host, dir, file);
        return r <= 0;
    }
    if (strcmp(cmd, "hostport") == 0) {
        if (argc < 5)
            return usage();
        return show(buf, lib_get_host_port(buf, argv[2], atoi(argv[3]), argv[4]));
    }
    if (strcmp(cmd, "port") == 0) {
        if (argc < 4)
            return usage();
        printf("%d\n", lib_get_port(atoi(argv[2]), argv[3]));
        return 0;
    }
    if (strcmp(cmd, "guess") == 0) {
        printf("%s\n", lib_guess_content(a));
        return 0;
    }
    if (strcmp(cmd, "modeshow") == 0) {
        char m[LIB_MODE_BUF];
        const char* kind = argc > 3 ? argv[3] : "";
        printf("%s\n", unix_mode_show((unsigned)strtoul(a, nullptr, 8), kind[0] == 'd', kind[0] == 'l', m));
        return 0;
    }
    if (strcmp(cmd, "utf8") == 0) {
        if (strcmp(a, "-") != 0) {
            std::string b = unhex(a);
            printf("%d\n", utf8_valid((const unsigned char*)b.data(), (int)b.size()));
            return 0;
        }
        char line[1000];
        while (fgets(line, sizeof line, stdin)) {
            strip_eol(line);
            std::string b = unhex(line);
            printf("%d\n", utf8_valid((const unsigned char*)b.data(), (int)b.size()));
        }
        return 0;
    }
    if (strcmp(cmd, "tohex") == 0) {
        std::string in = read_stdin();
        std::string out(in.size() * 2 + 21, '\0');
        int r = lib_bin_to_hex((const unsigned char*)in.data(), (int)in.size(), &out[0], (int)out.size());
        return show(out.c_str(), r);
    }
    if (strcmp(cmd, "fromhex") == 0) {
        std::string b = unhex(a);
        fwrite(b.data(), 1, b.size(), stdout);
        return 0;
    }
    if (strcmp(cmd, "scramble") == 0 || strcmp(cmd, "unscramble") == 0) {
        std::string in = read_stdin();
        if (cmd[0] == 's')
            lib_encrypt((unsigned char*)&in[0], (int)in.size(), a);
        else
            lib_decrypt((unsigned char*)&in[0], (int)in.size(), a);
        fwrite(in.data(), 1, in.size(), stdout);
        return 0;
    }
    if (strcmp(cmd, "parts") == 0) {
        char file[sizeof buf];
        int part = 0, total = 0;
        int r = lib_parts_subject(a, buf, file, sizeof buf, &part, &total);
        printf("%s\n%s\n%d/%d\n%d\n", buf, file, part, total, r);
        return 0;
    }
    if (strcmp(cmd, "headers") == 0) {
        pair_list* l = lib_email_getheaders(a);
        for (pair_list* p = l; p; p = p->next)
            printf("%s=%s\n", p->name, p->value);
        pair_free(&l);
        return 0;
    }
    if (strcmp(cmd, "password") == 0)
        return show(buf, lib_make_password(buf, sizeof buf, atoi(a)));
    if (strcmp(cmd, "crypt") == 0) {
        if (argc < 4)
            return usage();
        return show(buf, lib_crypt(argv[2], argv[3], buf, sizeof buf));
    }
    if (strcmp(cmd, "getch") == 0) {
        if (isatty(STDIN_FILENO)) {
            printf("ready %d\n", (int)getpid());
            fflush(stdout);
        }
        int c = do_getch(strcmp(a, "echo") == 0);
        printf("key=%d\n", c);
        return c < 0;
    }
    if (strcmp(cmd, "readline") == 0) {
        int size = argc > 3 ? atoi(argv[3]) : 100;
        if (size < 1 || size > (int)sizeof buf)
            return 2;
        printf("ready %d\n", (int)getpid());
        fflush(stdout);
        int r = read_line(buf, size, strcmp(a, "hide") == 0);
        printf("line=[%s] rc=%d\n", buf, r);
        fflush(stdout);
        return 0;
    }
    if (strcmp(cmd, "detach") == 0) {
        g_detach_log = fopen(a, "a");
        if (!g_detach_log)
            return 2;
        setvbuf(g_detach_log, nullptr, _IOLBF, 0);
        atexit(detach_atexit);
        printf("before %d\n", (int)getpid());  // buffered: the flush must write it once
        if (lib_detach() != 0)
            return 1;
        fprintf(g_detach_log, "child %d sid %d\n", (int)getpid(), (int)getsid(0));
        for (int fd = 0; fd < 3; fd++) {
            char path[64], target[256];
            snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
            ssize_t n = readlink(path, target, sizeof target - 1);
            target[n > 0 ? n : 0] = 0;
            fprintf(g_detach_log, "fd%d %s\n", fd, target);
        }
        exit(0);
    }
    return -1;
}

int main(int argc, char** argv)
{
    if (argc < 2)
        return usage();
    int r = periphery(argc, argv);
    if (r >= 0)
        return r;
    if (argc < 3)
        return usage();
    const char* cmd = argv[1];
    if (strcmp(cmd, "list") == 0) {
        char pat[WILD_TEXT];
        lprintf(pat, "%s/*", argv[2]);
        wild_handle* h = nullptr;
        wild_entry e;
        for (int ok = wild_first(&h, pat, &e); ok; ok = wild_next(h, &e)) {
            const char* kind = e.islink ? "link" : e.isdir ? "dir" : e.isreg ? "file" : "other";
            printf("%s %s\n", e.name, kind);
        }
        wild_end(&h);
        return 0;
    }
    if (strcmp(cmd, "webdate") == 0) {
        char buf[LIB_DATE_BUF];
        printf("%s\n", lib_web_date2((time_t)strtoll(argv[2], nullptr, 10), buf, sizeof buf));
        return 0;
    }
    if (strcmp(cmd, "parsedate") == 0) {
        printf("%lld\n", (long long)web_date_get_correct(argv[2]));
        return 0;
    }
    if (strcmp(cmd, "copy") == 0) {
        if (argc < 4)
            return usage();
        char err[400];
        int r = lib_file_copy(argv[2], argv[3], err);
        printf("%d\n", r);
        if (!r)
            fprintf(stderr, "%s\n", err);
        return 0;
    }
    if (strcmp(cmd, "mkdirs") == 0) {
        if (argc < 4)
            return usage();
        printf("%d\n", lib_mkdir_all(argv[2], (int)strtol(argv[3], nullptr, 8)));
        return 0;
    }
    if (strcmp(cmd, "itoa") == 0) {
        char buf[LIB_NUM_BUF];
        printf("%s\n", lib_itoa(buf, strtoll(argv[2], nullptr, 10)));
        return 0;
    }
    return usage();
}
