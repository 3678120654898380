// vpsc keygen -o BASE          BASE.key (PKCS#8 PEM, 0600, never replaced)
//                              and BASE.pub (SubjectPublicKeyInfo PEM)
// vpsc sign FILE -k KEY [-o SIG]   64-byte Ed25519 signature of FILE
// vpsc verify FILE -p PUB [-s SIG] exit 0 when SIG is PUB's signature of FILE
#include "sign_cmd.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

#include "lib_sign.h"

namespace vpsc {
namespace {

// One GiB (2^30 bytes) is the most that Sign and Verify read of FILE, which they hold in memory as
// a single buffer.
const size_t MAX_SIGNED = (size_t)1 << 30;

// Returns 2, which sets a wrong command line apart from the 1 that a failed operation returns.
int SignUsage()
{
    fprintf(stderr, "usage: vpsc keygen -o BASE\n"
                    "       vpsc sign FILE -k KEY [-o SIG]\n"
                    "       vpsc verify FILE -p PUB [-s SIG]\n");
    return 2;
}

// Repeats write until len bytes are out, because one call may take just part of them; an
// interrupted call is retried. If 40 of 64 bytes go out, p moves on by 40 and the next call offers
// the remaining 24.
bool WriteAll(int fd, const void* data, size_t len)
{
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t w = write(fd, p, len);
        if (w < 0 && errno == EINTR)
            continue;
        // Zero counts as failure too, or the loop could spin without progress.
        if (w <= 0)
            return false;
        p += w;
        len -= size_t(w);
    }
    return true;
}

// Creates path exclusively (never through a link) with mode and writes data.
bool WriteNew(const std::string& path, const void* data, size_t len, mode_t mode)
{
    // A failed open returns before the unlink below, so a file that existed already stays, and
    // Keygen can find EEXIST in errno.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    // The umask cuts the mode given to open, so fchmod sets it exactly: 0644 under umask 077 would
    // otherwise end as 0600. fsync comes before success is reported, so WriteReplace renames a
    // file whose data has been flushed.
    bool ok = fchmod(fd, mode) == 0 && WriteAll(fd, data, len) && fsync(fd) == 0;
    if (close(fd) != 0)
        ok = false;
    if (!ok)
        unlink(path.c_str());
    return ok;
}

// Writes beside the target and renames over it.
bool WriteReplace(const std::string& path, const void* data, size_t len)
{
    // The temporary name stays in the target's directory, because rename does not work across file
    // systems.
    std::string tmp = path + ".tmp" + std::to_string(getpid());
    // A leftover with the same process id would make the O_EXCL open in WriteNew fail.
    unlink(tmp.c_str());
    if (!WriteNew(tmp, data, len, 0644) || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

// On success the caller owns *data and releases it with free; on failure the reason is already
// printed.
bool ReadAll(const std::string& path, size_t max, unsigned char** data, size_t* len)
{
    char err[200];
    if (!sign_read_file(path.c_str(), max, data, len, err, sizeof err)) {
        fprintf(stderr, "vpsc: cannot read %s: %s\n", path.c_str(), err);
        return false;
    }
    return true;
}

// The private key is written first and exclusively, so an existing BASE.key ends the command
// before BASE.pub is touched.
int Keygen(const std::string& base)
{
    unsigned char seed[SIGN_KEY_BYTES], pub[SIGN_KEY_BYTES], secret[SIGN_SECRET_BYTES];
    char keyPem[SIGN_PEM_TEXT], pubPem[SIGN_PEM_TEXT];
    if (!sign_new_seed(seed) || !sign_keypair(seed, pub, secret) ||
        !sign_private_pem(seed, keyPem, sizeof keyPem) || !sign_public_pem(pub, pubPem, sizeof pubPem)) {
        fprintf(stderr, "vpsc: cannot make a key pair\n");
        return 1;
    }
    std::string keyPath = base + ".key", pubPath = base + ".pub";
    int rc = 0;
    if (!WriteNew(keyPath, keyPem, strlen(keyPem), 0600)) {
        fprintf(stderr, "vpsc: cannot create %s: %s\n", keyPath.c_str(),
                errno == EEXIST ? "it exists already (a key is never replaced)" : strerror(errno));
        rc = 1;
    } else if (!WriteReplace(pubPath, pubPem, strlen(pubPem))) {
        fprintf(stderr, "vpsc: cannot write %s\n", pubPath.c_str());
        // If the key file stayed, a second try with the same BASE would stop at it.
        unlink(keyPath.c_str());
        rc = 1;
    }
    // The compiler may drop a plain memset of a buffer that is not read again; sodium_memzero is
    // made to survive that.
    sodium_memzero(seed, sizeof seed);
    sodium_memzero(secret, sizeof secret);
    sodium_memzero(keyPem, sizeof keyPem);
    return rc;
}

int Sign(const std::string& file, const std::string& keyPath, const std::string& sigPath)
{
    unsigned char* key = nullptr;
    size_t keyLen = 0;
    if (!ReadAll(keyPath, SIGN_PEM_MAX, &key, &keyLen))
        return 1;
    unsigned char seed[SIGN_KEY_BYTES], pub[SIGN_KEY_BYTES], secret[SIGN_SECRET_BYTES];
    char err[200];
    bool ok = sign_parse_private_pem(reinterpret_cast<const char*>(key), keyLen, seed, err, sizeof err) &&
              sign_keypair(seed, pub, secret);
    // Wiped before free, since freed heap memory can keep its old bytes.
    sodium_memzero(key, keyLen);
    free(key);
    if (!ok) {
        fprintf(stderr, "vpsc: %s: %s\n", keyPath.c_str(), err);
        return 1;
    }
    unsigned char* data = nullptr;
    size_t len = 0;
    unsigned char sig[SIGN_SIG_BYTES];
    ok = ReadAll(file, MAX_SIGNED, &data, &len) && sign_detached(data, len, secret, sig);
    free(data);
    sodium_memzero(seed, sizeof seed);
    sodium_memzero(secret, sizeof secret);
    if (!ok)
        return 1;
    if (!WriteReplace(sigPath, sig, sizeof sig)) {
        fprintf(stderr, "vpsc: cannot write %s\n", sigPath.c_str());
        return 1;
    }
    return 0;
}

int Verify(const std::string& file, const std::string& pubPath, const std::string& sigPath)
{
    unsigned char* pem = nullptr;
    size_t pemLen = 0;
    if (!ReadAll(pubPath, SIGN_PEM_MAX, &pem, &pemLen))
        return 1;
    unsigned char key[SIGN_KEY_BYTES];
    char err[200];
    bool ok = sign_parse_public_pem(reinterpret_cast<const char*>(pem), pemLen, key, err, sizeof err);
    free(pem);
    if (!ok) {
        fprintf(stderr, "vpsc: %s: %s\n", pubPath.c_str(), err);
        return 1;
    }
    unsigned char* sig = nullptr;
    size_t sigLen = 0;
    if (!ReadAll(sigPath, 4096, &sig, &sigLen))
        return 1;
    unsigned char* data = nullptr;
    size_t len = 0;
    // sign_verify gets no signature length, so the size test must come first: a 63-byte SIG would
    // otherwise be handed over one byte short.
    ok = sigLen == SIGN_SIG_BYTES && ReadAll(file, MAX_SIGNED, &data, &len) && sign_verify(data, len, sig, key);
    free(sig);
    free(data);
    printf("%s\n", ok ? "Signature Verified Successfully" : "Signature Verification Failure");
    return ok ? 0 : 1;
}

}  // namespace

bool IsSignCommand(const char* cmd)
{
    return strcmp(cmd, "keygen") == 0 || strcmp(cmd, "sign") == 0 || strcmp(cmd, "verify") == 0;
}

// Needs argv[1] to be a word that IsSignCommand accepts: whatever is neither keygen nor sign runs
// as verify.
int SignCommand(int argc, char** argv)
{
    std::string cmd = argv[1], file, out, key, pub, sig;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        // The argument after an option is taken as it stands, even with a leading dash, and a
        // repeated option keeps its last value.
        std::string* slot = a == "-o" ? &out : a == "-k" ? &key : a == "-p" ? &pub : a == "-s" ? &sig : nullptr;
        if (slot) {
            if (i + 1 >= argc)
                return SignUsage();
            *slot = argv[++i];
        } else if (!a.empty() && a[0] == '-') {
            fprintf(stderr, "vpsc: unknown option %s\n", a.c_str());
            return SignUsage();
        } else if (file.empty()) {
            file = a;
        } else {
            return SignUsage();
        }
    }
    if (!sign_init()) {
        fprintf(stderr, "vpsc: libsodium cannot be used\n");
        return 1;
    }
    if (cmd == "keygen") {
        if (out.empty() || !file.empty() || !key.empty() || !pub.empty() || !sig.empty())
            return SignUsage();
        return Keygen(out);
    }
    if (cmd == "sign") {
        if (file.empty() || key.empty() || !pub.empty() || !sig.empty())
            return SignUsage();
        return Sign(file, key, out.empty() ? file + ".sig" : out);
    }
    if (file.empty() || pub.empty() || !key.empty() || !out.empty())
        return SignUsage();
    return Verify(file, pub, sig.empty() ? file + ".sig" : sig);
}

}  // namespace vpsc
