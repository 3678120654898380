/*
 * Converts between bytes and the base64, quoted-printable, uuencode and BinHex text forms. The
 * decoders pull chunks or lines through the cursor of a DecodeInput, stop when the output is full,
 * and return false if the cursor met a read error. The encoders work in steps: on
 * VL_ERR_BUFFER_SMALL the caller empties the output and calls again with the position and column,
 * or the BinHex state, that the last call left. BinHex decoding runs through RunHqx, Expanded and
 * Frame; its encoding goes through Begin, any number of encode calls and Finish, which share one
 * MimeBinHexEncoder.
 */
#include "mime_codec.h"

#include <cstring>

#include "vl_base64.h"
#include "vl_errors.h"

namespace {

// Maps a byte to its 6-bit value, 0 to 63, or to 64 when the byte is not in the alphabet.
struct CodeTable {
    u8 v[256];
};

// A reference to the array rather than a pointer, so that sizeof still gives 65 (64 characters and
// the terminator) for the check below.
constexpr const char (&kBase64Alphabet)[65] = VL_BASE64_ALPHABET;
constexpr char kBinHexAlphabet[] = "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";
static_assert(sizeof(kBase64Alphabet) == 65 && sizeof(kBinHexAlphabet) == 65, "64-character alphabets");

constexpr CodeTable MakeDecodeTable(const char* alphabet)
{
    CodeTable t{};
    for (int i = 0; i < 256; ++i)
        t.v[i] = 64;
    for (int i = 0; i < 64; ++i)
        t.v[static_cast<u8>(alphabet[i])] = static_cast<u8>(i);
    return t;
}

// Filled at compile time: the decoders of every thread read them, nothing writes.
constexpr CodeTable kBase64Decode = MakeDecodeTable(kBase64Alphabet);
constexpr CodeTable kBinHexDecode = MakeDecodeTable(kBinHexAlphabet);

// The base64 value of a character already in its place among the 24 bits
// of a quantum, one table per place; bit 24 marks a character outside the
// alphabet, so one test over the four tells whether a quantum is whole.
struct QuantumTables {
    u32 v[4][256];
};

constexpr u32 kNotInAlphabet = 1u << 24;

constexpr QuantumTables MakeQuantumTables(const CodeTable& t)
{
    QuantumTables q{};
    for (int place = 0; place < 4; ++place)
        for (int c = 0; c < 256; ++c)
            q.v[place][c] = t.v[c] == 64 ? kNotInAlphabet : static_cast<u32>(t.v[c]) << (18 - 6 * place);
    return q;
}

constexpr QuantumTables kBase64Quantum = MakeQuantumTables(kBase64Decode);

struct Crc16Table {
    u16 v[256];
};

// Entry i is what eight shift steps, highest bit first with polynomial 0x1021, make of i in the
// top byte. For i = 1 the bit reaches the top after seven shifts and the eighth leaves 0x1021.
constexpr Crc16Table MakeCrc16Table()
{
    Crc16Table t{};
    for (int i = 0; i < 256; ++i) {
        u16 c = static_cast<u16>(i << 8);
        for (int k = 0; k < 8; ++k)
            c = static_cast<u16>((c & 0x8000) ? ((c << 1) ^ 0x1021) : (c << 1));
        t.v[i] = c;
    }
    return t;
}

constexpr Crc16Table kCrc16 = MakeCrc16Table();

// Bytes a decoder takes through the cursor at a time.
constexpr u32 kChunk = 0x10000;

// The bytes a decoder reads: a source range, or a plain buffer.
struct DecodeInput {
    // Has to stay declared before cur: members are initialised in this order, and cur is given the
    // address of mem.
    MimeMemorySource mem;
    MimeCursor cur;
    // With a file the buffer is ignored and the range is start to start + length, its end held at
    // 0xFFFFFFFF where the sum would wrap: start 0xFFFFFFF0 with length 0x20 ends at 0xFFFFFFFF.
    // Without a file start is ignored and the buffer is read from its first byte.
    DecodeInput(MimeSource* file, const u8* buffer, u32 start, u32 length)
        : mem(file ? nullptr : buffer, file ? 0 : length),
          cur(file ? file : static_cast<MimeSource*>(&mem), file ? start : 0,
              file ? (length > 0xFFFFFFFFu - start ? 0xFFFFFFFFu : start + length) : length)
    {
    }
};

}  // namespace

const u8* MimeBase64DecodeTable() { return kBase64Decode.v; }
const char* MimeBase64Alphabet() { return kBase64Alphabet; }
const u8* MimeBinHexDecodeTable() { return kBinHexDecode.v; }
const char* MimeBinHexAlphabet() { return kBinHexAlphabet; }

namespace {

inline bool IsHexDigit(u8 c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

// Gives 0 for a character that is no hex digit, the same as for '0'. A caller that must tell them
// apart tests IsHexDigit first, as MimeDecodeQp does.
u32 MimeHexDigit(u8 c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 0;
}

// The top byte of the sum, mixed with the new byte, picks the table entry; the low byte moves up.
// Starting from 0, the byte 1 gives 0x1021.
u16 MimeCrc16Step(u16 crc, u8 byte) { return static_cast<u16>((crc << 8) ^ kCrc16.v[((crc >> 8) ^ byte) & 0xFF]); }

u16 MimeCrc16(const u8* data, u32 length, u16 crc)
{
    // With no data the sum passes through unchanged. Handing in an earlier result as crc continues
    // that sum over the next piece.
    if (!data)
        return crc;
    for (u32 i = 0; i < length; ++i)
        crc = MimeCrc16Step(crc, data[i]);
    return crc;
}

// ---------------------------------------------------------------------------
// Decoders

bool MimeDecodeBase64(MimeSource* file, const u8* buffer, u32 start, u32 length, u8* out, u32 outCapacity,
                      u32* outCount)
{
    *outCount = 0;
    // A null output counts as no room: the loop below is then not entered and nothing is written.
    if (!out)
        outCapacity = 0;
    DecodeInput in(file, buffer, start, length);
    const u8* t = kBase64Decode.v;
    // acc collects 6-bit values, n counts them (0 to 3 between characters) and w counts the bytes
    // written. They live outside the chunk loop, so a quantum split by a chunk edge or a line
    // break is completed later.
    u32 acc = 0, n = 0, w = 0;
    bool full = outCapacity == 0;
    while (!full) {
        u32 got = 0;
        const u8* p = in.cur.Peek(kChunk, &got);
        if (!p)
            break;
        for (u32 i = 0; i < got; ++i) {
            // Whole quanta of four alphabet characters, the bulk of any body,
            // go three bytes at a time; anything else takes the loop below.
            if (n == 0) {
                const QuantumTables& qt = kBase64Quantum;
                // Both limits are needed: four characters must lie in this chunk and three bytes
                // must fit. With less room the loop below takes the quantum and writes only the
                // part that fits.
                while (i + 4 <= got && outCapacity - w >= 3) {
                    const u32 q = qt.v[0][p[i]] | qt.v[1][p[i + 1]] | qt.v[2][p[i + 2]] | qt.v[3][p[i + 3]];
                    if (q & kNotInAlphabet)
                        break;
                    out[w] = static_cast<u8>(q >> 16);
                    out[w + 1] = static_cast<u8>(q >> 8);
                    out[w + 2] = static_cast<u8>(q);
                    w += 3;
                    i += 4;
                }
                if (w == outCapacity) {
                    full = true;
                    break;
                }
                // The quanta may have used up the chunk exactly; p[i] would then lie behind it.
                if (i == got)
                    break;
            }
            const u8 v = t[p[i]];
            // Line breaks, padding and stray characters are passed over without touching acc or n,
            // so they may stand in the middle of a quantum.
            if (v == 64)
                continue;
            acc = (acc << 6) | v;
            if (++n == 4) {
                const u8 b[3] = {static_cast<u8>(acc >> 16), static_cast<u8>(acc >> 8), static_cast<u8>(acc)};
                for (u8 x : b) {
                    if (w == outCapacity)
                        break;
                    out[w++] = x;
                }
                n = 0;
                acc = 0;
                if (w == outCapacity) {
                    full = true;
                    break;
                }
            }
        }
        in.cur.Skip(got);
    }
    // Two or three values left over give one or two bytes; one gives nothing.
    if (!full && n >= 2) {
        // Moves the leftover values to the top of the 24 bits, after which the loop writes n - 1
        // bytes. Two values of 16 give 0x410, shifted by 12 to 0x410000, and so the one byte 0x41.
        acc <<= 6 * (4 - n);
        const u8 b[2] = {static_cast<u8>(acc >> 16), static_cast<u8>(acc >> 8)};
        for (u32 k = 0; k + 1 < n && w < outCapacity; ++k)
            out[w++] = b[k];
    }
    *outCount = w;
    return in.cur.Error() == 0;
}

// Copies everything but "=" unchanged, hard line breaks included. After "=" it tries, in this
// order, a soft break, blanks before a break, and a hex escape; failing these, the "=" is kept as
// text. In each round i is the number of bytes settled in the chunk, and only those are skipped,
// so an unfinished escape is seen again with what follows it.
bool MimeDecodeQp(MimeSource* file, const u8* buffer, u32 start, u32 length, u8* out, u32 outCapacity,
                  u32* outCount)
{
    *outCount = 0;
    if (!out)
        outCapacity = 0;
    DecodeInput in(file, buffer, start, length);
    u32 w = 0;
    bool done = outCapacity == 0;
    while (!done) {
        u32 got = 0;
        const u8* p = in.cur.Peek(kChunk, &got);
        if (!p)
            break;
        // True when this chunk reaches the end of the range. Only then is a cut-off sequence
        // final; otherwise its rest may come with the next chunk.
        const bool last = got == in.cur.Remaining();
        u32 i = 0;
        while (i < got) {
            const u8 c = p[i];
            if (c != '=') {
                out[w++] = c;
                ++i;
                if (w == outCapacity) {
                    done = true;
                    break;
                }
                continue;
            }
            if (got - i < 3) {
                if (!last)
                    break;    // take the "=" again with what follows it
                done = true;  // fewer than two bytes after "=": the end
                i = got;
                break;
            }
            const u8 a = p[i + 1];
            if (a == '\r' || a == '\n') {
                // Soft line break: "=" and one break (CR LF, LF or CR).
                i += (a == '\r' && p[i + 2] == '\n') ? 3 : 2;
                continue;
            }
            if (a == ' ' || a == '\t') {
                // Transport padding: "=", blanks, and a break is a soft break too.
                u32 k = i + 1;
                while (k < got && (p[k] == ' ' || p[k] == '\t'))
                    ++k;
                // k + 1 also covers a CR as the chunk's last byte, whose LF may come next. The
                // limit of half a chunk keeps things moving: blanks filling a whole chunk would
                // otherwise leave i at the "=" and be taken again without end.
                if (k + 1 >= got && !last && k - i < kChunk / 2)
                    break;  // take it again with what follows
                if (k >= got || p[k] == '\r' || p[k] == '\n') {
                    if (k < got)
                        k += (p[k] == '\r' && k + 1 < got && p[k + 1] == '\n') ? 2 : 1;
                    i = k;
                    continue;
                }
            }
            // Blanks after "=" that no break follows end up here as well: a blank is no hex digit,
            // so the "=" is written and the blanks are copied in the next rounds.
            if (!IsHexDigit(a) || !IsHexDigit(p[i + 2])) {
                // Not an escape: the "=" stands for itself.
                out[w++] = c;
                ++i;
                if (w == outCapacity) {
                    done = true;
                    break;
                }
                continue;
            }
            // For "=3D" this is 3 * 16 + 13 = 61, the "=" character itself.
            out[w++] = static_cast<u8>(MimeHexDigit(a) * 16 + MimeHexDigit(p[i + 2]));
            i += 3;
            if (w == outCapacity) {
                done = true;
                break;
            }
        }
        // Skips i and not got: what was left undecided stays at the front of the next chunk.
        in.cur.Skip(i);
    }
    *outCount = w;
    return in.cur.Error() == 0;
}

namespace {

// The mask makes both the blank (32) and the backquote (96) count as 0, the two ways in which
// encoders write a zero.
inline u32 UuValue(const u8* line, u32 len, u32 idx)
{
    // Characters missing at the end of a short line count as 0.
    return idx < len ? ((line[idx] - 32u) & 63u) : 0u;
}

}  // namespace

// Judges each line by itself and needs no "begin" line before the data. "begin" and "end" drop out
// because their first letters are above 95, as does a closing backquote line. A line that fails a
// test is passed over and does not end the decoding.
bool MimeDecodeUu(MimeSource* file, const u8* buffer, u32 start, u32 length, u8* out, u32 outCapacity,
                  u32* outCount)
{
    *outCount = 0;
    if (!out)
        outCapacity = 0;
    DecodeInput in(file, buffer, start, length);
    u32 w = 0;
    MimeLine line;
    while (w < outCapacity && in.cur.ReadLine(&line)) {
        if (line.piece)
            continue;  // the tail of an over-long line is no uu line
        const u8* t = line.text;
        const u32 len = line.length;
        if (len < 2 || t[0] < 32 || t[0] > 95)
            continue;
        u32 n = (t[0] - 32u) & 63u;
        // The first character gives the number of bytes, and all whole groups of four must be
        // there: "M" means 45 bytes and needs 4 * 15 + 1 = 61 characters. Only the group for the
        // last one or two bytes may be cut short; UuValue fills it with zeros.
        if (n == 0 || len < 4 * (n / 3) + 1)
            continue;
        u32 idx = 1;
        while (n > 2 && w < outCapacity) {
            const u32 a = UuValue(t, len, idx), b = UuValue(t, len, idx + 1);
            const u32 c = UuValue(t, len, idx + 2), d = UuValue(t, len, idx + 3);
            // Four 6-bit values become three bytes, the casts dropping the bits that belong to the
            // byte before. The line "#0V%T" has the values 16, 54, 5 and 52 and gives 67, 97, 116:
            // "Cat".
            const u8 bytes[3] = {static_cast<u8>((a << 2) | (b >> 4)), static_cast<u8>((b << 4) | (c >> 2)),
                                 static_cast<u8>((c << 6) | d)};
            for (u8 x : bytes)
                if (w < outCapacity)
                    out[w++] = x;
            idx += 4;
            n -= 3;
        }
        // One byte left needs the first two characters of the group, two bytes the first three.
        if (n > 0 && w < outCapacity) {
            const u32 a = UuValue(t, len, idx), b = UuValue(t, len, idx + 1);
            const u32 c = UuValue(t, len, idx + 2);
            out[w++] = static_cast<u8>((a << 2) | (b >> 4));
            if (n == 2 && w < outCapacity)
                out[w++] = static_cast<u8>((b << 4) | (c >> 2));
        }
    }
    *outCount = w;
    return in.cur.Error() == 0;
}

// ---------------------------------------------------------------------------
// BinHex decoding: characters -> 6-bit values -> bytes -> run-length
// expansion -> file framing (header, data fork, CRC, resource fork, CRC).

namespace {

// In stream order. A fork of length 0 has its phase left out, and the decoder goes straight to
// that fork's CRC.
enum HqxPhase { HQX_HEADER, HQX_DATA, HQX_DCRC, HQX_RSRC, HQX_RCRC, HQX_DONE };

inline u32 Be32(const u8* p) { return (u32(p[0]) << 24) | (u32(p[1]) << 16) | (u32(p[2]) << 8) | p[3]; }

// Takes the stream byte by byte: Expanded undoes the run lengths, Frame follows the file layout,
// Put stores. In raw mode all expanded bytes are stored, header and CRCs included; otherwise only
// the data fork is. All state is kept here, so input chunks may end anywhere, and stop tells
// RunHqx to feed no more.
struct HqxDecoder {
    // output
    u8* out;
    u32 cap;
    u32 w = 0;
    bool raw;         // deliver the whole expanded stream
    bool headerOnly;  // stop once the header is read
    bool stop = false;
    // Set when a byte had to be refused, not when the last place is taken: a data fork that fits
    // exactly still gets its CRC checked.
    bool outputFull = false;
    // framing
    HqxPhase phase = HQX_HEADER;
    // Room for the longest header: a length byte of 255 makes it 255 + 22 = 277 bytes.
    u8 hdr[256 + 22] = {};
    u32 hdrLen = 0;
    u32 hdrNeed = 22;
    u32 left = 0;
    u16 crc = 0;
    u8 crcBytes[2] = {};
    u32 crcGot = 0;
    MimeBinHexInfo info;
    // run-length stage
    bool marker = false;
    bool havePrev = false;
    u8 prev = 0;

    HqxDecoder(u8* o, u32 c, bool r, bool h) : out(o), cap(c), raw(r), headerOnly(h) {}

    void Put(u8 b)
    {
        if (w < cap)
            out[w++] = b;
        else
            outputFull = true;
    }

    void Frame(u8 b)
    {
        if (raw) {
            Put(b);
            if (outputFull) {
                stop = true;
                return;
            }
        }
        switch (phase) {
        case HQX_HEADER:
            hdr[hdrLen++] = b;
            // The first byte is the name length n and fixes the header size at n + 22. Behind the
            // name the data length stands at n + 12, the resource length at n + 16 and the CRC at
            // n + 20.
            if (hdrLen == 1)
                hdrNeed = u32(b) + 22;
            if (hdrLen == hdrNeed) {
                const u32 n = hdr[0];
                info.headerComplete = true;
                info.nameLength = static_cast<u8>(n);
                std::memcpy(info.name, hdr + 1, n);
                info.dataLength = Be32(hdr + n + 12);
                info.rsrcLength = Be32(hdr + n + 16);
                const u16 stored = static_cast<u16>((hdr[n + 20] << 8) | hdr[n + 21]);
                // The CRC covers the n + 20 bytes before it. A mismatch here or in a fork is only
                // noted in info; decoding goes on.
                info.headerCrcOk = MimeCrc16(hdr, n + 20) == stored;
                crc = 0;
                left = info.dataLength;
                // An empty fork must not enter its phase: there left is decremented before the
                // test and would wrap from 0.
                phase = left ? HQX_DATA : HQX_DCRC;
                if (headerOnly)
                    stop = true;
            }
            break;
        case HQX_DATA:
            crc = MimeCrc16Step(crc, b);
            if (!raw) {
                Put(b);
                if (outputFull) {
                    // The rest of the fork does not fit: what fits is delivered.
                    stop = true;
                    return;
                }
            }
            if (--left == 0)
                phase = HQX_DCRC;
            break;
        case HQX_DCRC:
        case HQX_RCRC:
            crcBytes[crcGot++] = b;
            if (crcGot == 2) {
                const bool ok = crc == static_cast<u16>((crcBytes[0] << 8) | crcBytes[1]);
                crcGot = 0;
                crc = 0;
                if (phase == HQX_DCRC) {
                    info.dataComplete = true;
                    info.dataCrcOk = ok;
                    left = info.rsrcLength;
                    phase = left ? HQX_RSRC : HQX_RCRC;
                } else {
                    info.rsrcComplete = true;
                    info.rsrcCrcOk = ok;
                    phase = HQX_DONE;
                    // In raw mode bytes behind the last CRC are still delivered, so the run goes
                    // on until the closing colon or the end of the input.
                    if (!raw)
                        stop = true;
                }
            }
            break;
        // Resource bytes are counted and summed but, outside raw mode, not stored.
        case HQX_RSRC:
            crc = MimeCrc16Step(crc, b);
            if (--left == 0)
                phase = HQX_RCRC;
            break;
        case HQX_DONE:
            break;
        }
    }

    // 0x90 marks a run, and the next byte gives its whole length, the byte already sent included:
    // 41 90 05 stands for five 0x41, so four are added. 90 00 is a plain 0x90, which can itself be
    // repeated: 90 00 90 04 gives four. A run with no byte before it yields nothing. The marker
    // flag carries over when the count arrives in a later chunk.
    void Expanded(u8 b)
    {
        if (marker) {
            marker = false;
            if (b == 0) {
                Frame(0x90);
                prev = 0x90;
                havePrev = true;
            } else if (havePrev) {
                for (u32 k = 1; k < b && !stop; ++k)
                    Frame(prev);
            }
            return;
        }
        if (b == 0x90) {
            marker = true;
            return;
        }
        Frame(b);
        prev = b;
        havePrev = true;
    }
};

// Runs the decoder over the input; answers false on a read failure.
bool RunHqx(MimeSource* file, const u8* buffer, u32 start, u32 length, HqxDecoder* d)
{
    DecodeInput in(file, buffer, start, length);
    const u8* t = kBinHexDecode.v;
    bool started = false;
    u32 acc = 0, nbits = 0;
    while (!d->stop) {
        u32 got = 0;
        const u8* p = in.cur.Peek(kChunk, &got);
        if (!p)
            break;
        u32 i = 0;
        if (!started) {
            // Everything up to the first colon is passed over, however many chunks that takes; the
            // next colon ends the stream.
            const u8* colon = MemChr(p, ':', got);
            if (!colon) {
                in.cur.Skip(got);
                continue;
            }
            started = true;
            i = static_cast<u32>(colon - p) + 1;
        }
        bool ended = false;
        for (; i < got && !d->stop; ++i) {
            const u8 c = p[i];
            if (c == ':') {
                ended = true;
                break;
            }
            const u8 v = t[c];
            if (v == 64)
                continue;
            // At most 6 bits are pending when a value comes in, so 12 are in use at most and the
            // mask only drops spent ones. Four characters give three bytes.
            acc = ((acc << 6) | v) & 0xFFFF;
            nbits += 6;
            if (nbits >= 8) {
                nbits -= 8;
                d->Expanded(static_cast<u8>(acc >> nbits));
            }
        }
        if (ended)
            break;
        in.cur.Skip(got);
    }
    return in.cur.Error() == 0;
}

}  // namespace

// With stripHeader the output is the data fork alone, otherwise the whole expanded stream. The
// result is false on a read failure and, with stripHeader, also when the stream ends before the
// data fork does; *outCount holds what was written in each case.
bool MimeDecodeBinHex(MimeSource* file, const u8* buffer, u32 start, u32 length, u8* out, u32 outCapacity,
                      u32* outCount, bool stripHeader, MimeBinHexInfo* info)
{
    *outCount = 0;
    if (!out)
        outCapacity = 0;
    HqxDecoder d(out, outCapacity, !stripHeader, false);
    if (!RunHqx(file, buffer, start, length, &d)) {
        *outCount = d.w;
        if (info)
            *info = d.info;
        return false;
    }
    if (info)
        *info = d.info;
    if (!stripHeader) {
        *outCount = d.w;
        return true;
    }
    // The stream ended inside the header or the data fork: hand over all
    // that decodes, header included, so that it is still scanned.
    const bool truncated = !d.outputFull && (d.phase == HQX_HEADER || d.phase == HQX_DATA);
    // A full output also stops in the data phase, which is why it is told apart from a stream that
    // ended early. Once the data fork is whole, a missing CRC or resource fork does not count as
    // truncated here.
    if (!truncated) {
        *outCount = d.w;
        return true;
    }
    // The second run starts at the beginning of out again and replaces what the first one stored.
    // info keeps the findings of the first run.
    HqxDecoder rawd(out, outCapacity, true, false);
    RunHqx(file, buffer, start, length, &rawd);
    *outCount = rawd.w;
    return false;
}

bool MimeReadBinHexHeader(MimeSource* file, const u8* buffer, u32 start, u32 length, MimeBinHexInfo* info)
{
    // No output is needed: with a capacity of 0 Put never writes, and headerOnly stops the run
    // right behind the header. A header with a wrong CRC still counts as complete; headerCrcOk
    // tells the difference.
    HqxDecoder d(nullptr, 0, false, true);
    const bool ok = RunHqx(file, buffer, start, length, &d);
    if (info)
        *info = d.info;
    return ok && d.info.headerComplete;
}

// ---------------------------------------------------------------------------
// Encoders

namespace {

inline bool BadEncodeArgs(const u8* input, u32 inputLength, const u32* position, const u8* out, u32 capacity,
                          const u32* outLength, const void* state)
{
    // The last argument is the column for the text encoders and the encoder state for BinHex.
    // Empty input is an error as well, so a caller with nothing to encode must not call.
    return !input || !out || !position || !outLength || !state || inputLength == 0 || capacity == 0;
}

constexpr char kHexUpper[] = "0123456789ABCDEF";

}  // namespace

u32 MimeEncodeBase64(const u8* input, u32 inputLength, u32* position, u8* out, u32 capacity, u32* outLength,
                     u32* column)
{
    if (BadEncodeArgs(input, inputLength, position, out, capacity, outLength, column))
        return VL_ERR_INVALID;
    if (capacity < MIME_B64_MARGIN)
        return VL_ERR_NO_MEMORY;
    std::memset(out, 0, capacity);
    u32 w = 0, p = *position, col = *column;
    u32 rc = 0;
    while (p < inputLength) {
        // A line takes 76 characters: at column 72 one more group fits, at 76 the break comes
        // first. Room is tested only after a break, so the margin has to cover a full line and the
        // next CR LF, 78 bytes.
        if (col > 72) {
            out[w++] = '\r';
            out[w++] = '\n';
            col = 0;
            if (capacity - w < MIME_B64_MARGIN) {
                rc = VL_ERR_BUFFER_SMALL;
                break;
            }
        }
        const u32 left = inputLength - p;
        const u32 b0 = input[p];
        const u32 b1 = left > 1 ? input[p + 1] : 0;
        const u32 b2 = left > 2 ? input[p + 2] : 0;
        const u32 v = (b0 << 16) | (b1 << 8) | b2;
        out[w++] = static_cast<u8>(kBase64Alphabet[(v >> 18) & 63]);
        out[w++] = static_cast<u8>(kBase64Alphabet[(v >> 12) & 63]);
        // Padding depends on what is left of this input. If more input is to follow in another
        // call, each piece but the last must be a multiple of 3 bytes long, or "=" ends up in the
        // middle of the text.
        out[w++] = left > 1 ? static_cast<u8>(kBase64Alphabet[(v >> 6) & 63]) : '=';
        out[w++] = left > 2 ? static_cast<u8>(kBase64Alphabet[v & 63]) : '=';
        col += 4;
        p += left < 3 ? left : 3;
    }
    *position = p < inputLength ? p : inputLength;
    *column = col;
    *outLength = w;
    return rc;
}

u32 MimeEncodeQp(const u8* input, u32 inputLength, u32* position, u8* out, u32 capacity, u32* outLength,
                 u32* column)
{
    if (BadEncodeArgs(input, inputLength, position, out, capacity, outLength, column))
        return VL_ERR_INVALID;
    if (capacity < MIME_QP_MARGIN)
        return VL_ERR_NO_MEMORY;
    std::memset(out, 0, capacity);
    u32 w = 0, p = *position, col = *column;
    u32 rc = 0;
    while (p < inputLength) {
        const u8 b = input[p];
        // Only an LF right behind a CR is a hard break that resets the column; the CR itself went
        // out as a plain character the round before. Testing p > 0 first keeps the look back
        // inside the input.
        if (b == '\n' && p > 0 && input[p - 1] == '\r') {
            out[w++] = b;
            col = 0;
            ++p;
            if (capacity - w < MIME_QP_MARGIN) {
                rc = VL_ERR_BUFFER_SMALL;
                break;
            }
            continue;
        }
        // Plain characters go up to column 75, and an escape must start by column 72 to end there
        // too. That leaves the 76th place for the "=" of a soft break. All bytes from 127 up and
        // "=" itself are escaped: 0xE9 becomes "=E9".
        if (b < 127 && b != '=') {
            if (col <= 74) {
                out[w++] = b;
                ++col;
                ++p;
                continue;
            }
        } else if (col <= 72) {
            out[w++] = '=';
            out[w++] = static_cast<u8>(kHexUpper[b >> 4]);
            out[w++] = static_cast<u8>(kHexUpper[b & 15]);
            col += 3;
            ++p;
            continue;
        }
        // Soft line break; the same byte is handled again on the new line.
        out[w++] = '=';
        out[w++] = '\r';
        out[w++] = '\n';
        col = 0;
        if (capacity - w < MIME_QP_MARGIN) {
            rc = VL_ERR_BUFFER_SMALL;
            break;
        }
    }
    *position = p < inputLength ? p : inputLength;
    *column = col;
    *outLength = w;
    return rc;
}

namespace {

// Writes zero as a backquote instead of a blank, so that no line holds blanks that could get lost;
// UuValue reads both alike.
inline u8 UuChar(u32 v)
{
    const u8 c = static_cast<u8>(' ' + (v & 63));
    return c == ' ' ? static_cast<u8>('`') : c;
}

}  // namespace

u32 MimeEncodeUu(const u8* input, u32 inputLength, u32* position, u8* out, u32 capacity, u32* outLength,
                 u32* column)
{
    if (BadEncodeArgs(input, inputLength, position, out, capacity, outLength, column))
        return VL_ERR_INVALID;
    if (capacity < MIME_UU_MARGIN)
        return VL_ERR_NO_MEMORY;
    std::memset(out, 0, capacity);
    u32 w = 0, p = *position, col = *column;
    u32 rc = 0;
    while (p < inputLength) {
        // A full line is the count character and 15 groups, 61 columns for 45 bytes. When the
        // output runs short here the break is already written and col is 0, so the resumed call
        // opens a new line with its own count.
        if (col > 57) {
            out[w++] = '\r';
            out[w++] = '\n';
            col = 0;
            if (capacity - w < MIME_UU_MARGIN) {
                rc = VL_ERR_BUFFER_SMALL;
                break;
            }
        }
        const u32 left = inputLength - p;
        if (col == 0) {
            // The count is fixed before the line's data, from what is left of this input. A piece
            // that more input follows should therefore be a multiple of 45 bytes, or a short count
            // stands before a line that a later call continues.
            out[w++] = UuChar(left < 45 ? left : 45);
            col = 1;
        }
        const u32 b0 = input[p];
        const u32 b1 = left > 1 ? input[p + 1] : 0;
        const u32 b2 = left > 2 ? input[p + 2] : 0;
        out[w++] = UuChar(b0 >> 2);
        out[w++] = UuChar(((b0 << 4) | (b1 >> 4)) & 63);
        out[w++] = left > 1 ? UuChar(((b1 << 2) | (b2 >> 6)) & 63) : '`';
        out[w++] = left > 2 ? UuChar(b2 & 63) : '`';
        col += 4;
        p += left < 3 ? left : 3;
    }
    *position = p < inputLength ? p : inputLength;
    *column = col;
    *outLength = w;
    return rc;
}

// Returns the number of bytes written, with no terminator, or 0 if out is null or too small. A
// null name leaves the name empty. Control characters become dots, so a line break in a name
// cannot split the line. A name of 5 characters takes 10 + 5 + 2 = 17 bytes.
u32 MimeBuildUuBegin(const char* name, u8* out, u32 capacity)
{
    if (!out)
        return 0;
    static constexpr char kHead[] = "begin 644 ";
    const u32 headLen = sizeof(kHead) - 1;
    u32 n = name ? static_cast<u32>(std::strlen(name)) : 0;
    if (n > 255)
        n = 255;
    if (capacity < headLen + n + 2)
        return 0;
    std::memcpy(out, kHead, headLen);
    for (u32 i = 0; i < n; ++i) {
        const u8 c = static_cast<u8>(name[i]);
        out[headLen + i] = (c < 0x20 || c == 0x7F) ? '.' : c;
    }
    out[headLen + n] = '\r';
    out[headLen + n + 1] = '\n';
    return headLen + n + 2;
}

// column is the value MimeEncodeUu left behind: nonzero means its last line is still open and
// needs a CR LF first. The tail is 8 bytes long, or 10 with that break.
u32 MimeBuildUuEnd(u32 column, u8* out, u32 capacity)
{
    if (!out)
        return 0;
    static constexpr char kTail[] = "`\r\nend\r\n";
    const u32 lead = column ? 2 : 0;
    const u32 total = lead + sizeof(kTail) - 1;
    if (capacity < total)
        return 0;
    if (lead) {
        out[0] = '\r';
        out[1] = '\n';
    }
    std::memcpy(out + lead, kTail, sizeof(kTail) - 1);
    return total;
}

u32 MimeBuildBinHexHeader(const char* name, u32 dataLength, u8* out, u32 capacity, u32* written)
{
    if (written)
        *written = 0;
    if (!name || !out || capacity == 0)
        return VL_ERR_INVALID;
    u32 n = static_cast<u32>(std::strlen(name));
    if (n > 63)
        n = 63;
    if (capacity < n + 22)
        return VL_ERR_NO_MEMORY;
    u8* h = out;
    h[0] = static_cast<u8>(n);
    std::memcpy(h + 1, name, n);
    h[n + 1] = 0;
    std::memcpy(h + n + 2, "BINA", 4);
    std::memcpy(h + n + 6, "mdos", 4);
    h[n + 10] = 0;
    h[n + 11] = 0;
    h[n + 12] = static_cast<u8>(dataLength >> 24);
    h[n + 13] = static_cast<u8>(dataLength >> 16);
    h[n + 14] = static_cast<u8>(dataLength >> 8);
    h[n + 15] = static_cast<u8>(dataLength);
    std::memset(h + n + 16, 0, 4);
    // Summed last, over all n + 20 bytes before it, the same range that HqxDecoder checks. The
    // zero resource length written above goes with the empty resource fork that
    // MimeEncodeBinHexFinish closes.
    const u16 crc = MimeCrc16(h, n + 20);
    h[n + 20] = static_cast<u8>(crc >> 8);
    h[n + 21] = static_cast<u8>(crc);
    if (written)
        *written = n + 22;
    return 0;
}

namespace {

// Output side of the BinHex encoder for one call.
struct HqxWriter {
    // w counts only this call's output. Pending bits, the open run and the column must outlast the
    // call and so are kept in s. None of the methods checks for room: the caller makes sure of
    // kHqxStepRoom bytes before each step.
    u8* out;
    u32 w;
    MimeBinHexEncoder* s;

    void Char(u8 c)
    {
        if (s->column >= 64) {
            out[w++] = '\r';
            out[w++] = '\n';
            s->column = 0;
        }
        out[w++] = c;
        ++s->column;
    }
    void Out(u8 b)
    {
        // No more than 4 bits wait from the byte before, so 12 are in use at most, and each byte
        // gives one or two characters.
        s->bits = ((s->bits << 8) | b) & 0x3FFF;
        s->nbits += 8;
        while (s->nbits >= 6) {
            s->nbits -= 6;
            Char(static_cast<u8>(kBinHexAlphabet[(s->bits >> s->nbits) & 63]));
        }
    }
    // A 0x90 in the data is sent as 90 00, or the decoder would take it for a run mark.
    void Literal(u8 b)
    {
        Out(b);
        if (b == 0x90)
            Out(0x00);
    }
    void FlushRun()
    {
        if (s->runLength == 0)
            return;
        const u8 b = static_cast<u8>(s->runByte);
        Literal(b);
        // Two equal bytes are shorter written out than as a run, so the mark is used from three
        // on: five 0x41 become 41 90 05.
        if (s->runLength == 2) {
            Literal(b);
        } else if (s->runLength >= 3) {
            Out(0x90);
            Out(static_cast<u8>(s->runLength));
        }
        s->runLength = 0;
    }
    // Only counts while the byte stays the same; output appears when the run ends. The count has
    // to fit one byte, so a 256th equal byte starts a new run.
    void Feed(u8 b)
    {
        if (s->runLength > 0 && b == s->runByte && s->runLength < 255) {
            ++s->runLength;
            return;
        }
        FlushRun();
        s->runByte = b;
        s->runLength = 1;
    }
    void FlushBits()
    {
        // Fills the last 2 or 4 bits up with zeros on the right to make one more character. More
        // data after this would be out of step.
        if (s->nbits > 0) {
            Char(static_cast<u8>(kBinHexAlphabet[(s->bits << (6 - s->nbits)) & 63]));
            s->nbits = 0;
            s->bits = 0;
        }
    }
};

// Room one stream byte may need: a flushed run (4 coded bytes) as 6 characters
// plus a line break.
constexpr u32 kHqxStepRoom = 16;

// Feeds the queued file header; false when the output filled up first.
bool FeedHeader(HqxWriter* wr, u32 capacity)
{
    MimeBinHexEncoder* s = wr->s;
    while (s->headerDone < s->headerLength) {
        // The test comes before headerDone moves, so a resumed call goes on with the first byte
        // not yet fed.
        if (capacity - wr->w < kHqxStepRoom)
            return false;
        wr->Feed(s->header[s->headerDone++]);
    }
    return true;
}

}  // namespace

// Clears the state and queues the file header without writing output. dataLength goes into that
// header, so it must be known beforehand and the encode calls must supply exactly that many bytes.
u32 MimeBinHexEncoderBegin(MimeBinHexEncoder* state, const char* name, u32 dataLength, u32 column)
{
    if (!state || !name)
        return VL_ERR_INVALID;
    *state = MimeBinHexEncoder();
    u32 len = 0;
    const u32 rc = MimeBuildBinHexHeader(name, dataLength, state->header, sizeof(state->header), &len);
    if (rc)
        return rc;
    state->headerLength = len;
    state->dataLeft = dataLength;
    state->column = column;
    return 0;
}

u32 MimeEncodeBinHex(const u8* input, u32 inputLength, u32* position, u8* out, u32 capacity, u32* outLength,
                     MimeBinHexEncoder* state)
{
    if (BadEncodeArgs(input, inputLength, position, out, capacity, outLength, state))
        return VL_ERR_INVALID;
    if (capacity < MIME_BINHEX_MARGIN)
        return VL_ERR_NO_MEMORY;
    std::memset(out, 0, capacity);
    *outLength = 0;
    u32 p = *position;
    // Data beyond the announced length is refused before any of it is taken. Testing p <
    // inputLength first keeps the subtraction from wrapping.
    if (state->finished || (p < inputLength && inputLength - p > state->dataLeft))
        return VL_ERR_INVALID;
    HqxWriter wr{out, 0, state};
    u32 rc = 0;
    if (!FeedHeader(&wr, capacity)) {
        rc = VL_ERR_BUFFER_SMALL;
    } else {
        while (p < inputLength) {
            if (capacity - wr.w < kHqxStepRoom) {
                rc = VL_ERR_BUFFER_SMALL;
                break;
            }
            const u8 b = input[p++];
            // The sum runs over the data as it is before run-length coding, as the decoder sums
            // what it has expanded.
            state->crc = MimeCrc16Step(state->crc, b);
            --state->dataLeft;
            wr.Feed(b);
        }
    }
    *position = p < inputLength ? p : inputLength;
    *outLength = wr.w;
    return rc;
}

// To be called once all data is in, and again with an emptied output as long as it returns
// VL_ERR_BUFFER_SMALL. After success further calls write no text and return 0.
u32 MimeEncodeBinHexFinish(u8* out, u32 capacity, u32* outLength, MimeBinHexEncoder* state)
{
    if (!out || !outLength || !state || capacity == 0)
        return VL_ERR_INVALID;
    if (capacity < MIME_BINHEX_MARGIN)
        return VL_ERR_NO_MEMORY;
    std::memset(out, 0, capacity);
    *outLength = 0;
    if (state->finished)
        return 0;
    if (state->dataLeft)
        return VL_ERR_INVALID;
    HqxWriter wr{out, 0, state};
    // With a data length of 0 no encode call can have been made, as that refuses empty input, so
    // the whole header may still be waiting here.
    if (!FeedHeader(&wr, capacity)) {
        *outLength = wr.w;
        return VL_ERR_BUFFER_SMALL;
    }
    // Data fork CRC, then the empty resource fork's CRC (0). The tail counter
    // lives in headerDone beyond the header so that a resumed call goes on.
    const u8 tail[4] = {static_cast<u8>(state->crc >> 8), static_cast<u8>(state->crc), 0, 0};
    while (state->headerDone < state->headerLength + 4) {
        if (capacity - wr.w < kHqxStepRoom) {
            *outLength = wr.w;
            return VL_ERR_BUFFER_SMALL;
        }
        wr.Feed(tail[state->headerDone - state->headerLength]);
        ++state->headerDone;
    }
    if (capacity - wr.w < kHqxStepRoom) {
        *outLength = wr.w;
        return VL_ERR_BUFFER_SMALL;
    }
    // The run goes first because it adds bits; only then can the last character be filled up.
    // finished is set after both, so a call that ran out of room just above repeats nothing.
    wr.FlushRun();
    wr.FlushBits();
    state->finished = true;
    *outLength = wr.w;
    return 0;
}
