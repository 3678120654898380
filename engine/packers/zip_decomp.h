// The ZIP member decoders: stored, shrunk, reduced (factors 1 to 4), imploded,
// deflated and deflate64, all with the engine's own code.
//
// A decoder reads the member's compressed bytes through a ByteReader, from the
// member's data offset on (not bounded by the compressed size: it may read on
// into the records behind the member, up to the end of the input), and writes
// into the caller's buffer, which holds exactly the member's announced
// uncompressed size. Every write is bounded by that size; every length, count
// and distance taken from the data is checked before use, so a damaged stream
// answers VL_ERR_ZIP_DATA (or 0 with too few bytes, which the caller's CRC-32
// check turns into damage), never a crash or a hang.
#pragma once

#include "bits_lsb.h"
#include "huffman.h"
#include "packer_io.h"
#include "vl_errors.h"
#include "vl_types.h"

// The bytes the decoders read (an archive reader supplies them in place, a
// window at a time) and the reader over a memory block; the names the ZIP
// decoders and their tests have used.
typedef ByteReader ZipReader;
typedef MemoryByteReader ZipMemoryReader;

// Why inflate gave up on a member; the texts are zlib's where zlib makes the
// same check. Every reason but INFLATE_OK answers VL_ERR_ZIP_DATA.
enum InflateReason : u8 {
    INFLATE_OK = 0,
    INFLATE_INPUT_ENDED,          // the stream ended (or its last code used bits past the end)
    INFLATE_READ_FAILED,          // the input could not be read
    INFLATE_BAD_BLOCK_TYPE,       // block type 3
    INFLATE_BAD_STORED_LENGTHS,   // a stored block's length and its complement disagree
    INFLATE_STORED_TOO_LONG,      // a stored block runs past the member's size
    INFLATE_TOO_MANY_SYMBOLS,     // more length or distance codes than the alphabets hold
    INFLATE_BAD_CODE_LENGTHS,     // the code-length code is not complete, or one of its codes is invalid
    INFLATE_BAD_LENGTH_REPEAT,    // a repeat runs past the code lengths
    INFLATE_BAD_LITERAL_LENGTHS,  // the literal/length code is not complete
    INFLATE_BAD_DISTANCES,        // the distance code is over-subscribed, or empty while lengths occur
    INFLATE_FIXED_TABLES,         // the fixed tables could not be built (memory)
    INFLATE_BAD_LITERAL_CODE,     // a literal/length code without meaning (286, 287), or no code
    INFLATE_BAD_DISTANCE_CODE,    // a distance code without meaning, or no code
    INFLATE_DISTANCE_TOO_FAR,     // a distance beyond the window
    INFLATE_OUTPUT_FULL,          // more output than the member's size
};

// The reason's text ("invalid block type", ...); never null.
const char* InflateReasonText(InflateReason reason);

// Decoder state for one archive. The ZIP unpacker's context holds one,
// selects a member and calls Decompress; the cached fixed tables of inflate
// live as long as the object.
class CZipDecoder {
public:
    CZipDecoder();
    ~CZipDecoder();
    CZipDecoder(const CZipDecoder&) = delete;
    CZipDecoder& operator=(const CZipDecoder&) = delete;

    // Decodes the member whose compressed data begin at dataOffset of input,
    // compressed with ZIP method `method` (0, 1, 2 to 5, 6, 8 or 9) and carrying
    // the general-purpose flags `flags` (bits 1 and 2 steer explode), into
    // buffer[0, size). Answers 0, VL_ERR_ZIP_DATA, VL_ERR_NO_MEMORY, the
    // reader's error for stored data, or VL_ERR_INVALID for a method without a
    // decoder or a null buffer or input. OutputCount() tells how many bytes
    // were delivered; the caller checks the CRC-32 of the buffer. The bytes
    // past OutputCount() are unspecified (inflate may have stored scratch
    // there), though never past size.
    VlErrorCode Decompress(ByteReader* input, u64 dataOffset, u16 method, u16 flags, u8* buffer, u32 size);
    u32 OutputCount() const { return m_outCount; }
    // Why the last Decompress of a deflated member failed (INFLATE_OK after
    // success, and after any other method).
    InflateReason LastInflateReason() const { return m_inflateReason; }

    // The table builder of huffman.h, under the names the decoder's callers
    // have used.
    static int HuftBuild(const u8* lengths, u32 n, u32 s, const u16* base, const u8* extra, HuftEntry** table,
                         u32* bits)
    {
        return ::HuftBuild(lengths, n, s, base, extra, table, bits);
    }
    static void HuftFree(HuftEntry* table) { ::HuftFree(table); }

private:
    // One decoder per method; each works on the member chosen by Decompress.
    VlErrorCode CopyStored(ByteReader* input, u64 pos, u8* buffer);
    VlErrorCode Unshrink(u8* buffer);
    VlErrorCode Unreduce(u8* buffer);
    VlErrorCode Explode(u8* buffer);
    VlErrorCode Inflate(u8* buffer);

    // Inflate's steps; each answers INFLATE_OK or why it failed.
    InflateReason InflateBlock(bool* last);
    InflateReason InflateStored();
    InflateReason InflateFixed();
    InflateReason InflateDynamic();
    InflateReason InflateCodes(const HuftEntry* lit, u32 litBits, const HuftEntry* dist, u32 distBits);
    // The one place a reason becomes a result code; keeps the reason.
    VlErrorCode InflateResult(InflateReason why);

    // Explode's steps.
    int ExplodeReadLengths(u8* lengths, u32 count);
    VlErrorCode ExplodeLiteral(const HuftEntry* lit, u32 litBits, const HuftEntry* len, u32 lenBits,
                               const HuftEntry* dist, u32 distBits);
    VlErrorCode ExplodeNoLiteral(const HuftEntry* len, u32 lenBits, const HuftEntry* dist, u32 distBits);
    template <bool kLiteralTree>
    VlErrorCode ExplodeCodes(const HuftEntry* lit, u32 litBits, const HuftEntry* len, u32 lenBits,
                             const HuftEntry* dist, u32 distBits);

    void UnshrinkPartialClear();
    void UnreduceLoadFollowers();

    // Appends count bytes to the caller's buffer; refuses (VL_ERR_ZIP_DATA,
    // nothing copied) when they would pass the announced size.
    VlErrorCode FlushWindow(const u8* window, u32 count);

    // The member's input: inflate and explode read it with Need/Drop (zero
    // slack behind the end), unshrink and unreduce with Read.
    LsbBitReader m_in;

    // Output: the caller's buffer, its announced size and the bytes delivered.
    u8* m_out = nullptr;
    u32 m_outSize = 0;
    u32 m_outCount = 0;

    // The member.
    u16 m_method = 0;
    u16 m_flags = 0;
    u8 m_deflate64 = 0;
    InflateReason m_inflateReason = INFLATE_OK;
    // Inflate writes straight into the caller's buffer, which then serves as
    // the sliding window; window size bounds how far back a copy may reach.
    u32 m_windowSize = 0;

    // Cached fixed-block tables of inflate: [0] deflate, [1] deflate64.
    HuftEntry* m_fixedLit[2] = {nullptr, nullptr};
    HuftEntry* m_fixedDist[2] = {nullptr, nullptr};
    u32 m_fixedLitBits[2] = {0, 0};
    u32 m_fixedDistBits[2] = {0, 0};

    // Unshrink tables: parent code (low 13 bits; UNSHRINK_FREE marks a free
    // slot), suffix byte, and the stack a string is built on backwards.
    u16* m_parent = nullptr;
    u8* m_suffix = nullptr;
    u8* m_stack = nullptr;

    // Unreduce follower-set sizes.
    u8 m_followerCount[256] = {};

    // Explode and unreduce sliding window (16384 bytes in use).
    u8* m_window = nullptr;
    u32 m_windowBytes = 0;
};
